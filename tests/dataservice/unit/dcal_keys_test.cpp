// Data keys and the cached encryption policy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "dataservice/dcal/keys.h"
#include "dcal_fixture.h"
#include "common/log_capture.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;

// Exercises dcal::EncPolicy, which supplies the encryption key for an object, against a fake store
// and fake Kafka. The policy row is read from the store on first use and cached until
// changedCryptPol runs, directly or through an "EncryptionPolicy" message. Type 1 then makes a
// fresh key per object and stores it in the journal, while type 2 picks a shared pool key from the
// object's UUID. Tests that change the row must therefore invalidate the cache before the new row
// can show. GetEncryptKey goes the other way, from an id back to its key.
Uuid U(std::string_view text) {
  auto u = Uuid::Parse(text);
  EXPECT_EQ(u.err, nullptr) << text;
  return u.value;
}

// Shared fixture: the constructor body runs after the members below are initialised, so it can
// hand them to the policy. Keep `keys` declared last; it is then destroyed first, while the
// `sleeps` vector its sleep callback writes to still exists.
class Keys : public ::testing::Test {
 protected:
  Keys() {
    dcal::Deps d;
    d.store = store;
    d.kafka = kafka.Clients();
    // Records each pause instead of waiting, so retry tests run at once and can check the exact
    // pauses asked for.
    d.sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
    keys = std::make_unique<dcal::EncPolicy>(d);
  }

  // Gives an empty string for an error that carries no code, so a comparison with a code name
  // fails rather than dereferencing null.
  std::string Code(const error& e) {
    auto c = teferr::AsCoded(e);
    return c ? c->Code().String() : "";
  }

  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeKafka kafka;
  std::vector<std::chrono::milliseconds> sleeps;
  std::unique_ptr<dcal::EncPolicy> keys;
};

TEST(PoolKeyIndex, AddsTheLittleEndianHalvesModulo64Bits) {
  // Halves 4 and 2, and halves 2^64-1 and 7 (which wrap to 6): index 2 of 4.
  EXPECT_EQ(dcal::PoolKeyIndex(U("04000000-0000-0000-0200-000000000000"), 4), 2);
  EXPECT_EQ(dcal::PoolKeyIndex(U("ffffffff-ffff-ffff-0700-000000000000"), 4), 2);
  // The lone 01 is the eighth byte, the top one of the first little-endian half, hence 2^56. Read
  // big-endian it would be 1.
  EXPECT_EQ(dcal::PoolKeyIndex(U("00000000-0000-0001-0000-000000000000"), 1000), (uint64_t{1} << 56) % 1000);
  EXPECT_EQ(dcal::GenEncIDForPool(2, 1).ID, (int64_t{2} << 56) + (int64_t{1} << 40) + (int64_t{2} << 24));
}

TEST_F(Keys, PoolPolicyReadsThePoolKeyOfTheObjectsIndex) {
  // The fields are type, a number that goes into the pool key's id, key size in bits and pool
  // size. Here the index is (4 + 2) % 4 = 2, which gives GenEncIDForPool(2, 1).
  store->SetPolicy(CryptPolicy{2, 1, 0, 4});
  const int64_t id = dcal::GenEncIDForPool(2, 1).ID;
  store->PutPoolKey(id, std::string(32, 'p'));
  auto info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
  ASSERT_EQ(info.err, nullptr) << ErrText(info.err);
  EXPECT_EQ(info.EncID, id);
  EXPECT_EQ(info.Key.Reveal(), std::string(32, 'p'));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Keys, PoolReadIsTriedFiveTimesWithPauses) {
  // With a pool of 8 the same UUID gives index 6. No key is stored there yet, so each read fails.
  store->SetPolicy(CryptPolicy{2, 3, 0, 8});
  auto info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
  EXPECT_EQ(Code(info.err), "ErrInternalError");
  EXPECT_NE(ErrText(info.err).find("Failed to get encKey for the encryptID from pool"), std::string::npos);
  EXPECT_TRUE(info.Key.empty());
  EXPECT_EQ(store->Calls("GetKeyfromEncryptPool"), 5);
  // Five pauses for five reads: the last failed read is followed by a pause too.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(5, 500ms));

  // A read that succeeds on the third try stops there.
  sleeps.clear();
  int n = 0;
  store->SetHook([&](std::string_view op, std::string_view) -> error {
    // The operation is compared first, so only pool reads advance n. Reads 1 and 2 fail, and the
    // third reaches the store.
    return op == "GetKeyfromEncryptPool" && ++n < 3 ? Errorf("busy") : nullptr;
  });
  store->PutPoolKey(dcal::GenEncIDForPool(6, 3).ID, std::string(16, 'q'));
  info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
  EXPECT_EQ(info.err, nullptr) << ErrText(info.err);
  EXPECT_EQ(sleeps.size(), 2u);
}

