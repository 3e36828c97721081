// The store object against the stack's MariaDB: Init, Fini, re-open under
// load, the closed store, the insert wrappers, and the schema helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/stack_env.h"
#include "foundation/teferr/teferr.h"
#include "sqlstore/support/db_env.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/nulltime.h"
#include "sqlstore/tefsql/schema.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {
namespace {

using namespace std::chrono_literals;

// An error that carries no code gives false, so a plain driver error is told apart from the
// store's own refusal.
bool IsAccessFailed(const error& e) {
  auto c = teferr::AsCoded(e);
  return c && c->Code() == teferr::ErrDBAccessFailed;
}

// Each test works in a table of its own inside the shared database, so tests need not clean up
// after one another. The store is only configured here, not opened: a test that needs it open
// calls Init itself, and TearDown closes it whatever state the test left it in.
class StoreDB : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    env_ = sqltest::StackDB::FromEnv();
    // The process id keeps parallel runs apart and the counter keeps tests of one process apart:
    // in process 4321 the second test gets zz_sqlcore_4321_1.
    static std::atomic<int> n{0};
    table_ = "zz_sqlcore_" + std::to_string(::getpid()) + "_" + std::to_string(n.fetch_add(1));
    store_ = std::make_unique<SqlDB>();
    store_->SetSettingsProvider(env_.Provider());
    PoolOptions o;
    // Enough for the eight threads of the reopen test, each of which uses one connection at a
    // time.
    o.max_open = 8;
    o.max_idle = 4;
    store_->SetPoolOptions(o);
    store_->SetJournalSteps(Steps());
  }
  void TearDown() override {
    // The store closes before the table is dropped; a transaction still open on the table would
    // hold its metadata lock and make the DROP wait.
    if (store_) store_->Fini();
    store_.reset();
    // A skipped test has no database to reach, and an empty name would make a broken DROP
    // statement.
    if (!table_.empty() && !IsSkipped()) {
      // The store is gone by now, so the drop needs a pool of its own.
      auto admin = env_.Pool(std::string(kDatabaseName));
      (void)admin->Exec("DROP TABLE IF EXISTS " + table_);
    }
  }

  // A journal of this test's own in KELCore.
  std::vector<JournalStep> Steps() {
    // The step functions copy the name rather than hold the fixture, since the store keeps the
    // steps and runs them later, at every Init.
    std::string t = table_;
    JournalStep engine;
    engine.name = "initTestJournal";
    engine.failure_msg = "Init test journal failed, %v\n";
    engine.success_msg = "Init test journal succeeded\n";
    engine.init = [t](JournalSetup& s) -> error {
      // IF NOT EXISTS lets Init run again over existing rows. The UNIQUE name is what makes a
      // repeated insert fail in the tests, and AUTO_INCREMENT on a new table gives the ids 1, 2, 3
      // that they expect.
      auto r = s.DB().Exec("CREATE TABLE IF NOT EXISTS " + t +
                           " (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64) NOT NULL UNIQUE, "
                           "ts DATETIME NULL, created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)");
      if (r.err) return teferr::New(teferr::ErrInitDBFailed, "Error creating test table", r.err);
      // The statements come after the CREATE because they name its table. The first error ends the
      // step.
      if (auto e = s.Prepare("test.insert", "INSERT INTO " + t + " (name) VALUES (?)")) return e;
      return s.Prepare("test.byname", "SELECT id FROM " + t + " WHERE name = ?");
    };
    // The second step is a core journal, so a normal Init runs both groups. Its statement reads
    // the table that the first step made, so it depends on that step having run.
    JournalStep core;
    core.name = "initTestCore";
    core.core = true;
    core.failure_msg = "Init test core failed, %v\n";
    core.success_msg = "Init test core succeeded\n";
    core.init = [t](JournalSetup& s) -> error { return s.Prepare("test.count", "SELECT COUNT(*) FROM " + t); };
    return {engine, core};
  }

  // Goes through a prepared statement, so the store must be open and its steps must have run. The
  // count starts at -1 so that a failed read cannot pass for an empty table.
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_EQ(store_->Stmt("test.count")->QueryRow().Scan(n), nullptr);
    return n;
  }

  sqltest::StackDB env_;
  std::string table_;
  std::unique_ptr<SqlDB> store_;
};

