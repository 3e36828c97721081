// Sessions on S3-compatible object stores: one per cloud account
// (S3Object) and one per bucket of its tiers (S3Connecter), and the calls
// made on them, each bounded by a deadline of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dataservice/s3mapper/client.h"
#include "dataservice/s3mapper/errors.h"
#include "foundation/base/blocks.h"
#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/base/time.h"
#include "foundation/calmsg/calmsg.h"
#include "foundation/cpool/cpool.h"

namespace tef::s3mapper {

// The deadline every plain form passes.
inline constexpr Duration kStandardDeadline = std::chrono::seconds(180);

// One entry of a bucket listing.
struct ObjectInfo {
  std::string Key;
  tef::Time LastModified;  // zero time when the store gave none
  int64_t Size = 0;
};

// A download's outcome: the pooled buffer cut to the object's bytes and the
// stored checksum; on failure no buffer.
struct DownloadResult {
  cpool::Buf Buf;
  std::string Checksum;
  tef::error err;
};

struct GetObjectResult {
  // Null on a failed download; a new empty record when the bucket session is
  // missing.
  std::unique_ptr<calmsg::DownloadObjectOutput> Out;
  tef::error err;
};

// The calls shared by both session types.
class S3Session {
 public:
  explicit S3Session(std::shared_ptr<S3Client> client) : S3(std::move(client)) {}
  virtual ~S3Session() = default;

  // ListBuckets as a reachability check; the answer is not used.
  tef::Result<bool> Ping();
  tef::Result<bool> PingWithTimeOut(Duration deadline);
  tef::Result<std::vector<std::string>> ListBuckets();
  tef::Result<std::vector<std::string>> ListBucketsWithTimeOut(Duration deadline);
  // The request always carries a CreateBucketConfiguration, also with an
  // empty region.
  tef::error CreateBucket(std::string_view bucket, std::string_view region);
  tef::error CreateBucketWithTimeOut(Duration deadline, std::string_view bucket, std::string_view region);
  tef::error DeleteBuckets(std::string_view bucket);
  tef::error DeleteBucketsWithTimeOut(Duration deadline, std::string_view bucket);

  std::shared_ptr<S3Client> S3;

 protected:
  // The bucket check shared by both types: a flag, and why not when false.
  tef::Result<bool> CheckBucket(Duration deadline, std::string_view bucket, std::string_view region,
                                std::string_view locationLine);
};

// The session of one bucket of an account's tiers.
class S3Connecter : public S3Session {
 public:
  S3Connecter(std::string bucket, std::shared_ptr<S3Client> client)
      : S3Session(std::move(client)), BucketName(std::move(bucket)) {}

  bool ValidateBucket(std::string_view bucket, std::string_view region);
  bool ValidateBucketWithTimeOut(Duration deadline, std::string_view bucket, std::string_view region);

  // First page only.
  tef::Result<std::vector<ObjectInfo>> ListObjects(std::string_view bucket);
  tef::Result<std::vector<ObjectInfo>> ListObjectsWithTimeOut(Duration deadline, std::string_view bucket);
  // Every object, page after page (at most `pageSize` keys each, each page
  // under its own deadline), in key order.
  tef::Result<std::vector<ObjectInfo>> ListAllObjects(std::string_view bucket, Duration pageDeadline = kStandardDeadline,
                                                      int pageSize = 1000);

  // Stores the bytes, sent in place, with their base64 MD5 as "Content-MD5"
  // and as the metadata "md5chksum". `md5b64`, when given, is that MD5
  // already computed over exactly these bytes (so they are not hashed twice).
  tef::error UploadObject(std::string_view bucket, std::string_view key, std::string_view bytes,
                          std::string_view md5b64 = {});
  tef::error UploadObjectWithTimeOut(Duration deadline, std::string_view bucket, std::string_view key,
                                     std::string_view bytes, std::string_view md5b64 = {});

  // Reads the whole object into a pooled buffer; the stored checksum comes
  // from its "md5chksum" metadata. No failure leaves a buffer out.
  // `onBody`, when given, is handed each stretch of bytes as it lands in the
  // buffer, in order (digests taken as the body arrives); what it saw counts
  // only when the download succeeds.
  DownloadResult DownloadObject(std::string_view bucket, std::string_view key, std::string_view chunkId,
                                uint64_t expectedSize, const BlockSink& onBody = {});
  DownloadResult DownloadObjectWithTimeOut(Duration deadline, std::string_view bucket, std::string_view key,
                                           std::string_view chunkId, uint64_t expectedSize,
                                           const BlockSink& onBody = {});

