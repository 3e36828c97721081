// The S3 provider against the stack's S3 server, which checks every
// request's signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <atomic>
#include <thread>

#include "common/stack_env.h"
#include "dataservice/s3mapper/digest.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/clog/clog.h"
#include "foundation/cpool/cpool.h"

namespace tef::s3mapper {
namespace {

using namespace std::chrono_literals;

// The fixture opens two views of one fresh bucket. acct_ is the account's session, which lists,
// creates and deletes buckets and moves objects by bucket name; conn_ is the connector for this
// bucket and is also stored in acct_ under the bucket's name. Tests often write through one and
// check through the other.
class S3Store : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("s3");
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    endpoint_ = *testenv::Var("TEF_S3_ENDPOINT");
    region_ = *testenv::Var("TEF_S3_REGION");
    creds_ = Credentials{*testenv::Var("TEF_S3_ACCESS_KEY"), tef::Secret(*testenv::Var("TEF_S3_SECRET_KEY")), {}};
    static std::atomic<int> seq{0};
    bucket_ = "tef-s3-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);

    auto a = Initialize(endpoint_, region_, &creds_);
    ASSERT_EQ(a.err, nullptr) << ErrText(a.err);
    acct_ = a.value;
    ASSERT_EQ(acct_->CreateBucket(bucket_, region_), nullptr);
    auto b = InitializeS3Connector(endpoint_, region_, bucket_, &creds_);
    ASSERT_EQ(b.err, nullptr) << ErrText(b.err);
    conn_ = b.value;
    acct_->StoreConnector(bucket_, conn_);
  }

  void TearDown() override {
    // conn_ is null when SetUp was skipped or stopped early, and gtest calls TearDown all the
    // same.
    if (!conn_) return;
    auto left = conn_->ListObjects(bucket_);
    std::vector<std::string> keys;
    for (const auto& o : left.value) keys.push_back(o.Key);
    (void)conn_->DeleteObjects(bucket_, keys);
    (void)acct_->DeleteBuckets(bucket_);
  }

  std::string endpoint_, region_, bucket_;
  Credentials creds_;
  std::shared_ptr<S3Object> acct_;
  std::shared_ptr<S3Connecter> conn_;
};

TEST_F(S3Store, BucketsAreCreatedListedLocatedAndDeleted) {
  auto ping = acct_->Ping();
  EXPECT_TRUE(ping.value) << ErrText(ping.err);

  auto names = acct_->ListBuckets();
  ASSERT_EQ(names.err, nullptr) << ErrText(names.err);
  EXPECT_NE(std::find(names.value.begin(), names.value.end(), bucket_), names.value.end());

  auto v = acct_->ValidateBucket(bucket_, region_);
  EXPECT_EQ(v.err, nullptr) << ErrText(v.err);
  EXPECT_TRUE(v.value);
  EXPECT_TRUE(conn_->ValidateBucket(bucket_, region_));
  // A missing bucket gives both a false value and an error, so a caller can rely on either.
  auto absent = acct_->ValidateBucket(bucket_ + "-absent", region_);
  EXPECT_FALSE(absent.value);
  EXPECT_EQ(ErrText(absent.err), "ErrInvalidBucketName: Bucket is not found, Bucket is not found");

  const std::string other = bucket_ + "-b";
  ASSERT_EQ(conn_->CreateBucket(other, ""), nullptr) << "an empty LocationConstraint is accepted";
  ASSERT_EQ(conn_->DeleteBuckets(other), nullptr);
  // The list is fetched again, because the earlier one was taken before the second bucket existed.
  names = acct_->ListBuckets();
  EXPECT_EQ(std::find(names.value.begin(), names.value.end(), other), names.value.end());
  // Deleting a bucket twice is an error, unlike deleting an object twice, which succeeds in
  // ObjectsRoundTripWithTheirChecksum.
  tef::error again = conn_->DeleteBuckets(other);
  EXPECT_EQ(ErrCode(again), "NoSuchBucket");
  EXPECT_EQ(AsS3Error(again)->StatusCode(), 404);
}

