// The layer's two topics through the real Kafka clients and the stack's
// broker: a "CloudAccounts" message reloads the named account and tier, an
// "EncryptionPolicy" message makes the next key choice read the policy.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/stack_env.h"
#include "dataservice/unit/fake_store.h"
#include "dataservice/dcal/dcal.h"
#include "foundation/clog/clog.h"
#include "foundation/crypt/crypt.h"
#include "foundation/mq/mq.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;

// Generous: only a message that never arrives fails here.
template <class F>
bool Eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more try after the deadline, for a condition that came true during the last sleep.
  return f();
}

// Joins a real producer to a CAL whose store is a FakeStore, so a test changes the store, sends a
// message and watches the cache.
class LayerTopics : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("kafka");
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    const std::string brokers = *testenv::Var("TEF_KAFKA_URI");
    // brokers is captured by value because the reader outlives SetUp; names other than these two
    // read as empty without an error.
    mq::SetParamReader([brokers](std::string_view name) -> Result<std::string> {
      if (name == "kafkauri") return {brokers, nullptr};
      if (name == "kafkasecuremode") return {"no", nullptr};
      return {"", nullptr};
    });
    auto p = mq::NewProducer();
    ASSERT_EQ(p.err, nullptr) << ErrText(p.err);
    producer = p.value;

    ::setenv("DATA_THREADS", "2", 1);
    dcal::Deps d;
    d.store = store;
    d.decrypt = [](std::string_view s) { return Result<Secret>{Secret(s), nullptr}; };
    d.pingDeadline = 2s;  // no object store here: sessions are kept unpinged
    auto r = dcal::NewCAL(d);
    ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
    cal = r.cal;
  }

  void TearDown() override {
    dcal::UnInitEncPolicyNotify();
    // SetUp can stop at an ASSERT before these exist, hence the checks.
    if (cal) cal->Stop();
    if (producer) (void)producer->Close();
    mq::SetParamReader({});
  }

  void Send(const std::string& topic, const std::string& value) {
    mq::Message m;
    m.Topic = topic;
    m.Value = value;
    // A failed ASSERT here leaves only Send; the test that called it goes on.
    ASSERT_EQ(producer->Send(m), nullptr);
  }

  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<mq::Producer> producer;
  std::shared_ptr<dcal::CAL> cal;
};

TEST_F(LayerTopics, CloudAccountsMessageReloadsAccountAndTier) {
  calmsg::DbCloudAccount a;
  a.ID = 4242;
  a.URI = "http://127.0.0.1:1";
  a.Region = "r";
  a.SecKeyID = "AKID";
  a.SecKey = Secret("plain");
  store->PutAccount(a);
  calmsg::DbTier t;
  t.ID = 4343;
  t.CloudAccountID = 4242;
  t.BucketName = "b";
  store->PutTier(t);
  // Shows the account is not cached yet, so that the hit below can be put down to the message.
  ASSERT_EQ(cal->CachedAccount(4242), nullptr);

  Send("CloudAccounts", "not json");  // logged; the consumer goes on
  Send("CloudAccounts", R"({"isAdd": true, "cloudAccountId": 4242, "tierId": 4343})");
  EXPECT_TRUE(Eventually([&] { return cal->CachedAccount(4242) && cal->CachedTier(4343); }));
  EXPECT_EQ(cal->CachedTier(4343)->BucketName, "b");
}

// Reads a 128-bit key first (128 / 8 = 16 bytes) to fill the cache, then changes the stored policy
// and expects 256 / 8 = 32 bytes.
TEST_F(LayerTopics, EncryptionPolicyMessageDropsTheCachedPolicy) {
  store->SetPolicy(CryptPolicy{1, 1, 128, 0});
  dcal::InitEncPolicyNotify();
  EXPECT_EQ(dcal::GetEncryptInfo({}).Key.size(), 16u);
  ASSERT_TRUE(cal->keys().Loaded());

  store->SetPolicy(CryptPolicy{1, 2, 256, 0});
  Send("EncryptionPolicy", "{}");
  // Watches Loaded instead of asking for keys, as GetEncryptInfo loads the policy itself. The key
  // is read after the wait, since before it the cached 128-bit policy could still answer.
  EXPECT_TRUE(Eventually([&] { return !cal->keys().Loaded(); }));
  EXPECT_EQ(dcal::GetEncryptInfo({}).Key.size(), 32u);
}

}  // namespace
}  // namespace tef::dcaltest
