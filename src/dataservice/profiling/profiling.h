// The profiling listener beside the service: plain HTTP pages for a CPU
// profile on demand, the thread list and a short status. The pages show
// counts, names and sampled code addresses only: no memory contents, no
// environment, no settings.
//
//   GET /debug/pprof/                  index of the pages
//   GET /debug/pprof/profile?seconds=N CPU profile (gperftools format)
//   GET /debug/pprof/threads           thread ids and names
//   GET /debug/pprof/status            pid, uptime, RSS, threads, buffers out
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/error.h"

namespace tef::profiling {

struct Options {
  // "host:port"; ":port" is every interface.
  std::string address = ":6060";
  // A CPU profile runs this long when no "seconds" argument is given...
  int default_profile_seconds = 30;
  // ...and never longer than this.
  int max_profile_seconds = 60;
  // Pages have no time limit, but a peer has this long to send its request
  // header: one that sends nothing is not being served.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Connections at once; at the limit the one that waited longest for a
  // request header is closed (503 when all have a page in progress).
  std::size_t max_conns = 8;
};

// Whether this build can take CPU profiles (sanitizer builds cannot; their
// profile page answers 501).
bool CpuProfileAvailable();

class Listener {
 public:
  explicit Listener(Options opts = {});
  ~Listener();  // stops
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds, then serves on a thread of its own. A failure to bind is logged
  // at info level with its text and returned; nothing else happens then.
  // When serving ends, its reason is logged at info level too.
  error Start();
  // Ends a CPU profile in progress early, stops accepting, lets the pages
  // in progress answer and waits for the serving thread. Safe to call more
  // than once and without Start.
  void Stop();
  // The bound port while serving; 0 otherwise.
  std::uint16_t Port() const;

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's listener on ":6060" (TEF_PROFILING_ADDR when set), for the
// process entry: started at start-up (a failure is only logged), stopped late
// in the shutdown.
void StartProfilingListener();
void StopProfilingListener();

}  // namespace tef::profiling
