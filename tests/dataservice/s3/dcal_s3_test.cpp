// The cloud layer's entry points against the stack's S3 server (which
// checks every signature and Content-MD5), with the journals in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/stack_env.h"
#include "foundation/clog/clog.h"
#include "dataservice/unit/dcal_fixture.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;

// The fixture gives a test its own bucket, journals kept in a FakeStore, and a CAL built over
// both. raw is a second connector to the same bucket, so a test can look at or change stored
// objects without going through cal. Uploads go in through cal, and the tests then compare three
// views of the chunk: the store's row, the bucket's bytes and what cal hands back.
class LayerOnS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("s3");
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    UseTestKelKey();
    endpoint = *testenv::Var("TEF_S3_ENDPOINT");
    region = *testenv::Var("TEF_S3_REGION");
    keyId = *testenv::Var("TEF_S3_ACCESS_KEY");
    secret = *testenv::Var("TEF_S3_SECRET_KEY");
    static std::atomic<int> seq{0};
    // The process id keeps test processes that run side by side apart, and the counter does the
    // same for tests within one process.
    bucket = "tef-dcal-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);

    s3mapper::Credentials creds{keyId, Secret(secret), {}};
    auto conn = s3mapper::InitializeS3Connector(endpoint, region, bucket, &creds);
    ASSERT_EQ(conn.err, nullptr) << ErrText(conn.err);
    raw = conn.value;
    ASSERT_EQ(raw->CreateBucket(bucket, region), nullptr);

    store->PutAccount(Account(1, endpoint, region, keyId, secret));
    // Both tiers share account 1 and the bucket and differ in the last argument, which switches
    // encryption: tier 10 stores chunks as they are, tier 11 stores them sealed.
    store->PutTier(Tier(10, 1, bucket, region, 0));
    store->PutTier(Tier(11, 1, bucket, region, 1));
    store->SetPolicy(CryptPolicy{1, 1, 256, 0});
    dcal::Deps d;
    d.store = store;
    d.kafka = kafka.Clients();
    // Waits that the layer makes through this hook return at once, so its pauses cost the tests no
    // time.
    d.sleep = [](std::chrono::milliseconds) {};
    auto r = dcal::NewCAL(d);
    ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
    cal = r.cal;
  }

  // gtest calls this even when SetUp ended early, so cal and raw may still be null. The bucket is
  // emptied first because S3 refuses to delete one that still holds objects.
  void TearDown() override {
    if (cal) cal->Stop();
    if (raw) {
      std::vector<std::string> keys;
      for (const auto& o : raw->ListObjects(bucket).value) keys.push_back(o.Key);
      (void)raw->DeleteObjects(bucket, keys);
      (void)raw->DeleteBuckets(bucket);
    }
    // The outputs are locals of the test body and are gone by now, so a buffer still counted here
    // was not given back.
    EXPECT_EQ(cpool::Outstanding(), 0u);
  }

  // Sends data as one chunk. An empty checksum stands for the right one, the base64 MD5 of data; a
  // test passes its own to provoke a mismatch.
  calmsg::UploadStartObjectOutput Upload(const std::string& data, uint32_t tier, std::string checksum = "") {
    calmsg::UploadStartObjectInput in;
    in.BufPtr = cpool::GetBufFromPool();
    // The copy does not check the length, so data has to fit in a pool buffer; resize then sets
    // the length the layer sees.
    std::memcpy(in.BufPtr.data(), data.data(), data.size());
    in.BufPtr.resize(data.size());
    in.CheckSum = checksum.empty() ? s3mapper::Md5Base64(data) : checksum;
    return cal->ProcessUploadStartObject(rest::Context{}, in, tier, 1);
  }

  calmsg::DownloadObjectOutput Download(const std::string& chunk) {
    calmsg::DownloadObjectInput in;
    in.Chunk.ChunkID = chunk;
    return cal->ProcessDownloadObject(rest::Context{}, in);
  }

  // Goes from chunk id to object id to row. Both lookups are dereferenced unchecked, so use it for
  // chunks whose upload succeeded.
  ObjectRow RowOf(const std::string& chunk) { return *store->Object(*store->ObjectOfChunk(chunk)); }

  // The object as the bucket holds it, with its md5chksum metadata.
  std::pair<std::string, std::string> InBucket(const ObjectRow& row) {
    auto got = raw->DownloadObject(bucket, row.objectid, "check", 0);
    EXPECT_EQ(got.err, nullptr) << ErrText(got.err);
    // The bytes are copied out of the view because got, which owns the buffer, ends with this
    // function.
    return {std::string(got.Buf.view()), got.Checksum};
  }

  std::string endpoint, region, keyId, secret, bucket;
  std::shared_ptr<s3mapper::S3Connecter> raw;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeKafka kafka;
  std::shared_ptr<dcal::CAL> cal;
  // As a member it is set before SetUp builds the layer and stays set until the fixture is
  // destroyed.
  ScopedEnv threads{"DATA_THREADS", "4"};
};

