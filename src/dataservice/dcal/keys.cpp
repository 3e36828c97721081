/*
 * Chooses the key that encrypts a new object and finds it again later by id. A choice takes the
 * cached policy, or reads it from the store on a miss, then either picks a shared pool key from
 * the object id or makes a random key and journals it. The sign of the key id tells the later
 * lookup which of the two tables to read. Messages on a Kafka topic drop the cache through a
 * handler that shares its lock and generation counter with the readers. The free functions forward
 * to one process-wide instance, which has to be set before they can answer with a key.
 */
#include "dataservice/dcal/keys.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "foundation/clog/clog.h"
#include "foundation/crypt/crypt.h"
#include "foundation/teferr/teferr.h"

namespace tef::dcal {
namespace {

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::CRYPT, std::move(e)}; }

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// host's byte order: bytes 01 02 followed by six zeros give 0x0201, which is 513.
uint64_t LittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Guards the pointer alone; the policy object has locks of its own.
std::mutex g_process_mu;
std::shared_ptr<EncPolicy> g_process;

}  // namespace

// The same id and pool size give the same index on any host. Halves of 5 and 7 with a pool of 10
// give 12 % 10 = 2; halves of 2^64-1 and 2 wrap to 1 and give index 1.
uint16_t PoolKeyIndex(const Uuid& objectId, uint16_t poolSize) {
  const auto& b = objectId.Bytes();
  const uint64_t sum = LittleEndian64(b.data()) + LittleEndian64(b.data() + 8);  // wraps modulo 2^64
  return static_cast<uint16_t>(sum % poolSize);
}

EncPolicy::EncPolicy(Deps deps) : deps_(WithDefaults(std::move(deps))) {}

// The topic handler captures a bare `this`, so the consumer is closed before the members it uses
// are destroyed.
EncPolicy::~EncPolicy() { UnInitEncPolicyNotify(); }

Result<CryptPolicy> EncPolicy::CurrentPolicy() {
  uint64_t seen;
  {
    std::shared_lock lk(lock_);
    if (loaded_) return {cache_, nullptr};
    // Remembered to detect a message that arrives during the read: seen at 3 and found at 4
    // afterwards, the result is not cached.
    seen = generation_;
  }
  // The store is read with no lock held, so an invalidation never waits
  // for it.
  auto read = deps_.store->GetEncryptPolicy();
  if (read.err) {
    Log(read.err).Errorf("Failed to get Encrypt Info from DB, err: %v", read.err);
    return {{}, read.err};
  }
  std::unique_lock lk(lock_);
  if (loaded_) return {cache_, nullptr};  // another reader got there first; its values stay
  if (generation_ != seen) {
    // The policy changed while it was being read: what came back may be
    // the old one, so it serves this call only and the next reads again.
    return {read.value.value_or(cache_), nullptr};
  }
  if (read.value) cache_ = *read.value;  // no row: the values cached before stay
  // Set even when there was no row, so the store is not asked again until the next message drops
  // the cache.
  loaded_ = true;
  return {cache_, nullptr};
}

EncryptInfo EncPolicy::FromPool(const Uuid& objectId, const CryptPolicy& pol) {
  // A zero size must stop here, because PoolKeyIndex divides by it.
  if (pol.Poolsize == 0) {
    return {0, {}, teferr::New(teferr::ErrEncryptPolicyNotFound, "Encryption policy has no key pool (pool size 0)")};
  }
  const uint16_t index = PoolKeyIndex(objectId, pol.Poolsize);
  const int64_t encId = GenEncIDForPool(index, pol.Version).ID;
  error last;
  // Any read error is retried, whatever its kind. With the pool unreachable, the pauses asked for
  // add up to 5 x 500 ms = 2.5 s, and the caller gets the last error.
  for (int i = 0; i < kPoolReadTries; ++i) {
    auto key = deps_.store->GetKeyfromEncryptPool(encId);
    if (!key.err) return {encId, std::move(key.value), nullptr};
    last = key.err;
    deps_.sleep(kPoolReadPause);
  }
  return {encId, {}, last};
}

EncryptInfo EncPolicy::PerObject(const CryptPolicy& pol) {
  if (pol.EncKeySize != 0 && pol.EncKeySize != 128 && pol.EncKeySize != 256) {
    return {0, {}, teferr::New(teferr::ErrInternalError,
                               text::Sprintf("Unsupported encryption key size %d in the encryption policy",
                                             pol.EncKeySize))};
  }
  std::array<uint8_t, 8> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return {0, {}, teferr::New(teferr::ErrInternalError, "Failed to make an encryption key id")};
  }
  // Byte 7 is the most significant one in little-endian order, so this sets the sign bit: all-zero
  // bytes would become the smallest int64. GetEncryptKey relies on the sign to pick the journal.
  raw[7] |= 0x80;  // negative: a key of the object's own
  Secret key = crypt::GenerateEncryptKey(pol.EncKeySize);
  if (key.empty()) {
    // Never store an empty key: the object could not be opened again.
    return {0, {}, teferr::New(teferr::ErrInternalError, "Failed to generate an encryption key")};
  }
  const int64_t encId = static_cast<int64_t>(LittleEndian64(raw.data()));
  error ins = deps_.store->AddtoEncryptJournal(encId, key);
  if (!ins) return {encId, std::move(key), nullptr};

  // The insert may have failed because the id is already there. The stored key is then the one to
  // use, since a later lookup by this id returns that key and not the one just generated.
  auto existing = deps_.store->GetKeyfromEncryptJournal(encId);
  if (!existing.err) {
    Log().Infof("Reused encID:%v as it already exists", encId);
    return {encId, std::move(existing.value), nullptr};
  }
  Log(ins).Errorf("Failed ot insert id/key: %v %v\n", encId, existing.value);
  return {encId, std::move(key), ins};
}

