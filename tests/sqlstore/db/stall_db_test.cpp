// A database that stops answering, through a relay that stops forwarding:
// store calls fail within their time limits with the store's error codes,
// and the store works again once the database answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/stack_env.h"
#include "foundation/teferr/teferr.h"
#include "sqlstore/support/db_env.h"
#include "sqlstore/support/stall_relay.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string CodeOf(const error& e) {
  auto c = teferr::AsCoded(e);
  return c ? c->Code().String() : "(uncoded) " + ErrText(e);
}

class StalledDB : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    env_ = sqltest::StackDB::FromEnv();
    relay_ = std::make_unique<sqltest::StallRelay>(env_.host, static_cast<uint16_t>(std::stoi(env_.port)));
    ASSERT_NE(relay_->Port(), 0);
    static std::atomic<int> n{0};
    name_ = "sqlstall_" + std::to_string(::getpid()) + "_" + std::to_string(n.fetch_add(1));
    opts_.database = name_;
    opts_.max_open = 4;
    opts_.connect_timeout = 1s;
    opts_.read_timeout = 2s;
    opts_.write_timeout = 2s;
    opts_.pool_wait = 500ms;
  }
  void TearDown() override {
    if (store_) store_->Fini();
    store_.reset();
    relay_.reset();
    if (!IsSkipped() && !name_.empty()) (void)env_.Pool()->Exec("DROP DATABASE IF EXISTS " + name_);
  }

  // The store with every journal, reached through the relay.
  SqlDB& Open() {
    store_ = std::make_unique<SqlDB>();
    auto p = env_.Provider();
    const std::string addr = relay_->Address();
    const std::string user = env_.user, pass = env_.pass;
    p.GetDBCreds = [addr, user, pass] { return Result<DBCreds>{DBCreds{addr, user, Secret(pass)}, nullptr}; };
    store_->SetSettingsProvider(p);
    store_->SetPoolOptions(opts_);
    return *store_;
  }

  // Runs `call` and says how long it took.
  template <class F>
  static Clock::duration Timed(F&& call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
  }

  sqltest::StackDB env_;
  std::unique_ptr<sqltest::StallRelay> relay_;
  std::string name_;
  PoolOptions opts_;
  std::unique_ptr<SqlDB> store_;
};

// A connection that waited out the read limit, then one that cannot finish
// its handshake: each call fails within about a read limit plus a connect
// limit, with the code its callers answer with, and nothing waits for ever.
TEST_F(StalledDB, CallsFailWithinTheLimitsAndTheStoreRecovers) {
  SqlDB& store = Open();
  ASSERT_EQ(store.Init(), nullptr);
  const Uuid chunk = Uuid::Parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8").value;
  const Uuid object = Uuid::Parse("7ba7b810-9dad-41d1-80b4-00c04fd430c8").value;
  std::this_thread::sleep_for(1100ms);  // the idle connections are asked before use
  {
    sqltest::StallRelay::Stalled stalled(*relay_);
    const auto limit = opts_.read_timeout + opts_.connect_timeout + 1500ms;

    error lookup;
    EXPECT_LT(Timed([&] { lookup = store.FindByIDInCloudAccountJournal(1).err; }), limit);
    EXPECT_EQ(CodeOf(lookup), "ErrDBAccessFailed") << ErrText(lookup);

    ObjectFromChunk row;
    EXPECT_LT(Timed([&] { row = store.RetrieveObjectfromChunk(chunk); }), limit);
    EXPECT_EQ(CodeOf(row.err), "ErrDBAccessFailed") << ErrText(row.err);

    error add;
    EXPECT_LT(Timed([&] { add = store.AddtoObjectandChunkJournal(chunk, object, 1, 1, "b", 1, "h", 0); }), limit);
    EXPECT_NE(add, nullptr);  // the driver's error, which the upload reports as ErrDBUpdateFailed

    Result<db::Tx> tx;
    EXPECT_LT(Timed([&] { tx = store.Begin(); }), limit);
    EXPECT_EQ(CodeOf(tx.err), "ErrDBAccessFailed") << ErrText(tx.err);
  }
  // Answering again: no connection that timed out is handed out again.
  auto again = store.FindByIDInCloudAccountJournal(1);
  EXPECT_EQ(CodeOf(again.err), "ErrUnknownClAccount") << ErrText(again.err);
  EXPECT_EQ(store.GetAllInCloudAccountJournal().err, nullptr);
  auto tx = store.Begin();
  ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
  EXPECT_EQ(tx.value.Rollback(), nullptr);
}

// With every connection held by a stalled statement, the next call waits for
// a free one only as long as the pool's wait limit.
TEST_F(StalledDB, WaitingForAConnectionIsBounded) {
  opts_.max_open = 1;
  opts_.read_timeout = 3s;
  SqlDB& store = Open();
  ASSERT_EQ(store.Init(), nullptr);
  auto pool = store.DB();
  sqltest::StallRelay::Stalled stalled(*relay_);
  std::promise<void> started;
  auto holder = std::async(std::launch::async, [&] {
    started.set_value();
    return pool->QueryRow("SELECT 1").Err();
  });
  started.get_future().wait();
  while (pool->Stats().in_use == 0) std::this_thread::sleep_for(1ms);
  error waited;
  EXPECT_LT(Timed([&] { waited = store.FindByIDInCloudAccountJournal(1).err; }), 2s);
  EXPECT_EQ(CodeOf(waited), "ErrDBAccessFailed") << ErrText(waited);
  auto cause = teferr::AsCoded(waited);
  ASSERT_NE(cause, nullptr);
  EXPECT_NE(ErrText(waited).find(ErrText(db::ErrPoolTimeout())), std::string::npos) << ErrText(waited);
  EXPECT_EQ(pool->Stats().wait_timeouts, 1);
  EXPECT_NE(holder.get(), nullptr) << "the stalled statement ends at the read limit";
}

// A transaction whose statement waits out the read limit: its connection
// is dropped, never lent again with the transaction open, and the database
// keeps nothing of the transaction.
TEST_F(StalledDB, ATransactionCutByTheReadLimitLeavesNothing) {
  opts_.max_open = 1;
  SqlDB& store = Open();
  ASSERT_EQ(store.Init(), nullptr);
  auto pool = store.DB();
  ASSERT_EQ(pool->Exec("CREATE TABLE cut (id INT PRIMARY KEY)").err, nullptr);
  {
    auto tx = pool->Begin();
    ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
    ASSERT_EQ(tx.value.Exec("INSERT INTO cut VALUES (1)").err, nullptr);
    sqltest::StallRelay::Stalled stalled(*relay_);
    error cut;
    EXPECT_LT(Timed([&] { cut = tx.value.Exec("INSERT INTO cut VALUES (2)").err; }),
              opts_.read_timeout + 1500ms);
    ASSERT_NE(cut, nullptr);
    EXPECT_NE(tx.value.Commit(), nullptr) << "a commit after the cut was taken as done";
  }
  int64_t n = -1;
  ASSERT_EQ(pool->QueryRow("SELECT COUNT(*) FROM cut").Scan(n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(pool->Stats().open, 1);
  // Once the server has seen the connection go, no row is left either.
  for (int i = 0; i < 100 && n != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pool->QueryRow("SELECT COUNT(*) FROM cut").Scan(n), nullptr);
  }
  auto tx = pool->Begin();
  ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
  ASSERT_EQ(tx.value.Exec("INSERT INTO cut VALUES (1)").err, nullptr) << "the cut transaction still holds its row";
  EXPECT_EQ(tx.value.Commit(), nullptr);
}

}  // namespace
}  // namespace tef::tefsql
