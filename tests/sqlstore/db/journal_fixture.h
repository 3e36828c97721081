// A store opened on a database of the test's own on the stack's MariaDB,
// with helpers that seed the rows the journals' foreign keys need and read
// tables back directly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/stack_env.h"
#include "foundation/teferr/teferr.h"
#include "sqlstore/support/db_env.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::sqltest {

using teferr::HasCode;

inline std::string Message(const error& e) {
  auto c = teferr::AsCoded(e);
  return c ? c->Message() : std::string();
}

// The texts of the errors a coded error wraps, run together.
inline std::string Wrapped(const error& e) {
  auto c = std::dynamic_pointer_cast<const teferr::ErrorT>(teferr::AsCoded(e));
  std::string out;
  if (c) {
    for (const auto& w : c->OrigErrs()) out += ErrText(w);
  }
  return out;
}

// A walk that fails after its first row must not look like a shorter list.
// The fault: a column turned into a DATE whose second row holds a day 0,
// which the driver delivers but no instant can hold, so the fetch of that
// row fails.
inline void BreakColumnOfSecondRow(db::DB& raw, const std::string& table, const std::string& column,
                                   const std::string& firstWhere, const std::string& secondWhere) {
  auto alter = raw.Exec("SET STATEMENT sql_mode='' FOR ALTER TABLE " + table + " MODIFY " + column + " DATE");
  ASSERT_EQ(alter.err, nullptr) << ErrText(alter.err);
  auto a = raw.Exec("SET STATEMENT sql_mode='' FOR UPDATE " + table + " SET " + column +
                        " = '2020-01-15' WHERE " + firstWhere);
  auto b = raw.Exec("SET STATEMENT sql_mode='' FOR UPDATE " + table + " SET " + column +
                        " = '2020-01-00' WHERE " + secondWhere);
  ASSERT_EQ(a.err, nullptr) << ErrText(a.err);
  ASSERT_EQ(b.err, nullptr) << ErrText(b.err);
}

class JournalDB : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    env_ = StackDB::FromEnv();
    static std::atomic<int> n{0};
    name_ = "journals_t" + std::to_string(::getpid()) + "_" + std::to_string(n.fetch_add(1));
    admin_ = env_.Pool();
    (void)admin_->Exec("DROP DATABASE IF EXISTS " + name_);
    store_ = std::make_unique<tefsql::SqlDB>();
    store_->SetSettingsProvider(env_.Provider());
    tefsql::PoolOptions o;
    o.max_open = 40;
    o.max_idle = 8;
    o.database = name_;
    store_->SetPoolOptions(o);
    ASSERT_EQ(store_->Init(), nullptr);
    raw_ = env_.Pool(name_);
  }

  void TearDown() override {
    if (store_) store_->Fini();
    if (raw_) (void)raw_->Close();
    if (admin_) {
      (void)admin_->Exec("DROP DATABASE IF EXISTS " + name_);
      (void)admin_->Close();
    }
  }

  tefsql::SqlDB& S() { return *store_; }
  // Direct access to the test's database, outside the store.
  db::DB& Raw() { return *raw_; }

  int64_t Count(const std::string& table, const std::string& where = "") {
    int64_t n = -1;
    auto e = raw_->QueryRow("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)).Scan(n);
    EXPECT_EQ(e, nullptr) << ErrText(e);
    return n;
  }

  void Exec(const std::string& sql) {
    auto r = raw_->Exec(sql);
    ASSERT_EQ(r.err, nullptr) << sql << ": " << ErrText(r.err);
  }

  std::string AddAgent(const std::string& id, const std::string& host = "host") {
    auto r = raw_->Exec(
        "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, 0, ?, 'fdn', '')", id,
        "agent-" + id, host);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return id;
  }

  uint32_t AddPolicy(const std::string& name = "policy") {
    auto r = raw_->ExecInsert("INSERT INTO policy_policies (name, version, rules) VALUES (?, 1, '{}')", name);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return static_cast<uint32_t>(r.value.last_insert_id);
  }

  uint32_t AddAccount(const std::string& name) {
    calmsg::AddCloudAccountRequest req;
    req.Name = name;
    req.Type = "s3";
    req.URI = "http://127.0.0.1:9";
    req.Region = "us-east-1";
    req.SecKeyID = "AKID";
    req.SecKey = Secret(std::string("sealed\0bytes", 12));
    auto r = store_->AddToCloudAccount(req);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return r.value.ID;
  }

  calmsg::DbTier TierRow(const std::string& agent, const std::string& volume, uint32_t account, uint32_t policy) {
    calmsg::DbTier t;
    t.AgentID = agent;
    t.PrimaryVolume = volume;
    t.SecondaryVolume = "sec-" + volume;
    t.CloudAccountID = account;
    t.BucketName = "bucket-" + volume;
    t.Region = "region-" + volume;
    t.Encryption = 1;
    t.Active = 1;
    t.PolicyID = policy;
    t.Schedule = "daily";
    return t;
  }

  // A tier committed in a transaction of its own.
  uint32_t AddTier(const calmsg::DbTier& t) {
    auto tx = store_->Begin();
    EXPECT_EQ(tx.err, nullptr) << ErrText(tx.err);
    auto r = store_->AddToTiersWithTx(tx.value, t);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    EXPECT_EQ(tx.value.Commit(), nullptr);
    return r.value.ID;
  }

  // An agent, a policy, a cloud account and one tier on them.
  struct World {
    std::string agent;
    uint32_t policy = 0;
    uint32_t account = 0;
    uint32_t tier = 0;
  };
  World MakeWorld(const std::string& tag = "w") {
    World w;
    w.agent = AddAgent("agent-" + tag);
    w.policy = AddPolicy("policy-" + tag);
    w.account = AddAccount("account-" + tag);
    w.tier = AddTier(TierRow(w.agent, "vol-" + tag, w.account, w.policy));
    return w;
  }

  // Distinct ids per test: the test's database is its own.
  static tefsql::Uuid Id(uint32_t n, uint8_t kind = 0) {
    std::array<uint8_t, 16> b{};
    b[0] = 0xc0;
    b[1] = kind;
    b[6] = 0x40;
    b[8] = 0x80;
    b[12] = static_cast<uint8_t>(n >> 24);
    b[13] = static_cast<uint8_t>(n >> 16);
    b[14] = static_cast<uint8_t>(n >> 8);
    b[15] = static_cast<uint8_t>(n);
    return tefsql::Uuid(b);
  }
  static tefsql::Uuid ChunkId(uint32_t n) { return Id(n, 1); }
  static tefsql::Uuid ObjectId(uint32_t n) { return Id(n, 2); }

  StackDB env_;
  std::string name_;
  std::shared_ptr<db::DB> admin_;
  std::shared_ptr<db::DB> raw_;
  std::unique_ptr<tefsql::SqlDB> store_;
};

}  // namespace tef::sqltest
