// A steady mixed load on the service's chunk routes, kept while a fault is
// injected: concurrent clients upload chunks, download them again checking
// every byte, and release or delete them. Each client keeps the chunks it was
// answered 200 for, so that afterwards every one of them can be checked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dataservice/e2e/harness.h"

namespace tef::fault {

using Clock = std::chrono::steady_clock;

enum class Route { Upload, Download, Release, DeleteNow };
std::string_view RouteName(Route r);

// One request and its answer.
struct Op {
  Route route{};
  Clock::time_point start, end;
  long status = 0;
  std::string code;       // the error answer's code
  std::string transport;  // the client's failure: no answer at all
};

// The error answers a route gives while a dependency fails: the store or the
// object store failed (429) or, for the immediate delete, chunks were left
// (500). Anything else while a dependency fails is a fault of the service.
bool AllowedError(Route r, long status, const std::string& code);

// Chunk bytes made again from a seed, so the clients need not keep them.
std::string ChunkBytes(uint64_t seed, std::size_t size);

struct LoadOptions {
  int clients = 6;
  std::size_t maxChunk = 48 * 1024;
};

class Load {
 public:
  Load(const e2e::Service& svc, LoadOptions o = {});
  ~Load();

  void Start();
  // Stops the clients after the requests they have in progress.
  void Stop();

  // While the load runs: waits until `want` of the requests answered so far
  // match `pred`, or until `until`. Returns how many matched, so that a
  // window of the test ends on what happened rather than after a time a
  // fast machine needs.
  std::size_t Await(std::size_t want, Clock::time_point until, const std::function<bool(const Op&)>& pred) const;

  // After Stop: the requests made, and every answer no fault allows (a 200
  // with other bytes, an error that is not the route's, no answer).
  const std::vector<Op>& Ops() const { return ops_; }
  std::vector<std::string> Violations() const;

  // After Stop, as a client would go on: each delete that was not answered
  // 200 is made again, and retried until it is (retries within `limit` of
  // the start, but every one is made at least once); then every chunk that was
  // answered 200 and not deleted must download byte for byte. What fails is
  // added to the violations.
  void Settle(std::chrono::seconds limit);

  std::size_t Uploaded() const { return uploaded_; }
  std::size_t Live() const;

 private:
  struct Chunk {
    std::string id;
    uint64_t seed = 0;
    std::size_t size = 0;
  };
  struct Client {
    std::vector<Chunk> live;
    std::vector<std::pair<Chunk, Route>> pending;  // deletes not yet answered 200
    std::vector<std::string> violations;
  };

  void Run(std::size_t idx);
  Op Upload(Client& c, uint64_t seed, std::size_t size, uint32_t tier);
  Op Download(Client& c, const Chunk& chunk);
  Op Delete(Client& c, const Chunk& chunk, Route kind);
  bool Gone(const Chunk& chunk);
  void Judge(Client& c, const Op& op, const std::string& body);
  void Record(const Op& op);

  const e2e::Service& svc_;
  LoadOptions o_;
  std::string bearer_;
  std::vector<Client> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> uploaded_{0};
  // Every answered request in the order answered, under mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable answered_;
  std::vector<Op> ops_;
  std::vector<std::string> settled_;
};

}  // namespace tef::fault
