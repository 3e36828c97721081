// A loopback TLS relay for one tree server: the tree client connects to a
// listener on 127.0.0.1; each connection that comes from this very process is
// carried over TLS (client certificate, verified server) to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/czk/internal.h"

namespace tef::czk::internal {

// What the relays of one connection saw; the set-up waits on it.
struct DialStats {
  std::mutex mu;
  std::condition_variable cv;
  int failures = 0;      // dials (TCP or TLS) that failed
  int established = 0;   // dials that completed the handshake
  int refused = 0;       // local connections not from this process
  std::string lastError;
};

// True when the accepted socket's peer is a socket of this process: some
// descriptor of ours has the peer's address as its local end and the
// accepted socket's address as its remote end. On loopback that pair names
// one connection, so no other process can pass the check.
bool IsOwnConnection(int acceptedFd);

class Relay {
 public:
  static tef::Result<std::unique_ptr<Relay>> Start(ServerAddr target, std::chrono::milliseconds dialTimeout,
                                                   std::shared_ptr<DialStats> stats);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The loopback port the tree client connects to.
  std::uint16_t Port() const { return port_; }
  const ServerAddr& Target() const { return target_; }

 private:
  Relay(ServerAddr target, std::chrono::milliseconds dialTimeout, std::shared_ptr<DialStats> stats)
      : target_(std::move(target)), dialTimeout_(dialTimeout), stats_(std::move(stats)) {}

  void AcceptLoop();
  void Serve(int plainFd);
  void ReapLocked();

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  ServerAddr target_;
  std::chrono::milliseconds dialTimeout_;
  std::shared_ptr<DialStats> stats_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd: readable once the relay stops
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace tef::czk::internal