// A management type other than 1 or 2 ends in an error rather than in an empty key without one, so
// callers must test `err` before they use the key.
EncryptInfo EncPolicy::GetEncryptInfo(const Uuid& objectId) {
  EncryptInfo out;
  auto pol = CurrentPolicy();
  if (pol.err) {
    out.err = pol.err;
  } else if (pol.value.EncMgmtType == 2) {
    out = FromPool(objectId, pol.value);
  } else if (pol.value.EncMgmtType == 1) {
    out = PerObject(pol.value);
  } else {
    clog::Warn("No Encryption policy configured, configuration required to encrypt data.");
    out.err = teferr::New(teferr::ErrEncryptPolicyNotFound, "No encryption policy found");
  }
  if (out.err) {
    Log(out.err).Errorf("Failed to get Encrypt Info, err: %v", out.err);
  } else {
    Log().Debugf("Returning from Get encrypt policy, encID:%d", out.EncID);
  }
  return out;
}

// Works from the id alone and never looks at the policy, so a policy change does not alter where
// the key of an existing object is sought. An id of 0 goes to the pool.
Result<Secret> EncPolicy::GetEncryptKey(int64_t encId) {
  auto key = encId < 0 ? deps_.store->GetKeyfromEncryptJournal(encId) : deps_.store->GetKeyfromEncryptPool(encId);
  Log(key.err).Debugf("GetEncryptKey returned %v\n", key.err);
  return key;
}

void EncPolicy::InitEncPolicyNotify() {
  // Held while the consumer is created, so two concurrent calls cannot both subscribe.
  std::lock_guard lk(consumer_mu_);
  if (consumer_) return;
  auto c = deps_.kafka.NewConsumer("EncryptionPolicy");
  consumer_ = c.value;
  if (c.err || !c.value) {
    Log(c.err).Errorf("Failed to create the EncryptionPolicy consumer: %v", c.err);
    return;
  }
  if (error err = consumer_->Handle([this](mq::Message m) { return changedCryptPol(m); })) {
    Log(err).Errorf("Failed to attach the EncryptionPolicy handler: %v", err);
  }
}

void EncPolicy::UnInitEncPolicyNotify() {
  std::shared_ptr<MqConsumer> c;
  {
    std::lock_guard lk(consumer_mu_);
    // Moving leaves the member null, so a second call does nothing, and the close itself runs
    // without the mutex.
    c = std::move(consumer_);
  }
  if (c) (void)c->Close();
}

error EncPolicy::changedCryptPol(const mq::Message&) {
  {
    // Both changes happen under one exclusive lock, so a reader that finds the cache unloaded also
    // sees the matching generation. The old values remain in the cache as the fallback for a store
    // without a policy row.
    std::unique_lock lk(lock_);
    loaded_ = false;
    ++generation_;
  }
  Log().Debugf("Recieved Event notification, EncryptionPolicy");
  return nullptr;
}

bool EncPolicy::Loaded() const {
  std::shared_lock lk(lock_);
  return loaded_;
}

CryptPolicy EncPolicy::Cached() const {
  std::shared_lock lk(lock_);
  return cache_;
}

void SetProcessEncPolicy(std::shared_ptr<EncPolicy> p) {
  std::lock_guard lk(g_process_mu);
  g_process = std::move(p);
}

// Hands out a shared copy, which keeps the policy alive for a caller in the middle of a call even
// if another one is set meanwhile.
std::shared_ptr<EncPolicy> ProcessEncPolicy() {
  std::lock_guard lk(g_process_mu);
  return g_process;
}

EncryptInfo GetEncryptInfo(const Uuid& objectId) {
  if (auto p = ProcessEncPolicy()) return p->GetEncryptInfo(objectId);
  return {0, {}, teferr::New(teferr::ErrInternalError, "The data keys are not set up")};
}

Result<Secret> GetEncryptKey(int64_t encId) {
  if (auto p = ProcessEncPolicy()) return p->GetEncryptKey(encId);
  return {{}, teferr::New(teferr::ErrInternalError, "The data keys are not set up")};
}

void InitEncPolicyNotify() {
  if (auto p = ProcessEncPolicy()) p->InitEncPolicyNotify();
}

void UnInitEncPolicyNotify() {
  if (auto p = ProcessEncPolicy()) p->UnInitEncPolicyNotify();
}

}  // namespace tef::dcal
