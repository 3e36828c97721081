// Statement builders and values of the journal operations that change with
// the dialect or the request, checked in both dialects.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "foundation/text/json.h"
#include "sqlstore/support/param_kinds.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/records.h"
#include "sqlstore/tefsql/uuid.h"

namespace tef::tefsql {
namespace {

using sqltest::Kinds;

// The flags alone decide which columns are written, and the account id is bound after them for the
// WHERE clause.
TEST(CloudAccountUpdate, WritesOnlyFlaggedValuesInRequestOrder) {
  calmsg::ModifyCloudAccountRequestT none;
  none.Name = "ignored";  // a value without its flag is not written
  EXPECT_FALSE(sqltext::ModifyCloudAccount(none, 7).has_value());

  // Two flagged columns that are not neighbours in the order close up with a single comma. Region
  // holds a value but has no flag, so it leaves no trace.
  calmsg::ModifyCloudAccountRequestT uriKey;
  uriKey.URIChangeRequired = true;
  uriKey.URI = "http://s3";
  uriKey.SecKeyChangeRequired = true;
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end at that byte and be empty. All seven bytes must come back below, as a blob and not
  // as text.
  uriKey.SecKey = Secret(std::string("\0sealed", 7));
  uriKey.Region = "not flagged";
  auto b = sqltext::ModifyCloudAccount(uriKey, 7);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql, "UPDATE policy_cloudaccounts SET uri = ?, seckey = ? WHERE id = ?");
  EXPECT_EQ(Kinds(b->params), "sbu");
  EXPECT_EQ(std::get<db::Blob>(b->params[1].value()).bytes, std::string("\0sealed", 7));
  EXPECT_EQ(std::get<uint64_t>(b->params[2].value()), 7u);

  // Only the flags are set here and the values stay at their defaults, yet all six columns are
  // bound: what a value holds plays no part in the choice.
  calmsg::ModifyCloudAccountRequestT all;
  all.NameChangeRequired = all.TypeChangeRequired = all.URIChangeRequired = all.RegionChangeRequired =
      all.SecKeyIDChangeRequired = all.SecKeyChangeRequired = true;
  b = sqltext::ModifyCloudAccount(all, 1);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql,
            "UPDATE policy_cloudaccounts SET name = ?, type = ?, uri = ?, region = ?, seckeyid = ?, seckey = ? WHERE "
            "id = ?");
  EXPECT_EQ(Kinds(b->params), "sssssbu");

  calmsg::ModifyCloudAccountRequestT last;
  last.SecKeyIDChangeRequired = true;
  b = sqltext::ModifyCloudAccount(last, 2);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql, "UPDATE policy_cloudaccounts SET seckeyid = ? WHERE id = ?");
}

TEST(ObjectForceDelete, BindsLimitAndTierInTheDialectsOrder) {
  auto ms = sqltext::ForceDeleteObjects(DatastoreMSSQL, 9, 20000);
  EXPECT_EQ(ms.sql, "DELETE TOP(?) FROM core_object_journal WHERE source = ?");
  // This has to stop the test on a mismatch, since the reads below index two values and std::get
  // throws when the type is another one.
  ASSERT_EQ(Kinds(ms.params), "iu");
  EXPECT_EQ(std::get<int64_t>(ms.params[0].value()), 20000);
  EXPECT_EQ(std::get<uint64_t>(ms.params[1].value()), 9u);

  auto my = sqltext::ForceDeleteObjects(DatastoreMySQL, 9, 20000);
  EXPECT_EQ(my.sql, "DELETE FROM core_object_journal WHERE source = ? LIMIT ?");
  ASSERT_EQ(Kinds(my.params), "ui");
  EXPECT_EQ(std::get<uint64_t>(my.params[0].value()), 9u);
  EXPECT_EQ(std::get<int64_t>(my.params[1].value()), 20000);
}

// The condition usecount > 0 keeps the counter from going below zero: a count of 1 becomes 0, and
// a further release matches no row. The chunk id reaches the object row through the shared
// objectid, with the join after FROM on SQL Server and before SET on MySQL.
TEST(ChunkRelease, StopsAtZeroInBothDialects) {
  EXPECT_EQ(sqltext::DecreaseUseCount(DatastoreMSSQL),
            "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER JOIN "
            "core_chunk_journal CCJ ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ? AND COJ.usecount > 0");
  EXPECT_EQ(sqltext::DecreaseUseCount(DatastoreMySQL),
            "UPDATE core_object_journal INNER JOIN core_chunk_journal ON "
            "core_chunk_journal.objectid=core_object_journal.objectid SET core_object_journal.usecount = "
            "core_object_journal.usecount - 1 WHERE core_chunk_journal.chunkid = ? AND "
            "core_object_journal.usecount > 0");
}

// An upload taken back may still be committing its rows: on SQL Server the
// delete reads them with locks, so that under row versioning it waits for
// that transaction instead of passing over its uncommitted row.
TEST(UploadTakeBack, DeletesWithALockingReadOnSqlServer) {
  EXPECT_EQ(sqltext::TakeBackObjectDelete(DatastoreMSSQL),
            "DELETE FROM core_object_journal WITH (READCOMMITTEDLOCK) WHERE objectid = ?");
  EXPECT_EQ(sqltext::TakeBackObjectDelete(DatastoreMySQL), sqltext::kObjectDelete);
}

