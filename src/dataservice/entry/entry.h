// The data service process from its first instruction to its exit: stop
// signals, the start-up in its fixed order, serving, and the shutdown in its
// fixed order.
//
// main() is only `return dataservice::Main();`. Tests run Run() with their
// own steps and signals.
//
// Settings the process reads from its environment (besides those its parts
// read themselves: ZK_URI, UUID, DB_*, KAFKA_*, CLOUD_CA_BUNDLE_NAME,
// DATA_THREADS, TEF_FS_ROOT): DATA_SERVER_PORT (REST port, default 8080),
// TEF_SWEEP_INTERVAL (pause between clean-up sweeps, default 1h), the time
// limits of settings.h (TEF_DB_*_TIMEOUT, TEF_TASK_WAIT_TIMEOUT), and the
// REST listener's limits (drest.h): TEF_MAX_CONNECTIONS and
// TEF_UNVERIFIED_MEMORY (what requests whose token is not yet verified hold
// together, default 64M).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dataservice/drest/drest.h"
#include "dataservice/entry/cleanup.h"
#include "foundation/base/error.h"

namespace tef::dataservice {

// Where the stop signals come from.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // From now on the stop signals are kept for Wait instead of ending the
  // process. Runs before any other thread of the service starts.
  virtual void Register() = 0;
  // Blocks until a stop signal arrives; its number.
  virtual int Wait() = 0;
};

// SIGINT and SIGTERM: blocked in the calling thread, and so in every thread
// it starts afterwards, and taken with sigwait. A signal that comes while
// one is pending is merged with it; after the first is taken, later ones
// stay pending and change nothing.
std::shared_ptr<SignalSource> ProcessSignals();

// The steps of start-up and shutdown. ProcessDeps() gives the process's own.
struct EntryDeps {
  std::shared_ptr<SignalSource> signals;
  std::function<void()> startProfiling;
  std::function<void()> stopProfiling;
  std::function<error()> initPublicKey;
  std::function<error()> initKELKeys;
  std::function<error()> storeInit;
  std::function<void()> storeFini;
  // The cloud abstraction layer with its pools, caches and Kafka clients.
  std::function<Result<std::shared_ptr<drest::CloudLayer>>()> newCAL;
  std::function<void()> initEncPolicyNotify;
  std::function<void()> unInitEncPolicyNotify;
  ListUnusedChunks listUnused;
  std::chrono::milliseconds sweepInterval = kDefaultSweepInterval;
  drest::Services services;
  // Empty: drest::ListenAddress().
  std::string restAddress;
  // Called with the REST object once it is made, before it serves.
  std::function<void(std::shared_ptr<drest::HTTPRest>)> onRestMade;
  // Ends the calls to the object stores still running, and any later one, at
  // once. A stop calls it when its steps have not ended `storeCallStopGrace`
  // after it began, so that a store that does not answer cannot hold the
  // stop until the calls' own deadlines (180 s).
  std::function<void()> cancelStoreCalls;
  std::chrono::milliseconds storeCallStopGrace = std::chrono::seconds(10);
};

EntryDeps ProcessDeps();

// Runs the service and gives the status the process must end with: 0 after
// a shutdown by signal, 1 when the REST listener could not start. A failed
// start-up step ends the process itself (fatal log, status 1).
int Run(EntryDeps deps);

// Blocks the stop signals, then Run(ProcessDeps()), then ends the process
// with its status without unwinding (threads of the parts may still be
// running).
[[noreturn]] void Main();

}  // namespace tef::dataservice
