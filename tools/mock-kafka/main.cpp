// mock-kafka: starts librdkafka's mock cluster with one broker, creates the
// topics with one partition each, prints the bootstrap address on stdout and
// serves until SIGTERM or SIGINT.
//
//   mock-kafka [--port N] [--topic NAME]...
//
// --port: the broker listens on 127.0.0.1:N instead of a port of its own
// choice, so a broker started again keeps the address its clients know.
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
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: mock-kafka [--port N] [--topic NAME]...\n";

// The port the next listener bound to "any port" takes instead; 0: none.
std::atomic<int> g_listenPort{0};

int Usage(const std::string& why) {
  std::fprintf(stderr, "mock-kafka: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

// The mock cluster binds its broker's listener to 127.0.0.1 with port 0 and
// has no setting for the port. This definition takes the place of the C
// library's for the calls librdkafka makes, and hands the listener the port
// asked for (with SO_REUSEADDR, since the last broker's connections may still
// linger on it). Every other bind goes through unchanged.
extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  using BindFn = int (*)(int, const struct sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    if (in.sin_port == 0) {
      const int want = g_listenPort.exchange(0);
      if (want > 0) {
        in.sin_port = htons(static_cast<uint16_t>(want));
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        return real(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
      }
    }
  }
  return real(fd, addr, len);
}

int main(int argc, char** argv) {
  // The service's topics; the mock would auto-create four partitions, and
  // the consumers read partition 0 only.
  std::vector<std::string> topics = {"CloudAccounts", "EncryptionPolicy"};
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535) {
        return Usage("bad port: " + std::string(v));
      }
      g_listenPort = port;
    } else if (a == "--topic" && i + 1 < argc && argv[i + 1][0] != '\0') {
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

  // Block the stop signals before librdkafka starts its threads, so only
  // sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  pthread_setname_np(pthread_self(), "mock-kafka");

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; its notice about having no bootstrap
  // servers would just mislead whoever reads the log.
  rd_kafka_conf_set(conf, "log_level", "4", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "mock-kafka: cannot create a client handle: %s\n", errstr);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 1);
  if (cluster == nullptr) {
    std::fprintf(stderr, "mock-kafka: cannot start the mock cluster\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const auto& t : topics) {
    rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, t.c_str(), 1, 1);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "mock-kafka: cannot create topic %s: %s\n", t.c_str(),
                   rd_kafka_err2str(err));
      rd_kafka_mock_cluster_destroy(cluster);
      rd_kafka_destroy(rk);
      return 1;
    }
  }

  const std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  if (port != 0 && !bootstraps.ends_with(":" + std::to_string(port))) {
    std::fprintf(stderr, "mock-kafka: the broker did not take the port asked for (listens on %s)\n",
                 bootstraps.c_str());
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
    return 1;
  }
  std::printf("%s\n", bootstraps.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  std::fprintf(stderr, "mock-kafka: stopping on signal %d\n", sig);

  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
