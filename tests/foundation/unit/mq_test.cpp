// The Kafka client's settings and failure paths, with no broker to reach.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/mq/mq.h"
#include "foundation/teferr/teferr.h"
#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "common/test_certs.h"

namespace tef::mq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Port 1 on loopback: refused at once, so only the client's own waits count.
constexpr const char* kNoBroker = "127.0.0.1:1";

using testenv::ScopedEnv;

// Parameters served from a map (absent: the empty default) with injectable
// read failures; pauses recorded instead of slept.
class MqEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    SetParamReader([this](std::string_view name) -> tef::Result<std::string> {
      std::lock_guard lk(mu_);
      std::string n(name);
      if (auto it = errs_.find(n); it != errs_.end()) return {{}, it->second};
      if (auto it = params_.find(n); it != params_.end()) return {it->second, nullptr};
      return {n == "kafkasecuremode" ? "yes" : "", nullptr};
    });
    Timing t;
    t.attemptTimeout = 300ms;
    t.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu_);
      pauses_.push_back(d);
    };
    SetTiming(t);
  }
  void TearDown() override {
    SetParamReader({});
    SetTiming({});
  }

  void Param(const std::string& name, std::string value) {
    std::lock_guard lk(mu_);
    params_[name] = std::move(value);
  }
  void ParamErr(const std::string& name, tef::error e) {
    std::lock_guard lk(mu_);
    errs_[name] = std::move(e);
  }
  void ClearErrs() {
    std::lock_guard lk(mu_);
    errs_.clear();
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }

  std::mutex mu_;
  std::map<std::string, std::string> params_;
  std::map<std::string, tef::error> errs_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(MqEnv, BrokerSettingsFromTheTreeOrTheEnvironment) {
  ScopedEnv uri("KAFKA_URI", "env-broker:9092"), mode("KAFKA_SECURE_MODE", "no");
  struct Case {
    const char* treeMode;
    bool secure;
  } modes[] = {{"no", false}, {"NO", false}, {"No", false}, {"yes", true}, {" no", true}, {"off", true}};
  Param("kafkauri", "a:1,b:2");
  for (auto c : modes) {
    Param("kafkasecuremode", c.treeMode);
    KafkaConfig kc = GetConfig();
    ASSERT_EQ(kc.err, nullptr) << c.treeMode;
    EXPECT_EQ(kc.Brokers, "a:1,b:2");
    EXPECT_EQ(kc.Secure, c.secure) << "'" << c.treeMode << "'";
  }

  // kafkasecuremode unreadable: no mode, so invalid, with the read error.
  ParamErr("kafkasecuremode", tef::Errorf("zk: connection loss"));
  EXPECT_EQ(ErrText(GetConfig().err), "ErrInvalidInput: Invalid Kafka details, zk: connection loss");
  ClearErrs();

  // kafkauri empty: the environment.
  Param("kafkauri", "");
  KafkaConfig kc = GetConfig();
  ASSERT_EQ(kc.err, nullptr);
  EXPECT_EQ(kc.Brokers, "env-broker:9092");
  EXPECT_FALSE(kc.Secure);

  // kafkauri unreadable: the environment answers, but the read error stays.
  auto readErr = tef::Errorf("zk: session expired");
  ParamErr("kafkauri", readErr);
  kc = GetConfig();
  EXPECT_EQ(kc.err, readErr);
  EXPECT_EQ(kc.Brokers, "env-broker:9092");
}

TEST_F(MqEnv, MissingSecureModeInTheEnvironmentIsInvalid) {
  testlog::LogCapture log;
  ScopedEnv uri("KAFKA_URI", "env-broker:9092"), mode("KAFKA_SECURE_MODE", std::nullopt);
  KafkaConfig kc = GetConfig();
  EXPECT_EQ(ErrText(kc.err), "ErrInvalidInput: Invalid Kafka details");
  EXPECT_EQ(log.Count({"Invalid Kafka details: <nil>"}), 1);

  // And creation fails at once, before any connection attempt.
  auto [c, err] = NewConsumer("CloudAccounts");
  EXPECT_EQ(ErrText(err), "ErrInvalidInput: Invalid Kafka details");
  EXPECT_TRUE(Pauses().empty());
  auto [p, perr] = NewProducer();
  EXPECT_NE(perr, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->Usable());
}

// A consumer whose creation failed is still safe to use: Handle and Close
// answer errors.
TEST_F(MqEnv, ConsumerGivesUpAfterThreeAttemptsAndStaysSafe) {
  testlog::LogCapture log;
  Param("kafkauri", kNoBroker);
  Param("kafkasecuremode", "no");

  auto [c, err] = NewConsumer("CloudAccounts");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Error(), HasSubstr("kafka:"));
  EXPECT_THAT(Pauses(), ElementsAre(3000ms, 3000ms, 3000ms));
  EXPECT_EQ(log.Count({"Error while initializing new Kafka client"}), 1);

  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->Usable());
  EXPECT_EQ(c->ClientId(), "KELCloudAccountsConsumer");
  EXPECT_EQ(ErrText(c->Handle(nullptr)), "Empty Message Handler");
  EXPECT_NE(c->Handle([](Message) -> tef::error { return nullptr; }), nullptr);
  EXPECT_NE(c->Close(), nullptr);
  EXPECT_NE(c->Close(), nullptr);
}

