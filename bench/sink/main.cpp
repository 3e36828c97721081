// A fast in-memory S3 sink for load runs: path-style PUT, GET and DELETE of
// objects, kept in memory, so that a run against it shows the service's own
// cost rather than the object store's. It checks no signature, so it listens
// on loopback only. A benchmark tool, not a test peer: it knows nothing of
// S3 beyond what the chunk traffic needs (the account ping's bucket list,
// bucket creation, objects with their "md5chksum" metadata).
//
//   bench-sink [--addr 127.0.0.1:0] [--max-mib 4096] [--lifetime 3600]
//
// Prints "listening 127.0.0.1:PORT" once it accepts; ends on SIGINT or
// SIGTERM, or by itself after the lifetime.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/clog/clog.h"
#include "rest/rest/server.h"

namespace {

using tef::rest::Request;
using tef::rest::ResponseWriter;

// Object memory is reused: a fresh multi-MiB allocation each PUT costs more
// in page faults than the copy of the bytes itself. Idle buffers are kept up
// to the store's own limit; a size class that is needed takes the room of
// the others.
class BufferPool {
 public:
  static constexpr std::size_t kGrain = 64 * 1024;

  // Always some headroom, so that a chunk and its sealed form (28 bytes
  // longer) share a size class.
  static std::size_t Round(std::size_t n) { return (n / kGrain + 1) * kGrain; }

  void SetLimit(std::size_t bytes) {
    std::lock_guard lk(mu_);
    limit_ = bytes;
  }