TEST_F(StoreDB, InitOpensCreatesTheDatabaseAndCanRunAgain) {
  testlog::LogCapture logs;
  ASSERT_EQ(store_->Init(), nullptr);
  EXPECT_TRUE(store_->IsOpen());
  EXPECT_EQ(store_->DbType(), DatastoreMySQL);
  std::string schema;
  ASSERT_EQ(store_->DB()
                ->QueryRow("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'KELCore'")
                .Scan(schema),
            nullptr);
  // This row is the evidence for the rest of the test: if a later Init dropped or remade the
  // table, the final count would be 0 instead of 1.
  ASSERT_EQ(store_->InsertWrapperQuery("INSERT INTO " + table_ + " (name) VALUES (?)", "kept").err, nullptr);
  auto st = store_->DB()->Stats();
  EXPECT_EQ(st.max_open, 8);

  // Init again without Fini, then Fini and Init: the existing database and
  // rows are used as they are.
  ASSERT_EQ(store_->Init(), nullptr);
  store_->Fini();
  EXPECT_FALSE(store_->IsOpen());
  EXPECT_EQ(store_->DbType(), DatastoreMySQL);  // kept by Fini
  ASSERT_EQ(store_->Init(), nullptr);
  EXPECT_EQ(Rows(), 1);

  std::string text = logs.All();
  // The capture covers all three Inits and the Fini, so this proves that each line appeared, not
  // how often or in which order.
  for (const char* line : {"Successfully opened SQL package", "Init test journal succeeded", "Init test core succeeded",
                           "Init Core journals succeeded", "Closing out DB"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// An audit opens the database as it is: nothing created, nothing started.
TEST_F(StoreDB, OpenExistingCreatesAndStartsNothing) {
  // A database that does not exist yet, named for this process; the fixture's own database would
  // hide whether opening creates one.
  const std::string db = "zz_open_" + std::to_string(::getpid());
  PoolOptions o;
  o.database = db;
  // Replaces the whole set of options from SetUp, not just the name, and has to come before the
  // store is opened.
  store_->SetPoolOptions(o);
  auto admin = env_.Pool("");
  // Asks the server through the admin pool, so it works while the store is closed. A failed query
  // leaves -1, which matches neither outcome.
  auto exists = [&] {
    int64_t n = -1;
    EXPECT_EQ(admin->QueryRow("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", db).Scan(n),
              nullptr);
    return n;
  };
  // With the database missing the open fails, the store stays closed, and the count of 0 shows
  // that the attempt left nothing behind.
  EXPECT_NE(store_->OpenExisting(), nullptr);
  EXPECT_FALSE(store_->IsOpen());
  EXPECT_EQ(exists(), 0);

  ASSERT_EQ(admin->Exec("CREATE DATABASE " + db).err, nullptr);
  ASSERT_EQ(store_->OpenExisting(), nullptr);
  EXPECT_TRUE(store_->IsOpen());
  int64_t tables = -1;
  ASSERT_EQ(store_->DB()
                ->QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", db)
                .Scan(tables),
            nullptr);
  EXPECT_EQ(tables, 0) << "a journal was started";
  // The store is open but no step has run, so the statement was never prepared; asking for it
  // answers with the same code as a closed store.
  EXPECT_TRUE(IsAccessFailed(store_->Stmt("test.count")->QueryRow().Err()));
  // Closed before the database goes. TearDown calls Fini once more, which does nothing on a closed
  // store.
  store_->Fini();
  (void)admin->Exec("DROP DATABASE " + db);
}

TEST_F(StoreDB, InsertWrappersReturnNewIds) {
  testlog::LogCapture logs;
  ASSERT_EQ(store_->Init(), nullptr);
  // The table is new, so ids follow the order of the inserts: a is 1, b is 2, c is 3 and d is 4,
  // whichever wrapper made them.
  const std::string ins = "INSERT INTO " + table_ + " (name) VALUES (?)";
  auto a = store_->InsertWrapperQuery(ins, "a");
  auto b = store_->InsertWrapperQuery(ins, "b");
  ASSERT_EQ(a.err, nullptr) << ErrText(a.err);
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.value, 2);
  auto c = store_->InsertWrapperStmt(store_->Stmt("test.insert"), "c");
  ASSERT_EQ(c.err, nullptr) << ErrText(c.err);
  EXPECT_EQ(c.value, 3);
  {
    auto [tx, err] = store_->Begin();
    ASSERT_EQ(err, nullptr);
    TxGuard guard(tx, err);
    auto d = store_->InsertWrapperTx(tx, ins, "d");
    ASSERT_EQ(d.err, nullptr);
    EXPECT_EQ(d.value, 4);
    err = tx.Commit();
    ASSERT_EQ(err, nullptr);
  }
  int64_t id = 0;
  // Read outside the transaction, so the row is found only because the commit took effect.
  ASSERT_EQ(store_->Stmt("test.byname")->QueryRow("d").Scan(id), nullptr);
  EXPECT_EQ(id, 4);

  // A failing insert gives 0 and the error; the two text wrappers log it,
  // the statement wrapper does not.
  auto dup = store_->InsertWrapperQuery(ins, "a");
  EXPECT_NE(dup.err, nullptr);
  EXPECT_EQ(dup.value, 0);
  // Breaks the same UNIQUE key as the call above, which makes the logging the only difference
  // between the two.
  auto dup_stmt = store_->InsertWrapperStmt(store_->Stmt("test.insert"), "a");
  EXPECT_NE(dup_stmt.err, nullptr);
  EXPECT_EQ(dup_stmt.value, 0);
  std::string text = logs.All();
  size_t first = text.find("Error while inserting data");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching on from just past the first hit proves there is exactly one such line, the one from
  // InsertWrapperQuery.
  EXPECT_EQ(text.find("Error while inserting data", first + 1), std::string::npos) << text;
  // Only rows are counted. The server may use up an id for a failed insert, so a row added here
  // need not get id 5.
  EXPECT_EQ(Rows(), 4);
}

TEST_F(StoreDB, AClosedStoreAnswersDBAccessFailed) {
  // Runs the same calls in both closed states. DB() and Stmt() still return something that can be
  // called on a closed store; it is the call on it that fails, so callers need no check of their
  // own first.
  auto check = [&](const char* when) {
    int64_t n = 0;
    EXPECT_TRUE(IsAccessFailed(store_->DB()->Exec("SELECT 1").err)) << when;
    EXPECT_TRUE(IsAccessFailed(store_->Stmt("test.count")->QueryRow().Scan(n))) << when;
    auto tx = store_->Begin();
    // Asserted, not just expected, because the next line reads the message out of the coded error.
    ASSERT_TRUE(IsAccessFailed(tx.err)) << when;
    EXPECT_EQ(teferr::AsCoded(tx.err)->Message(), "Creating a transaction failed");
    auto id = store_->InsertWrapperQuery("INSERT INTO " + table_ + " (name) VALUES (?)", "x");
    EXPECT_TRUE(IsAccessFailed(id.err)) << when;
    EXPECT_EQ(id.value, 0);
    EXPECT_TRUE(IsAccessFailed(store_->InsertWrapperStmt(store_->Stmt("test.insert"), "x").err)) << when;
  };
  check("before Init");
  ASSERT_EQ(store_->Init(), nullptr);
  // An open store gives the same code for a name that no step prepared, so the code alone does not
  // prove that the store is closed.
  EXPECT_TRUE(IsAccessFailed(store_->Stmt("no.such.statement")->Exec().err));
  store_->Fini();
  check("after Fini");
  store_->Fini();  // twice: nothing happens
}

// Requests keep running while the store is closed and opened again: each
// call either works or answers ErrDBAccessFailed, and nothing touches freed
// state (run under the sanitizers too).
TEST_F(StoreDB, ReopenWhileThreadsRunQueries) {
  // Eight threads mix plain queries, prepared inserts, transactions and lookups while this thread
  // closes and opens the store ten times. Every result is sorted into worked, closed or
  // unexpected, and at the end the rows must match the inserts reported as done.
  ASSERT_EQ(store_->Init(), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ok{0}, closed{0}, inserted{0};
  std::atomic<int> unexpected{0};
  // Guards only the text, which cannot be atomic like the counters. The last unexpected error
  // wins.
  std::mutex unexpected_mu;
  std::string unexpected_text;
  // Returns true only for success. A closed store is an accepted answer but not a success, so
  // callers can use the result to decide whether an insert counts.
  auto judge = [&](const error& e) {
    if (!e) {
      ++ok;
    } else if (IsAccessFailed(e)) {
      ++closed;
    } else {
      ++unexpected;
      std::lock_guard lk(unexpected_mu);
      unexpected_text = ErrText(e);
    }
    return !e;
  };
  const std::string ins = "INSERT INTO " + table_ + " (name) VALUES (?)";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; !stop; ++k) {
        // Unique by thread and round, such as n3_5. A repeated name would break the UNIQUE key and
        // be counted as an unexpected error.
        std::string name = "n" + std::to_string(t) + "_" + std::to_string(k);
        int64_t n = 0;
        switch (k % 4) {
          case 0:
            judge(store_->DB()->QueryRow("SELECT COUNT(*) FROM " + table_).Scan(n));
            break;
          case 1:
            if (judge(store_->InsertWrapperStmt(store_->Stmt("test.insert"), name).err)) ++inserted;
            break;
          case 2: {
            auto [tx, err] = store_->Begin();
            // A refused Begin leaves no transaction to guard or insert into, so the round ends
            // here.
            if (!judge(err)) break;
            TxGuard guard(tx, err);
            auto id = store_->InsertWrapperTx(tx, ins, name);
            // The insert's error goes into err, the variable the guard was given, before the early
            // exit leaves the scope.
            err = id.err;
            if (!judge(err)) break;
            err = tx.Commit();
            // Counted after the commit, not after the insert: a transaction cut off in between
            // leaves no row and must not add to the total.
            if (judge(err)) ++inserted;
            break;
          }
          case 3: {
            auto r = store_->Stmt("test.byname")->QueryRow(name);
            int64_t id = 0;
            error e = r.Scan(id);
            // No row is the normal answer here: thread 0 looks up n0_3 in round 3, while inserts
            // happen only in rounds such as 1, 2, 5 and 6. It is turned into success so that it is
            // not taken for an unexpected error.
            judge(db::IsNoRows(e) ? nullptr : e);
            break;
          }
        }
      }
    });
  }
  // Each cycle gives the threads 40 ms of open store, then at least 5 ms in which calls meet a
  // closed one. The loop ends with Init, since the final count needs an open store.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(40ms);
    store_->Fini();
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(store_->Init(), nullptr);
  }
  std::this_thread::sleep_for(40ms);
  stop = true;
  // All threads must have ended before the error text is read without its lock and before the rows
  // are compared with the counter.
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0) << unexpected_text;
  EXPECT_GT(ok.load(), 0);
  // An insert reported as done but lost makes the rows fewer; one that was kept but reported as
  // failed makes them more.
  EXPECT_EQ(Rows(), inserted.load());
}

