#include "dataservice/profiling/profiling.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#if TEF_HAVE_CPU_PROFILER
#include <gperftools/profiler.h>
#endif

#include "foundation/clog/clog.h"
#include "foundation/cpool/cpool.h"
#include "rest/rest/http.h"
#include "rest/rest/server.h"

namespace tef::profiling {
namespace {

// Taken while the program loads, before main: close enough to the start of
// the process for an uptime.
const auto kProcessStart = std::chrono::steady_clock::now();

// The profiler is one per process, whichever listener asked for it.
std::atomic<bool> g_profiling{false};

constexpr const char* kIndex =
    "profiling pages\n"
    "\n"
    "/debug/pprof/profile?seconds=N  CPU profile of the next N seconds (gperftools format)\n"
    "/debug/pprof/threads            thread ids and names\n"
    "/debug/pprof/status             pid, uptime, resident memory, threads, chunk buffers lent out\n";

void Text(rest::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.WriteBody(std::as_bytes(std::span<const char>(body.data(), body.size())));
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') ids.push_back(id);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Whole seconds from 1 up; nothing else.
bool ParseSeconds(const std::string& s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1) return false;
  out = v;
  return true;
}

}  // namespace

bool CpuProfileAvailable() {
#if TEF_HAVE_CPU_PROFILER
  return true;
#else
  return false;
#endif
}

struct Listener::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;
  std::mutex life_mu;  // Start and Stop
  std::unique_ptr<rest::Server> server;
  std::thread serving;
  bool started = false;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  void Handle(rest::ResponseWriter& w, rest::Request& r);
  void Profile(rest::ResponseWriter& w, rest::Request& r);
  void Threads(rest::ResponseWriter& w);
  void Status(rest::ResponseWriter& w);
};

void Listener::Impl::Handle(rest::ResponseWriter& w, rest::Request& r) {
  if (r.Method() != "GET") {
    w.Header().Set("Allow", "GET");
    Text(w, 405, "method not allowed: the profiling pages answer GET only\n");
    return;
  }
  const std::string& p = r.Path();
  if (p == "/" || p == "/debug/pprof" || p == "/debug/pprof/") {
    Text(w, 200, kIndex);
  } else if (p == "/debug/pprof/profile") {
    Profile(w, r);
  } else if (p == "/debug/pprof/threads") {
    Threads(w);
  } else if (p == "/debug/pprof/status") {
    Status(w);
  } else {
    Text(w, 404, "not found; the pages are listed at /debug/pprof/\n");
  }
}

void Listener::Impl::Profile(rest::ResponseWriter& w, rest::Request& r) {
  if (!CpuProfileAvailable()) {
    Text(w, 501, "profiling not available in this build\n");
    return;
  }
  int secs = opts.default_profile_seconds;
  if (auto v = r.Query().Find("seconds")) {
    if (!ParseSeconds(*v, secs)) {
      Text(w, 400, "seconds must be a whole number of seconds, 1 or more\n");
      return;
    }
  }
  secs = std::clamp(secs, 1, std::max(1, opts.max_profile_seconds));

  bool idle = false;
  if (!g_profiling.compare_exchange_strong(idle, true)) {
    Text(w, 409, "a CPU profile is being taken already; ask again when it has ended\n");
    return;
  }
  // The profiler writes to the file it is named and aborts the process when
  // a write fails (a full or read-only disk, even one that fills up while it
  // runs). So it is named a file in memory: an anonymous one, reached by its
  // /proc name, that no disk can fill and that nothing outlives. A minute's
  // profile stays small: a stack seen again is counted, not written again.
  int fd = ::memfd_create("tef-cpuprofile", MFD_CLOEXEC);
  if (fd < 0) {
    g_profiling = false;
    Text(w, 500, std::string("cannot create the profile buffer: ") + std::strerror(errno) + "\n");
    return;
  }

#if TEF_HAVE_CPU_PROFILER
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (ProfilerStart(name.c_str()) == 0) {
    g_profiling = false;
    ::close(fd);
    Text(w, 500, "the CPU profiler could not start\n");
    return;
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(secs), [&] { return stopping; });
  }
  ProfilerStop();
