// The consumer and the producer in secure mode (the default, as in
// production) against the stack's TLS broker, which asks for a client
// certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/scoped_env.h"
#include "common/stack_env.h"
#include "common/test_certs.h"
#include "foundation/mq/mq.h"
#include "common/log_capture.h"

namespace tef::mq {
namespace {

using ::tef::testenv::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The service's TLS files are read from certs/ under the working directory:
// each test gets a folder of its own as that directory.
class MqTlsBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("kafka-tls");
    uri_ = testenv::Var("TEF_KAFKA_TLS_URI").value();
    ca_ = ReadFile(testenv::Var("TEF_KAFKA_TLS_CA").value());
    cert_ = ReadFile(testenv::Var("TEF_KAFKA_TLS_CERT").value());
    key_ = ReadFile(testenv::Var("TEF_KAFKA_TLS_KEY").value());
    char tmpl[] = "/tmp/mq-tls-broker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    // Nothing from an installation on this machine.
    root_.emplace("TEF_FS_ROOT", (dir_ / "root").string());
    LayOut(ca_, cert_, key_);

    // kafkasecuremode as the tree creates it.
    SetParamReader([this](std::string_view name) -> tef::Result<std::string> {
      if (name == "kafkauri") return {uri_, nullptr};
      if (name == "kafkasecuremode") return {"yes", nullptr};
      return {"", nullptr};
    });
  }
  void TearDown() override {
    SetParamReader({});
    SetTiming({});
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    root_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void LayOut(const std::string& ca, const std::string& cert, const std::string& key) {
    WriteFile(dir_ / "certs/rootCAs/SSCert.pem", ca);
    WriteFile(dir_ / "certs/servercert.pem", cert);
    WriteFile(dir_ / "certs/serverkey.pem", key);
  }

  std::string uri_, ca_, cert_, key_;
  fs::path dir_, oldCwd_;
  std::optional<testenv::ScopedEnv> root_;
};

TEST_F(MqTlsBroker, ProducerAndConsumerTalkThroughTheTlsPort) {
  auto [producer, perr] = NewProducer();
  ASSERT_EQ(perr, nullptr) << ErrText(perr);
  const std::string topic = "t" + std::to_string(::getpid()) + "tls";
  Message m;
  m.Topic = topic;
  m.Value = "prime";  // the topic exists before the consumer starts
  ASSERT_EQ(producer->Send(m), nullptr);

  auto [consumer, cerr] = NewConsumer(topic);
  ASSERT_EQ(cerr, nullptr) << ErrText(cerr);
  std::promise<Message> got;
  auto seen = got.get_future();
  ASSERT_EQ(consumer->Handle([&got, n = 0](Message msg) mutable -> tef::error {
    if (n++ == 0) got.set_value(std::move(msg));
    return nullptr;
  }),
            nullptr);

  m.Key = "k";
  m.Value = "over TLS";
  ASSERT_EQ(producer->Send(m), nullptr);
  // Generous bound: only a hang fails here.
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
  const Message msg = seen.get();
  EXPECT_EQ(msg.Value, std::optional<std::string>("over TLS"));
  EXPECT_EQ(msg.Key, std::optional<std::string>("k"));
  EXPECT_EQ(msg.Offset, 1);
  EXPECT_EQ(consumer->Close(), nullptr);
  EXPECT_EQ(producer->Close(), nullptr);
}

// What the broker tells a client is its TLS address alone: nothing leads a
// client to a plain port.
TEST_F(MqTlsBroker, MetadataNamesOnlyTheTlsAddress) {
  TlsFiles files = InitTLS();
  ASSERT_EQ(files.err, nullptr) << ErrText(files.err);
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"bootstrap.servers", uri_},
                             {"security.protocol", "ssl"},
                             {"ssl.ca.location", files.CA},
                             {"ssl.certificate.location", files.Cert},
                             {"ssl.key.location", files.Key}}) {
    ASSERT_EQ(conf->set(k, v, err), RdKafka::Conf::CONF_OK) << k << ": " << err;
  }
  std::unique_ptr<RdKafka::Producer> client(RdKafka::Producer::create(conf.get(), err));
  ASSERT_TRUE(client) << err;
  RdKafka::Metadata* raw = nullptr;
  ASSERT_EQ(client->metadata(true, nullptr, &raw, 10000), RdKafka::ERR_NO_ERROR);
  std::unique_ptr<RdKafka::Metadata> md(raw);
  ASSERT_FALSE(md->brokers()->empty());
  for (const RdKafka::BrokerMetadata* b : *md->brokers()) {
    EXPECT_EQ(b->host() + ":" + std::to_string(b->port()), uri_) << "broker " << b->id();
  }
}

// Either side's check refuses the connection: the consumer's set-up ends
// with the client's error, within the attempts' bounds.
TEST_F(MqTlsBroker, UntrustedPeersAreRefused) {
  Timing t;
  t.attempts = 1;
  t.attemptTimeout = 5000ms;
  t.sleep = [](std::chrono::milliseconds) {};
  SetTiming(t);

  testenv::PKeyPtr other = testenv::MakeEcKey();
  const std::string otherCert = testenv::SelfSignedCertPem(other.get());
  const std::string otherKey = testenv::PrivateKeyPem(other.get());
  struct Case {
    const char* name;
    std::string ca, cert, key;
    const char* logged;  // the client's reason, as its log gives it
  };
  const Case cases[] = {
      {"the consumer trusts another CA", otherCert, cert_, key_, "certificate verify failed"},
      {"the consumer's certificate is from another CA", ca_, otherCert, otherKey, "tlsv1 alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayOut(c.ca, c.cert, c.key);
    testlog::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto [consumer, err] = NewConsumer("CloudAccounts");
    // Generous bound: only a hang fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ErrText(err), HasSubstr("Broker transport failure"));
    EXPECT_FALSE(consumer->Usable());
    EXPECT_EQ(log.Count({"Error while initializing new Kafka client"}), 1);
    EXPECT_GE(log.Count({"kafka ", c.logged}), 1) << log.All();
  }
}

}  // namespace
}  // namespace tef::mq