TEST_F(MqEnv, ProducerGivesUpAfterThreeAttemptsAndStaysSafe) {
  testlog::LogCapture log;
  Param("kafkauri", kNoBroker);
  Param("kafkasecuremode", "no");

  auto [p, err] = NewProducer();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(Pauses(), ElementsAre(3000ms, 3000ms, 3000ms));
  EXPECT_EQ(log.Count({"Error while initializing kafka sync producer"}), 1);
  ASSERT_NE(p, nullptr);

  // The topic is checked before anything reaches the client.
  Message m;
  m.Value = "v";
  auto coded = teferr::AsCoded(p->Send(m));
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), teferr::ErrInvalidInput);
  EXPECT_EQ(coded->Message(), "Invalid topic details");

  m.Topic = "t";
  EXPECT_EQ(ErrText(p->Send(m)), "Kafka producer is nil");
  EXPECT_EQ(log.Count({"Error while sending the message to topic since producer is nil t"}), 1);
  EXPECT_NE(p->SendMessage(m).err, nullptr);
  EXPECT_NE(p->Close(), nullptr);
}

// librdkafka's own lines come through our log, never on stderr.
TEST_F(MqEnv, ClientLogGoesThroughOurLog) {
  testlog::LogCapture log;
  Param("kafkauri", kNoBroker);
  Param("kafkasecuremode", "no");

  fflush(stderr);
  int saved = ::dup(2);
  char path[] = "/tmp/mq-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  {
    auto [c, err] = NewConsumer("EncryptionPolicy");
    EXPECT_NE(err, nullptr);
  }
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  ::unlink(path);

  EXPECT_EQ(size, 0) << "something wrote to stderr";
  EXPECT_GE(log.Count({"kafka ", "127.0.0.1:1"}), 1) << log.All();
}

// The one test that waits the real pauses: three attempts and three 3-second
// pauses.
TEST_F(MqEnv, RealPausesTakeNineSeconds) {
  Param("kafkauri", kNoBroker);
  Param("kafkasecuremode", "no");
  Timing t;
  t.attemptTimeout = 100ms;
  SetTiming(t);

  auto start = std::chrono::steady_clock::now();
  auto [c, err] = NewConsumer("CloudAccounts");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err, nullptr);
  EXPECT_GE(took, 9s);
}

// ---- TLS files ----------------------------------------------------------------

using testenv::MakeEcKey;
using testenv::PKeyPtr;
using testenv::PrivateKeyPem;
using testenv::SelfSignedCertPem;

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class MqTls : public MqEnv {
 protected:
  void SetUp() override {
    MqEnv::SetUp();
    char tmpl[] = "/tmp/mq-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_ / "");
    root_.emplace("TEF_FS_ROOT", (dir_ / "root").string());
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    root_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    MqEnv::TearDown();
  }

  fs::path dir_, oldCwd_;
  std::optional<ScopedEnv> root_;
};

TEST_F(MqTls, FilesFromTheWorkingDirectoryElseTheInstallation) {
  testlog::LogCapture log;
  // Nothing anywhere: the roots cannot be read.
  TlsFiles f = InitTLS();
  EXPECT_THAT(ErrText(f.err), HasSubstr("certs/rootCAs/SSCert.pem"));
  EXPECT_EQ(log.Count({"Error while reading CA cert file"}), 1);

  // Under the installation only.
  PKeyPtr k = MakeEcKey();
  const fs::path inst = dir_ / "root/etc/opt/zorvex/kel";
  WriteFile(inst / "certs/rootCAs/SSCert.pem", SelfSignedCertPem(k.get()));
  WriteFile(inst / "certs/servercert.pem", SelfSignedCertPem(k.get()));
  WriteFile(inst / "certs/serverkey.pem", PrivateKeyPem(k.get()));
  f = InitTLS();
  ASSERT_EQ(f.err, nullptr);
  EXPECT_EQ(f.CA, (inst / "certs/rootCAs/SSCert.pem").string());
  EXPECT_EQ(f.Cert, (inst / "certs/servercert.pem").string());
  EXPECT_EQ(f.Key, (inst / "certs/serverkey.pem").string());

  // A key in the working directory wins, and it does not pair with the
  // installation's certificate.
  PKeyPtr other = MakeEcKey();
  WriteFile(dir_ / "certs/serverkey.pem", PrivateKeyPem(other.get()));
  f = InitTLS();
  EXPECT_EQ(f.Key, "certs/serverkey.pem");
  EXPECT_NE(f.err, nullptr);
  EXPECT_EQ(log.Count({"Error while loading certificate and key pair"}), 1);

  // Secure mode fails the set-up before any connection attempt.
  Param("kafkauri", kNoBroker);
  auto [c, err] = NewConsumer("CloudAccounts");
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(log.Count({"Error while initializing TLS"}), 1);
  EXPECT_TRUE(Pauses().empty());

  // With a pair that matches, the client takes the settings and tries the
  // (unreachable) broker.
  WriteFile(dir_ / "certs/serverkey.pem", PrivateKeyPem(k.get()));
  auto [c2, err2] = NewConsumer("CloudAccounts");
  EXPECT_NE(err2, nullptr);
  EXPECT_THAT(ErrText(err2), Not(HasSubstr("setting")));
  EXPECT_EQ(Pauses().size(), 3u);
  EXPECT_FALSE(log.Has("PRIVATE KEY"));
}

}  // namespace
}  // namespace tef::mq