TEST_F(Keys, PerObjectKeysFollowTheKeySizeAndAreJournalled) {
  struct Case {
    uint16_t bits;
    std::size_t bytes;
  };
  // A size of 0 bits selects the 32-byte default.
  for (Case c : {Case{128, 16}, Case{256, 32}, Case{0, 32}}) {
    SCOPED_TRACE(c.bits);
    store->SetPolicy(CryptPolicy{1, 1, c.bits, 0});
    // Without this the second and third cases would still run on the 128-bit policy cached by the
    // first.
    keys->changedCryptPol({});
    auto info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
    ASSERT_EQ(info.err, nullptr) << ErrText(info.err);
    // Journal ids are negative, and the sign is what later sends GetEncryptKey to the journal
    // rather than the pool.
    EXPECT_LT(info.EncID, 0);
    EXPECT_EQ(info.Key.size(), c.bytes);
    EXPECT_EQ(store->JournalKeys().at(info.EncID), info.Key.Reveal());
    auto back = keys->GetEncryptKey(info.EncID);
    ASSERT_EQ(back.err, nullptr);
    EXPECT_EQ(back.value.Reveal(), info.Key.Reveal());
  }
}

TEST_F(Keys, UnusableKeySizeOrPoolSizeIsAnErrorNotACrash) {
  // Two unsupported per-object sizes, then a pool of size 0, for which an index taken modulo the
  // size would divide by zero.
  for (CryptPolicy p : {CryptPolicy{1, 1, 192, 0}, CryptPolicy{1, 1, 64, 0}, CryptPolicy{2, 1, 0, 0}}) {
    SCOPED_TRACE(p.EncKeySize);
    store->SetPolicy(p);
    keys->changedCryptPol({});
    auto info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
    EXPECT_NE(info.err, nullptr);
    EXPECT_TRUE(info.Key.empty());
  }
  // The refusal comes before any key is stored or read.
  EXPECT_TRUE(store->JournalKeys().empty());
  EXPECT_EQ(store->Calls("GetKeyfromEncryptPool"), 0);
}

TEST_F(Keys, AFailedInsertReusesTheJournalsKeyOrFails) {
  store->SetPolicy(CryptPolicy{1, 1, 256, 0});
  // The insert reports an error although its row is stored, so the caller must return the key the
  // journal holds for that id; any other could not be found again for decryption.
  store->FailEncryptInsertAfterStoring(true);
  testlog::LogCapture logs;
  auto info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
  ASSERT_EQ(info.err, nullptr);
  EXPECT_EQ(store->JournalKeys().at(info.EncID), info.Key.Reveal());
  EXPECT_EQ(logs.Count({"Reused encID:"}), 1) << logs.All();

  store->FailEncryptInsertAfterStoring(false);
  // Now the insert fails with nothing stored, so there is no key to reuse and the insert's own
  // error comes back.
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "AddtoEncryptJournal" ? Errorf("insert refused") : nullptr;
  });
  info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
  EXPECT_EQ(ErrText(info.err), "insert refused");
  EXPECT_EQ(logs.Count({"Failed ot insert id/key:"}), 1);
  // Not a byte of a key reaches the log.
  const std::string all = logs.All();
  for (const auto& [id, key] : store->JournalKeys()) EXPECT_EQ(all.find(key), std::string::npos);
}

TEST_F(Keys, NoPolicyOrAnUnknownTypeAnswersPolicyNotFoundEveryTime) {
  testlog::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
    EXPECT_EQ(ErrText(info.err), "ErrEncryptPolicyNotFound: No encryption policy found");
  }
  store->SetPolicy(CryptPolicy{3, 1, 256, 4});
  keys->changedCryptPol({});
  for (int i = 0; i < 2; ++i) {
    auto info = keys->GetEncryptInfo(U("04000000-0000-0000-0200-000000000000"));
    EXPECT_EQ(Code(info.err), "ErrEncryptPolicyNotFound");
  }
  // Two calls without a row and two with the unknown type 3: each call warns again.
  EXPECT_EQ(logs.Count({"level=warning", "No Encryption policy configured"}), 4) << logs.All();
}

TEST_F(Keys, ThePolicyIsCachedUntilAMessageArrives) {
  store->SetPolicy(CryptPolicy{1, 1, 128, 0});
  const Uuid obj = U("04000000-0000-0000-0200-000000000000");
  EXPECT_EQ(keys->GetEncryptInfo(obj).Key.size(), 16u);
  // Changing the row alone has no effect, as no message has announced it.
  store->SetPolicy(CryptPolicy{1, 2, 256, 0});
  EXPECT_EQ(keys->GetEncryptInfo(obj).Key.size(), 16u) << "cached";
  EXPECT_EQ(store->Calls("GetEncryptPolicy"), 1);

  keys->InitEncPolicyNotify();
  ASSERT_TRUE(kafka.HasHandler("EncryptionPolicy"));
  // The payload is arbitrary here and empty further down: the message's arrival is what counts,
  // not its content.
  EXPECT_EQ(kafka.Deliver("EncryptionPolicy", "anything"), nullptr);
  EXPECT_EQ(keys->GetEncryptInfo(obj).Key.size(), 32u);
  EXPECT_EQ(store->Calls("GetEncryptPolicy"), 2);

  // The row removed, then a message: the values cached before stay.
  store->SetPolicy(std::nullopt);
  EXPECT_EQ(kafka.Deliver("EncryptionPolicy", ""), nullptr);
  EXPECT_EQ(keys->GetEncryptInfo(obj).Key.size(), 32u);
  EXPECT_EQ(keys->Cached(), (CryptPolicy{1, 2, 256, 0}));

  keys->UnInitEncPolicyNotify();
  EXPECT_FALSE(kafka.HasHandler("EncryptionPolicy"));
}