// Uploads signed as unsigned payloads (the default) and with their body's
// SHA-256 both pass the server's signature check. A download hands on every
// byte it stores.
TEST_F(S3Store, UploadsPassTheSignatureCheckUnsignedAndSigned) {
  std::string body(1024 * 1024 + 5, '\0');
  // i * 37 alone would repeat every 256 bytes; the i >> 7 term makes neighbouring blocks differ,
  // so a lost or repeated piece can show. Byte 1 is 37, while byte 257 is 37 ^ 2 = 39.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 37) ^ (i >> 7));
  for (bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    SessionOptions opts;
    opts.SignPayload = sign;
    // Signing is an option of the session, so each pass opens its own connector and conn_ keeps
    // the default.
    auto c = InitializeS3Connector(endpoint_, region_, bucket_, &creds_, opts);
    ASSERT_EQ(c.err, nullptr) << ErrText(c.err);
    const std::string key = sign ? "signed" : "unsigned";
    ASSERT_EQ(c.value->UploadObject(bucket_, key, body), nullptr);

    std::string seen;
    // Appending rebuilds the body only if the pieces arrive in order, with none missing or
    // repeated. The bytes are copied at once, so nothing depends on the span after the call.
    auto got = c.value->DownloadObject(bucket_, key, "chunk", body.size(), [&](std::span<const std::byte> piece) {
      seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
    EXPECT_TRUE(got.Buf.view() == body);
    EXPECT_TRUE(seen == body);
    EXPECT_EQ(got.Checksum, Md5Base64(body));

    // A wrong secret is refused: the signature is checked.
    Credentials wrong{creds_.AccessKeyId, tef::Secret(std::string("not-the-secret")), {}};
    // Opening a connector with a wrong secret succeeds, because the secret is first put to the
    // test by a signed request. The refusal therefore shows up at the upload, under a separate key
    // that leaves the good object alone.
    auto w = InitializeS3Connector(endpoint_, region_, bucket_, &wrong, opts);
    ASSERT_EQ(w.err, nullptr) << ErrText(w.err);
    EXPECT_EQ(ErrCode(w.value->UploadObject(bucket_, key + "-forged", body)), "SignatureDoesNotMatch");
  }
  // The downloads ended with their loop pass, so no buffer may still be out.
  EXPECT_EQ(cpool::Outstanding(), 0u);
}

TEST_F(S3Store, ObjectsRoundTripWithTheirChecksum) {
  // 4194332 bytes is what a full 4 MiB chunk takes up once sealing has added its 28 bytes.
  std::string body(4 * 1024 * 1024 + 28, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string md5 = Md5Base64(body);

  ASSERT_EQ(acct_->PutObject(1, bucket_, "obj-1", body), nullptr);
  // The size passed is that of the data before sealing, 4194304, yet the whole stored object of
  // 4194332 bytes must come back.
  auto got = acct_->GetObject(1, bucket_, body.size() - 28, "obj-1", "chunk-1");
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  ASSERT_NE(got.Out, nullptr);
  EXPECT_EQ(got.Out->Checksum, md5) << "the md5chksum metadata comes back";
  EXPECT_TRUE(got.Out->BufPtr.view() == body);
  // Gives the buffer back before the pool is counted on the next line.
  got.Out.reset();
  EXPECT_EQ(cpool::Outstanding(), 0u);

  auto list = conn_->ListObjects(bucket_);
  ASSERT_EQ(list.err, nullptr) << ErrText(list.err);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].Key, "obj-1");
  EXPECT_EQ(list.value[0].Size, static_cast<int64_t>(body.size()));
  EXPECT_FALSE(list.value[0].LastModified.IsZero());

  ASSERT_EQ(acct_->DeleteObject(1, bucket_, "obj-1"), nullptr);
  auto gone = conn_->DownloadObject(bucket_, "obj-1", "chunk-1", 1);
  EXPECT_EQ(ErrCode(gone.err), "NoSuchKey");
  EXPECT_EQ(AsS3Error(gone.err)->StatusCode(), 404);
  // A failed download must not hand out a buffer.
  EXPECT_FALSE(gone.Buf);
  EXPECT_EQ(acct_->DeleteObject(1, bucket_, "obj-1"), nullptr) << "deleting an absent key succeeds";
}

TEST_F(S3Store, ManyObjectsAreDeletedInOneCall) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    keys.push_back("batch/" + std::to_string(i));
    ASSERT_EQ(conn_->UploadObject(bucket_, keys.back(), "v" + std::to_string(i)), nullptr);
  }
  // This key is left out of the list, to show that the call deletes the named keys and not the
  // whole bucket.
  ASSERT_EQ(conn_->UploadObject(bucket_, "keep", "k"), nullptr);
  ASSERT_EQ(conn_->ListObjects(bucket_).value.size(), 13u);
  ASSERT_EQ(conn_->DeleteObjects(bucket_, keys), nullptr);
  auto left = conn_->ListObjects(bucket_);
  ASSERT_EQ(left.value.size(), 1u);
  EXPECT_EQ(left.value[0].Key, "keep");
}