TEST(PoolKeyIDs, LayOutIndexAndVersionLittleEndianUnderTheTag) {
  struct Case {
    uint16_t index, version;
    int64_t id;
    std::array<uint8_t, 8> bytes;
  };
  // The index fills bits 24 to 39, the version bits 40 to 55, and the tag 2 the top byte; the low
  // three bytes are 0. For index 5 and version 1 that is (2 << 56) + (1 << 40) + (5 << 24) =
  // 144116287671369728. The pair 0x0102 and 0x0304 has four different bytes, so a swapped byte
  // order is noticed.
  const Case cases[] = {
      {0, 0, 144115188075855872, {0, 0, 0, 0, 0, 0, 0, 2}},
      {5, 1, 144116287671369728, {0, 0, 0, 5, 0, 1, 0, 2}},
      {65535, 65535, 0x02ffffffff000000, {0, 0, 0, 0xff, 0xff, 0xff, 0xff, 2}},
      {0x0102, 0x0304, 0x0203040102000000, {0, 0, 0, 2, 1, 4, 3, 2}},
  };
  for (const auto& c : cases) {
    auto k = GenEncIDForPool(c.index, c.version);
    EXPECT_EQ(k.ID, c.id) << c.index << "/" << c.version;
    EXPECT_EQ(k.Bytes, c.bytes) << c.index << "/" << c.version;
    // A top byte of 2 leaves the sign bit clear, so even 65535/65535 gives a positive int64_t, and
    // 0/0 does not give 0.
    EXPECT_GT(k.ID, 0);
  }
  // This also holds GenEncIDForPool to being usable in constant expressions: if it stops being
  // constexpr, the file no longer compiles.
  static_assert(GenEncIDForPool(5, 1).ID == (int64_t{2} << 56) + (int64_t{1} << 40) + (int64_t{5} << 24));
}

// A table name cannot be a bound value and has to go into the statement text, so the check
// compares the whole name. Another case, a trailing blank, a bk_ copy or a database prefix is
// enough to be refused.
TEST(BackupTables, AcceptOnlyTheStoresOwnTables) {
  for (const char* t : {"core_encrypt_journal", "encrypt_pool", "encrypt_policy", "policy_tiers",
                        "core_metadata_journal"}) {
    EXPECT_TRUE(sqltext::IsStoreTable(t)) << t;
  }
  for (const char* t : {"", "bk_encrypt_pool", "encrypt_pool; drop table policy_tiers", "ENCRYPT_POOL",
                        "encrypt_pool ", "mysql.user"}) {
    EXPECT_FALSE(sqltext::IsStoreTable(t)) << t;
  }
}

TEST(CryptPolicyJSON, IsTheStoredTextAndReadsLeniently) {
  CryptPolicy p{2, 1, 256, 100};
  auto enc = text::EncodeJSON(p);
  ASSERT_EQ(enc.err, nullptr);
  EXPECT_EQ(enc.value, R"({"encMgmtType":2,"version":1,"encryptKeySize":256,"encryptPoolSize":100})");

  // Field names match in any case, an unknown field is skipped, and the fields that are absent,
  // version and the pool size, come out as 0.
  CryptPolicy back;
  ASSERT_EQ(text::DecodeWhole(R"({"ENCMGMTTYPE":1,"encryptkeysize":128,"other":"x"})", back), nullptr);
  EXPECT_EQ(back, (CryptPolicy{1, 0, 128, 0}));

  // A number outside the range of its field is an error and is not wrapped; cut to eight bits, 256
  // would have become 0. What keep holds after the error is not checked, so callers have no
  // promise about it.
  CryptPolicy keep{1, 2, 3, 4};
  EXPECT_NE(text::DecodeWhole(R"({"encMgmtType":256})", keep), nullptr);
  EXPECT_NE(text::DecodeWhole(R"({"version":-1})", keep), nullptr);
}

TEST(Uuids, ParseTheStoredFormsAndPrintLowerCase) {
  auto u = Uuid::Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_EQ(u.err, nullptr);
  EXPECT_EQ(u.value.String(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // Braces, the urn:uuid: prefix and 32 digits without hyphens all lead to the same value, so
  // stored forms can be compared after parsing but not as text.
  for (const char* same : {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                           "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}) {
    auto v = Uuid::Parse(same);
    ASSERT_EQ(v.err, nullptr) << same;
    EXPECT_EQ(v.value, u.value) << same;
  }
  // These are one digit short, end in a letter that is no hex digit, or have an underscore in
  // place of a hyphen. The value beside an error is the zero Uuid, never the digits read so far,
  // and since that prints as ordinary text, err has to be checked.
  for (const char* bad : {"", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg",
                          "0f1e2d3c_4b5a-6978-8796-a5b4c3d2e1f0", "not a uuid"}) {
    auto v = Uuid::Parse(bad);
    EXPECT_NE(v.err, nullptr) << bad;
    EXPECT_TRUE(v.value.IsZero()) << bad;
  }
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace tef::tefsql
