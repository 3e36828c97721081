// The cloud layer on the real journals (the stack's MariaDB) and the real
// object store (the stack's S3 server): what an upload leaves in the bucket
// and in the rows, and what a download and the deletes do with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/stack_env.h"
#include "dataservice/unit/dcal_fixture.h"
#include "foundation/clog/clog.h"
#include "sqlstore/support/db_env.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::dcaltest {
namespace {

// The object row a chunk leads to. In these tests enckey is 0 for an object stored plain and
// negative for one stored encrypted, where it names the row of the encryption journal that holds
// the key.
struct Row {
  int64_t size = 0;
  std::string hash;
  int64_t enckey = 0;
  int64_t usecount = 0;
  std::string objectid;
};

// Gives each test a database and a bucket of its own, so that counts over whole tables and bucket
// listings see that test's data alone. SetUp fills the rows first and builds the layer on top of
// them last.
class LayerOnJournals : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    TEF_REQUIRE_SERVICE("s3");
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    UseTestKelKey();
    // The counter moves twice per set-up: the first test of a process takes 0 for its database and
    // 1 for its bucket, the next one 2 and 3. The process id keeps test processes running side by
    // side apart.
    static std::atomic<int> seq{0};
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(seq++);
    dbname = "dcal_t" + tag;
    env = sqltest::StackDB::FromEnv();
    sql = std::make_unique<tefsql::SqlDB>();
    sql->SetSettingsProvider(env.Provider());
    tefsql::PoolOptions o;
    o.max_open = 16;
    o.max_idle = 4;
    o.database = dbname;
    sql->SetPoolOptions(o);
    ASSERT_EQ(sql->Init(), nullptr);

    endpoint = *testenv::Var("TEF_S3_ENDPOINT");
    region = *testenv::Var("TEF_S3_REGION");
    const std::string keyId = *testenv::Var("TEF_S3_ACCESS_KEY");
    const std::string secret = *testenv::Var("TEF_S3_SECRET_KEY");
    bucket = "tef-dcaldb-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    s3mapper::Credentials creds{keyId, Secret(secret), {}};
    raw = s3mapper::InitializeS3Connector(endpoint, region, bucket, &creds).value;
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->CreateBucket(bucket, region), nullptr);

    // An agent, a policy, the account (its secret sealed under the product
    // key) and two tiers, one encrypted; per-object keys of 256 bits.
    auto pool = sql->DB();
    // The tier rows below carry the agent's name, the policy's id and the account's id, so these
    // three must exist before the loop.
    ASSERT_EQ(pool->Exec(std::string(tefsql::sqltext::kAgentInsert), "agent-1", "agent", 0, "host", "fdn", "").err,
              nullptr);
    ASSERT_EQ(pool->Exec(tefsql::sqltext::PolicyInsert(tefsql::DatastoreMySQL), "pol", "", 1, "{}", 0, 1).err,
              nullptr);
    int64_t policyId = 0;
    // There is no WHERE clause: the query relies on the policy just inserted being the row this
    // fresh database returns.
    ASSERT_EQ(pool->QueryRow("SELECT id FROM policy_policies").Scan(policyId), nullptr);
    calmsg::AddCloudAccountRequest acct{"acct", "S3OTH", endpoint, region, keyId, Seal(secret)};
    auto added = sql->AddToCloudAccount(acct);
    ASSERT_EQ(added.err, nullptr) << ErrText(added.err);
    accountId = added.value.ID;
    // The pass with 0 makes the plain tier, the pass with 1 the encrypted one. Each is committed
    // in its own transaction before its id is kept.
    for (uint8_t enc : {0, 1}) {
      calmsg::DbTier t = Tier(0, accountId, bucket, region, enc);
      t.AgentID = "agent-1";
      t.PrimaryVolume = enc ? "vol-enc" : "vol-plain";
      t.SecondaryVolume = "sec";
      t.PolicyID = static_cast<uint32_t>(policyId);
      t.NextRun = Time::Now();
      auto tx = sql->Begin();
      ASSERT_EQ(tx.err, nullptr);
      auto tier = sql->AddToTiersWithTx(tx.value, t);
      ASSERT_EQ(tier.err, nullptr) << ErrText(tier.err);
      ASSERT_EQ(tx.value.Commit(), nullptr);
      (enc ? encTier : plainTier) = tier.value.ID;
    }
    ASSERT_EQ(sql->UpdateEncryptPolicy(CryptPolicy{1, 1, 256, 0}), nullptr);

    // The store is built on a bare pointer, so sql has to outlive the layer.
    dcal::Deps d;
    d.store = dcal::SqlDBStore(sql.get());
    d.kafka = kafka.Clients();
    auto r = dcal::NewCAL(d);
    ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
    cal = r.cal;
  }

  // Runs after a skipped or half-finished SetUp too, hence the checks on each member. The layer
  // stops and goes first because it works on sql, which is closed next.
  void TearDown() override {
    if (cal) cal->Stop();
    cal.reset();
    if (sql) sql->Fini();
    // Goes through the pool of env, since the one of sql is closed by now.
    if (!dbname.empty() && !IsSkipped()) (void)env.Pool()->Exec("DROP DATABASE IF EXISTS " + dbname);
    if (raw) {
      // S3 refuses to delete a bucket that still holds objects, so they are listed and removed
      // first.
      std::vector<std::string> keys;
      for (const auto& o : raw->ListObjects(bucket).value) keys.push_back(o.Key);
      (void)raw->DeleteObjects(bucket, keys);
      (void)raw->DeleteBuckets(bucket);
    }
    // A pooled buffer still out at this point was leaked: the test body's own results are already
    // destroyed, and the layer is gone.
    EXPECT_EQ(cpool::Outstanding(), 0u);
  }

  // Sends data through the layer as one chunk, with the base64 MD5 of the plain bytes as its
  // checksum.
  calmsg::UploadStartObjectOutput Upload(const std::string& data, uint32_t tier) {
    calmsg::UploadStartObjectInput in;
    in.BufPtr = cpool::GetBufFromPool();
    std::memcpy(in.BufPtr.data(), data.data(), data.size());
    // The size is cut only after the copy, so data must fit the buffer as the pool hands it out.
    in.BufPtr.resize(data.size());
    in.CheckSum = s3mapper::Md5Base64(data);
    return cal->ProcessUploadStartObject(rest::Context{}, in, tier, 9);
  }

  calmsg::DownloadObjectOutput Download(const std::string& chunk) {
    calmsg::DownloadObjectInput in;
    in.Chunk.ChunkID = chunk;
    return cal->ProcessDownloadObject(rest::Context{}, in);
  }

  // Follows the chunk to its object. The inner join needs both rows, and a failed query gives
  // nullopt just as a missing row does, so callers expecting a row must check before they
  // dereference.
  std::optional<Row> RowOf(const std::string& chunk) {
    Row r;
    error e = sql->DB()
                  ->QueryRow("SELECT o.size, o.hash, o.enckey, o.usecount, o.objectid FROM core_chunk_journal c JOIN "
                             "core_object_journal o ON c.objectid = o.objectid WHERE c.chunkid = ?",
                             chunk)
                  .Scan(r.size, r.hash, r.enckey, r.usecount, r.objectid);
    if (e) return std::nullopt;
    return r;
  }

  sqltest::StackDB env;
  std::string dbname, endpoint, region, bucket;
  std::unique_ptr<tefsql::SqlDB> sql;
  std::shared_ptr<s3mapper::S3Connecter> raw;
  uint32_t accountId = 0, plainTier = 0, encTier = 0;
  FakeKafka kafka;
  std::shared_ptr<dcal::CAL> cal;
  // Being a member, it is set before SetUp builds the layer and put back only after TearDown has
  // run.
  ScopedEnv threads{"DATA_THREADS", "4"};
};

