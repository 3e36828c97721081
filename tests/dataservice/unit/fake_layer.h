// A cloud layer for the REST and process tests: records every call and
// answers as the test scripts it, so the handlers' side of each contract
// (arguments passed on, buffers taken and given back, errors relayed) can be
// checked without object stores.
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dataservice/drest/drest.h"
#include "dataservice/s3mapper/digest.h"
#include "foundation/cpool/cpool.h"

namespace tef::drestest {

// Stands in for the cloud layer: a call stores its arguments under one mutex, then runs the test's
// script if one is set, or answers success. Scripts run with the mutex free, so one may block, or
// read the recorded calls, while other threads go on using the object. The script members
// themselves are read without the lock, so set them before calls can arrive. The getters return
// copies, and those for arguments show the latest call only, while the call log keeps the whole
// sequence.
class FakeLayer final : public drest::CloudLayer {
 public:
  // Scripts; unset ones answer success.
  std::function<calmsg::DownloadObjectOutput(const calmsg::DownloadObjectInput&)> onDownload;
  // The input is passed by non-const reference, so a script can change it or move its buffer out.
  std::function<calmsg::UploadStartObjectOutput(calmsg::UploadStartObjectInput&, uint32_t, uint64_t)> onUpload;
  std::function<error(const calmsg::DeleteChunkObjectsInput&)> onRelease;
  std::function<error(const calmsg::DeleteChunkObjectsInput&)> onDeleteNow;
  std::function<error(const calmsg::ValidateCloudAccountInput&)> onValidateAccount;
  std::function<error(const calmsg::ValidateBucketNameInput&)> onValidateBucket;
  std::function<error(std::string_view objectId, std::string_view chunkId)> onDeleteFromCloud;

  // The chunk a download answers by default.
  std::string chunk = "chunk bytes";

  // A successful download output over a pooled buffer holding `bytes`.
  static calmsg::DownloadObjectOutput Served(const std::string& bytes) {
    calmsg::DownloadObjectOutput out;
    out.BufPtr = cpool::GetBufFromPool();
    // The bytes must fit in the pooled buffer, since they are copied before the resize and no
    // length is checked here.
    std::memcpy(out.BufPtr.data(), bytes.data(), bytes.size());
    out.BufPtr.resize(bytes.size());
    // Taken after the resize, so the view covers exactly the copied bytes. It points into the
    // buffer and owns nothing.
    out.Data = out.BufPtr.view();
    out.Checksum = s3mapper::Sha256Hex(bytes);
    return out;
  }

  calmsg::DownloadObjectOutput ProcessDownloadObject(const rest::Context&,
                                                     const calmsg::DownloadObjectInput& in) override {
    Record("download", in.Chunk.ChunkID);
    return onDownload ? onDownload(in) : Served(chunk);
  }
  calmsg::UploadStartObjectOutput ProcessUploadStartObject(const rest::Context&, calmsg::UploadStartObjectInput& in,
                                                           uint32_t tierId, uint64_t runId) override {
    {
      // This block must end before Record, which locks the same non-recursive mutex.
      std::lock_guard lk(mu_);
      // Copied before the script runs, because the script may take the buffer away.
      uploaded_ = std::string(in.BufPtr.view());
      // Compares capacity, not size, so a short payload in a full-sized buffer still counts.
      upload_from_pool_ = in.BufPtr.capacity() == cpool::kBufSize;
      upload_tier_ = tierId;
      upload_run_ = runId;
      upload_checksum_ = in.CheckSum;
    }
    Record("upload", "");
    if (onUpload) return onUpload(in, tierId, runId);
    calmsg::UploadStartObjectOutput out;
    out.Chunk.ChunkID = "3f1c2e9a-58b4-4a6e-9d21-6c0b7f4e8a15";
    return out;
  }
  calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjects(const rest::Context&,
                                                             const calmsg::DeleteChunkObjectsInput& in) override {
    // Logged before the script runs, so a test can see the call while its script is still blocked.
    Record("release", Ids(in));
    KeepDelete(in);
    return {onRelease ? onRelease(in) : nullptr};
  }
  calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjectsImmediate(
      const calmsg::DeleteChunkObjectsInput& in, std::optional<rest::Clock::time_point> until) override {
    {
      std::lock_guard lk(mu_);
      delete_now_until_ = until;
    }
    Record("deleteNow", Ids(in));
    KeepDelete(in);
    return {onDeleteNow ? onDeleteNow(in) : nullptr};
  }
  calmsg::ValidateCloudAccountOutput ProcessValidateCloudAccount(const rest::Context&,
                                                                 const calmsg::ValidateCloudAccountInput& in) override {
    Record("validateAccount", in.URI);
    {
      std::lock_guard lk(mu_);
      // Kept apart from the call log, which gets only the URI.
      account_secret_ = in.SecKey.Reveal();
    }
    return {onValidateAccount ? onValidateAccount(in) : nullptr};
  }
  calmsg::ValidateBucketNameOutput ProcessValidateBucketName(const rest::Context&,
                                                             const calmsg::ValidateBucketNameInput& in) override {
    // Account 7 with bucket "logs" is logged as "validateBucket:7/logs".
    Record("validateBucket", std::to_string(in.ClAcID) + "/" + in.BucketName);
    return {onValidateBucket ? onValidateBucket(in) : nullptr};
  }
  void AddUpdateCloudAccount(uint32_t id) override { Record("addAccount", std::to_string(id)); }
  error DeleteFromCloudAndDb(std::string_view objectId, std::string_view chunkId) override {
    Record("deleteFromCloud", std::string(objectId) + "/" + std::string(chunkId));
    return onDeleteFromCloud ? onDeleteFromCloud(objectId, chunkId) : nullptr;
  }
  void Stop() override { Record("stop", ""); }

