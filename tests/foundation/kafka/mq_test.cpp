// The consumer and the producer against the stack's Kafka-protocol broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/stack_env.h"
#include "foundation/mq/mq.h"
#include "common/log_capture.h"

namespace tef::mq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What a handler saw, with a wait for a given count.
class Seen {
 public:
  void Add(const Message& m) {
    // Handlers add messages while the test thread waits or reads, so the list is touched only
    // under the lock.
    std::lock_guard lk(mu_);
    msgs_.push_back(m);
    cv_.notify_all();
  }
  // Generous bound: only a hang fails here.
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    // The count is checked before sleeping too, so messages that came before the call are not
    // missed. True means at least n messages, not exactly n.
    return cv_.wait_for(lk, 30s, [&] { return msgs_.size() >= n; });
  }
  std::vector<Message> Msgs() {
    std::lock_guard lk(mu_);
    // Returns a copy, so callers can go through it without the lock while a handler is still
    // adding.
    return msgs_;
  }
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (auto& m : Msgs()) out.push_back(m.Value.value_or("<none>"));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> msgs_;
};

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  // Linux lists each thread of the process as a directory here, with its name in comm. A thread
  // that ends during the walk may yield an empty name.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    out.push_back(name);
  }
  return out;
}

bool HasThread(const std::string& name) {
  for (auto& n : ThreadNames()) {
    if (n == name) return true;
  }
  return false;
}

class MqBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("kafka");
    brokers_ = testenv::Var("TEF_KAFKA_URI").value();
    // Set before the producer is made, so that the broker address and the plain mode are in place
    // by then. Other parameters read as empty.
    SetParamReader([this](std::string_view name) -> tef::Result<std::string> {
      if (name == "kafkauri") return {brokers_, nullptr};
      if (name == "kafkasecuremode") return {"no", nullptr};
      return {"", nullptr};
    });
    auto [p, err] = NewProducer();
    ASSERT_EQ(err, nullptr) << ErrText(err);
    producer_ = p;
  }
  void TearDown() override {
    // TearDown also runs when SetUp was skipped or failed, and then there is no producer.
    if (producer_) {
      EXPECT_EQ(producer_->Close(), nullptr);
    }
    // The reader captured this fixture, so it must be removed before the fixture is destroyed.
    SetParamReader({});
  }

  // A topic of this test alone (also across repeated runs).
  std::string Topic(const std::string& tag) { return "t" + std::to_string(::getpid()) + tag; }

  void Send(const std::string& topic, const std::string& value, std::optional<std::string> key = std::nullopt) {
    Message m;
    m.Topic = topic;
    m.Key = std::move(key);
    m.Value = value;
    // A fatal assertion leaves only this helper: the test is marked failed but goes on.
    ASSERT_EQ(producer_->Send(m), nullptr) << value;
  }

  std::string brokers_;
  std::shared_ptr<Producer> producer_;
};

TEST_F(MqBroker, ConsumerSeesOnlyLaterMessagesInOrder) {
  testlog::LogCapture log;
  const std::string topic = Topic("order");
  // These take offsets 0 to 2 of the new topic. The consumer, made afterwards, must not deliver
  // them.
  for (int i = 0; i < 3; ++i) Send(topic, "before-" + std::to_string(i));

  auto [c, err] = NewConsumer(topic);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(c->ClientId(), "KEL" + topic + "Consumer");
  Seen seen;
  ASSERT_EQ(c->Handle([&](Message m) -> tef::error {
    seen.Add(m);
    return nullptr;
  }),
            nullptr);

  // The four keyed messages take offsets 3 to 6, and the one without a key takes 7.
  for (int i = 0; i < 4; ++i) Send(topic, "after-" + std::to_string(i), "k" + std::to_string(i));
  Send(topic, "no-key");
  ASSERT_TRUE(seen.WaitFor(5));
  EXPECT_EQ(c->Close(), nullptr);

  EXPECT_THAT(seen.Values(), ElementsAre("after-0", "after-1", "after-2", "after-3", "no-key"));
  auto msgs = seen.Msgs();
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].Topic, topic);
    // The first message seen has index 0 and offset 3, the last index 4 and offset 7.
    EXPECT_EQ(msgs[i].Offset, static_cast<std::int64_t>(3 + i));
  }
  EXPECT_EQ(msgs[0].Key, std::optional<std::string>("k0"));
  EXPECT_EQ(msgs[4].Key, std::nullopt);
  // This is the offset of the last message handled, not of the next one to read, which would be 8.
  EXPECT_EQ(c->Offset(), 7);
  EXPECT_EQ(log.Count({"Successfully sent message in topic " + topic + ", partition 0, offset: 7"}), 1);
}

