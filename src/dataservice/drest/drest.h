// The REST API of the data service: its eleven handlers, their routes with
// the adapter chain of each, and the listener that serves them.
//
//   auto h = drest::NewHTTPRest(drest::WrapCAL(cal));
//   error err = h->Do();        // serves until drest::Shutdown()
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dataservice/dcal/dcal.h"
#include "foundation/base/error.h"
#include "foundation/calmsg/calmsg.h"
#include "rest/rest/adapters.h"
#include "rest/rest/context.h"
#include "rest/rest/http.h"
#include "rest/rest/router.h"
#include "rest/rest/server.h"

namespace tef::drest {

using calmsg::CloudAccountIDT;
using calmsg::RunIDT;
using calmsg::TierIDT;

// The cloud abstraction layer as the service uses it: what the handlers,
// the hourly clean-up and the shutdown call. The process wraps its dcal::CAL
// (WrapCAL); tests put in a layer that can fail on demand.
class CloudLayer {
 public:
  virtual ~CloudLayer() = default;

  virtual calmsg::DownloadObjectOutput ProcessDownloadObject(const rest::Context& ctx,
                                                             const calmsg::DownloadObjectInput& in) = 0;
  // The caller keeps the input's buffer; the task is done with it on return.
  virtual calmsg::UploadStartObjectOutput ProcessUploadStartObject(const rest::Context& ctx,
                                                                   calmsg::UploadStartObjectInput& in,
                                                                   TierIDT tierId, RunIDT runId) = 0;
  virtual calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjects(const rest::Context& ctx,
                                                                     const calmsg::DeleteChunkObjectsInput& in) = 0;
  // Begins no chunk at or after `until` (see dcal::CAL).
  virtual calmsg::DeleteChunkObjectsOutput ProcessDeleteChunkObjectsImmediate(
      const calmsg::DeleteChunkObjectsInput& in, std::optional<rest::Clock::time_point> until) = 0;
  virtual calmsg::ValidateCloudAccountOutput ProcessValidateCloudAccount(
      const rest::Context& ctx, const calmsg::ValidateCloudAccountInput& in) = 0;
  virtual calmsg::ValidateBucketNameOutput ProcessValidateBucketName(const rest::Context& ctx,
                                                                     const calmsg::ValidateBucketNameInput& in) = 0;
  virtual void AddUpdateCloudAccount(CloudAccountIDT id) = 0;
  // Bucket first, then the journal rows.
  virtual error DeleteFromCloudAndDb(std::string_view objectId, std::string_view chunkId) = 0;
  // Pools, the cloud-account consumer, the producer.
  virtual void Stop() = 0;
};

std::shared_ptr<CloudLayer> WrapCAL(std::shared_ptr<dcal::CAL> cal);

// What the internal routes reach outside the cloud layer. Unset members
// take the process's own: dcal::ProcessGatewayInfo and the SQL store's
// Fini and Init.
struct Services {
  std::function<error(std::string_view gatewayUri)> processGatewayInfo;
  std::function<void()> storeFini;
  std::function<error()> storeInit;
};
Services WithDefaults(Services s);

// The request header that carries a route's JSON argument.
inline constexpr std::string_view kArgHeader = "TEF-Arg";

// Handlers of the four external routes: they return their error, which
// rest::ErrorHandler answers.
class DownloadObjectHandler final : public rest::RestHandler {
 public:
  explicit DownloadObjectHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
  std::shared_ptr<CloudLayer> CALSession;
};

class UploadObjectStartHandler final : public rest::RestHandler {
 public:
  explicit UploadObjectStartHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
  std::shared_ptr<CloudLayer> CALSession;
};

class DeleteChunkObjectsHandler final : public rest::RestHandler {
 public:
  explicit DeleteChunkObjectsHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
  std::shared_ptr<CloudLayer> CALSession;
};

class DeleteChunkObjectsImmediate final : public rest::RestHandler {
 public:
  explicit DeleteChunkObjectsImmediate(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
  std::shared_ptr<CloudLayer> CALSession;
};

// Handlers of the internal routes: they record their error in the request
// context, where rest::ContextErrorAdapter answers it.
class DeleteChunkObjectsMOMHandler {
 public:
  explicit DeleteChunkObjectsMOMHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  void ServeHTTP(rest::ResponseWriter& w, rest::Request& r);
  std::shared_ptr<CloudLayer> CALSession;
};

class ValidateCloudAccountHandler {
 public:
  explicit ValidateCloudAccountHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  void ServeHTTP(rest::ResponseWriter& w, rest::Request& r);
  std::shared_ptr<CloudLayer> CALSession;
};

class ValidateBucketNameHandler {
 public:
  explicit ValidateBucketNameHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  void ServeHTTP(rest::ResponseWriter& w, rest::Request& r);
  std::shared_ptr<CloudLayer> CALSession;
};

class AddModifyCloudAccountHandler {
 public:
  explicit AddModifyCloudAccountHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  void ServeHTTP(rest::ResponseWriter& w, rest::Request& r);
  std::shared_ptr<CloudLayer> CALSession;
};

class UpdateDataServerGatewayHandler {
 public:
  UpdateDataServerGatewayHandler(std::shared_ptr<CloudLayer> c, std::function<error(std::string_view)> process)
      : CALSession(std::move(c)), process_(std::move(process)) {}
  void ServeHTTP(rest::ResponseWriter& w, rest::Request& r);
  std::shared_ptr<CloudLayer> CALSession;

