// The SQL wrapper against the stack's MariaDB.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/stack_env.h"
#include "foundation/teferr/teferr.h"
#include "sqlstore/db/odbc.h"
#include "sqlstore/support/db_env.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::db {
namespace {

using namespace std::chrono_literals;

class OdbcDB : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    pdb_ = std::make_unique<sqltest::PrivateDatabase>();
    ASSERT_EQ(pdb_->SetUpError(), nullptr) << ErrText(pdb_->SetUpError());
  }
  void TearDown() override { pdb_.reset(); }

  DB& Pool() { return pdb_->Pool(); }
  void Exec(const std::string& sql) {
    auto r = Pool().Exec(sql);
    ASSERT_EQ(r.err, nullptr) << sql << ": " << ErrText(r.err);
  }
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    EXPECT_EQ(Pool().QueryRow("SELECT COUNT(*) FROM " + table).Scan(n), nullptr);
    return n;
  }
  // Connections the server holds open on this test's database.
  int64_t ServerConnections() {
    int64_t n = -1;
    auto e = pdb_->Admin()
                 .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", pdb_->Name())
                 .Scan(n);
    EXPECT_EQ(e, nullptr) << ErrText(e);
    return n;
  }

  std::unique_ptr<sqltest::PrivateDatabase> pdb_;
};

TEST_F(OdbcDB, TypedParametersRoundTrip) {
  Exec(
      "CREATE TABLE t (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE, "
      "s VARCHAR(64), b VARBINARY(64), ts DATETIME(6) NULL, small TINYINT UNSIGNED, big MEDIUMTEXT, flag TINYINT)");
  const Time when = Time::FromCivil(CivilTime{2021, 3, 4, 5, 6, 7, 123456}).value;
  const std::string bytes("a\0b\xff", 4);
  const std::string big(100000, 'x');
  auto r = Pool().ExecInsert("INSERT INTO t (i, u, d, s, b, ts, small, big, flag) VALUES (?,?,?,?,?,?,?,?,?)",
                             std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 2.5,
                             std::string("héllo ✓"), Blob{bytes}, when, uint8_t{200}, big, true);
  ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
  EXPECT_EQ(r.value.rows_affected, 1);
  EXPECT_EQ(r.value.last_insert_id, 1);
  auto r2 = Pool().ExecInsert("INSERT INTO t (i, s, ts) VALUES (?,?,?)", std::optional<int64_t>(), Null{},
                              std::optional<Time>());
  ASSERT_EQ(r2.err, nullptr) << ErrText(r2.err);
  EXPECT_EQ(r2.value.last_insert_id, 2);

  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s, big_out;
  Blob b;
  Time ts;
  uint8_t small = 0;
  bool flag = false;
  ASSERT_EQ(Pool()
                .QueryRow("SELECT i, u, d, s, b, ts, small, big, flag FROM t WHERE id = ?", 1)
                .Scan(i, u, d, s, b, ts, small, big_out, flag),
            nullptr);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, "héllo ✓");
  EXPECT_EQ(b.bytes, bytes);
  EXPECT_EQ(ts, when);
  EXPECT_EQ(small, 200);
  EXPECT_EQ(big_out, big);
  EXPECT_TRUE(flag);

  std::optional<int64_t> oi = 1;
  std::optional<std::string> os = "x";
  std::optional<Time> ot = Time{};
  ASSERT_EQ(Pool().QueryRow("SELECT i, s, ts FROM t WHERE id = 2").Scan(oi, os, ot), nullptr);
  EXPECT_FALSE(oi || os || ot);
  int64_t plain = 0;
  EXPECT_NE(Pool().QueryRow("SELECT i FROM t WHERE id = 2").Scan(plain), nullptr);  // NULL into a plain target
}