TEST_F(StoreDB, AFailingStepStopsInitAndClosesThePool) {
  testlog::LogCapture logs;
  // Shares ownership of the pool, so it can still be asked whether it was closed after the store
  // has let go of it.
  std::shared_ptr<db::DB> seen_pool;
  bool later_ran = false;
  auto fail = teferr::New(teferr::ErrInitDBFailed, "Error creating policy table");
  JournalStep first{"initCloudAccountJournal",
                    [&](JournalSetup& s) -> error {
                      seen_pool = s.Pool();
                      return s.Prepare("first.stmt", "SELECT 1");
                    },
                    "Cloud account table initialization failed", "Cloud account table initialization succeeded", true};
  JournalStep failing{"initPolicyJournal", [&](JournalSetup&) -> error { return fail; },
                      "Policy table initialization failed", "Policy table initialization succeeded", true};
  JournalStep later{"initTiersJournal",
                    [&](JournalSetup&) -> error {
                      later_ran = true;
                      return nullptr;
                    },
                    "Init jobs list journal failed, %v\n", "Init jobs list journal succeeded\n"};
  // A step of the core group. It sets the same flag as the step before it, so a false flag shows
  // that the failure stopped both the rest of its own group and the group after it.
  JournalStep core{"initObjectJournal",
                   [&](JournalSetup&) -> error {
                     later_ran = true;
                     return nullptr;
                   },
                   "Init Object journal failed, %v\n",
                   "Init Object journal succeeded\n",
                   false,
                   true};
  store_->SetJournalSteps({first, failing, later, core});
  // Init hands back the step's own error, not a new one wrapped around it.
  EXPECT_EQ(store_->Init(), fail);
  EXPECT_FALSE(later_ran);
  EXPECT_FALSE(store_->IsOpen());
  ASSERT_NE(seen_pool, nullptr);
  EXPECT_TRUE(seen_pool->Closed());
  // This statement was prepared by a step that succeeded, yet it is gone too: a failed Init keeps
  // nothing of the steps before the failure.
  EXPECT_TRUE(IsAccessFailed(store_->Stmt("first.stmt")->Exec().err));
  std::string text = logs.All();
  EXPECT_NE(text.find("Cloud account table initialization succeeded"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy table initialization failed"), std::string::npos) << text;
  EXPECT_NE(text.find("Init policy journals failed, ErrInitDBFailed"), std::string::npos) << text;
  // Neither a success nor a failure line may appear for a group that never started.
  EXPECT_EQ(text.find("Init Core journals"), std::string::npos) << text;
  store_->Fini();

  // A core journal's failure has its own line; then a good set starts.
  JournalStep core_fail = core;
  core_fail.init = [&](JournalSetup&) -> error { return fail; };
  store_->SetJournalSteps({first, core_fail});
  EXPECT_EQ(store_->Init(), fail);
  // The capture still holds the first run's lines, but the check above showed that this text was
  // not among them, so it comes from the second Init.
  EXPECT_NE(logs.All().find("Init Core journals failed, ErrInitDBFailed"), std::string::npos);
  store_->SetJournalSteps(Steps());
  ASSERT_EQ(store_->Init(), nullptr);
  // The failed runs did not use this test's table, so the good set creates it empty.
  EXPECT_EQ(Rows(), 0);
}

// A password with the characters that end or open an attribute reaches the
// server unchanged and never shows in an error or a log line.
TEST_F(StoreDB, PasswordsWithBracesAndSemicolons) {
  const std::string user = "sqlcore_u" + std::to_string(::getpid());
  // Holds semicolons, both braces, an equals sign, a quote and even a piece that looks like a PWD
  // attribute, so wrong quoting would cut the password short or start another attribute.
  const std::string password = "p;w}d{x=y'z};PWD={";
  std::string quoted;
  for (char c : password) {
    quoted.push_back(c);
    // Doubled only for the SQL literal in CREATE USER, where y'z is written y''z. The store is
    // given the plain password.
    if (c == '\'') quoted.push_back('\'');
  }
  auto admin = env_.Pool();
  // ''@localhost would take a TCP login from 127.0.0.1 before user@'%'.
  const std::vector<std::string> hosts = {"localhost", "127.0.0.1", "%"};
  for (const auto& h : hosts) {
    ASSERT_EQ(admin->Exec("CREATE USER IF NOT EXISTS '" + user + "'@'" + h + "' IDENTIFIED BY '" + quoted + "'").err,
              nullptr);
    ASSERT_EQ(admin->Exec("GRANT ALL ON KELCore.* TO '" + user + "'@'" + h + "'").err, nullptr);
  }
  // Users belong to the server, not to the test's table, so TearDown would leave them behind. The
  // destructor also runs when an assertion ends the test early, and its copy of the pool keeps the
  // connection usable until then.
  struct DropUsers {
    std::shared_ptr<db::DB> a;
    std::string u;
    std::vector<std::string> hs;
    ~DropUsers() {
      for (const auto& h : hs) (void)a->Exec("DROP USER IF EXISTS '" + u + "'@'" + h + "'");
    }
  } drop{admin, user, hosts};

  store_->SetSettingsProvider(env_.Provider(user, password, true));
  ASSERT_EQ(store_->Init(), nullptr);
  std::string who;
  // CURRENT_USER() names the account the server matched, not the name the client sent, so this
  // also rules out a login through an anonymous account.
  ASSERT_EQ(store_->DB()->QueryRow("SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1)").Scan(who), nullptr);
  EXPECT_EQ(who, user);
  store_->Fini();

  // Starts only now, so the log checks below cover the refused login and not the good one before
  // it.
  testlog::LogCapture logs;
  const std::string wrong = "Wr0ng;}{pass";
  store_->SetSettingsProvider(env_.Provider(user, wrong, true));
  error err = store_->Init();
  ASSERT_NE(err, nullptr);
  // These are the server's words: the connection string was well formed and the login reached the
  // server, which turned it down.
  EXPECT_NE(ErrText(err).find("Access denied"), std::string::npos) << ErrText(err);
  EXPECT_EQ(ErrText(err).find("Wr0ng"), std::string::npos) << ErrText(err);
  EXPECT_EQ(logs.All().find("Wr0ng"), std::string::npos) << logs.All();
  // The earlier password must not turn up while the new one is being refused.
  EXPECT_EQ(logs.All().find("p;w}d"), std::string::npos);
}

TEST_F(StoreDB, NullTimeReadsRealColumns) {
  ASSERT_EQ(store_->Init(), nullptr);
  // Whole seconds, because a DATETIME column declared without a precision keeps no fraction and
  // the comparison below is exact.
  const Time when = Time::FromCivil(CivilTime{2021, 3, 4, 5, 6, 7, 0}).value;
  ASSERT_EQ(store_->DB()->Exec("INSERT INTO " + table_ + " (name, ts) VALUES (?, ?), (?, NULL)", "t1", when, "t2").err,
            nullptr);
  // Ordered by id, so index 0 is t1 with the time and index 1 is t2 with NULL.
  auto rows = store_->DB()->Query("SELECT ts, created FROM " + table_ + " ORDER BY id");
  ASSERT_EQ(rows.err, nullptr);
  std::vector<std::pair<NullTime, NullTime>> got;
  while (rows.value.Next()) {
    // Declared inside the loop, so the NULL row starts from fresh values and cannot show the time
    // of the row before it.
    NullTime ts, created;
    ASSERT_EQ(rows.value.Scan(ts, created), nullptr);
    got.emplace_back(ts, created);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].first.Valid);
  EXPECT_EQ(got[0].first.Time, when);
  EXPECT_FALSE(got[1].first.Valid);
  EXPECT_TRUE(got[1].first.Time.IsZero());
  EXPECT_TRUE(got[0].second.Valid);  // TIMESTAMP default, the server's clock
  // The wide margin allows for a server in another time zone, whose offset stays under a day. A
  // server clock that is ahead gives a negative difference and passes.
  EXPECT_LT(Time::Now().Sub(got[0].second.Time), std::chrono::hours(24));
}

// ---- schema helpers, in a database of the test's own ----

class SchemaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    pdb_ = std::make_unique<sqltest::PrivateDatabase>();
    // The constructor cannot return an error, so a database that could not be made is reported
    // here, before a test uses the pool.
    ASSERT_EQ(pdb_->SetUpError(), nullptr);
  }
  // A failed statement marks the test as failed but returns only from this helper; the test itself
  // goes on with its next line.
  void Exec(const std::string& sql) { ASSERT_EQ(pdb_->Pool().Exec(sql).err, nullptr) << sql; }
  // Reads one integer column, whatever it is called. The set drops order and repeats, so it shows
  // which values occur but not how many rows hold them.
  std::set<int64_t> Ids(const std::string& sql) {
    std::set<int64_t> out;
    auto rows = pdb_->Pool().Query(sql);
    EXPECT_EQ(rows.err, nullptr);
    while (rows.value.Next()) {
      int64_t id = 0;
      EXPECT_EQ(rows.value.Scan(id), nullptr);
      out.insert(id);
    }
    return out;
  }
  std::unique_ptr<sqltest::PrivateDatabase> pdb_;
};

