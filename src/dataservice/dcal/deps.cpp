/*
 * Connects the layer's replaceable dependencies to the process's own implementations. The mq
 * clients are wrapped behind the MqConsumer and MqProducer interfaces, and WithDefaults fills just
 * the slots a caller left empty, so substitutes that a test put in survive.
 */
#include "dataservice/dcal/deps.h"

#include <thread>

#include "foundation/crypt/crypt.h"

namespace tef::dcal {
namespace {

class RealConsumer final : public MqConsumer {
 public:
  explicit RealConsumer(std::shared_ptr<mq::Consumer> c) : c_(std::move(c)) {}
  error Handle(mq::MessageHandler handler) override { return c_->Handle(std::move(handler)); }
  error Close() override { return c_->Close(); }

 private:
  std::shared_ptr<mq::Consumer> c_;
};

class RealProducer final : public MqProducer {
 public:
  explicit RealProducer(std::shared_ptr<mq::Producer> p) : p_(std::move(p)) {}
  error Close() override { return p_->Close(); }

 private:
  std::shared_ptr<mq::Producer> p_;
};

}  // namespace

Kafka RealKafka() {
  Kafka k;
  k.NewConsumer = [](const std::string& topic) -> Result<std::shared_ptr<MqConsumer>> {
    auto r = mq::NewConsumer(topic);
    std::shared_ptr<MqConsumer> c;
    // Wrapped only when there is a client, because the wrapper calls through its pointer
    // unchecked; otherwise the caller gets a null result. The error is passed on in both cases.
    if (r.value) c = std::make_shared<RealConsumer>(std::move(r.value));
    return {std::move(c), std::move(r.err)};
  };
  k.NewProducer = []() -> Result<std::shared_ptr<MqProducer>> {
    auto r = mq::NewProducer();
    std::shared_ptr<MqProducer> p;
    if (r.value) p = std::make_shared<RealProducer>(std::move(r.value));
    return {std::move(p), std::move(r.err)};
  };
  return k;
}

Deps WithDefaults(Deps d) {
  // Each factory is tested separately: a caller that sets NewConsumer alone keeps it and still
  // gets the real NewProducer.
  if (!d.kafka.NewConsumer || !d.kafka.NewProducer) {
    Kafka real = RealKafka();
    if (!d.kafka.NewConsumer) d.kafka.NewConsumer = std::move(real.NewConsumer);
    if (!d.kafka.NewProducer) d.kafka.NewProducer = std::move(real.NewProducer);
  }
  if (!d.decrypt) d.decrypt = [](std::string_view stored) { return crypt::DecryptWithKELEncKeyStr(stored); };
  if (!d.sleep) d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };
  return d;
}

}  // namespace tef::dcal