TEST_F(OdbcDB, RowCountsAndTheNoRowsResult) {
  Exec("CREATE TABLE c (id INT PRIMARY KEY, v INT)");
  Exec("INSERT INTO c VALUES (1, 0), (2, 0), (3, 0)");
  auto none = Pool().Exec("UPDATE c SET v = 1 WHERE id = ?", 99);
  ASSERT_EQ(none.err, nullptr);
  EXPECT_EQ(none.value.rows_affected, 0);
  // Rows matched but not changed do not count (no found-rows option).
  Exec("UPDATE c SET v = 5 WHERE id = 1");
  auto same = Pool().Exec("UPDATE c SET v = 5 WHERE id IN (1, 2)");
  EXPECT_EQ(same.value.rows_affected, 1);
  auto del = Pool().Exec("DELETE FROM c WHERE id > ?", 0);
  EXPECT_EQ(del.value.rows_affected, 3);
  auto del_none = Pool().Exec("DELETE FROM c");
  ASSERT_EQ(del_none.err, nullptr);
  EXPECT_EQ(del_none.value.rows_affected, 0);

  int v = 0;
  EXPECT_TRUE(IsNoRows(Pool().QueryRow("SELECT v FROM c WHERE id = ?", 1).Scan(v)));
  error bad = Pool().QueryRow("SELECT v FROM missing_table").Scan(v);
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(IsNoRows(bad));
  ASSERT_NE(AsDriverError(bad), nullptr);
  EXPECT_EQ(AsDriverError(bad)->SqlState(), "42S02");
  auto rows = Pool().Query("SELECT v FROM c");
  ASSERT_EQ(rows.err, nullptr);
  EXPECT_FALSE(rows.value.Next());
  EXPECT_EQ(rows.value.Err(), nullptr);
}

TEST_F(OdbcDB, ResultSetsWalkAndReleaseTheirConnection) {
  Exec("CREATE TABLE w (id INT PRIMARY KEY)");
  Exec("INSERT INTO w VALUES (1), (2), (3)");
  Pool().SetMaxOpenConns(1);
  {
    auto rows = Pool().Query("SELECT id FROM w ORDER BY id");
    ASSERT_EQ(rows.err, nullptr);
    std::vector<int> got;
    while (rows.value.Next()) {
      int id = 0;
      ASSERT_EQ(rows.value.Scan(id), nullptr);
      got.push_back(id);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }
  // Read to the end, the one connection is free again; an abandoned cursor
  // gives it back when dropped.
  { auto abandoned = Pool().Query("SELECT id FROM w"); }
  EXPECT_EQ(Count("w"), 3);
  EXPECT_EQ(Pool().Stats().in_use, 0);
}

TEST_F(OdbcDB, PreparedStatementsAreSharedAcrossThreadsAndConnections) {
  Exec("CREATE TABLE p (id INT PRIMARY KEY, v INT)");
  Pool().SetMaxOpenConns(4);
  Pool().SetMaxIdleConns(4);
  auto ins = Pool().Prepare("INSERT INTO p (id, v) VALUES (?, ?)");
  ASSERT_EQ(ins.err, nullptr) << ErrText(ins.err);
  auto sel = Pool().Prepare("SELECT v FROM p WHERE id = ?");
  ASSERT_EQ(sel.err, nullptr);
  auto bad = Pool().Prepare("SELECT nope FROM nowhere");
  EXPECT_NE(bad.err, nullptr);  // checked when prepared

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        int id = t * 100 + k;
        if (ins.value->Exec(id, id * 2).err) ++failures;
        int v = 0;
        if (sel.value->QueryRow(id).Scan(v) || v != id * 2) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("p"), 200);
  EXPECT_GT(Pool().Stats().opened_total, 1);  // the statement ran on several connections

  ASSERT_EQ(sel.value->Close(), nullptr);
  int v = 0;
  EXPECT_NE(sel.value->QueryRow(1).Scan(v), nullptr);
}

// A trigger that fails one row makes a statement fail in the middle of a
// transaction.
class TxDB : public OdbcDB {
 protected:
  void SetUp() override {
    OdbcDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("CREATE TABLE j (id INT PRIMARY KEY)");
    Exec(
        "CREATE TRIGGER j_fail BEFORE INSERT ON j FOR EACH ROW BEGIN IF NEW.id = 13 THEN SIGNAL SQLSTATE '45000' "
        "SET MESSAGE_TEXT = 'refused by test trigger'; END IF; END");
  }

