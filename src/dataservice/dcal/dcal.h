// The cloud abstraction layer: the one object through which the REST
// handlers, the hourly clean-up and the "CloudAccounts" consumer reach the
// object stores. It owns the worker pools the transfer and validation tasks
// run on, and the caches of account sessions and tiers.
//
//   auto [cal, err] = dcal::NewCAL(deps);
//   auto out = cal->ProcessDownloadObject(ctx, in);  // blocks until the task answers or the wait runs out
//   ...
//   cal->Stop();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "dataservice/dcal/deps.h"
#include "dataservice/dcal/keys.h"
#include "dataservice/dcal/store.h"
#include "dataservice/dcal/takeback.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/base/error.h"
#include "foundation/calmsg/calmsg.h"
#include "foundation/mq/mq.h"
#include "foundation/pool/pool.h"
#include "rest/rest/context.h"

namespace tef::dcal {

// Default worker counts; DATA_THREADS, when it is a positive integer,
// replaces the first two.
inline constexpr int kCloudBrokersWorkers = 200;
inline constexpr int kDownloadBrokersWorkers = 50;
inline constexpr int kEventWorkers = 10;

// A chunk holds at most 4 MiB.
inline constexpr std::size_t kMaxChunkSize = 4194304;

// The immediate delete's chunk lookup: tries, and the pause after each
// failed one.
inline constexpr int kChunkLookupTries = 5;
inline constexpr std::chrono::milliseconds kChunkLookupPause{50};

struct TierInfo {
  uint32_t CloudAccId = 0;
  std::string BucketName;
  uint8_t Encryption = 0;  // non-zero: the tier's objects are encrypted
};

struct WorkerCounts {
  int cloud = kCloudBrokersWorkers;
  int download = kDownloadBrokersWorkers;
  int event = kEventWorkers;
};

// The counts for a DATA_THREADS value (null: unset). A value that is not a
// positive count is reported unless `quiet`.
WorkerCounts WorkerCountsFor(const char* dataThreads, bool quiet = false);

class CAL;

struct NewCALResult {
  // Set also on failure: what was started before the failure stays.
  std::shared_ptr<CAL> cal;
  error err;
};

class CAL {
 public:
  explicit CAL(Deps deps, WorkerCounts counts = {});
  // Stops what Stop would, when Stop has not run.
  ~CAL();
  CAL(const CAL&) = delete;
  CAL& operator=(const CAL&) = delete;

  // Pools, in the order they start and stop.
  std::unique_ptr<pool::WorkerPool> CloudBrokers;     // "data"
  std::unique_ptr<pool::WorkerPool> DownloadBrokers;  // "download worker"
  std::unique_ptr<pool::WorkerPool> EventWorkers;     // "Data Event": never given a task

  // Fills both caches from the journals (and merges the extra CA bundle
  // first). Runs before any other thread can reach the layer.
  error InitCloudAccountStore();

  // Rebuilds one cache entry from the store; on failure the entry is gone.
  void AddUpdateCloudAccount(CloudAccountIDT id);
  void AddUpdateTierInfo(TierIDT id);
  // The "CloudAccounts" handler: reloads the named account, then the tier.
  error AddtoCloudAccount(const mq::Message& msg);

  // Cached entries; a miss reloads that id under the cache's lock. Null
  // when there is none after the reload. `pingDeadline` bounds the reload's
  // ping below the layer's own when the caller must answer sooner.
  std::shared_ptr<s3mapper::S3Object> GetS3ObjectByID(CloudAccountIDT id,
                                                      std::optional<s3mapper::Duration> pingDeadline = std::nullopt);
  std::shared_ptr<const TierInfo> GetTierInfoById(TierIDT id);