TEST_F(MqBroker, HandlerErrorsAndExceptionsDoNotStopTheThread) {
  testlog::LogCapture log;
  const std::string topic = Topic("errs");
  Send(topic, "prime");  // the topic exists before the consumer starts

  auto [c, err] = NewConsumer(topic);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  Seen seen;
  ASSERT_EQ(c->Handle([&](Message m) -> tef::error {
    seen.Add(m);
    // One message makes the handler return an error and the next makes it throw. The message after
    // them shows that the thread survived both.
    if (m.Value == "fail") return tef::Errorf("handler says no");
    if (m.Value == "throw") throw std::runtime_error("handler blew up");
    return nullptr;
  }),
            nullptr);

  for (const char* v : {"ok-1", "fail", "throw", "ok-2"}) Send(topic, v);
  ASSERT_TRUE(seen.WaitFor(4));
  EXPECT_THAT(seen.Values(), ElementsAre("ok-1", "fail", "throw", "ok-2"));
  // The returned error and the exception are logged with the same text, hence two. Both entries
  // are there by now, as ok-2 is handled after them.
  EXPECT_EQ(log.Count({"error in topic " + topic + " handler"}), 2);
  // The handler records a message before it returns, so WaitFor can finish before the offset
  // moves. Closing first lets the last handler call complete.
  EXPECT_EQ(c->Close(), nullptr);
  // With prime at 0, the four messages have offsets 1 to 4. Success at 4 moves the offset past the
  // failures at 2 and 3.
  EXPECT_EQ(c->Offset(), 4);  // the last message handled well
}

TEST_F(MqBroker, CloseJoinsTheThreadAndNothingIsHandledAfter) {
  const std::string topic = Topic("close");
  Send(topic, "prime");
  auto [c, err] = NewConsumer(topic);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  Seen seen;
  ASSERT_EQ(c->Handle([&](Message m) -> tef::error {
    seen.Add(m);
    return nullptr;
  }),
            nullptr);
  EXPECT_NE(c->Handle([](Message) -> tef::error { return nullptr; }), nullptr) << "second Handle";

  Send(topic, "one");
  ASSERT_TRUE(seen.WaitFor(1));
  // Linux keeps 15 characters of a thread name. With process id 1234567, mq-t1234567close has 16
  // and loses its last letter.
  std::string thread = ("mq-" + topic).substr(0, 15);
  EXPECT_TRUE(HasThread(thread));

  ASSERT_EQ(c->Close(), nullptr);
  EXPECT_FALSE(HasThread(thread)) << "consumer thread still running after Close";
  // Closing again is no error, but a closed consumer takes no new handler.
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_NE(c->Handle([](Message) -> tef::error { return nullptr; }), nullptr);

  // The producer is still open, so the topic does receive this message.
  Send(topic, "two");
  EXPECT_THAT(seen.Values(), ElementsAre("one"));
}

TEST_F(MqBroker, OptionsAndManualCommit) {
  const std::string topic = Topic("opts");
  Send(topic, "prime");

  // An option's error is passed on unchanged, and the consumer returned with it is an object that
  // can still be asked whether it is usable.
  auto [bad, err] = NewConsumer(topic, {[](Consumer&) -> tef::error { return tef::Errorf("option refused"); }});
  EXPECT_EQ(ErrText(err), "option refused");
  EXPECT_FALSE(bad->Usable());

  std::vector<int> order;
  auto [c, err2] = NewConsumer(topic, {[&](Consumer& k) -> tef::error {
                                        order.push_back(1);
                                        k.SetManualCommit(true);
                                        return nullptr;
                                      },
                                      [&](Consumer&) -> tef::error {
                                        order.push_back(2);
                                        return nullptr;
                                      }});
  ASSERT_EQ(err2, nullptr) << ErrText(err2);
  // Options run once each, in the order given.
  EXPECT_THAT(order, ElementsAre(1, 2));
  Seen seen;
  ASSERT_EQ(c->Handle([&](Message m) -> tef::error {
    seen.Add(m);
    return nullptr;
  }),
            nullptr);
  Send(topic, "m");
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(c->Close(), nullptr);
  // With manual commit, handling a message leaves the offset at its starting value of -1. Only
  // CommitOffset moves it, even after Close; 1 is the offset of "m", which follows prime at 0.
  EXPECT_EQ(c->Offset(), -1);
  c->CommitOffset(1);
  EXPECT_EQ(c->Offset(), 1);
}

}  // namespace
}  // namespace tef::mq