  tef::error DeleteObject(std::string_view bucket, std::string_view key);
  tef::error DeleteObjectWithTimeOut(Duration deadline, std::string_view bucket, std::string_view key);

  // One batch call; the per-key results are not examined. An empty list
  // sends nothing.
  tef::error DeleteObjects(std::string_view bucket, const std::vector<std::string>& keys);
  tef::error DeleteObjectsWithTimeOut(Duration deadline, std::string_view bucket,
                                      const std::vector<std::string>& keys);

  const std::string BucketName;
};

// Where a missing bucket session is rebuilt from: the tier and cloud-account
// journals and the product key. Set once by the cloud layer at start-up.
class AccountSource {
 public:
  struct TierBucket {
    std::string BucketName;
    std::string Region;
  };
  virtual ~AccountSource() = default;
  // Bucket and region of every tier of the account.
  virtual tef::Result<std::vector<TierBucket>> FindByCloudIDInTiersJournal(calmsg::CloudAccountIDT id) = 0;
  virtual tef::Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(calmsg::CloudAccountIDT id) = 0;
  // The plain secret of a stored (sealed) one.
  virtual tef::Result<tef::Secret> DecryptWithKELEncKeyStr(const tef::Secret& stored) = 0;
};

void SetAccountSource(std::shared_ptr<AccountSource> src);
std::shared_ptr<AccountSource> GetAccountSource();

// The session of one cloud account.
class S3Object : public S3Session {
 public:
  explicit S3Object(std::shared_ptr<S3Client> client) : S3Session(std::move(client)) {}

  // ListBuckets then GetBucketLocation under one deadline. False with an
  // error: the check could not be made or the bucket is absent; false
  // without one: the bucket lies in another region.
  tef::Result<bool> ValidateBucket(std::string_view bucket, std::string_view region);
  tef::Result<bool> ValidateBucketWithTimeOut(Duration deadline, std::string_view bucket, std::string_view region);

  // The chunk traffic: finds the bucket session, then calls it with the
  // standard deadline. A bucket no tier of the account uses fails with
  // ErrInvalidBucketName and sends nothing.
  tef::error PutObject(calmsg::CloudAccountIDT clAcId, std::string_view bucket, std::string_view key,
                       std::string_view bytes, std::string_view md5b64 = {});
  GetObjectResult GetObject(calmsg::CloudAccountIDT clAcId, std::string_view bucket, uint64_t expectedSize,
                            std::string_view key, std::string_view chunkId, const BlockSink& onBody = {});
  tef::error DeleteObject(calmsg::CloudAccountIDT clAcId, std::string_view bucket, std::string_view key);
  // The same under a deadline of the caller's (an immediate delete's answer).
  tef::error DeleteObjectWithTimeOut(Duration deadline, calmsg::CloudAccountIDT clAcId, std::string_view bucket,
                                     std::string_view key);

  // The bucket's session, rebuilt from the journals when the map lacks it;
  // null when no tier of the account can supply it.
  std::shared_ptr<S3Connecter> InitializeAndGetS3Connector(calmsg::CloudAccountIDT clAcId, std::string_view bucket);

  // BucketMap access (under the session's lock).
  void StoreConnector(const std::string& bucket, std::shared_ptr<S3Connecter> conn);
  std::shared_ptr<S3Connecter> FindConnector(std::string_view bucket) const;
  std::size_t BucketCount() const;

 private:
  mutable std::mutex bucket_mu_;
  std::map<std::string, std::shared_ptr<S3Connecter>, std::less<>> BucketMap;
};

// An account session: endpoint (no scheme means https; http and https
// only), region and static credentials. Contacts no store.
tef::Result<std::shared_ptr<S3Object>> Initialize(std::string_view endpoint, std::string_view region,
                                                  const Credentials* creds, const SessionOptions& opts = {});
// A bucket session: the account's endpoint, the tier's region.
tef::Result<std::shared_ptr<S3Connecter>> InitializeS3Connector(std::string_view endpoint, std::string_view region,
                                                                std::string_view bucket, const Credentials* creds,
                                                                const SessionOptions& opts = {});

// The answer for an account or bucket without a session: the same as for an
// account that lacks the bucket.
tef::error MissingBucketSession();

// The bucket check of a stored account (the account's own session and
// region): no error when the bucket exists there.
tef::error ValidateBucketName(const calmsg::ValidateBucketNameInput& in);

}  // namespace tef::s3mapper