// Page after page, each key once, in key order; one page when it holds all.
TEST_F(S3Store, AWholeBucketIsListedPageAfterPage) {
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) {
    // Odd keys contain a plus sign and a space, which are easily damaged in a URL. With two keys
    // to a page, the first page ends on such a key, "page/1+x y".
    keys.push_back("page/" + std::to_string(i) + (i % 2 ? "+x y" : ""));
    ASSERT_EQ(conn_->UploadObject(bucket_, keys.back(), "v"), nullptr);
  }
  std::sort(keys.begin(), keys.end());
  // Seven keys cover the page shapes: size 2 gives four pages with one key on the last, size 3
  // gives three, size 7 exactly fills one, and 1000 leaves one partly filled.
  for (int pageSize : {2, 3, 7, 1000}) {
    SCOPED_TRACE(pageSize);
    auto all = conn_->ListAllObjects(bucket_, 30s, pageSize);
    ASSERT_EQ(all.err, nullptr) << ErrText(all.err);
    std::vector<std::string> got;
    for (const auto& o : all.value) got.push_back(o.Key);
    EXPECT_EQ(got, keys);
  }
  EXPECT_EQ(conn_->ListObjects(bucket_).value.size(), 7u);
}

TEST_F(S3Store, AWrongSecretIsRefusedWithItsCode) {
  Credentials wrong{creds_.AccessKeyId, tef::Secret("not-the-secret"), {}};
  auto s = Initialize(endpoint_, region_, &wrong);
  // Initialize does not notice the wrong secret; Ping is the first call to be refused.
  ASSERT_EQ(s.err, nullptr);
  auto ping = s.value->Ping();
  EXPECT_FALSE(ping.value);
  auto* e = AsS3Error(ping.err);
  ASSERT_NE(e, nullptr) << ErrText(ping.err);
  EXPECT_EQ(e->Code(), "SignatureDoesNotMatch");
  EXPECT_EQ(e->StatusCode(), 403);
  // The error text must not contain the secret.
  EXPECT_EQ(ping.err->Error().find("not-the-secret"), std::string::npos);

  Credentials wrongBucket{creds_.AccessKeyId, tef::Secret("not-the-secret"), {}};
  auto c = InitializeS3Connector(endpoint_, region_, bucket_, &wrongBucket);
  ASSERT_EQ(c.err, nullptr);
  EXPECT_EQ(ErrCode(c.value->UploadObject(bucket_, "k", "v")), "SignatureDoesNotMatch");
  // Read with the good credentials: the refused upload left nothing behind.
  EXPECT_TRUE(conn_->ListObjects(bucket_).value.empty());
}

TEST_F(S3Store, SixteenThreadsShareOneSession) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference.
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(r);
        // Length and letter depend on the thread and the length also on the round, from 1000 to
        // 2460 bytes, so an answer meant for another request is noticed.
        const std::string body(1000 + 97 * t + r, static_cast<char>('a' + t));
        if (acct_->PutObject(1, bucket_, key, body)) {
          failures++;
          // Nothing was stored, so reading it back would count the same failure twice.
          continue;
        }
        auto got = acct_->GetObject(1, bucket_, body.size(), key, key);
        // The error is tested first, because Out may only be used after a successful get.
        if (got.err || got.Out->BufPtr.view() != body || got.Out->Checksum != Md5Base64(body)) failures++;
        got.Out.reset();
        // Rounds 0, 2 and 4 delete their object, and rounds 1, 3 and 5 leave theirs.
        if (r % 2 == 0 && acct_->DeleteObject(1, bucket_, key)) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 threads times 6 rounds make 96 objects, of which half, 48, remain. The division holds for
  // an even kRounds.
  EXPECT_EQ(conn_->ListObjects(bucket_).value.size(), static_cast<std::size_t>(kThreads * kRounds / 2));
  EXPECT_EQ(cpool::Outstanding(), 0u);
}

}  // namespace
}  // namespace tef::s3mapper
