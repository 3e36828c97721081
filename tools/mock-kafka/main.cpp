// mock-kafka: starts librdkafka's mock cluster with one broker, creates the
// topics with one partition each, prints the bootstrap address on stdout and
// serves until SIGTERM or SIGINT.
//
//   mock-kafka [--topic NAME]...
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: mock-kafka [--topic NAME]...\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "mock-kafka: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The service's topics; the mock would auto-create four partitions, and
  // the consumers read partition 0 only.
  std::vector<std::string> topics = {"CloudAccounts", "EncryptionPolicy"};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--topic" && i + 1 < argc && argv[i + 1][0] != '\0') {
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

  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  std::fprintf(stderr, "mock-kafka: stopping on signal %d\n", sig);

  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