TEST_F(LayerOnS3, ChunksRoundTripWithAndWithoutEncryption) {
  const std::string data = Data(1000003);
  for (uint32_t tier : {10u, 11u}) {
    SCOPED_TRACE(tier);
    auto up = Upload(data, tier);
    ASSERT_EQ(up.Err, nullptr) << ErrText(up.Err);
    const ObjectRow row = RowOf(up.Chunk.ChunkID);
    // Size and hash in the row describe the data as the client sent it, on the encrypted tier too.
    // The md5chksum metadata covers the bytes as stored, so on tier 11 the two checksums differ.
    EXPECT_EQ(row.size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(row.hash, s3mapper::Md5Base64(data));
    auto [stored, md5chksum] = InBucket(row);
    EXPECT_EQ(md5chksum, s3mapper::Md5Base64(stored));
    if (tier == 10) {
      EXPECT_EQ(row.enckey, 0);
      EXPECT_TRUE(stored == data);
    } else {
      // A plain object has enckey 0. A sealed one has a negative value here, which is also the
      // index of its data key in JournalKeys().
      EXPECT_LT(row.enckey, 0);
      // Sealing adds 28 bytes: 1000003 bytes of data become 1000031 in the bucket. DecryptGCM
      // works in place and takes them off again, so open must end up equal to data.
      ASSERT_EQ(stored.size(), data.size() + 28);
      Bytes open = stored;
      ASSERT_EQ(crypt::DecryptGCM(open, store->JournalKeys().at(row.enckey)), nullptr);
      EXPECT_TRUE(open == data);
    }
    auto down = Download(up.Chunk.ChunkID);
    ASSERT_EQ(down.Err, nullptr) << ErrText(down.Err);
    EXPECT_TRUE(down.Data == data);
    // A download reports the hex SHA-256 of the data, while an upload carries a base64 MD5; the
    // two cannot be compared with each other.
    EXPECT_EQ(down.Checksum, s3mapper::Sha256Hex(data));
  }
}

TEST_F(LayerOnS3, RefusalsAndFailuresCarryTheirCodes) {
  // 4194304 bytes is the largest chunk accepted, and one byte more is refused. The full chunk goes
  // to tier 11 to show that the limit counts the data and not the bytes sealing adds.
  EXPECT_EQ(Code(Upload(Data(4194305), 10).Err), "ErrInputError");
  auto full = Upload(Data(4194304), 11);
  ASSERT_EQ(full.Err, nullptr) << ErrText(full.Err);
  auto fullBack = Download(full.Chunk.ChunkID);
  ASSERT_EQ(fullBack.Err, nullptr) << ErrText(fullBack.Err);
  EXPECT_EQ(fullBack.Data.size(), 4194304u);
  fullBack = {};
  EXPECT_EQ(raw->ListObjects(bucket).value.size(), 1u) << "the refused chunk was not stored";

  const std::string data = Data(5000);
  std::string urlSafe = s3mapper::Md5Base64(data);
  // This writes the correct digest in the URL-safe alphabet and cuts the 24 characters to 22,
  // which drops the "==" padding. The value is right but the spelling is not, and the layer must
  // still call it a mismatch.
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  urlSafe = urlSafe.substr(0, 22);
  EXPECT_EQ(teferr::AsCoded(Upload(data, 10, urlSafe).Err)->Message(), "Chunk checksum mismatch at server upload");

  // Bytes altered in the bucket while the metadata stays.
  auto plain = Upload(data, 10);
  ASSERT_EQ(plain.Err, nullptr);
  const ObjectRow row = RowOf(plain.Chunk.ChunkID);
  std::string altered = data;
  altered[100] ^= 0x20;
  // The PUT is built by hand because UploadObject would store a checksum that matches the altered
  // bytes.
  s3mapper::Request put;
  put.Operation = "PutObject";
  put.Method = "PUT";
  put.Bucket = bucket;
  put.Key = row.objectid;
  put.NeedBucket = put.NeedKey = true;
  put.Body = altered;
  put.SetHeader("x-amz-meta-md5chksum", s3mapper::Md5Base64(data));
  ASSERT_EQ(raw->S3->Send(put, s3mapper::Clock::now() + 30s), nullptr);
  auto corrupt = Download(plain.Chunk.ChunkID);
  EXPECT_EQ(Code(corrupt.Err), "ErrObjectCorrupted");
  // The count shows that all 5000 bytes were read, so the error comes from the checksum and not
  // from a short read.
  EXPECT_NE(ErrText(corrupt.Err).find("with count 5000"), std::string::npos) << ErrText(corrupt.Err);

  // The wrong data key.
  auto sealed = Upload(data, 11);
  ASSERT_EQ(sealed.Err, nullptr);
  // The key has a valid length but the wrong bytes. The stored object still matches its md5chksum,
  // so the failure has to come from decryption.
  store->PutJournalKey(RowOf(sealed.Chunk.ChunkID).enckey, std::string(32, 'w'));
  EXPECT_EQ(teferr::AsCoded(Download(sealed.Chunk.ChunkID).Err)->Message(),
            "Error while decoding the data with chunk id: " + sealed.Chunk.ChunkID);

  // A bucket the account's tiers do not name.
  store->PutObject("6ba7b810-9dad-41d1-80b4-00c04fd430c8",
                   ObjectRow{"6ba7b810-9dad-41d1-80b4-00c04fd430c9", 10, 1, "no-such-bucket", 1, "", 0, 1});
  EXPECT_EQ(Code(Download("6ba7b810-9dad-41d1-80b4-00c04fd430c8").Err), "ErrInvalidBucketName");
  // A tier whose bucket the store does not have.
  store->PutTier(Tier(12, 1, bucket + "-gone", region, 0));
  EXPECT_EQ(Code(Upload(data, 12).Err), "ErrS3ConnectionFailed");

  // The journal fails after the put: the object stays behind.
  const std::size_t before = raw->ListObjects(bucket).value.size();
  // The hook fails this one operation and lets the others through. It stays set, so an upload that
  // should succeed must come before it.
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "AddtoObjectandChunkJournal" ? Errorf("insert failed") : nullptr;
  });
  EXPECT_EQ(Code(Upload(data, 10).Err), "ErrDBUpdateFailed");
  EXPECT_EQ(raw->ListObjects(bucket).value.size(), before + 1);
}

