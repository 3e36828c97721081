// The Kafka client against librdkafka's mock broker run in this process, so
// a test can take the broker down under a send.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_for.h"
#include "foundation/mq/mq.h"

namespace tef::mq {
namespace {

using namespace std::chrono_literals;

using testenv::WaitFor;

bool HasThread(const std::string& name) {
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

class MqMockBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    host_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(host_, nullptr) << errstr;
    cluster_ = rd_kafka_mock_cluster_new(host_, 1);
    ASSERT_NE(cluster_, nullptr);
    brokers_ = rd_kafka_mock_cluster_bootstraps(cluster_);
    SetParamReader([this](std::string_view name) -> tef::Result<std::string> {
      if (name == "kafkauri") return {brokers_, nullptr};
      if (name == "kafkasecuremode") return {"no", nullptr};
      return {"", nullptr};
    });
    Timing t;
    t.attemptTimeout = 2s;
    t.sleep = [](std::chrono::milliseconds) {};
    SetTiming(t);
  }
  void TearDown() override {
    SetParamReader({});
    SetTiming({});
    if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
    if (host_ != nullptr) rd_kafka_destroy(host_);
  }

  std::string Topic(const std::string& tag) {
    std::string t = "m" + std::to_string(::getpid()) + tag;
    EXPECT_EQ(rd_kafka_mock_topic_create(cluster_, t.c_str(), 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    return t;
  }
  static Message Msg(const std::string& topic, const std::string& value) {
    Message m;
    m.Topic = topic;
    m.Value = value;
    return m;
  }

  rd_kafka_t* host_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string brokers_;
};

// Senders wait for a broker that has gone; Close on another thread gives
// their messages up and closes the client only once none of them uses it.
TEST_F(MqMockBroker, CloseWhileSendsWaitForTheBroker) {
  const std::string topic = Topic("close");
  auto [p, err] = NewProducer();
  ASSERT_EQ(err, nullptr) << ErrText(err);
  ASSERT_EQ(p->Send(Msg(topic, "before")), nullptr);

  ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster_, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  std::vector<std::future<tef::error>> sends;
  for (int i = 0; i < 4; i++) {
    sends.push_back(std::async(std::launch::async, [&p, &topic, i] { return p->Send(Msg(topic, std::to_string(i))); }));
  }
  // They cannot be answered: still waiting a moment later.
  EXPECT_EQ(sends[0].wait_for(300ms), std::future_status::timeout);

  auto closing = std::async(std::launch::async, [&p] { return p->Close(); });
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready) << "Close waits for the broker";
  (void)closing.get();
  for (auto& s : sends) {
    ASSERT_EQ(s.wait_for(60s), std::future_status::ready) << "a send outlived Close";
    EXPECT_NE(s.get(), nullptr) << "a message no broker took was reported sent";
  }
  EXPECT_FALSE(p->Usable());
  EXPECT_EQ(ErrText(p->Send(Msg(topic, "after"))), "Kafka producer is nil");
  EXPECT_EQ(p->Close(), nullptr);
}

// Sends (and Usable) racing Close, round after round with the stop at
// another moment: each send either goes out, is given up by Close, or is
// refused because the producer is closed, and none touches the client Close
// lets go of (a race the thread sanitizer sees; here it must end cleanly).
TEST_F(MqMockBroker, SendsRacingCloseEndCleanly) {
  const std::string topic = Topic("race");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto [p, err] = NewProducer();
    ASSERT_EQ(err, nullptr) << ErrText(err);
    std::atomic<bool> go{false}, closed{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> users;
    // Each keeps on until a moment after Close has returned, so some come
    // while it lets the client go and after.
    for (int t = 0; t < 4; ++t) {
      users.emplace_back([&] {
        while (!go) std::this_thread::yield();
        bool wasRefused = false;
        do {
          tef::error e = p->Send(Msg(topic, "x"));
          wasRefused = e && ErrText(e) == "Kafka producer is nil";
        } while (!closed || !wasRefused);
        refused++;
      });
    }
    users.emplace_back([&] {
      while (!go) std::this_thread::yield();
      while (!closed) (void)p->Usable();
    });
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    EXPECT_EQ(p->Close(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    closed = true;
    for (auto& th : users) th.join();
    EXPECT_EQ(refused.load(), 4);
    EXPECT_FALSE(p->Usable());
  }
}

// A handler that drops the last reference to its own consumer: the thread
// ends after the handler and nothing else happens to the process.
TEST_F(MqMockBroker, ConsumerDroppedByItsOwnHandler) {
  const std::string topic = Topic("drop");
  auto [p, perr] = NewProducer();
  ASSERT_EQ(perr, nullptr) << ErrText(perr);
  auto [c, err] = NewConsumer(topic);
  ASSERT_EQ(err, nullptr) << ErrText(err);

  std::mutex mu;
  std::shared_ptr<Consumer> holder = c;
  c.reset();
  std::weak_ptr<Consumer> weak = holder;
  std::promise<void> handled;
  ASSERT_EQ(holder->Handle([&](Message) -> tef::error {
    std::shared_ptr<Consumer> last;
    {
      std::lock_guard lk(mu);
      last.swap(holder);
    }
    last.reset();  // the last reference goes here, on the consumer's thread
    handled.set_value();
    return nullptr;
  }),
            nullptr);
  ASSERT_EQ(p->Send(Msg(topic, "go")), nullptr);
  ASSERT_EQ(handled.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  const std::string thread = ("mq-" + topic).substr(0, 15);
  EXPECT_TRUE(WaitFor([&] { return !HasThread(thread); })) << "the consumer thread did not end";
  EXPECT_EQ(p->Close(), nullptr);
}

}  // namespace
}  // namespace tef::mq