TEST_F(Keys, AFailedPolicyReadIsNotCached) {
  store->SetPolicy(CryptPolicy{1, 1, 128, 0});
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "GetEncryptPolicy" ? teferr::New(teferr::ErrDBAccessFailed, "down") : nullptr;
  });
  EXPECT_EQ(Code(keys->GetEncryptInfo({}).err), "ErrDBAccessFailed");
  EXPECT_FALSE(keys->Loaded());
  store->SetHook(nullptr);
  EXPECT_EQ(keys->GetEncryptInfo({}).err, nullptr);
  // The failed read and the successful one after it.
  EXPECT_EQ(store->Calls("GetEncryptPolicy"), 2);
}

TEST_F(Keys, AnInvalidationDuringAReloadIsNotLost) {
  store->SetPolicy(CryptPolicy{1, 1, 128, 0});
  std::promise<void> reading, release;
  auto releaseF = release.get_future().share();
  std::atomic<int> reads{0};
  store->SetHook([&](std::string_view op, std::string_view) -> error {
    // Only the first read blocks. A later one must pass straight through, since setting the
    // promise twice would throw.
    if (op == "GetEncryptPolicy" && reads++ == 0) {
      reading.set_value();
      releaseF.wait();
    }
    return nullptr;
  });
  auto first = std::async(std::launch::async, [&] { return keys->GetEncryptInfo({}); });
  // Waits until the read is inside the store, so that the invalidation below is certain to land in
  // the middle of it.
  reading.get_future().wait();
  // The policy changes (the row is written after the read above saw the old
  // one) and its message arrives while the read is still out.
  EXPECT_EQ(keys->changedCryptPol({}), nullptr);
  release.set_value();
  // The raced call still answers with the policy it read, 128 bits or 16 bytes; only caching that
  // policy is ruled out.
  EXPECT_EQ(first.get().Key.size(), 16u);
  EXPECT_FALSE(keys->Loaded()) << "what the raced read saw must not become the cached policy";

  store->SetPolicy(CryptPolicy{1, 2, 256, 0});
  EXPECT_EQ(keys->GetEncryptInfo({}).Key.size(), 32u);
  EXPECT_TRUE(keys->Loaded());
  EXPECT_EQ(reads.load(), 2);
}

// Racing first calls may each read the row, so the number of reads is not checked, only that the
// results agree.
TEST_F(Keys, ConcurrentFirstCallsAgreeOnThePolicy) {
  store->SetPolicy(CryptPolicy{1, 1, 128, 0});
  std::vector<std::future<dcal::EncryptInfo>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return keys->GetEncryptInfo({}); }));
  for (auto& c : calls) EXPECT_EQ(c.get().Key.size(), 16u);
  EXPECT_TRUE(keys->Loaded());
  EXPECT_EQ(keys->Cached(), (CryptPolicy{1, 1, 128, 0}));
}

TEST_F(Keys, GetEncryptKeyReadsOnceFromTheRightTable) {
  auto missing = keys->GetEncryptKey(-42);
  // rfind with position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(ErrText(missing.err).rfind("ErrInternalError: Failed to get encKey for the encryptID: -42", 0), 0u)
      << ErrText(missing.err);
  EXPECT_EQ(store->Calls("GetKeyfromEncryptJournal"), 1);
  EXPECT_EQ(store->Calls("GetKeyfromEncryptPool"), 0);
  store->PutPoolKey(7, "k7");
  auto pooled = keys->GetEncryptKey(7);
  ASSERT_EQ(pooled.err, nullptr);
  EXPECT_EQ(pooled.value.Reveal(), "k7");
  // Unlike the pool read in GetEncryptInfo, a lookup by id is not retried, so even the missing key
  // caused no pause.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Keys, AConsumerThatCannotBeMadeIsSurvived) {
  kafka.state->consumerErr = Errorf("no brokers");
  keys->InitEncPolicyNotify();
  EXPECT_FALSE(kafka.HasHandler("EncryptionPolicy"));
  keys->UnInitEncPolicyNotify();  // closes what came back; no crash
  store->SetPolicy(CryptPolicy{1, 1, 128, 0});
  // Without a consumer the policy is still read on first use, so keys can be had.
  EXPECT_EQ(keys->GetEncryptInfo({}).err, nullptr);
}

}  // namespace
}  // namespace tef::dcaltest