  // Entry points that run their work as a task and wait for its answer, at
  // most Deps::taskWait unless the task is recording its result by then.
  calmsg::DownloadObjectOutput ProcessDownloadObject(const rest::Context& ctx, const calmsg::DownloadObjectInput& in);
  // The task works in the input's buffer (it holds the ciphertext after an
  // encrypted upload); the caller gets the buffer back, unless its wait ran
  // out while the task still held it (the task then gives it back).
  calmsg::UploadStartObjectOutput ProcessUploadStartObject(const rest::Context& ctx,
                                                           calmsg::UploadStartObjectInput& in, TierIDT tierId,
                                                           RunIDT runId);
  calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjects(const rest::Context& ctx,
                                                             const calmsg::DeleteChunkObjectsInput& in);
  calmsg::ValidateCloudAccountOutput ProcessValidateCloudAccount(const rest::Context& ctx,
                                                                 const calmsg::ValidateCloudAccountInput& in);
  calmsg::ValidateBucketNameOutput ProcessValidateBucketName(const rest::Context& ctx,
                                                             const calmsg::ValidateBucketNameInput& in);

  // On the caller's thread. No chunk is begun at or after `until`: those not
  // reached are answered as failed, like the chunks that could not be deleted.
  calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjectsImmediate(
      const calmsg::DeleteChunkObjectsInput& in,
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Removes one object: bucket first, then its journal rows. With `until`,
  // its bucket calls end early enough to leave the row delete its time
  // (Deps::storeCallLimit, at most half of what is left) before `until`.
  error DeleteFromCloudAndDb(std::string_view objectId, std::string_view chunkId,
                             std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // Takes back an upload whose commit was sent but not answered: records
  // it (Deps::takeBackDir), then takes back its rows and its object in the
  // background (see TakeBacks). Never waits for a store.
  void TakeBackUpload(TakeBackItem item);
  std::size_t PendingTakeBacks() const;

  // Stops the pools and the take-backs, closes the consumer, then the
  // producer. Once.
  void Stop();

  // What the tasks use.
  Store& store() { return *deps_.store; }
  EncPolicy& keys() { return *deps_.keys; }
  const Deps& deps() const { return deps_; }

  // The caches as they stand, without reloading (for tests).
  std::shared_ptr<s3mapper::S3Object> CachedAccount(CloudAccountIDT id) const;
  std::shared_ptr<const TierInfo> CachedTier(TierIDT id) const;
  std::size_t CachedAccountCount() const;
  std::size_t CachedTierCount() const;

 private:
  friend NewCALResult NewCAL(Deps deps);

  // The steps of AddUpdateCloudAccount / AddUpdateTierInfo, lock held.
  void ReloadAccountLocked(CloudAccountIDT id, s3mapper::Duration pingDeadline);
  void ReloadTierLocked(TierIDT id);
  Result<std::shared_ptr<s3mapper::S3Object>> initializeS3Object(const calmsg::DbCloudAccount& row,
                                                                 s3mapper::Duration pingDeadline);

  Deps deps_;

  mutable std::mutex cloudAccountStoreLock;
  std::map<CloudAccountIDT, std::shared_ptr<s3mapper::S3Object>> CloudAccountStore;
  mutable std::mutex tierStoreLock;
  std::map<TierIDT, std::shared_ptr<const TierInfo>> TierCloudAccStore;

  std::shared_ptr<MqConsumer> cloudAccountConsumer;
  std::shared_ptr<MqProducer> syncEventProducer;
  std::unique_ptr<TakeBacks> takeBacks_;
  std::once_flag stopped_;
};

// Reads DATA_THREADS, starts the pools, fills the caches, has the
// take-backs recorded by an earlier run resumed in the background, and
// starts the "CloudAccounts" consumer and the producer. Also registers the layer's
// store as the S3 sessions' account source and its key chooser as the
// process-wide one. `deps.store` is required.
NewCALResult NewCAL(Deps deps);

// Appends /certs/rootCAs/<CLOUD_CA_BUNDLE_NAME> to /etc/ssl/ca-bundle.pem
// (both under TEF_FS_ROOT) when that variable names a readable, non-empty
// file; the bundle is replaced whole, with a line break between the old end
// and the new certificates. Failures are logged only.
void MergeCABundle();

}  // namespace tef::dcal
