// Where a load run sends its chunks: the service's chunk routes, or the
// object store straight (the same puts and gets with no service between).
// A target makes one client per load thread; a client is used by its thread
// alone and keeps its connections between requests.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "payload.h"

namespace tef::bench {

class Client {
 public:
  virtual ~Client() = default;
  // Untimed work before Upload(i) (laying out the bytes where the target
  // needs them in one piece).
  virtual void Prepare(std::size_t i) { (void)i; }
  // Stores chunk i; gives the id to fetch it by.
  virtual tef::Result<std::string> Upload(std::size_t i) = 0;
  // Fetches chunk i by its id and checks every byte and the checksum that
  // came with it.
  virtual tef::error Download(std::size_t i, const std::string& id) = 0;
  virtual tef::error Delete(std::span<const std::string> ids) = 0;
  // Releases the chunks: the deferred delete, whose objects the service's
  // sweep removes later. Where there is none, a delete.
  virtual tef::error Release(std::span<const std::string> ids) { return Delete(ids); }
};

class Target {
 public:
  virtual ~Target() = default;
  virtual tef::Result<std::unique_ptr<Client>> NewClient() = 0;
};

struct ServiceTargetOptions {
  std::string url;  // http://127.0.0.1:PORT
  tef::Secret token;
  // The clients take these tiers in turn.
  std::vector<uint32_t> tiers;
  uint64_t runId = 1;
  std::chrono::seconds requestTimeout{120};
};

std::unique_ptr<Target> NewServiceTarget(ServiceTargetOptions opts, const Payload& payload);

struct DirectTargetOptions {
  std::string endpoint;  // http://127.0.0.1:PORT
  std::string region;
  std::string bucket;
  std::string accessKey;
  tef::Secret secretKey;
  std::string keyPrefix;  // object keys are prefix + chunk index
};

// Fails when the session cannot be made.
tef::Result<std::unique_ptr<Target>> NewDirectTarget(DirectTargetOptions opts, const Payload& payload);

}  // namespace tef::bench