  // "name" or "name:arg" of each call, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(std::string_view name) const {
    std::lock_guard lk(mu_);
    int n = 0;
    // Compares the whole text before the first colon: "deleteNow:a,b" counts for "deleteNow" but
    // not for "delete". An entry without a colon is compared in full, as find then returns npos.
    for (const auto& c : calls_) n += c.substr(0, c.find(':')) == name ? 1 : 0;
    return n;
  }
  std::string Uploaded() const {
    std::lock_guard lk(mu_);
    return uploaded_;
  }
  bool UploadFromPool() const {
    std::lock_guard lk(mu_);
    return upload_from_pool_;
  }
  uint32_t UploadTier() const {
    std::lock_guard lk(mu_);
    return upload_tier_;
  }
  uint64_t UploadRun() const {
    std::lock_guard lk(mu_);
    return upload_run_;
  }
  std::string UploadChecksum() const {
    std::lock_guard lk(mu_);
    return upload_checksum_;
  }
  calmsg::DeleteChunkObjectsInput LastDelete() const {
    std::lock_guard lk(mu_);
    return last_delete_;
  }
  // The bound the last immediate delete was given.
  std::optional<rest::Clock::time_point> DeleteNowUntil() const {
    std::lock_guard lk(mu_);
    return delete_now_until_;
  }
  std::string AccountSecret() const {
    std::lock_guard lk(mu_);
    return account_secret_;
  }

 private:
  static std::string Ids(const calmsg::DeleteChunkObjectsInput& in) {
    std::string s;
    // Ids "a" and "b" give "a,b". An empty list gives an empty string, so the call is logged by
    // its bare name.
    for (const auto& c : in.Chunks) s += (s.empty() ? "" : ",") + c.ChunkID;
    return s;
  }
  void Record(std::string_view name, const std::string& arg) {
    std::lock_guard lk(mu_);
    calls_.push_back(arg.empty() ? std::string(name) : std::string(name) + ":" + arg);
  }
  // Both the release and the immediate delete store here, so LastDelete returns whichever came
  // last.
  void KeepDelete(const calmsg::DeleteChunkObjectsInput& in) {
    std::lock_guard lk(mu_);
    last_delete_ = in;
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string uploaded_;
  bool upload_from_pool_ = false;
  uint32_t upload_tier_ = 0;
  uint64_t upload_run_ = 0;
  std::string upload_checksum_;
  calmsg::DeleteChunkObjectsInput last_delete_;
  std::string account_secret_;
  // Empty both before any immediate delete and after one given no bound; Count("deleteNow") tells
  // the two apart.
  std::optional<rest::Clock::time_point> delete_now_until_;
};

}  // namespace tef::drestest
