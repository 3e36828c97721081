// mock-kafka: starts librdkafka's mock cluster with one broker, creates the
// topics with one partition each, prints the bootstrap address on stdout and
// serves until SIGTERM or SIGINT.
//
//   mock-kafka [--port N] [--topic NAME]...
//              [--tls-cert FILE --tls-key FILE --tls-ca FILE [--tls-port N]]
//
// --port: the broker listens on 127.0.0.1:N instead of a port of its own
// choice, so a broker started again keeps the address its clients know.
//
// With the --tls-* files a second broker, with topics of its own, speaks
// TLS only: it shows the certificate FILE, asks every client for a
// certificate from the CA and refuses one without. Its address is printed
// on a second line, "tls 127.0.0.1:N"; --tls-port chooses N. The mock
// cluster itself speaks plain TCP only, so this broker's cluster listens on
// a loopback port of its own that only the TLS listener uses, and tells its
// clients (bootstrap and metadata) the TLS address instead: a client never
// learns of a plain port to fall back to.
#include <dlfcn.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tls_front.h"

namespace {

constexpr const char* kUsage =
    "usage: mock-kafka [--port N] [--topic NAME]... [--tls-cert FILE --tls-key FILE --tls-ca FILE [--tls-port N]]\n";

// What the next listener bound to "any port" gets: a port to bind instead
// (0: any), and a port to report as its own (0: the real one).
struct ListenerPlan {
  int bindPort = 0;
  int reportPort = 0;
};

std::mutex g_mu;
std::atomic<bool> g_armed{false};
ListenerPlan g_plan;
int g_boundPort = 0;  // the real port of the last listener planned for
// The listener whose getsockname reports another port, and that port.
std::atomic<int> g_reportFd{-1};
std::atomic<int> g_reportPort{0};

// Sets the plan for the next mock broker's listener.
void Arm(ListenerPlan plan) {
  std::lock_guard lk(g_mu);
  g_plan = plan;
  g_boundPort = 0;
  g_armed = true;
}

// The real port the planned listener got; 0 when none was bound.
int Disarm() {
  std::lock_guard lk(g_mu);
  g_armed = false;
  return g_boundPort;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "mock-kafka: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool ParsePort(std::string_view v, int& port) {
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  return ec == std::errc() && end == v.data() + v.size() && port >= 1 && port <= 65535;
}

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The mock cluster binds its broker's listener to 127.0.0.1 with port 0,
// has no setting for the port, and advertises what getsockname then says.
// These definitions take the place of the C library's for the calls
// librdkafka makes: the planned listener gets the port asked for (with
// SO_REUSEADDR, since the last broker's connections may still linger on it)
// and may report another one. Every other call goes through unchanged.
extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  using Fn = int (*)(int, const struct sockaddr*, socklen_t);
  static const auto real = Real<Fn>("bind");
  using NameFn = int (*)(int, struct sockaddr*, socklen_t*);
  static const auto realName = Real<NameFn>("getsockname");
  if (real == nullptr || realName == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (!g_armed.load() || addr == nullptr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) {
    return real(fd, addr, len);
  }
  sockaddr_in in;
  std::memcpy(&in, addr, sizeof in);
  if (in.sin_port != 0) return real(fd, addr, len);
  std::lock_guard lk(g_mu);
  if (!g_armed.load()) return real(fd, addr, len);
  g_armed = false;
  if (g_plan.bindPort > 0) {
    in.sin_port = htons(static_cast<uint16_t>(g_plan.bindPort));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  const int rc = real(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  if (rc != 0) return rc;
  sockaddr_in got{};
  socklen_t gotLen = sizeof got;
  if (realName(fd, reinterpret_cast<sockaddr*>(&got), &gotLen) == 0) g_boundPort = ntohs(got.sin_port);
  if (g_plan.reportPort > 0) {
    g_reportPort = g_plan.reportPort;
    g_reportFd = fd;
  }
  return rc;
}

extern "C" int getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
  using Fn = int (*)(int, struct sockaddr*, socklen_t*);
  static const auto real = Real<Fn>("getsockname");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = real(fd, addr, len);
  if (rc == 0 && fd == g_reportFd.load() && addr != nullptr && addr->sa_family == AF_INET &&
      *len >= sizeof(sockaddr_in)) {
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(static_cast<uint16_t>(g_reportPort.load()));
  }
  return rc;
}

namespace {

// The client handle that hosts the mock clusters (librdkafka keeps its
// book there); one for both, as each handle takes about a second to end.
struct Host {
  rd_kafka_t* rk = nullptr;

  ~Host() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }

  // Empty on success, otherwise why not.
  std::string Start() {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The handle only hosts the clusters; its notice about having no
    // bootstrap servers would just mislead whoever reads the log.
    rd_kafka_conf_set(conf, "log_level", "4", errstr, sizeof errstr);
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (rk == nullptr) return std::string("cannot create a client handle: ") + errstr;
    return "";
  }
};

// One mock cluster of one broker with the topics.
struct Cluster {
  rd_kafka_mock_cluster_t* mock = nullptr;

  ~Cluster() {
    if (mock != nullptr) rd_kafka_mock_cluster_destroy(mock);
  }

  // Empty on success, otherwise why not.
  std::string Start(rd_kafka_t* rk, const std::vector<std::string>& topics) {
    mock = rd_kafka_mock_cluster_new(rk, 1);
    if (mock == nullptr) return "cannot start the mock cluster";
    for (const auto& t : topics) {
      rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(mock, t.c_str(), 1, 1);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return "cannot create topic " + t + ": " + rd_kafka_err2str(err);
    }
    return "";
  }

  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mock); }
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "mock-kafka: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The service's topics; the mock would auto-create four partitions, and
  // the consumers read partition 0 only.
  std::vector<std::string> topics = {"CloudAccounts", "EncryptionPolicy"};
  int port = 0;
  mockkafka::TlsFrontOptions tls;
  bool tlsPortGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc && argv[i + 1][0] != '\0';
    if ((a == "--port" || a == "--tls-port") && i + 1 < argc) {
      std::string_view v = argv[++i];
      int& p = a == "--port" ? port : tls.port;
      if (!ParsePort(v, p)) return Usage("bad port: " + std::string(v));
      if (a == "--tls-port") tlsPortGiven = true;
    } else if (a == "--tls-cert" && hasValue) {
      tls.certFile = argv[++i];
    } else if (a == "--tls-key" && hasValue) {
      tls.keyFile = argv[++i];
    } else if (a == "--tls-ca" && hasValue) {
      tls.caFile = argv[++i];
    } else if (a == "--topic" && hasValue) {
      topics.emplace_back(argv[++i]);
    } else if (a.starts_with("--topic=") && a.size() > 8) {
      topics.emplace_back(a.substr(8));
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Usage("bad argument: " + std::string(a));
    }
  }
  const int tlsFiles = !tls.certFile.empty() + !tls.keyFile.empty() + !tls.caFile.empty();
  if (tlsFiles != 0 && tlsFiles != 3) return Usage("--tls-cert, --tls-key and --tls-ca go together");
  const bool withTls = tlsFiles == 3;
  if (tlsPortGiven && !withTls) return Usage("--tls-port needs --tls-cert, --tls-key and --tls-ca");

  // Block the stop signals before librdkafka starts its threads, so only
  // sigwait below sees them. A TLS client that goes away mid-write must not
  // end the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "mock-kafka");

  Host host;
  std::string err = host.Start();
  if (!err.empty()) return Fail(err);

  // Plain broker.
  Cluster plain;
  Arm({port, 0});
  err = plain.Start(host.rk, topics);
  Disarm();
  if (!err.empty()) return Fail(err);
  const std::string bootstraps = plain.Bootstraps();
  if (port != 0 && bootstraps != "127.0.0.1:" + std::to_string(port)) {
    return Fail("the broker did not take the port asked for (listens on " + bootstraps + ")");
  }

  // TLS broker: the TLS listener first, so its port is known when the
  // cluster's listener is made to report it.
  mockkafka::TlsFront front;
  Cluster secure;
  std::string tlsBootstraps;
  if (withTls) {
    err = front.Listen(tls);
    if (!err.empty()) return Fail(err);
    Arm({0, front.Port()});
    err = secure.Start(host.rk, topics);
    const int backend = Disarm();
    if (!err.empty()) return Fail(err);
    tlsBootstraps = secure.Bootstraps();
    if (backend == 0 || tlsBootstraps != "127.0.0.1:" + std::to_string(front.Port())) {
      return Fail("the TLS broker does not advertise its TLS port (it says " + tlsBootstraps + ")");
    }
    front.Start(backend);
  }

  std::printf("%s\n", bootstraps.c_str());
  if (withTls) std::printf("tls %s\n", tlsBootstraps.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  std::fprintf(stderr, "mock-kafka: stopping on signal %d\n", sig);
  // Connections end before the broker behind them goes.
  front.Stop();
  return 0;
}
