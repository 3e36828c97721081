/*
 * Turns the handlers into a running HTTP service. NewHTTPRest makes the object, whose handlers all
 * share one cloud layer; Do takes its settings from the environment, sets the chunk buffer cap and
 * calls Serve, which builds the router and stays in the server until it ends. mu_ guards the stop
 * flag and the server pointer, so a Shutdown that comes before Serve still counts. A second mutex
 * guards the process-wide default object.
 */
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dataservice/drest/drest.h"
#include "foundation/clog/clog.h"
#include "foundation/cpool/cpool.h"
#include "rest/cjwt/auth_adapter.h"
#include "rest/cjwt/token.h"

namespace tef::drest {
namespace {

const clog::LogFields kLog{clog::mname::DREST, clog::op::INIT};

std::mutex g_default_mu;
// Weak, so this pointer does not keep the object alive; once it is gone, the next NewHTTPRest
// becomes the default.
std::weak_ptr<HTTPRest> g_default;  // defaultHTTPRest

// The returned function owns a share of the handler, so the handler lives as long as the route
// that calls it.
template <class H>
rest::Handler Plain(std::shared_ptr<H> h) {
  return [h = std::move(h)](rest::ResponseWriter& w, rest::Request& r) { h->ServeHTTP(w, r); };
}

// Adapters are listed outermost first, as the route table reads; rest::Adapt
// takes them innermost first.
rest::Handler Chain(rest::Handler h, std::vector<rest::Adapter> outermostFirst) {
  // A list {WithContext, Logger} becomes {Logger, WithContext}, which makes WithContext the first
  // to see a request.
  std::vector<rest::Adapter> innermostFirst(outermostFirst.rbegin(), outermostFirst.rend());
  return rest::Adapt(std::move(h), innermostFirst);
}

// WithContext has to stay outside ContextErrorAdapter, which looks for the handler's error in the
// request context.
rest::Handler Internal(rest::Handler h) {
  return Chain(std::move(h), {rest::WithContext(), rest::ContextErrorAdapter()});
}

// The token check is innermost, so it runs with context, logging and error answering already in
// place, and right before the handler. ErrorHandler wraps the handler itself, because these
// handlers return their error.
rest::Handler External(std::shared_ptr<rest::RestHandler> h) {
  return Chain(rest::ErrorHandler(std::move(h)),
               {rest::WithContext(), rest::Logger(), rest::ContextErrorAdapter(), rest::ValidateAuthToken()});
}

rest::Routes addInternalRoutes(rest::Routes routes, const HTTPRest& h) {
  routes.push_back({"ValidateCloudAccount", "POST", "/api/v1/data/cloudaccounts/validate",
                    Internal(Plain(h.ValidateCloudAccount))});
  // The Internal chain with a logger added between the two adapters.
  routes.push_back({"ValidateBucketName", "POST", "/api/v1/data/cloudaccounts/validate_bucket_name",
                    Chain(Plain(h.ValidateBucketName),
                          {rest::WithContext(), rest::Logger(), rest::ContextErrorAdapter()})});
  routes.push_back({"AddModifyCloudAccount", "POST", "/api/v1/data/cloudaccounts/add",
                    Internal(Plain(h.AddModifyCloudAccount))});
  routes.push_back({"UpdateDataServerGateway", "POST", "/api/v1/config/dataserver/update",
                    Internal(Plain(h.UpdateDataServerGateway))});
  routes.push_back({"isDataAlive", "POST", "/api/v1/data/isalive", Internal(Plain(h.IsDataAlive))});
  routes.push_back({"InitializeDBConnection", "POST", "/api/v1/data/initdb", Internal(Plain(h.InitializeDBConnection))});
  // The one internal route that checks a token, so it spells out its chain instead of using
  // Internal.
  routes.push_back({"DeleteChunksForModifiedFiles", "POST", "/api/v1/data/delete_chunk",
                    Chain(Plain(h.DeleteChunkObjectsMOM),
                          {rest::WithContext(), rest::ContextErrorAdapter(), rest::ValidateAuthToken()})});
  return routes;
}

rest::Routes addExternalRoutes(rest::Routes routes, const HTTPRest& h) {
  routes.push_back({"DownloadObject", "POST", "/api/v1/objects/download_chunk", External(h.DownloadObject)});
  routes.push_back({"UploadObjectStart", "POST", "/api/v1/objects/upload_chunk", External(h.UploadObjectStart)});
  routes.push_back({"DeleteChunkObjects", "POST", "/api/v1/objects/delete_chunk", External(h.DeleteChunkObjects)});
  routes.push_back({"DeleteChunkObjectsImmediate", "POST", "/api/v1/objects/delete_chunk_immediate",
                    External(h.DeleteChunkObjectsImmediate)});
  return routes;
}

}  // namespace

std::string ListenAddress() {
  const char* port = std::getenv("DATA_SERVER_PORT");
  if (port == nullptr || *port == '\0') return ":8080";
  // The value is not checked for being a number: "9090" gives ":9090", and any other text is
  // passed on as well.
  return std::string(":") + port;
}

namespace {

// A positive decimal number, or nothing.
std::optional<std::size_t> PositiveNumber(const char* v) {
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::size_t n = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    // The bound is tested before the multiplication, so n stays below about 1.1e13 and cannot
    // overflow 64 bits. Signs, spaces and other non-digits refuse the whole text: "+5" gives
    // nothing.
    if (*p < '0' || *p > '9' || n >= (std::size_t{1} << 40)) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(*p - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::size_t MaxConnections() {
  // Room for a request on every transfer worker and as many more waiting
  // (DATA_THREADS sets both pools; its own reader reports a bad value).
  auto threads = PositiveNumber(std::getenv("DATA_THREADS"));
  // Twice two pools makes four times the threads: DATA_THREADS=100 allows 400 connections. A bad
  // DATA_THREADS falls back to the built-in pool sizes without a warning here.
  const std::size_t fallback =
      threads ? 4 * *threads : 2 * static_cast<std::size_t>(dcal::kCloudBrokersWorkers + dcal::kDownloadBrokersWorkers);
  const char* v = std::getenv("TEF_MAX_CONNECTIONS");
  if (v == nullptr || *v == '\0') return fallback;
  // Unset and empty have already returned quietly; "0" or "abc" gets the warning and the fallback.
  auto n = PositiveNumber(v);
  if (!n) {
    kLog.Warnf("TEF_MAX_CONNECTIONS %q is not a positive number; allowing %d connections", v, fallback);
    return fallback;
  }
  return *n;
}

namespace {

// A positive number of bytes, alone or followed by K, M or G (also KiB,
// MiB, GiB; any letter case; powers of 1024), or nothing.
std::optional<std::size_t> ByteSize(std::string_view v) {
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  // "64M" splits into "64" and "M". Text that does not begin with a digit leaves the number empty,
  // which PositiveNumber refuses.
  const std::string number(v.substr(0, digits));
  auto n = PositiveNumber(number.c_str());
  if (!n) return std::nullopt;
  std::string unit(v.substr(digits));
  for (char& c : unit) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  int shift;
  if (unit.empty()) {
    shift = 0;
  } else if (unit == "K" || unit == "KIB") {
    shift = 10;
  } else if (unit == "M" || unit == "MIB") {
    shift = 20;
  } else if (unit == "G" || unit == "GIB") {
    shift = 30;
  } else {
    return std::nullopt;
  }
  // Tested before the shift, which would otherwise drop high bits silently. With G and a 64-bit
  // size the largest number accepted is 17179869183.
  if (*n > (SIZE_MAX >> shift)) return std::nullopt;
  return *n << shift;
}

}  // namespace

std::size_t UnverifiedMemory() {
  const char* v = std::getenv("TEF_UNVERIFIED_MEMORY");
  if (v == nullptr || *v == '\0') return kDefaultUnverifiedMemory;
  auto n = ByteSize(v);
  if (!n) {
    kLog.Warnf("TEF_UNVERIFIED_MEMORY %q is not a positive size (such as 64M); allowing %d bytes", v,
               kDefaultUnverifiedMemory);
    return kDefaultUnverifiedMemory;
  }
  return *n;
}

rest::ServerOptions ServerOptionsFor(std::string address) {
  rest::ServerOptions o;
  o.address = std::move(address);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(60);
  // Both limits are read from the environment here and not in Serve, so a caller that brings its
  // own options is not bound by the variables.
  o.max_conns = MaxConnections();
  o.unverified_memory = UnverifiedMemory();
  // A request whose header carries a good token is never held back by the
  // bound; its route still checks the token in full.
  o.bearer_check = cjwt::cjwtclient::BearerHeaderVerifies;
  return o;
}

HTTPRest::HTTPRest(std::shared_ptr<CloudLayer> cal, Services svc) : CALSession(std::move(cal)) {
  // Done before the handlers are made, since two of them take these functions; an unset one would
  // throw when its route is called.
  svc = WithDefaults(std::move(svc));
  DownloadObject = std::make_shared<DownloadObjectHandler>(CALSession);
  UploadObjectStart = std::make_shared<UploadObjectStartHandler>(CALSession);
  DeleteChunkObjects = std::make_shared<DeleteChunkObjectsHandler>(CALSession);
  // Inside this class the plain name means the member, so the handler type needs its namespace.
  DeleteChunkObjectsImmediate = std::make_shared<drest::DeleteChunkObjectsImmediate>(CALSession);
  ValidateCloudAccount = std::make_shared<ValidateCloudAccountHandler>(CALSession);
  ValidateBucketName = std::make_shared<ValidateBucketNameHandler>(CALSession);
  AddModifyCloudAccount = std::make_shared<AddModifyCloudAccountHandler>(CALSession);
  UpdateDataServerGateway = std::make_shared<UpdateDataServerGatewayHandler>(CALSession, svc.processGatewayInfo);
  IsDataAlive = std::make_shared<DataHealthHandler>(CALSession);
  InitializeDBConnection =
      std::make_shared<InitializeDBConnectionHandler>(CALSession, svc.storeFini, svc.storeInit);
  DeleteChunkObjectsMOM = std::make_shared<DeleteChunkObjectsMOMHandler>(CALSession);
}

// Harmless on an object that never served: without a server, Shutdown only sets the flag.
HTTPRest::~HTTPRest() { Shutdown(); }

rest::Routes HTTPRest::routesInit() const {
  rest::Routes routes;
  routes = addInternalRoutes(std::move(routes), *this);
  routes = addExternalRoutes(std::move(routes), *this);
  return routes;
}

// With 400 connections, 100 cloud workers and 100 download workers the cap is 400 + 100 + 200 =
// 700.
std::size_t ChunkBufferCap(std::size_t maxConns, const dcal::WorkerCounts& workers) {
  return maxConns + static_cast<std::size_t>(workers.cloud) + 2 * static_cast<std::size_t>(workers.download);
}

error HTTPRest::Do() {
  rest::ServerOptions opts = ServerOptionsFor(ListenAddress());
  // The cloud layer has reported a bad DATA_THREADS already.
  cpool::DefaultPool().SetLeaseCap(
      ChunkBufferCap(opts.max_conns, dcal::WorkerCountsFor(std::getenv("DATA_THREADS"), true)));
  // Serve does not return while the server runs, so the cap has to be set before this call.
  return Serve(std::move(opts));
}

error HTTPRest::Serve(rest::ServerOptions opts) {
  kLog.Debugf("httprest.Do() called");
  kLog.Debugf("def: %p\n", static_cast<const void*>(DefaultHTTPRest().get()));

  // This copy keeps the server alive and lets it run without mu_ held; otherwise Shutdown and Port
  // would wait for as long as it serves.
  std::shared_ptr<rest::Server> server;
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      router_ = rest::NewRouter(routesInit(), false, "");
      kLog.Infof("Starting starting insecure listener");
      server_ = std::make_shared<rest::Server>(std::move(opts), router_->AsHandler());
      server = server_;
    }
  }
  // A stop that came before the server was made: never start serving.
  error err = server ? server->Serve() : rest::ErrServerClosed();
  // Logged as an error after an ordinary Shutdown too, since serving has no successful end.
  kLog.Errorf("Error while starting data listener %v", err);
  return err;
}

void HTTPRest::Shutdown() {
  std::shared_ptr<rest::Server> server;
  {
    std::lock_guard lk(mu_);
    // Set even when there is no server yet, and never cleared: an object once stopped cannot serve
    // again.
    stopped_ = true;
    server = server_;
  }
  // Called without mu_, so Port does not have to wait while the requests in progress finish.
  if (server) server->Shutdown();
}

std::uint16_t HTTPRest::Port() const {
  std::lock_guard lk(mu_);
  return server_ ? server_->Port() : 0;
}

std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<CloudLayer> cal, Services svc) {
  kLog.Debugf("NewHTTPRest for Data called");
  auto h = std::make_shared<HTTPRest>(std::move(cal), std::move(svc));
  std::lock_guard lk(g_default_mu);
  // Test and assignment happen under one lock, so two threads cannot both install their object as
  // the default.
  if (g_default.expired()) g_default = h;
  return h;
}

std::shared_ptr<HTTPRest> DefaultHTTPRest() {
  std::lock_guard lk(g_default_mu);
  return g_default.lock();
}

void Shutdown() {
  // `h` keeps the object alive through the call, and g_default_mu is free again by then.
  if (auto h = DefaultHTTPRest()) h->Shutdown();
}

}  // namespace tef::drest