  std::unique_ptr<char[]> Take(std::size_t cap) {
    {
      std::lock_guard lk(mu_);
      auto it = idle_.find(cap);
      if (it != idle_.end() && !it->second.empty()) {
        auto b = std::move(it->second.back());
        it->second.pop_back();
        idleBytes_ -= cap;
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[cap]);
  }

  void Give(std::unique_ptr<char[]> b, std::size_t cap) {
    std::vector<std::unique_ptr<char[]>> evicted;  // freed outside the lock
    std::lock_guard lk(mu_);
    for (auto it = idle_.begin(); idleBytes_ + cap > limit_ && it != idle_.end(); ++it) {
      while (it->first != cap && !it->second.empty() && idleBytes_ + cap > limit_) {
        evicted.push_back(std::move(it->second.back()));
        it->second.pop_back();
        idleBytes_ -= it->first;
      }
    }
    if (idleBytes_ + cap > limit_) return;
    idleBytes_ += cap;
    idle_[cap].push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::size_t, std::vector<std::unique_ptr<char[]>>> idle_;
  std::size_t idleBytes_ = 0;
  std::size_t limit_ = 0;
};

BufferPool& Buffers() {
  static BufferPool* p = new BufferPool;  // never destroyed: objects may outlive main's scope
  return *p;
}

struct Object {
  explicit Object(std::size_t n) : cap(BufferPool::Round(n)), data(Buffers().Take(cap)), len(n) {}
  ~Object() { Buffers().Give(std::move(data), cap); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  std::string_view bytes() const { return {data.get(), len}; }

  std::size_t cap;
  std::unique_ptr<char[]> data;
  std::size_t len;
  std::string md5;  // the "md5chksum" metadata as sent
};

// Objects by "bucket/key", spread over shards so parallel clients rarely
// meet on one lock.
class Store {
 public:
  explicit Store(std::size_t maxBytes) : max_(maxBytes) {}

  bool Put(const std::string& path, std::shared_ptr<const Object> obj) {
    const std::size_t n = obj->len;
    if (used_.fetch_add(n) + n > max_) {
      used_.fetch_sub(n);
      return false;
    }
    Shard& s = ShardOf(path);
    std::shared_ptr<const Object> old;
    {
      std::lock_guard lk(s.mu);
      auto& slot = s.objects[path];
      old = std::move(slot);
      slot = std::move(obj);
    }
    if (old) used_.fetch_sub(old->len);
    return true;
  }

  std::shared_ptr<const Object> Get(const std::string& path) {
    Shard& s = ShardOf(path);
    std::lock_guard lk(s.mu);
    auto it = s.objects.find(path);
    return it == s.objects.end() ? nullptr : it->second;
  }

  void Delete(const std::string& path) {
    Shard& s = ShardOf(path);
    std::shared_ptr<const Object> old;
    {
      std::lock_guard lk(s.mu);
      auto it = s.objects.find(path);
      if (it == s.objects.end()) return;
      old = std::move(it->second);
      s.objects.erase(it);
    }
    used_.fetch_sub(old->len);
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const Object>> objects;
  };
  Shard& ShardOf(const std::string& path) { return shards_[std::hash<std::string>{}(path) % kShards]; }

  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
  Shard shards_[kShards];
};

void Answer(ResponseWriter& w, int status, std::string_view code = {}) {
  if (code.empty()) {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(status);
    return;
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                     "</Code><Message>" + std::string(code) + "</Message></Error>";
  w.Header().Set("Content-Type", "application/xml");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

constexpr std::size_t kMaxObject = 64u << 20;

void Handle(Store& store, ResponseWriter& w, Request& r) {
  std::string_view path = r.Path();
  if (path.empty() || path[0] != '/') return Answer(w, 400, "InvalidURI");
  path.remove_prefix(1);
  const auto slash = path.find('/');
  const bool isObject = slash != std::string_view::npos && slash > 0 && slash + 1 < path.size();
  const std::string& m = r.Method();

  if (!isObject) {
    // The account ping (bucket list) and bucket creation and checks: enough
    // for the service to take the sink as a store.
    if (m == "GET" && path.empty()) {
      static constexpr std::string_view kList =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Owner><ID>sink</ID></Owner>"
          "<Buckets></Buckets></ListAllMyBucketsResult>";
      w.Header().Set("Content-Type", "application/xml");
      w.Header().Set("Content-Length", std::to_string(kList.size()));
      w.Write(kList);
      return;
    }
    if ((m == "PUT" || m == "HEAD") && !path.empty()) return Answer(w, 200);
    return Answer(w, 501, "NotImplemented");
  }

  const std::string key(path);
  if (m == "PUT") {
    std::shared_ptr<Object> obj;
    if (auto len = r.ContentLength(); len && *len <= kMaxObject) {
      obj = std::make_shared<Object>(*len);
      auto got = r.Body().ReadFull(std::as_writable_bytes(std::span<char>(obj->data.get(), obj->len)));
      if (*len > 0 && (got.err || got.value != *len)) return Answer(w, 400, "IncompleteBody");
    } else {
      auto all = r.Body().ReadAll(kMaxObject);
      if (all.err) return Answer(w, 400, "EntityTooLarge");
      obj = std::make_shared<Object>(all.value.size());
      std::memcpy(obj->data.get(), all.value.data(), all.value.size());
    }
    obj->md5 = r.Header().Get("X-Amz-Meta-Md5chksum");
    if (!store.Put(key, std::move(obj))) return Answer(w, 507, "SinkFull");
    return Answer(w, 200);
  }
  if (m == "GET" || m == "HEAD") {
    auto obj = store.Get(key);
    if (!obj) return Answer(w, 404, "NoSuchKey");
    w.Header().Set("Content-Type", "binary/octet-stream");
    if (!obj->md5.empty()) w.Header().Set("X-Amz-Meta-Md5chksum", obj->md5);
    w.Header().Set("Content-Length", std::to_string(obj->len));
    if (m == "HEAD") {
      w.WriteHeader(200);
      return;
    }
    // The object stays alive through `obj` while its bytes go out.
    w.Write(obj->bytes());
    return;
  }
  if (m == "DELETE") {
    store.Delete(key);
    return Answer(w, 204);
  }
  Answer(w, 501, "NotImplemented");
}

bool IsLoopback(std::string_view addr) {
  return addr.starts_with("127.") || addr.starts_with("localhost:") || addr.starts_with("[::1]:");
}

bool ParseSize(const char* s, std::size_t& out) {
  std::string_view v(s);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

int Usage() {
  std::fprintf(stderr, "usage: bench-sink [--addr 127.0.0.1:PORT] [--max-mib N] [--lifetime SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::size_t maxMib = 4096;
  std::size_t lifetime = 3600;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--addr") {
      addr = v;
    } else if (a == "--max-mib") {
      if (!ParseSize(v, maxMib) || maxMib == 0) return Usage();
    } else if (a == "--lifetime") {
      if (!ParseSize(v, lifetime) || lifetime == 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (!IsLoopback(addr)) {
    std::fprintf(stderr, "bench-sink: %s is not a loopback address; the sink checks no signatures\n", addr.c_str());
    return 2;
  }
  tef::clog::ClogInit({.File = nullptr, .LogLevel = "error", .Cname = ""});

  // The stop signals are taken by one thread; every other inherits the mask.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

  Store store(maxMib << 20);
  Buffers().SetLimit(maxMib << 20);
  tef::rest::ServerOptions opts;
  opts.address = addr;
  opts.body_limit = kMaxObject;
  tef::rest::Server server(opts, [&store](ResponseWriter& w, Request& r) { Handle(store, w, r); });
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "bench-sink: cannot listen on %s: %s\n", addr.c_str(), tef::ErrText(err).c_str());
    return 1;
  }
  std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  std::thread stopper([&] {
    pthread_setname_np(pthread_self(), "sink-stop");
    timespec until{static_cast<time_t>(lifetime), 0};
    sigtimedwait(&stopSet, nullptr, &until);
    server.Shutdown();
  });
  tef::error err = server.Serve();
  // Serve may also end on its own failure: wake the stopper so it can end.
  kill(getpid(), SIGTERM);
  stopper.join();
  if (err && err != tef::rest::ErrServerClosed()) {
    std::fprintf(stderr, "bench-sink: %s\n", tef::ErrText(err).c_str());
    return 1;
  }
  return 0;
}