TEST_F(SchemaDB, ViewsAreMadeAgainAtEveryStart) {
  // The tables come first because the server refuses to create a view over tables that do not
  // exist.
  Exec("CREATE TABLE policy_agents (id VARCHAR(36) PRIMARY KEY, name VARCHAR(64))");
  Exec("CREATE TABLE policy_cloudaccounts (id INT UNSIGNED PRIMARY KEY, name VARCHAR(64))");
  Exec("CREATE TABLE policy_policies (id INT UNSIGNED PRIMARY KEY, name VARCHAR(64))");
  Exec(
      "CREATE TABLE policy_tiers (id INT UNSIGNED PRIMARY KEY, agentid VARCHAR(36), primaryvolume VARCHAR(16), "
      "secondaryvolume VARCHAR(16), cloudaccountid INT UNSIGNED, bucketname VARCHAR(64), region VARCHAR(64), "
      "encryption TINYINT UNSIGNED, active TINYINT, policyid INT UNSIGNED, isrecall TINYINT UNSIGNED, "
      "schedule VARCHAR(256), nextrun DATETIME, nextstoprun DATETIME, shadowvolume VARCHAR(256), "
      "createtime TIMESTAMP DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  Exec(
      "CREATE TABLE policy_runhistory (id BIGINT UNSIGNED PRIMARY KEY, instance VARCHAR(36), cloudtierid INT "
      "UNSIGNED, status TINYINT, policyid INT UNSIGNED)");
  auto& pool = pdb_->Pool();
  // The second pass finds the views and triggers of the first already in place, so each helper
  // must cope with its own earlier result.
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(managePolicyTierView(DatastoreMySQL, pool), nullptr);
    ASSERT_EQ(managePolicyRunHistoryView(DatastoreMySQL, pool), nullptr);
    ASSERT_EQ(managePolicyTierTriggers(DatastoreMySQL, pool), nullptr);
  }
  Exec("INSERT INTO policy_agents VALUES ('a1', 'agent one')");
  Exec("INSERT INTO policy_cloudaccounts VALUES (1, 'acct')");
  Exec("INSERT INTO policy_policies VALUES (1, 'pol')");
  // Both tiers share the account and policy, but tier 11 names an agent that has no row, which is
  // the only thing that sets them apart in the tiers view.
  Exec(
      "INSERT INTO policy_tiers (id, agentid, cloudaccountid, policyid) VALUES (10, 'a1', 1, 1), (11, 'nobody', 1, 1)");
  // The runs of tier 10 go in as 3, 7, 5, so its highest id is neither the first nor the last one
  // inserted. Tier 11 has the single run 9.
  Exec(
      "INSERT INTO policy_runhistory (id, cloudtierid, policyid) VALUES (3, 10, 1), (7, 10, 1), (5, 10, 1), (9, 11, "
      "1)");
  // One row per tier: its highest run id; a tier without runs has none.
  EXPECT_EQ(Ids("SELECT id FROM policy_runinfo_latest"), (std::set<int64_t>{7, 9}));
  // Both rows, 7 and 9, carry policy 1, and the set folds them into one value.
  EXPECT_EQ(Ids("SELECT policyid FROM policy_runinfo_latest"), (std::set<int64_t>{1}));
  // A tier whose agent row is missing does not appear.
  EXPECT_EQ(Ids("SELECT id FROM policy_tiers_view"), (std::set<int64_t>{10}));
  std::string agent;
  ASSERT_EQ(pool.QueryRow("SELECT agentname FROM policy_tiers_view WHERE id = 10").Scan(agent), nullptr);
  EXPECT_EQ(agent, "agent one");
}

