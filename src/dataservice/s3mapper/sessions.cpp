/*
 * Builds S3 clients, wraps them in S3Object and S3Connecter handles, and keeps the process-wide
 * account source from which lost connectors are rebuilt. Both initializers go through MakeClient,
 * so credentials and endpoint are checked in one way. An S3Object also holds a map of connectors
 * by bucket name; a miss there reads tiers and the account from the source, decrypts the key and
 * fills the map again. SetAccountSource has to run before such a miss, or the lookup gives null.
 * g_source_mu guards the source pointer, bucket_mu_ the map.
 */
#include <atomic>

#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/clog/clog.h"

namespace tef::s3mapper {
namespace {

clog::LogFields Log(tef::error e = nullptr) { return {clog::mname::DATA, clog::op::S3OPERATION, std::move(e)}; }

std::mutex g_source_mu;
std::shared_ptr<AccountSource> g_source;

// Steps shared by both constructors.
tef::Result<std::shared_ptr<S3Client>> MakeClient(std::string_view endpoint, std::string_view region,
                                                  const Credentials* creds, const SessionOptions& opts) {
  Log().Debugf("Initializing S3 session for %s @ region %s. ", endpoint, region);
  // Half a key pair is refused here, before any endpoint work; this test is also what permits the
  // dereference of creds further down.
  if (creds == nullptr || creds->AccessKeyId.empty() || creds->SecretKey.empty()) {
    return {nullptr, ErrInvalidCredentials()};
  }
  auto ep = NormalizeEndpoint(endpoint, region);
  if (ep.err) return {nullptr, ep.err};
  auto http = customHttpClient();
  auto client = std::make_shared<S3Client>(std::move(ep.value), std::string(region), *creds, std::move(http), opts);
  Log().Debugf("S3 session initialized. ");
  return {std::move(client), nullptr};
}

}  // namespace

void SetAccountSource(std::shared_ptr<AccountSource> src) {
  std::lock_guard lk(g_source_mu);
  // The previous source loses this reference while the lock is held, so if it was the last one its
  // destructor runs under g_source_mu.
  g_source = std::move(src);
}

// Hands out a counted reference, so a caller can go on using its source after another thread has
// replaced it.
std::shared_ptr<AccountSource> GetAccountSource() {
  std::lock_guard lk(g_source_mu);
  return g_source;
}

tef::Result<std::shared_ptr<S3Object>> Initialize(std::string_view endpoint, std::string_view region,
                                                  const Credentials* creds, const SessionOptions& opts) {
  auto c = MakeClient(endpoint, region, creds, opts);
  if (c.err) return {nullptr, c.err};
  return {std::make_shared<S3Object>(std::move(c.value)), nullptr};
}

tef::Result<std::shared_ptr<S3Connecter>> InitializeS3Connector(std::string_view endpoint, std::string_view region,
                                                                std::string_view bucket, const Credentials* creds,
                                                                const SessionOptions& opts) {
  auto c = MakeClient(endpoint, region, creds, opts);
  if (c.err) return {nullptr, c.err};
  return {std::make_shared<S3Connecter>(std::string(bucket), std::move(c.value)), nullptr};
}

void S3Object::StoreConnector(const std::string& bucket, std::shared_ptr<S3Connecter> conn) {
  std::lock_guard lk(bucket_mu_);
  BucketMap[bucket] = std::move(conn);
}

std::shared_ptr<S3Connecter> S3Object::FindConnector(std::string_view bucket) const {
  std::lock_guard lk(bucket_mu_);
  auto it = BucketMap.find(bucket);
  return it == BucketMap.end() ? nullptr : it->second;
}

std::size_t S3Object::BucketCount() const {
  std::lock_guard lk(bucket_mu_);
  return BucketMap.size();
}

std::shared_ptr<S3Connecter> S3Object::InitializeAndGetS3Connector(calmsg::CloudAccountIDT clAcId,
                                                                   std::string_view bucket) {
  // Held across the rebuild, so that concurrent misses of one bucket build
  // it once. Only SQL reads run under it, never a store call.
  std::lock_guard lk(bucket_mu_);
  if (auto it = BucketMap.find(bucket); it != BucketMap.end()) return it->second;

  Log().Errorf("BucketName %v not found in BucketMap. Re-creating the Map now.", bucket);
  if (auto src = GetAccountSource()) {
    auto tiers = src->FindByCloudIDInTiersJournal(clAcId);
    if (!tiers.err) {
      // Failures inside the loop skip to the next tier instead of ending the search, because
      // several tiers may name one bucket. The caller sees null if none works, and the cause is
      // not passed on. When two tiers succeed, the later connector replaces the earlier.
      for (const auto& t : tiers.value) {
        if (t.BucketName != bucket) continue;
        auto acct = src->FindByIDInCloudAccountJournal(clAcId);
        if (acct.err) continue;
        auto plain = src->DecryptWithKELEncKeyStr(acct.value.SecKey);
        if (plain.err) continue;
        Credentials creds{acct.value.SecKeyID, std::move(plain.value), {}};
        // The endpoint and key come from the account but the region from the tier, and the new
        // client takes over the options of this object's own client.
        auto conn = InitializeS3Connector(acct.value.URI, t.Region, t.BucketName, &creds, S3->Options());
        if (conn.err) continue;
        // Written directly, since StoreConnector would lock bucket_mu_ a second time.
        BucketMap[t.BucketName] = std::move(conn.value);
      }
    }
  }
  auto it = BucketMap.find(bucket);
  return it == BucketMap.end() ? nullptr : it->second;
}

}  // namespace tef::s3mapper