// The same bytes go through both tiers. The bucket is read directly as well as through the layer,
// so a fault that cancels out between upload and download still shows.
TEST_F(LayerOnJournals, UploadAndDownloadRoundTrip) {
  const std::string data = Data(777777);
  for (bool enc : {false, true}) {
    SCOPED_TRACE(enc);
    auto up = Upload(data, enc ? encTier : plainTier);
    ASSERT_EQ(up.Err, nullptr) << ErrText(up.Err);
    auto row = RowOf(up.Chunk.ChunkID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(row->hash, s3mapper::Md5Base64(data));
    EXPECT_EQ(row->usecount, 1);
    auto stored = raw->DownloadObject(bucket, row->objectid, "check", 0);
    ASSERT_EQ(stored.err, nullptr) << ErrText(stored.err);
    // This checksum covers the bytes as stored, which are ciphertext on the encrypted tier, while
    // the row's hash above covers the plain data.
    EXPECT_EQ(stored.Checksum, s3mapper::Md5Base64(stored.Buf.view()));
    if (enc) {
      EXPECT_LT(row->enckey, 0);
      // GCM output carries a 12-byte nonce and a 16-byte tag besides the ciphertext: 777777 bytes
      // become 777805.
      EXPECT_EQ(stored.Buf.size(), data.size() + 28);
      auto key = sql->GetKeyfromEncryptJournal(row->enckey);
      ASSERT_EQ(key.err, nullptr);
      // Decryption works in place: open holds the stored bytes before the call and the plain data
      // after it.
      Bytes open(stored.Buf.view());
      ASSERT_EQ(crypt::DecryptGCM(open, key.value.View()), nullptr);
      EXPECT_TRUE(open == data);
    } else {
      EXPECT_EQ(row->enckey, 0);
      EXPECT_TRUE(stored.Buf.view() == data);
    }
    stored = {};

    auto down = Download(up.Chunk.ChunkID);
    ASSERT_EQ(down.Err, nullptr) << ErrText(down.Err);
    EXPECT_TRUE(down.Data == data);
    // A download answers with a SHA-256 in hex, not with the base64 MD5 that the upload took.
    EXPECT_EQ(down.Checksum, s3mapper::Sha256Hex(data));
  }
}

TEST_F(LayerOnJournals, AWrongDataKeyAndAFailedJournalAnswerTheirCodes) {
  auto up = Upload(Data(4000), encTier);
  ASSERT_EQ(up.Err, nullptr);
  auto row = RowOf(up.Chunk.ChunkID);
  ASSERT_TRUE(row);
  // The new key has the right length, 32 bytes for 256 bits, but the wrong value, so it is the
  // authentication of the data that fails and not the setting up of the key.
  ASSERT_EQ(sql->DB()->Exec("UPDATE core_encrypt_journal SET encryptKey = ? WHERE encryptid = ?",
                            db::Blob{std::string(32, 'w')}, row->enckey).err,
            nullptr);
  auto down = Download(up.Chunk.ChunkID);
  // A search anchored at position 0 tests for a prefix; the detail after the chunk id is left
  // open.
  EXPECT_EQ(ErrText(down.Err).rfind("ErrObjectCorrupted: Error while decoding the data with chunk id: " +
                                        up.Chunk.ChunkID, 0),
            0u)
      << ErrText(down.Err);

  // The chunk row cannot be written: the transaction rolls back the object
  // row too, and the object stays in the bucket.
  ASSERT_EQ(sql->DB()->Exec("CREATE TRIGGER dcal_no_chunks BEFORE INSERT ON core_chunk_journal FOR EACH ROW "
                            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'chunk insert refused'").err,
            nullptr);
  int64_t before = 0, after = 0;
  ASSERT_EQ(sql->DB()->QueryRow("SELECT COUNT(*) FROM core_object_journal").Scan(before), nullptr);
  auto failed = Upload(Data(4000, 2), plainTier);
  EXPECT_EQ(Code(failed.Err), "ErrDBUpdateFailed");
  EXPECT_EQ(teferr::AsCoded(failed.Err)->Message(), "Error updating DB with chunk details");
  ASSERT_EQ(sql->DB()->QueryRow("SELECT COUNT(*) FROM core_object_journal").Scan(after), nullptr);
  EXPECT_EQ(after, before);
  // One object is from the encrypted upload at the top, the other from the upload whose rows were
  // rolled back.
  EXPECT_EQ(raw->ListObjects(bucket).value.size(), 2u);
}

// The deferred delete takes the use count from 1 to 0 and leaves rows and objects in place; the
// immediate one then removes both.
TEST_F(LayerOnJournals, DeferredDeleteCountsDownImmediateDeleteRemoves) {
  auto a = Upload(Data(100, 1), plainTier), b = Upload(Data(100, 2), encTier);
  ASSERT_EQ(a.Err, nullptr);
  ASSERT_EQ(b.Err, nullptr);
  calmsg::DeleteChunkObjectsInput in;
  // The third id was not uploaded here: an unknown chunk must neither fail the request nor keep
  // the other two from being counted down.
  in.Chunks = {{a.Chunk.ChunkID}, {b.Chunk.ChunkID}, {"6ba7b810-9dad-41d1-80b4-00c04fd430c8"}};
  EXPECT_EQ(cal->ProcessDeleteChunkObjects({}, in).Err, nullptr);
  EXPECT_EQ(RowOf(a.Chunk.ChunkID)->usecount, 0);
  EXPECT_EQ(RowOf(b.Chunk.ChunkID)->usecount, 0);
  EXPECT_EQ(raw->ListObjects(bucket).value.size(), 2u);

  calmsg::DeleteChunkObjectsInput now;
  now.Chunks = {{a.Chunk.ChunkID}, {b.Chunk.ChunkID}};
  EXPECT_EQ(cal->ProcessDeleteChunkObjectsImmediate(now).Err, nullptr);
  EXPECT_FALSE(RowOf(a.Chunk.ChunkID));
  EXPECT_FALSE(RowOf(b.Chunk.ChunkID));
  EXPECT_TRUE(raw->ListObjects(bucket).value.empty());
}

TEST_F(LayerOnJournals, ACloudAccountsMessageReloadsFromTheJournals) {
  // The row is changed behind the layer's back. The new bucket name can reach the cache only if
  // the message makes the layer read the row again.
  ASSERT_EQ(sql->DB()->Exec("UPDATE policy_tiers SET bucketname = ? WHERE id = ?", "elsewhere", plainTier).err,
            nullptr);
  // With account 3 and tier 5 this gives {"isAdd": true, "cloudAccountId": 3, "tierId": 5}.
  const std::string msg = R"({"isAdd": true, "cloudAccountId": )" + std::to_string(accountId) +
                          R"(, "tierId": )" + std::to_string(plainTier) + "}";
  EXPECT_EQ(kafka.Deliver("CloudAccounts", msg), nullptr);
  auto tier = cal->CachedTier(plainTier);
  ASSERT_NE(tier, nullptr);
  EXPECT_EQ(tier->BucketName, "elsewhere");
  EXPECT_NE(cal->CachedAccount(accountId), nullptr);
}

}  // namespace
}  // namespace tef::dcaltest
