// The local Kafka-protocol broker with librdkafka++, used as the service will:
// a producer, and a group-less consumer on partition 0.
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "common/stack_env.h"

namespace {

using namespace std::chrono_literals;

// Keeps librdkafka's log off stderr and visible only when a test fails.
class LogToTrace : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    // Each log or error event replaces the one before, so a failure message shows the latest only.
    // Other event types, such as statistics, are dropped.
    if (e.type() == RdKafka::Event::EVENT_LOG || e.type() == RdKafka::Event::EVENT_ERROR) {
      last_ = e.str();
    }
  }
  std::string last_;
};

class DeliveryResult : public RdKafka::DeliveryReportCb {
 public:
  // librdkafka calls this from within poll or flush, on the thread that called them, so the fields
  // need no lock.
  void dr_cb(RdKafka::Message& m) override {
    done = true;
    err = m.err();
    offset = m.offset();
  }
  // Tells a report of success from no report at all, as err starts out as ERR_NO_ERROR too.
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  int64_t offset = -1;
};

class KafkaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("kafka");
    brokers_ = tef::testenv::Var("TEF_KAFKA_URI").value();
  }

  std::unique_ptr<RdKafka::Conf> Conf() {
    std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    EXPECT_EQ(c->set("bootstrap.servers", brokers_, err), RdKafka::Conf::CONF_OK) << err;
    // The client keeps the address of log_, so it must not outlive the fixture. The tests hold
    // their clients in local variables, which are gone before the fixture is.
    EXPECT_EQ(c->set("event_cb", static_cast<RdKafka::EventCb*>(&log_), err), RdKafka::Conf::CONF_OK) << err;
    return c;
  }

  std::string brokers_;
  LogToTrace log_;
};

// The service's topics exist with exactly one partition (the consumers read
// partition 0 only).
TEST_F(KafkaTest, TopicsHaveOnePartition) {
  std::string err;
  auto conf = Conf();
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  ASSERT_TRUE(producer) << err;
  for (const char* name : {"CloudAccounts", "EncryptionPolicy"}) {
    SCOPED_TRACE(name);
    // Declared after the producer, so it is destroyed first, as a topic handle must not outlive
    // its client.
    std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(producer.get(), name, nullptr, err));
    ASSERT_TRUE(topic) << err;
    RdKafka::Metadata* raw = nullptr;
    // With false and a topic given, the broker is asked about that topic alone. The caller owns
    // the returned metadata, so it goes straight into a unique_ptr.
    ASSERT_EQ(producer->metadata(false, topic.get(), &raw, 10000), RdKafka::ERR_NO_ERROR) << log_.last_;
    std::unique_ptr<RdKafka::Metadata> md(raw);
    ASSERT_EQ(md->topics()->size(), 1u);
    const RdKafka::TopicMetadata* t = md->topics()->at(0);
    EXPECT_EQ(t->topic(), name);
    // A problem with one topic is reported here, even when the metadata request as a whole
    // succeeded.
    EXPECT_EQ(t->err(), RdKafka::ERR_NO_ERROR);
    EXPECT_EQ(t->partitions()->size(), 1u);
  }
}

TEST_F(KafkaTest, ProducedMessageIsConsumedFromPartitionZero) {
  const std::string topic_name = "CloudAccounts";
  std::mt19937_64 rng(std::random_device{}());
  // The random number keeps messages of other runs, which stay in the topic, from being taken for
  // this one.
  const std::string payload = "smoke-" + std::to_string(rng());
  std::string err;

  // Declared before the producer, which holds its address, so that it outlives it.
  DeliveryResult delivery;
  auto pconf = Conf();
  ASSERT_EQ(pconf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&delivery), err),
            RdKafka::Conf::CONF_OK);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(pconf.get(), err));
  ASSERT_TRUE(producer) << err;

  // Other tests may write the topic too: read from the current end and look
  // for our own message.
  int64_t low = 0, high = 0;
  // The high watermark is the offset the next message will get: if it is 5, ours lands at 5, or
  // later when another writer comes first.
  ASSERT_EQ(producer->query_watermark_offsets(topic_name, 0, &low, &high, 10000), RdKafka::ERR_NO_ERROR)
      << log_.last_;

  ASSERT_EQ(producer->produce(topic_name, 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(payload.data()),
                              payload.size(), nullptr, 0, 0, nullptr),
            RdKafka::ERR_NO_ERROR);
  // produce only queues the message. flush waits up to 10 seconds for it to be sent and runs the
  // delivery callback, so the result can be read afterwards.
  ASSERT_EQ(producer->flush(10000), RdKafka::ERR_NO_ERROR) << log_.last_;
  ASSERT_TRUE(delivery.done);
  ASSERT_EQ(delivery.err, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(delivery.err);
  EXPECT_GE(delivery.offset, high);

  auto cconf = Conf();
  std::unique_ptr<RdKafka::Consumer> consumer(RdKafka::Consumer::create(cconf.get(), err));
  ASSERT_TRUE(consumer) << err;
  std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(consumer.get(), topic_name, nullptr, err));
  ASSERT_TRUE(topic) << err;
  ASSERT_EQ(consumer->start(topic.get(), 0, high), RdKafka::ERR_NO_ERROR);

  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 500 ms, so the deadline is checked regularly. A timeout or the end of the
    // partition only means nothing has arrived yet; other errors end the loop.
    std::unique_ptr<RdKafka::Message> m(consumer->consume(topic.get(), 0, 500));
    if (m->err() == RdKafka::ERR_NO_ERROR) {
      found = std::string(static_cast<const char*>(m->payload()), m->len()) == payload;
    } else if (m->err() != RdKafka::ERR__TIMED_OUT && m->err() != RdKafka::ERR__PARTITION_EOF) {
      ADD_FAILURE() << "consume: " << m->errstr();
      break;
    }
  }
  // Reached after an error too: the partition must be stopped before the topic and consumer are
  // destroyed.
  consumer->stop(topic.get(), 0);
  EXPECT_TRUE(found) << "message not read back; last log: " << log_.last_;
}

}  // namespace