  // Inserts the ids in one guarded transaction, like a store operation.
  error GuardedInsert(const std::vector<int>& ids, bool throw_after = false) {
    auto [tx, err] = Pool().Begin();
    if (err) return err;
    tefsql::TxGuard guard(tx, err);
    for (int id : ids) {
      if (auto r = tx.Exec("INSERT INTO j (id) VALUES (?)", id); r.err) {
        err = r.err;
        return err;
      }
    }
    if (throw_after) throw std::runtime_error("fault in the middle");
    err = tx.Commit();
    return err;
  }
};

TEST_F(TxDB, GuardRollsBackOnAFailedStatement) {
  error err = GuardedInsert({1, 2, 13, 4});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("refused by test trigger"), std::string::npos) << ErrText(err);
  EXPECT_EQ(Count("j"), 0);
  ASSERT_EQ(GuardedInsert({1, 2}), nullptr);
  EXPECT_EQ(Count("j"), 2);
  EXPECT_EQ(Pool().Stats().in_use, 0);
}

TEST_F(TxDB, GuardRollsBackOnAnExceptionAndLetsItGo) {
  EXPECT_THROW((void)GuardedInsert({1, 2}, true), std::runtime_error);
  EXPECT_EQ(Count("j"), 0);
  EXPECT_EQ(Pool().Stats().in_use, 0);
}

TEST_F(TxDB, CommittingGuardReturnsTheOutcome) {
  auto tx = Pool().Begin();
  ASSERT_EQ(tx.err, nullptr);
  error err = tefsql::CommitGuarded(tx.value, [&]() -> error { return tx.value.Exec("INSERT INTO j VALUES (1)").err; });
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(Count("j"), 1);

  auto tx2 = Pool().Begin();
  err = tefsql::CommitGuarded(tx2.value, [&]() -> error {
    if (auto r = tx2.value.Exec("INSERT INTO j VALUES (2)"); r.err) return r.err;
    return tx2.value.Exec("INSERT INTO j VALUES (13)").err;
  });
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(Count("j"), 1);
  EXPECT_TRUE(tx2.value.Done());
  EXPECT_EQ(tx2.value.Rollback(), ErrTxDone());  // nothing left to undo
}

TEST_F(TxDB, ATransactionDroppedWithoutCommitLeavesNothing) {
  {
    auto tx = Pool().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(tx.value.Exec("INSERT INTO j VALUES (7)").err, nullptr);
    auto st = tx.value.Prepare("INSERT INTO j VALUES (?)");
    ASSERT_EQ(st.err, nullptr);
    ASSERT_EQ(st.value->Exec(8).err, nullptr);
    auto rows = tx.value.Query("SELECT id FROM j");  // left open
    ASSERT_EQ(rows.err, nullptr);
  }
  EXPECT_EQ(Count("j"), 0);
  EXPECT_EQ(Pool().Stats().in_use, 0);
}

// One connection carries transactions and plain statements in turn: each
// transaction sees only its own work undone or kept, and a plain statement
// after one is committed on its own (another session sees it at once).
TEST_F(TxDB, PlainStatementsAfterATransactionCommitThemselves) {
  Pool().SetMaxOpenConns(1);
  auto seenElsewhere = [&](int id) {
    int64_t n = -1;
    auto e = pdb_->Admin().QueryRow("SELECT COUNT(*) FROM `" + pdb_->Name() + "`.j WHERE id = ?", id).Scan(n);
    EXPECT_EQ(e, nullptr) << ErrText(e);
    return n == 1;
  };
  ASSERT_EQ(GuardedInsert({1}), nullptr);
  ASSERT_EQ(GuardedInsert({2}), nullptr);  // straight after another transaction
  int64_t autocommit = -1;
  ASSERT_EQ(Pool().QueryRow("SELECT @@autocommit").Scan(autocommit), nullptr);
  EXPECT_EQ(autocommit, 1);
  Exec("INSERT INTO j VALUES (3)");
  EXPECT_TRUE(seenElsewhere(3));

  ASSERT_NE(GuardedInsert({4, 13}), nullptr);  // rolled back
  Exec("INSERT INTO j VALUES (5)");
  EXPECT_TRUE(seenElsewhere(5));
  EXPECT_FALSE(seenElsewhere(4));

  auto ins = Pool().Prepare("INSERT INTO j VALUES (?)");
  ASSERT_EQ(ins.err, nullptr);
  ASSERT_EQ(GuardedInsert({6}), nullptr);
  ASSERT_EQ(ins.value->Exec(7).err, nullptr);  // a pool statement after a transaction
  EXPECT_TRUE(seenElsewhere(7));
  {
    auto tx = Pool().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(tx.value.Exec("INSERT INTO j VALUES (8)").err, nullptr);
  }  // dropped: rolled back
  EXPECT_FALSE(seenElsewhere(8));
  EXPECT_EQ(Count("j"), 6);
  EXPECT_EQ(Pool().Stats().in_use, 0);
}

