/*
 * Connects the REST handlers to the real cloud layer, the gateway code and the SQL store. WrapCAL
 * puts a dcal::CAL behind the CloudLayer interface, and WithDefaults fills in the service
 * functions a caller left unset. HTTPRest's constructor runs WithDefaults before it hands these
 * functions to its handlers.
 */
#include <utility>

#include "dataservice/drest/drest.h"
#include "dataservice/gateway/gateway.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::drest {
namespace {

// Passes each call on unchanged, with no check, lock or conversion of its own. A new pure virtual
// in CloudLayer needs a forwarder here, or WrapCAL no longer compiles.
class CALLayer final : public CloudLayer {
 public:
  explicit CALLayer(std::shared_ptr<dcal::CAL> cal) : cal_(std::move(cal)) {}

  calmsg::DownloadObjectOutput ProcessDownloadObject(const rest::Context& ctx,
                                                     const calmsg::DownloadObjectInput& in) override {
    return cal_->ProcessDownloadObject(ctx, in);
  }
  calmsg::UploadStartObjectOutput ProcessUploadStartObject(const rest::Context& ctx,
                                                           calmsg::UploadStartObjectInput& in, TierIDT tierId,
                                                           RunIDT runId) override {
    return cal_->ProcessUploadStartObject(ctx, in, tierId, runId);
  }
  calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjects(const rest::Context& ctx,
                                                             const calmsg::DeleteChunkObjectsInput& in) override {
    return cal_->ProcessDeleteChunkObjects(ctx, in);
  }
  // No request context is passed on this path; `until` is the only limit the deletions get.
  calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjectsImmediate(
      const calmsg::DeleteChunkObjectsInput& in, std::optional<rest::Clock::time_point> until) override {
    return cal_->ProcessDeleteChunkObjectsImmediate(in, until);
  }
  calmsg::ValidateCloudAccountOutput ProcessValidateCloudAccount(
      const rest::Context& ctx, const calmsg::ValidateCloudAccountInput& in) override {
    return cal_->ProcessValidateCloudAccount(ctx, in);
  }
  calmsg::ValidateBucketNameOutput ProcessValidateBucketName(const rest::Context& ctx,
                                                             const calmsg::ValidateBucketNameInput& in) override {
    return cal_->ProcessValidateBucketName(ctx, in);
  }
  void AddUpdateCloudAccount(CloudAccountIDT id) override { cal_->AddUpdateCloudAccount(id); }
  error DeleteFromCloudAndDb(std::string_view objectId, std::string_view chunkId) override {
    return cal_->DeleteFromCloudAndDb(objectId, chunkId);
  }
  void Stop() override { cal_->Stop(); }

 private:
  // Shared, so the CAL lives at least as long as any handler that holds this layer.
  std::shared_ptr<dcal::CAL> cal_;
};

}  // namespace

// `cal` must not be null: it is not checked, and the first forwarded call goes through it.
std::shared_ptr<CloudLayer> WrapCAL(std::shared_ptr<dcal::CAL> cal) {
  return std::make_shared<CALLayer>(std::move(cal));
}

Services WithDefaults(Services s) {
  // Each member is filled by itself: a Services with only storeInit set keeps that one and gets
  // the other two defaults.
  if (!s.processGatewayInfo) s.processGatewayInfo = [](std::string_view uri) { return dcal::ProcessGatewayInfo(uri); };
  // The store instance is looked up when the function runs, not when the default is put in.
  if (!s.storeFini) s.storeFini = [] { tefsql::Instance().Fini(); };
  if (!s.storeInit) s.storeInit = [] { return tefsql::Instance().Init(); };
  return s;
}

}  // namespace tef::drest
