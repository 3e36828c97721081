// Data keys, the encryption policy and the backup copies on the stack's
// MariaDB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_fixture.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::sqltest {
namespace {

using tefsql::CryptPolicy;

class EncryptDB : public JournalDB {
 protected:
  std::vector<std::string> PolicyRows() {
    std::vector<std::string> out;
    auto rows = Raw().Query("SELECT encryptPol FROM encrypt_policy");
    EXPECT_EQ(rows.err, nullptr);
    if (rows.err) return out;
    while (rows.value.Next()) {
      std::string s;
      EXPECT_EQ(rows.value.Scan(s), nullptr);
      out.push_back(s);
    }
    return out;
  }

  // Runs body in a transaction and commits it when body succeeds.
  template <class F>
  error InTx(F body) {
    auto tx = S().Begin();
    if (tx.err) return tx.err;
    return tefsql::CommitGuarded(tx.value, [&] { return body(tx.value); });
  }
};

TEST_F(EncryptDB, OwnKeysAndPooledKeysAreStoredAndFoundByExactBytes) {
  const std::string k16("\x00\x01\xff\x10 key bytes\x00\x7f", 16);
  const std::string k32(32, '\xa5');
  ASSERT_EQ(S().AddtoEncryptJournal(-5, Secret(k16)), nullptr);
  ASSERT_EQ(S().AddtoEncryptJournal(INT64_MIN, Secret(k32)), nullptr);
  auto own = S().GetKeyfromEncryptJournal(-5);
  ASSERT_EQ(own.err, nullptr);
  EXPECT_EQ(own.value.Reveal(), k16);
  own = S().GetKeyfromEncryptJournal(INT64_MIN);
  ASSERT_EQ(own.err, nullptr);
  EXPECT_EQ(own.value.Reveal(), k32);

  // An id already stored is refused with the driver's error; the key stays.
  auto dup = S().AddtoEncryptJournal(-5, Secret(k32));
  EXPECT_NE(dup, nullptr);
  EXPECT_EQ(teferr::AsCoded(dup), nullptr);
  EXPECT_EQ(S().GetKeyfromEncryptJournal(-5).value.Reveal(), k16);

  auto missing = S().GetKeyfromEncryptJournal(-6);
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrInternalError));
  EXPECT_EQ(Message(missing.err), "Failed to get encKey for the encryptID: -6");
  EXPECT_TRUE(missing.value.empty());

  const int64_t poolId = tefsql::GenEncIDForPool(7, 3).ID;
  ASSERT_EQ(InTx([&](db::Tx& tx) { return S().AddtoEncryptPoolwithTx(poolId, Secret(k32), tx); }), nullptr);
  auto pooled = S().GetKeyfromEncryptPool(poolId);
  ASSERT_EQ(pooled.err, nullptr);
  EXPECT_EQ(pooled.value.Reveal(), k32);
  ASSERT_EQ(InTx([&](db::Tx& tx) { return S().UpdateEncryptPoolwithTx(poolId, Secret(k16), tx); }), nullptr);
  EXPECT_EQ(S().GetKeyfromEncryptPool(poolId).value.Reveal(), k16);
  // Not stored: the update changes nothing and succeeds; the read fails.
  EXPECT_EQ(InTx([&](db::Tx& tx) { return S().UpdateEncryptPoolwithTx(poolId + 1, Secret(k16), tx); }), nullptr);
  EXPECT_EQ(Count("encrypt_pool"), 1);
  auto absent = S().GetKeyfromEncryptPool(poolId + 1);
  EXPECT_TRUE(HasCode(absent.err, teferr::ErrInternalError));
  EXPECT_EQ(Message(absent.err), "Failed to get encKey for the encryptID from pool: " + std::to_string(poolId + 1));
  // Own keys and pooled keys are apart.
  EXPECT_NE(S().GetKeyfromEncryptJournal(poolId).err, nullptr);
}

TEST_F(EncryptDB, KeyIdsGivenAsTextMatchExactly) {
  // Two ids a double cannot tell apart.
  const int64_t a = -9007199254740993;
  const int64_t b = -9007199254740992;
  ASSERT_EQ(S().AddtoEncryptJournal(a, Secret(std::string(16, 'a'))), nullptr);
  ASSERT_EQ(S().AddtoEncryptJournal(b, Secret(std::string(16, 'b'))), nullptr);

  EXPECT_EQ(S().CheckEncryptIDfromEncryptJournal(std::to_string(a)), nullptr);
  EXPECT_EQ(ErrText(S().CheckEncryptIDfromEncryptJournal("-9007199254740994")), "Invalid encryptid");
  // The check is on the id column, not on the key bytes.
  ASSERT_EQ(S().AddtoEncryptJournal(-1, Secret(std::string("1234567890123456"))), nullptr);
  EXPECT_EQ(ErrText(S().CheckEncryptIDfromEncryptJournal("1234567890123456")), "Invalid encryptid");
  EXPECT_EQ(S().CheckEncryptIDfromEncryptJournal("-1"), nullptr);
  for (const char* bad : {"", "abc", "-5 OR 1=1", "1e3", "99999999999999999999"}) {
    EXPECT_EQ(ErrText(S().CheckEncryptIDfromEncryptJournal(bad)), "Invalid encryptid") << bad;
  }

  ASSERT_EQ(InTx([&](db::Tx& tx) { return S().DeletefromEncryptJournalwithTx(std::to_string(a), tx); }), nullptr);
  EXPECT_NE(S().GetKeyfromEncryptJournal(a).err, nullptr);
  EXPECT_EQ(S().GetKeyfromEncryptJournal(b).value.Reveal(), std::string(16, 'b'));
  // Not stored: nothing deleted, no error. Not a number: refused, nothing deleted.
  EXPECT_EQ(InTx([&](db::Tx& tx) { return S().DeletefromEncryptJournalwithTx(std::to_string(a), tx); }), nullptr);
  EXPECT_NE(InTx([&](db::Tx& tx) { return S().DeletefromEncryptJournalwithTx("1 OR 1=1", tx); }), nullptr);
  EXPECT_EQ(Count("core_encrypt_journal"), 2);
}