 private:
  std::function<error(std::string_view)> process_;
};

class DataHealthHandler {
 public:
  explicit DataHealthHandler(std::shared_ptr<CloudLayer> c) : CALSession(std::move(c)) {}
  void ServeHTTP(rest::ResponseWriter& w, rest::Request& r);
  std::shared_ptr<CloudLayer> CALSession;
};

class InitializeDBConnectionHandler {
 public:
  InitializeDBConnectionHandler(std::shared_ptr<CloudLayer> c, std::function<void()> fini,
                                std::function<error()> init)
      : CALSession(std::move(c)), fini_(std::move(fini)), init_(std::move(init)) {}
  void ServeHTTP(rest::ResponseWriter& w, rest::Request& r);
  std::shared_ptr<CloudLayer> CALSession;

 private:
  std::function<void()> fini_;
  std::function<error()> init_;
};

// The listener's address: ":" and DATA_SERVER_PORT when that is set and
// not empty, else ":8080".
std::string ListenAddress();
// Connections the REST listener takes at once: TEF_MAX_CONNECTIONS when it
// is a positive number, else twice the workers of the two transfer pools
// (500 with the default DATA_THREADS).
std::size_t MaxConnections();
// What requests whose token is not yet verified may hold together (their
// form bodies, the bodies of routes without a token and large headers):
// TEF_UNVERIFIED_MEMORY when it is a positive size (bytes, or a number with
// K, M or G), else 64 MiB. Past it such a request is answered 503
// "ErrServerBusy" and its connection closed; a request whose
// "Authorization" header carries a good token is let through.
inline constexpr std::size_t kDefaultUnverifiedMemory = std::size_t{64} << 20;
std::size_t UnverifiedMemory();
// The REST server's settings for an address: 30 s to read a request, 60 s
// from its header to the end of the answer, MaxConnections() at once,
// UnverifiedMemory() held by requests not yet verified.
rest::ServerOptions ServerOptionsFor(std::string address);
// Chunk buffers lent at once at most (the pool's cap, set by Do): what the
// service can hold by its own limits, one for the request of each connection
// it takes, and one per data worker and two per download worker (the object
// and its opened copy) for tasks that run on after their caller has gone.
// Past it an upload or download is answered busy (429).
std::size_t ChunkBufferCap(std::size_t maxConns, const dcal::WorkerCounts& workers);

class HTTPRest {
 public:
  HTTPRest(std::shared_ptr<CloudLayer> cal, Services svc);
  ~HTTPRest();
  HTTPRest(const HTTPRest&) = delete;
  HTTPRest& operator=(const HTTPRest&) = delete;

  std::shared_ptr<CloudLayer> CALSession;
  std::shared_ptr<DownloadObjectHandler> DownloadObject;
  std::shared_ptr<UploadObjectStartHandler> UploadObjectStart;
  std::shared_ptr<DeleteChunkObjectsHandler> DeleteChunkObjects;
  std::shared_ptr<drest::DeleteChunkObjectsImmediate> DeleteChunkObjectsImmediate;
  std::shared_ptr<ValidateCloudAccountHandler> ValidateCloudAccount;
  std::shared_ptr<ValidateBucketNameHandler> ValidateBucketName;
  std::shared_ptr<AddModifyCloudAccountHandler> AddModifyCloudAccount;
  std::shared_ptr<UpdateDataServerGatewayHandler> UpdateDataServerGateway;
  std::shared_ptr<DataHealthHandler> IsDataAlive;
  std::shared_ptr<InitializeDBConnectionHandler> InitializeDBConnection;
  std::shared_ptr<DeleteChunkObjectsMOMHandler> DeleteChunkObjectsMOM;

  // The eleven routes, internal first, each wrapped in its adapters.
  rest::Routes routesInit() const;

  // Builds the routes and serves them on ListenAddress() until Shutdown.
  // Always ends with an error: rest::ErrServerClosed() after Shutdown (also
  // when Shutdown came first and nothing was served), else the reason the
  // listener could not start.
  error Do();
  // Do on the given settings (tests listen on loopback).
  error Serve(rest::ServerOptions opts);
  // Stops the server gracefully: no new connections, the requests in
  // progress are answered. Once called, Do never starts serving.
  void Shutdown();
  // The bound port while serving, else 0.
  std::uint16_t Port() const;

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<rest::Server> server_;  // restServer
  std::shared_ptr<rest::Router> router_;
};

// Makes the service's REST object; the first one made becomes the one
// drest::Shutdown stops.
std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<CloudLayer> cal, Services svc = {});
std::shared_ptr<HTTPRest> DefaultHTTPRest();
// Stops the default REST object's server, if there is one.
void Shutdown();

}  // namespace tef::drest