TEST_F(TxDB, PoolStatementsRunInsideATransaction) {
  auto ins = Pool().Prepare("INSERT INTO j VALUES (?)");
  ASSERT_EQ(ins.err, nullptr);
  auto tx = Pool().Begin();
  ASSERT_EQ(tx.err, nullptr);
  auto in_tx = tx.value.Use(ins.value);
  ASSERT_EQ(in_tx->Exec(21).err, nullptr);
  ASSERT_EQ(in_tx->Exec(22).err, nullptr);
  int64_t seen = 0;
  ASSERT_EQ(tx.value.QueryRow("SELECT COUNT(*) FROM j").Scan(seen), nullptr);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(Count("j"), 0);  // not visible outside before the commit
  ASSERT_EQ(tx.value.Rollback(), nullptr);
  EXPECT_EQ(Count("j"), 0);
  EXPECT_EQ(in_tx->Exec(23).err, ErrTxDone());
}

// Statements run often by text keep one prepared handle per connection: the
// server prepares each text once, whatever fails in between (a refused row,
// a rolled-back transaction), and the handles stay correct across
// transactions and plain statements on the same connection.
TEST_F(TxDB, KeptStatementsArePreparedOncePerConnection) {
  Pool().SetMaxOpenConns(1);
  auto prepares = [&] {
    std::string name, value;
    EXPECT_EQ(Pool().QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'").Scan(name, value), nullptr);
    return std::stoll(value);
  };
  const int64_t before = prepares();
  for (int round = 0; round < 3; ++round) {
    const int id = 100 + round;
    auto tx = Pool().Begin();
    ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
    ASSERT_EQ(tx.value.ExecKept("INSERT INTO j (id) VALUES (?)", id).err, nullptr);
    auto dup = tx.value.ExecKept("INSERT INTO j (id) VALUES (?)", id);  // the same row again
    ASSERT_NE(dup.err, nullptr);
    ASSERT_NE(tx.value.ExecKept("INSERT INTO j (id) VALUES (?)", 13).err, nullptr);  // refused by the trigger
    ASSERT_EQ(tx.value.ExecKept("INSERT INTO j (id) VALUES (?)", id + 10).err, nullptr);
    auto del = tx.value.PrepareKept("DELETE FROM j WHERE id = ?");
    ASSERT_EQ(del.err, nullptr) << ErrText(del.err);
    auto gone = del.value->Exec(id + 10);
    ASSERT_EQ(gone.err, nullptr) << ErrText(gone.err);
    EXPECT_EQ(gone.value.rows_affected, 1);
    EXPECT_EQ(del.value->Close(), nullptr);
    if (round == 1) {
      ASSERT_EQ(tx.value.Rollback(), nullptr);
    } else {
      ASSERT_EQ(tx.value.Commit(), nullptr);
    }
    EXPECT_NE(del.value->Exec(id).err, nullptr);  // closed, and its transaction is over
    int64_t n = -1;
    ASSERT_EQ(Pool().QueryRowKept("SELECT COUNT(*) FROM j WHERE id >= ?", 100).Scan(n), nullptr);
    EXPECT_EQ(n, round == 2 ? 2 : 1);  // the second round was rolled back
  }
  // One per text, and one for this look-up (the driver prepares every text
  // it is given to run).
  EXPECT_EQ(prepares() - before, 4);
  int64_t autocommit = -1;
  ASSERT_EQ(Pool().QueryRow("SELECT @@autocommit").Scan(autocommit), nullptr);
  EXPECT_EQ(autocommit, 1);
  EXPECT_EQ(Count("j"), 2);
}

// A connection frees the handles of pool statements closed or dropped since
// it last looked, and keeps those still in use.
TEST_F(OdbcDB, ClosedAndDroppedStatementsFreeTheirHandles) {
  Exec("CREATE TABLE h (id INT PRIMARY KEY)");
  Exec("INSERT INTO h (id) VALUES (1)");
  Pool().SetMaxOpenConns(1);
  auto closes = [&] {
    std::string name, value;
    EXPECT_EQ(Pool().QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_close'").Scan(name, value), nullptr);
    return std::stoll(value);
  };
  auto keep = Pool().Prepare("SELECT id FROM h WHERE id = ?");
  ASSERT_EQ(keep.err, nullptr) << ErrText(keep.err);
  for (int round = 0; round < 3; ++round) {
    const int64_t before = closes();
    constexpr int kEach = 20;
    std::vector<std::shared_ptr<Stmt>> closed, dropped;
    for (int i = 0; i < kEach; ++i) {
      // Distinct texts: each is a handle of its own on the connection.
      auto a = Pool().Prepare("SELECT id + " + std::to_string(i) + " FROM h WHERE id = ?");
      auto b = Pool().Prepare("SELECT id - " + std::to_string(i) + " FROM h WHERE id = ?");
      ASSERT_EQ(a.err, nullptr) << ErrText(a.err);
      ASSERT_EQ(b.err, nullptr) << ErrText(b.err);
      closed.push_back(a.value);
      dropped.push_back(b.value);
    }
    for (auto& s : closed) ASSERT_EQ(s->Close(), nullptr);
    dropped.clear();
    int64_t id = 0;
    ASSERT_EQ(keep.value->QueryRow(1).Scan(id), nullptr);
    EXPECT_EQ(id, 1);
    // Every one of the 40 was closed on the server (plus the look-ups' own).
    EXPECT_GE(closes() - before, 2 * kEach) << "round " << round;
  }
  int64_t id = 0;
  EXPECT_EQ(keep.value->QueryRow(1).Scan(id), nullptr);  // the open statement kept its handle
  EXPECT_EQ(Pool().Stats().opened_total, 1);
}

// A kept handle goes with its connection: after the server drops the
// connection, the text is prepared again on the new one, in a plain
// statement and in a transaction.
TEST_F(TxDB, KeptStatementsOutliveALostConnection) {
  Pool().SetMaxOpenConns(1);
  constexpr char kId[] = "SELECT CONNECTION_ID() FROM DUAL WHERE ? = 0";
  int64_t first = 0, second = 0, third = 0;
  ASSERT_EQ(Pool().QueryRowKept(kId, 0).Scan(first), nullptr);
  ASSERT_EQ(pdb_->Admin().Exec("KILL ?", first).err, nullptr);
  std::this_thread::sleep_for(1100ms);  // past the pool's check of idle connections
  ASSERT_EQ(Pool().QueryRowKept(kId, 0).Scan(second), nullptr);
  EXPECT_NE(second, first);

  {
    auto tx = Pool().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(tx.value.ExecKept("INSERT INTO j (id) VALUES (?)", 1).err, nullptr);
    ASSERT_EQ(pdb_->Admin().Exec("KILL ?", second).err, nullptr);
    auto cut = tx.value.ExecKept("INSERT INTO j (id) VALUES (?)", 2);
    ASSERT_NE(cut.err, nullptr);
    ASSERT_NE(AsDriverError(cut.err), nullptr) << ErrText(cut.err);
    EXPECT_TRUE(AsDriverError(cut.err)->ConnectionLost()) << ErrText(cut.err);
  }
  auto tx = Pool().Begin();
  ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
  ASSERT_EQ(tx.value.ExecKept("INSERT INTO j (id) VALUES (?)", 3).err, nullptr);
  auto del = tx.value.PrepareKept("DELETE FROM j WHERE id = ?");
  ASSERT_EQ(del.err, nullptr) << ErrText(del.err);
  ASSERT_EQ(tx.value.QueryRow("SELECT CONNECTION_ID()").Scan(third), nullptr);
  EXPECT_NE(third, second);
  ASSERT_EQ(tx.value.Commit(), nullptr);
  EXPECT_EQ(Count("j"), 1);
  EXPECT_EQ(Pool().Stats().open, 1);
}

// A transaction takes an idle connection already in manual-commit mode and
// a plain statement one in autocommit mode, rather than the most recently
// returned; each still behaves as its kind must.
TEST_F(TxDB, ConnectionsAreChosenByTheirCommitMode) {
  Pool().SetMaxOpenConns(2);
  int64_t txConn = 0, plainConn = 0;
  {
    auto tx = Pool().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(tx.value.QueryRow("SELECT CONNECTION_ID()").Scan(txConn), nullptr);
    ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(plainConn), nullptr);  // the second connection
    ASSERT_NE(plainConn, txConn);
    ASSERT_EQ(tx.value.Commit(), nullptr);
  }
  ASSERT_EQ(Pool().Exec("INSERT INTO j (id) VALUES (1)").err, nullptr);  // plain last: returned most recently
  for (int round = 0; round < 2; ++round) {
    auto tx = Pool().Begin();
    ASSERT_EQ(tx.err, nullptr);
    int64_t id = 0, autocommit = -1;
    ASSERT_EQ(tx.value.QueryRow("SELECT CONNECTION_ID()").Scan(id), nullptr);
    EXPECT_EQ(id, txConn);
    ASSERT_EQ(tx.value.Exec("INSERT INTO j (id) VALUES (?)", 10 + round).err, nullptr);
    EXPECT_EQ(Count("j"), 1 + round);  // not seen outside before the commit
    ASSERT_EQ(tx.value.Commit(), nullptr);
    ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(id), nullptr);
    EXPECT_EQ(id, plainConn);
    ASSERT_EQ(Pool().QueryRow("SELECT @@autocommit").Scan(autocommit), nullptr);
    EXPECT_EQ(autocommit, 1);
  }
  // With only a connection in the other mode idle, it is switched.
  Pool().SetMaxOpenConns(1);
  ASSERT_EQ(GuardedInsert({20}), nullptr);
  int64_t autocommit = -1;
  ASSERT_EQ(Pool().QueryRow("SELECT @@autocommit").Scan(autocommit), nullptr);
  EXPECT_EQ(autocommit, 1);
  ASSERT_EQ(Pool().Exec("INSERT INTO j (id) VALUES (21)").err, nullptr);
  EXPECT_EQ(Count("j"), 5);
}