TEST_F(SchemaDB, BackupCopies) {
  Exec("CREATE TABLE src (id INT PRIMARY KEY, v INT)");
  Exec("INSERT INTO src VALUES (1, 10), (2, 20)");
  auto& pool = pdb_->Pool();
  ASSERT_EQ(pool.Exec(getCreateBkTableQuery(DatastoreMySQL, "bk_src", "src")).err, nullptr);
  EXPECT_TRUE(Ids("SELECT id FROM bk_src").empty());  // structure only
  ASSERT_EQ(updateOrDeleteBkTable(DatastoreMySQL, pool, "bk_src", "src"), nullptr);
  EXPECT_EQ(Ids("SELECT id FROM bk_src"), (std::set<int64_t>{1, 2}));
  // Makes the copy differ from its source, where row 1 still has 10, so the next update shows
  // whether it overwrites rows or only adds missing ones.
  Exec("UPDATE bk_src SET v = 99 WHERE id = 1");
  Exec("INSERT INTO src VALUES (3, 30)");
  ASSERT_EQ(updateOrDeleteBkTable(DatastoreMySQL, pool, "bk_src", "src"), nullptr);
  EXPECT_EQ(Ids("SELECT id FROM bk_src"), (std::set<int64_t>{1, 2, 3}));
  EXPECT_EQ(Ids("SELECT v FROM bk_src WHERE id = 1"), (std::set<int64_t>{99}));  // existing keys skipped
  // Unlike the first helper, this one brings structure and rows over in one statement, so no
  // second step is needed to fill the table.
  ASSERT_EQ(pool.Exec(getCreateTableFromStmt(DatastoreMySQL, "bkk_src", "src")).err, nullptr);
  EXPECT_EQ(Ids("SELECT id FROM bkk_src"), (std::set<int64_t>{1, 2, 3}));
  // The same statement fails once the table exists, so a caller must drop the old copy or choose a
  // new name first.
  EXPECT_NE(pool.Exec(getCreateTableFromStmt(DatastoreMySQL, "bkk_src", "src")).err, nullptr);
}

}  // namespace
}  // namespace tef::tefsql
