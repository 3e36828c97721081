// Kafka: a consumer of partition 0 of one topic that runs a handler for each
// message on a thread of its own, and a synchronous producer.
//
//   auto [c, err] = mq::NewConsumer("CloudAccounts");
//   if (!err) err = c->Handle([](mq::Message m) -> tef::error { ... });
//   ...
//   c->Close();
//
// Consumers read from the newest offset at Handle, without a group and
// without committing offsets. The brokers and the secure mode come from the
// parameters kafkauri and kafkasecuremode, or from KAFKA_URI and
// KAFKA_SECURE_MODE when kafkauri is empty.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"

namespace RdKafka {
class Consumer;
class Producer;
class Topic;
}  // namespace RdKafka

namespace tef::mq {

namespace detail {
class Bridge;  // librdkafka's callbacks into our log and the delivery reports
}

// One consumed or produced message. Key and Value are absent (nullopt) when
// the message has none; a present one may be empty.
struct Message {
  std::optional<tef::Bytes> Key;
  std::optional<tef::Bytes> Value;
  std::string Topic;
  std::int64_t Offset = 0;  // filled on consumption; not used when sending
};

using MessageHandler = std::function<tef::error(Message)>;

// A fixed text used as an error value.
class ConstError final : public tef::IError {
 public:
  explicit ConstError(std::string_view text) : text_(text) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

tef::error ErrEmptyMessageHandler();  // "Empty Message Handler"
tef::error ErrEmptyMessage();         // "Empty Message"

// Broker settings.
struct KafkaConfig {
  std::string Brokers;  // comma-separated
  bool Secure = true;
  tef::error err;
};

// kafkauri / kafkasecuremode from the tree, else the environment.
KafkaConfig GetConfig();

// The TLS files of a secure connection, each from the working directory when
// present there, else from under /etc/opt/zorvex/kel/.
struct TlsFiles {
  std::string CA;
  std::string Cert;
  std::string Key;
  tef::error err;  // unreadable roots, or a certificate and key that do not pair
};
TlsFiles InitTLS();

class Consumer;
using ConsumerOption = std::function<tef::error(Consumer&)>;

class Consumer {
 public:
  // Dropping the last reference stops the consumer; when that happens in
  // its own handler, the thread ends once the handler returns and releases
  // the client itself.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Starts consuming partition 0 and the consumer thread. Fails without a
  // handler, on a consumer whose creation failed, or when called twice.
  tef::error Handle(MessageHandler handler);

  // Records the offset (with manual commit, handled messages do not).
  void CommitOffset(std::int64_t offset);

  // Stops the thread (joined before return) and closes the client. A second
  // Close does nothing; one on a consumer whose creation failed is an error,
  // and so is one from the handler (it would wait for itself).
  tef::error Close();

  const std::string& Topic() const;
  std::string ClientId() const { return "KEL" + Topic() + "Consumer"; }
  std::int64_t Offset() const;
  bool Usable() const;

  // Consumer options set these.
  void SetManualCommit(bool on);
  void SetFromBeginning(bool on);

 private:
  friend tef::Result<std::shared_ptr<Consumer>> NewConsumer(std::string topic, std::vector<ConsumerOption> options);

  // What the consumer thread uses: shared with the thread, so it outlives a
  // consumer dropped by its own handler.
  struct State;

  explicit Consumer(std::string topic);
  static void ConsumeLoop(State& st, const MessageHandler& handler);

  std::shared_ptr<State> st_;
  std::mutex mu_;  // Handle and Close
  bool started_ = false;
  bool closed_ = false;
  std::thread thread_;
};

// Always returns a consumer; one that came with an error is not to be used
// (its Handle and Close return errors).
tef::Result<std::shared_ptr<Consumer>> NewConsumer(std::string topic, std::vector<ConsumerOption> options = {});

struct SendResult {
  std::int32_t Partition = -1;
  std::int64_t Offset = -1;
  tef::error err;
};

class Producer {
 public:
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends one message to partition 0 of its topic and waits for the broker's
  // answer. Any thread may send, also while another closes the producer.
  tef::error Send(const Message& msg);

  // Sends one message to the partition the client chooses.
  SendResult SendMessage(const Message& msg);
  // Sends each in turn; the first failure ends the call.
  tef::error SendMessages(const std::vector<Message>& msgs);

  // Refuses new sends, waits (within the attempt time-out) for what is in
  // flight, gives up on what a broker still has not answered (those sends
  // return its error) and closes the client once no send uses it. A second
  // Close does nothing; one on a producer whose creation failed is an error.
  tef::error Close();

  bool Usable() const;

 private:
  friend tef::Result<std::shared_ptr<Producer>> NewProducer();

  Producer();
  // `nil`: no producer to send with (never made, or closed).
  SendResult Produce(const Message& msg, std::int32_t partition, bool* nil = nullptr);
  class Use;

  std::unique_ptr<detail::Bridge> bridge_;  // outlives the client
  std::unique_ptr<RdKafka::Producer> client_;
  std::mutex mu_;  // Close
  std::atomic<bool> closed_{false};
  // Uses of the client now (sends); Close lets it go only once there are none.
  mutable std::atomic<int> sending_{0};
  mutable std::mutex idleMu_;
  mutable std::condition_variable idle_;
};

// Always returns a producer; one that came with an error is not to be used.
tef::Result<std::shared_ptr<Producer>> NewProducer();

// ---- Seams -------------------------------------------------------------------

// Waits of the connection attempts and of the consumer thread.
struct Timing {
  int attempts = 3;
  std::chrono::milliseconds attemptTimeout{10000};  // one metadata request
  std::chrono::milliseconds attemptPause{3000};     // after each failed attempt, the last too
  std::chrono::milliseconds pollInterval{100};      // how soon the thread sees Close
  // The pause itself; tests count pauses instead of sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;
};
void SetTiming(Timing t);
Timing GetTiming();

// Where parameters are read; empty restores the configuration-tree client.
using ParamReader = std::function<tef::Result<std::string>(std::string_view name)>;
void SetParamReader(ParamReader reader);

}  // namespace tef::mq