TEST_F(OdbcDB, OpenConnectionsNeverExceedTheLimitUnderABurst) {
  constexpr int kLimit = 4;
  Pool().SetMaxOpenConns(kLimit);
  Pool().SetMaxIdleConns(kLimit);
  std::atomic<bool> done{false};
  std::atomic<int64_t> server_peak{0};
  std::thread watcher([&] {
    while (!done) {
      int64_t n = ServerConnections();
      int64_t prev = server_peak.load();
      while (n > prev && !server_peak.compare_exchange_weak(prev, n)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        int64_t one = 0;
        if (Pool().QueryRow("SELECT 1 FROM (SELECT SLEEP(0.02)) s").Scan(one)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  watcher.join();
  auto st = Pool().Stats();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(st.peak_open, kLimit);
  EXPECT_GT(st.wait_count, 0);
  EXPECT_LE(server_peak.load(), kLimit);
  EXPECT_GE(server_peak.load(), 1);
}

TEST_F(OdbcDB, ConnectionsPastTheirLifetimeAreReplaced) {
  Pool().SetConnMaxLifetime(300ms);
  int64_t first = 0, again = 0, later = 0;
  ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(first), nullptr);
  ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(again), nullptr);
  EXPECT_EQ(first, again);  // reused while young
  std::this_thread::sleep_for(450ms);
  ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(later), nullptr);
  EXPECT_NE(later, first);
  EXPECT_GE(Pool().Stats().max_lifetime_closed, 1);
  int64_t still = -1;
  ASSERT_EQ(
      pdb_->Admin().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", first).Scan(still),
      nullptr);
  EXPECT_EQ(still, 0);  // the old connection was closed, not leaked
}

TEST_F(OdbcDB, IdleConnectionsBeyondTheLimitAreClosed) {
  Pool().SetMaxOpenConns(10);
  Pool().SetMaxIdleConns(2);
  {
    std::vector<Tx> held;
    for (int i = 0; i < 6; ++i) {
      auto tx = Pool().Begin();
      ASSERT_EQ(tx.err, nullptr);
      held.push_back(std::move(tx.value));
    }
    EXPECT_EQ(Pool().Stats().open, 6);
  }
  auto st = Pool().Stats();
  EXPECT_EQ(st.idle, 2);
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.max_idle_closed, 4);
  EXPECT_EQ(ServerConnections(), 2);
}

TEST_F(OdbcDB, AClosedPoolAnswersDBAccessFailed) {
  auto stmt = Pool().Prepare("SELECT 1");
  ASSERT_EQ(stmt.err, nullptr);
  ASSERT_EQ(Pool().Close(), nullptr);
  ASSERT_EQ(Pool().Close(), nullptr);
  const error errs[] = {Pool().Exec("SELECT 1").err, Pool().Begin().err, Pool().Ping(), stmt.value->Exec().err};
  for (const auto& e : errs) {
    ASSERT_NE(e, nullptr);
    auto coded = teferr::AsCoded(e);
    ASSERT_NE(coded, nullptr) << ErrText(e);
    EXPECT_EQ(coded->Code(), teferr::ErrDBAccessFailed);
  }
  EXPECT_EQ(Pool().Stats().open, 0);
}

// A connection the server dropped is not handed out again: after a pause it
// is checked before use, and one that failed is closed, not reused.
TEST_F(OdbcDB, ALostConnectionIsReplaced) {
  Pool().SetMaxOpenConns(1);
  int64_t id = 0, again = 0;
  ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(id), nullptr);
  ASSERT_EQ(pdb_->Admin().Exec("KILL ?", id).err, nullptr);
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(again), nullptr);
  EXPECT_NE(again, id);

  // Killed while just used: the statement fails (unless a slow machine let
  // the check run), and the next one gets a new connection.
  ASSERT_EQ(pdb_->Admin().Exec("KILL ?", again).err, nullptr);
  int64_t third = 0;
  if (error first = Pool().QueryRow("SELECT CONNECTION_ID()").Scan(third)) {
    ASSERT_NE(AsDriverError(first), nullptr) << ErrText(first);
    EXPECT_TRUE(AsDriverError(first)->ConnectionLost()) << ErrText(first);
    ASSERT_EQ(Pool().QueryRow("SELECT CONNECTION_ID()").Scan(third), nullptr);
  }
  EXPECT_NE(third, again);
  EXPECT_EQ(Pool().Stats().open, 1);
}

// The longest wait for a free connection a setting can give (the end of the
// duration range), and longer: the wait's end clamps to the clock's, so a
// call waits for the connection to come free instead of failing at once.
TEST_F(OdbcDB, TheLongestPoolWaitsDoNotWrap) {
  Pool().SetMaxOpenConns(1);
  for (auto wait : {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()),
                    std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(wait.count());
    Pool().SetMaxWait(wait);
    auto tx = Pool().Begin();
    ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
    auto waiter = std::async(std::launch::async, [&] {
      int64_t one = 0;
      return Pool().QueryRow("SELECT 1").Scan(one);
    });
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the call did not wait for the connection";
    EXPECT_EQ(tx.value.Rollback(), nullptr);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
  }
}

}  // namespace
}  // namespace tef::db