TEST_F(LayerOnS3, DeferredDeleteCountsDownImmediateDeleteRemoves) {
  auto a = Upload(Data(100, 1), 10), b = Upload(Data(100, 2), 11);
  ASSERT_EQ(a.Err, nullptr);
  ASSERT_EQ(b.Err, nullptr);
  const ObjectRow ra = RowOf(a.Chunk.ChunkID), rb = RowOf(b.Chunk.ChunkID);

  calmsg::DeleteChunkObjectsInput both;
  both.Chunks = {{a.Chunk.ChunkID}, {b.Chunk.ChunkID}};
  EXPECT_EQ(cal->ProcessDeleteChunkObjects({}, both).Err, nullptr);
  EXPECT_EQ(store->Object(ra.objectid)->usecount, 0);
  EXPECT_EQ(store->Object(rb.objectid)->usecount, 0);
  EXPECT_EQ(raw->ListObjects(bucket).value.size(), 2u);
  // Still downloadable until the sweep.
  EXPECT_EQ(Download(a.Chunk.ChunkID).Err, nullptr);

  // The same chunks are deleted again with their use counts already at 0, and now both the bucket
  // objects and the store's rows must go.
  EXPECT_EQ(cal->ProcessDeleteChunkObjectsImmediate(both).Err, nullptr);
  EXPECT_TRUE(raw->ListObjects(bucket).value.empty());
  EXPECT_EQ(store->ObjectCount(), 0u);
  EXPECT_FALSE(store->ObjectOfChunk(a.Chunk.ChunkID));
}

TEST_F(LayerOnS3, ValidationsAnswerForCredentialsEndpointsBucketsAndRegions) {
  // want is the expected error code, empty for success. Inside this test the struct hides the
  // Account() helper that SetUp uses.
  struct Account {
    std::string name, uri, secret, want;
  };
  for (const auto& c : {Account{"good", endpoint, secret, ""},
                        Account{"wrong secret", endpoint, secret + "x", "ErrUnknownClAccount"},
                        Account{"no store there", "http://127.0.0.1:1", secret, "ErrUnknownClAccount"}}) {
    SCOPED_TRACE(c.name);
    calmsg::ValidateCloudAccountInput in{"n", "S3OTH", c.uri, region, keyId, Secret(c.secret)};
    auto out = cal->ProcessValidateCloudAccount({}, in);
    EXPECT_EQ(Code(out.Err), c.want) << ErrText(out.Err);
    // The error text must not repeat the secret that was sent.
    EXPECT_EQ(ErrText(out.Err).find(c.secret), std::string::npos);
  }

  calmsg::ValidateBucketNameInput ok{"", 1, bucket, region};
  EXPECT_EQ(cal->ProcessValidateBucketName({}, ok).Err, nullptr);
  calmsg::ValidateBucketNameInput absent{"", 1, bucket + "-absent", region};
  EXPECT_EQ(ErrText(cal->ProcessValidateBucketName({}, absent).Err),
            "ErrInvalidBucketName: Bucket is not found, Bucket is not found");
  // Account 99 is not in the store, and the answer has the same code as a missing bucket.
  calmsg::ValidateBucketNameInput unknown{"", 99, bucket, region};
  EXPECT_EQ(Code(cal->ProcessValidateBucketName({}, unknown).Err), "ErrInvalidBucketName");
}

}  // namespace
}  // namespace tef::dcaltest