#endif
  g_profiling = false;

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    Text(w, 500, "the profile could not be read back\n");
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::vector<char> chunk(64u << 10);
  off_t off = 0;
  while (off < st.st_size) {
    ssize_t n = ::pread(fd, chunk.data(), std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(st.st_size - off)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w.Abort();  // never let a cut profile pass for a whole one
      break;
    }
    if (w.Write(std::as_bytes(std::span<const char>(chunk.data(), static_cast<std::size_t>(n)))).err) break;
    off += n;
  }
  ::close(fd);
}

void Listener::Impl::Threads(rest::ResponseWriter& w) {
  std::vector<long> ids = ThreadIds();
  std::string out = "threads: " + std::to_string(ids.size()) + "\n\n";
  for (long id : ids) {
    out += std::to_string(id) + "\t" + ReadSmall("/proc/self/task/" + std::to_string(id) + "/comm") + "\n";
  }
  Text(w, 200, out);
}

void Listener::Impl::Status(rest::ResponseWriter& w) {
  unsigned long long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  long page = ::sysconf(_SC_PAGESIZE);
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart);
  std::string out;
  out += "pid: " + std::to_string(::getpid()) + "\n";
  out += "uptime_seconds: " + std::to_string(up.count()) + "\n";
  out += "rss_bytes: " + std::to_string(resident * static_cast<unsigned long long>(page > 0 ? page : 4096)) + "\n";
  out += "threads: " + std::to_string(ThreadIds().size()) + "\n";
  out += "chunk_buffers_out: " + std::to_string(cpool::Outstanding()) + "\n";
  out += std::string("cpu_profile: ") +
         (!CpuProfileAvailable() ? "not available in this build" : g_profiling ? "running" : "idle") + "\n";
  Text(w, 200, out);
}

Listener::Listener(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Listener::~Listener() { Stop(); }

error Listener::Start() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.life_mu);
  if (s.started) return Errorf("profiling listener started already, or stopped");
  s.started = true;

  rest::ServerOptions so;
  so.address = s.opts.address;
  // Served as the runtime serves its own pages: no time-outs on a request
  // being served (a profile answer takes as long as it was asked to). A peer
  // that sends no request is not served: it has the header time-out, and a
  // stop closes it.
  so.read_timeout = std::chrono::milliseconds(0);
  so.write_timeout = std::chrono::milliseconds(0);
  so.idle_timeout = std::chrono::milliseconds(0);
  so.header_timeout = s.opts.header_timeout;
  so.max_conns = s.opts.max_conns;
  s.server = std::make_unique<rest::Server>(so, [&s](rest::ResponseWriter& w, rest::Request& r) { s.Handle(w, r); });
  if (error e = s.server->Listen()) {
    clog::LogFields{clog::mname::DATA, clog::op::INIT, e}.Infof("%v", e);
    s.server.reset();
    return e;
  }
  try {
    s.serving = std::thread([srv = s.server.get()] {
      pthread_setname_np(pthread_self(), "profiling");
      error e;
      try {
        e = srv->Serve();
      } catch (const std::exception& ex) {
        e = Errorf(std::string("profiling listener: ") + ex.what());
      }
      clog::LogFields{clog::mname::DATA, clog::op::INIT, e}.Infof("%v", e);
    });
  } catch (const std::exception& ex) {
    error e = Errorf(std::string("profiling listener: cannot start its thread: ") + ex.what());
    clog::LogFields{clog::mname::DATA, clog::op::INIT, e}.Infof("%v", e);
    s.server.reset();
    return e;
  }
  return nullptr;
}

void Listener::Stop() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.life_mu);
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  if (s.server) s.server->Shutdown();
  if (s.serving.joinable()) s.serving.join();
  s.started = true;  // no restart after a stop
}

std::uint16_t Listener::Port() const {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lk(s.life_mu);
  return s.server ? s.server->Port() : 0;
}

namespace {

// TEF_PROFILING_ADDR ("host:port") when set, so that a second service on one
// machine (a benchmark beside the tests) can keep off the usual port.
Options ProcessOptions() {
  Options o;
  const char* addr = std::getenv("TEF_PROFILING_ADDR");
  if (addr != nullptr && *addr != '\0') o.address = addr;
  return o;
}

Listener& ProcessListener() {
  // Never destroyed: the process ends while it may still be serving.
  static Listener* l = new Listener(ProcessOptions());
  return *l;
}

}  // namespace

void StartProfilingListener() { (void)ProcessListener().Start(); }

void StopProfilingListener() { ProcessListener().Stop(); }

}  // namespace tef::profiling