TEST_F(EncryptDB, PolicyIsReadAndWrittenAsItsJSONText) {
  auto none = S().GetEncryptPolicy();
  ASSERT_EQ(none.err, nullptr);
  EXPECT_FALSE(none.value.has_value());

  const CryptPolicy p1{2, 1, 256, 100};
  const std::string t1 = R"({"encMgmtType":2,"version":1,"encryptKeySize":256,"encryptPoolSize":100})";
  ASSERT_EQ(S().UpdateEncryptPolicy(p1), nullptr);
  EXPECT_EQ(PolicyRows(), (std::vector<std::string>{t1, t1}));  // the current row and its history row
  auto got = S().GetEncryptPolicy();
  ASSERT_EQ(got.err, nullptr);
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, p1);

  const CryptPolicy p2{1, 0, 128, 0};
  ASSERT_EQ(S().UpdateEncryptPolicy(p2), nullptr);
  EXPECT_EQ(PolicyRows().size(), 3u);
  got = S().GetEncryptPolicy();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, p2);

  Exec("DELETE FROM encrypt_policy");
  Exec(R"(INSERT INTO encrypt_policy (encryptPol) VALUES ('{"encMgmtType":256}'))");
  got = S().GetEncryptPolicy();
  EXPECT_TRUE(HasCode(got.err, teferr::ErrInternalError));
  EXPECT_EQ(Message(got.err), "Failed to unmarshal encryption Policy from database");
  Exec("DELETE FROM encrypt_policy");
  Exec("INSERT INTO encrypt_policy (encryptPol) VALUES ('not json')");
  EXPECT_TRUE(HasCode(S().GetEncryptPolicy().err, teferr::ErrInternalError));
}

TEST_F(EncryptDB, PolicyWriteInATransactionAddsHistoryOnlyForPooledKeys) {
  struct Case {
    const char* name;
    std::vector<CryptPolicy> writes;
    size_t rows;
    CryptPolicy current;
  };
  const Case cases[] = {
      {"type 1 on empty", {{1, 0, 256, 0}}, 1, {1, 0, 256, 0}},
      {"type 2 on empty", {{2, 4, 0, 10}}, 2, {2, 4, 0, 10}},
      {"type 1 over a row", {{1, 0, 256, 0}, {1, 0, 128, 0}}, 1, {1, 0, 128, 0}},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM encrypt_policy");
    for (const auto& w : c.writes) {
      ASSERT_EQ(InTx([&](db::Tx& tx) { return S().UpdateEncryptPolicyTr(w, tx); }), nullptr) << c.name;
    }
    EXPECT_EQ(PolicyRows().size(), c.rows) << c.name;
    auto got = S().GetEncryptPolicy();
    ASSERT_TRUE(got.value.has_value()) << c.name;
    EXPECT_EQ(*got.value, c.current) << c.name;
  }

  // Rolled back with its caller's transaction.
  Exec("DELETE FROM encrypt_policy");
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(S().UpdateEncryptPolicyTr(CryptPolicy{2, 1, 0, 1}, tx.value), nullptr);
    ASSERT_EQ(tx.value.Rollback(), nullptr);
  }
  EXPECT_TRUE(PolicyRows().empty());
}

TEST_F(EncryptDB, BackupCopiesFollowTheTableAndTakeOnlyStoreTables) {
  auto tables = [&] {
    return Count("information_schema.TABLES", "TABLE_SCHEMA = DATABASE() AND TABLE_NAME LIKE 'bk%'");
  };
  for (int64_t id = 1; id <= 3; ++id) ASSERT_EQ(S().AddtoEncryptJournal(-id, Secret(std::string(16, 'k'))), nullptr);

  // First call: the backup is made empty (MySQL copies the structure), is
  // behind, gets the rows, and the second copy does not exist yet to drop.
  S().UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ(Count("bk_core_encrypt_journal"), 3);
  EXPECT_EQ(tables(), 1);

  // Level: nothing to do.
  S().UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ(tables(), 1);

  // Behind again: refreshed; a second copy is only made again where one
  // exists to be dropped.
  ASSERT_EQ(S().AddtoEncryptJournal(-4, Secret(std::string(16, 'k'))), nullptr);
  S().UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ(Count("bk_core_encrypt_journal"), 4);
  EXPECT_EQ(tables(), 1);

  // With a second copy present it is made again from the table.
  Exec("CREATE TABLE bkk_core_encrypt_journal (x INT)");
  ASSERT_EQ(S().AddtoEncryptJournal(-5, Secret(std::string(16, 'k'))), nullptr);
  S().UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ(Count("bk_core_encrypt_journal"), 5);
  EXPECT_EQ(Count("bkk_core_encrypt_journal"), 5);

  // A name that is not one of ours never reaches a statement.
  S().UpdateBackupTables("policy_tiers; DROP TABLE core_encrypt_journal");
  S().UpdateBackupTables("mysql.user");
  EXPECT_EQ(tables(), 2);
  EXPECT_EQ(Count("core_encrypt_journal"), 5);
}

}  // namespace
}  // namespace tef::sqltest
