// Data keys of encrypted objects and the cached encryption policy: which key
// a new object gets, and finding a stored object's key again. A message on
// "EncryptionPolicy" makes the next choice read the policy again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "dataservice/dcal/deps.h"
#include "dataservice/dcal/store.h"
#include "dataservice/dcal/uuid.h"
#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/mq/mq.h"

namespace tef::dcal {

struct EncryptInfo {
  int64_t EncID = 0;
  Secret Key;
  error err;
};

class EncPolicy {
 public:
  // Reads of the pool are tried this often, pausing between tries.
  static constexpr int kPoolReadTries = 5;
  static constexpr std::chrono::milliseconds kPoolReadPause{500};

  // `deps` gives the store, the Kafka clients and the pauses.
  explicit EncPolicy(Deps deps);
  ~EncPolicy();
  EncPolicy(const EncPolicy&) = delete;
  EncPolicy& operator=(const EncPolicy&) = delete;

  // The key id and key for a new object. A per-object key is stored in the
  // encrypt journal before it is returned.
  EncryptInfo GetEncryptInfo(const Uuid& objectId);
  // The key of a stored object (negative id: its own key; positive: the
  // pool's). One read, no retry.
  Result<Secret> GetEncryptKey(int64_t encId);

  // Follows "EncryptionPolicy"; failures are logged, never fatal.
  void InitEncPolicyNotify();
  void UnInitEncPolicyNotify();
  // The handler of that topic: the cached policy is dropped.
  error changedCryptPol(const mq::Message& msg);

  // For tests: whether a policy is cached, and its values.
  bool Loaded() const;
  CryptPolicy Cached() const;

 private:
  // The policy to act on: the cached one, or one read from the store.
  Result<CryptPolicy> CurrentPolicy();
  EncryptInfo FromPool(const Uuid& objectId, const CryptPolicy& pol);
  EncryptInfo PerObject(const CryptPolicy& pol);

  Deps deps_;

  mutable std::shared_mutex lock_;  // encPolicyLock
  bool loaded_ = false;             // encPolicyLoaded
  CryptPolicy cache_;               // encPolicyCache
  // Counts invalidations, so a reload that raced with one does not mark
  // the cache loaded with what may be the old policy.
  uint64_t generation_ = 0;

  std::mutex consumer_mu_;
  std::shared_ptr<MqConsumer> consumer_;  // encPolicyConsumer
};

// The pool key index of an object: its id's two little-endian halves added
// modulo 2^64, modulo the pool size (which must not be 0).
uint16_t PoolKeyIndex(const Uuid& objectId, uint16_t poolSize);

// The process-wide chooser (set by NewCAL) and the package entry points on
// it. Without one, the entry points answer an error or do nothing.
void SetProcessEncPolicy(std::shared_ptr<EncPolicy> p);
std::shared_ptr<EncPolicy> ProcessEncPolicy();
EncryptInfo GetEncryptInfo(const Uuid& objectId);
Result<Secret> GetEncryptKey(int64_t encId);
void InitEncPolicyNotify();
void UnInitEncPolicyNotify();

}  // namespace tef::dcal
