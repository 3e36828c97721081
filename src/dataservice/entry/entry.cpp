#include "dataservice/entry/entry.h"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/clog/clog.h"
#include "rest/rest/duration.h"

namespace tef::dataservice {
namespace {

const clog::LogFields kLog{clog::mname::DATA, clog::op::INIT};

clog::LogFields Fatal(error err) { return {clog::mname::DATA, clog::op::INIT, std::move(err)}; }

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

class PosixSignals final : public SignalSource {
 public:
  PosixSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
  }
  void Register() override { pthread_sigmask(SIG_BLOCK, &set_, nullptr); }
  int Wait() override {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
    return sig;
  }

 private:
  sigset_t set_;
};

// What start-up, the signal thread and the clean-up thread share. Held by
// shared pointer: when the listener fails, Run returns while the signal
// thread still waits.
struct Proc {
  explicit Proc(EntryDeps d) : deps(std::move(d)) {}

  EntryDeps deps;
  Rendezvous<bool> shutdownChan;
  Rendezvous<bool> shutdownDoneChan;

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<drest::CloudLayer> dataCAL;
  std::shared_ptr<drest::HTTPRest> rest;
  bool signalTaken = false;
  bool startedUp = false;  // start-up has subscribed and decided on serving
  bool shutdownDone = false;
};

// Runs `act` unless Done() comes within `grace`.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds grace, std::function<void()> act) {
    if (!act) return;
    thread_ = std::thread([this, grace, act = std::move(act)] {
      NameThread("stop-watchdog");
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, grace, [&] { return done_; })) return;
      lk.unlock();
      act();
    });
  }
  ~Watchdog() { Done(); }
  void Done() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void Shutdown(Proc& p) {
  kLog.Infof("Vantaglide Data Service going down...");
  std::function<void()> endStoreCalls;
  if (p.deps.cancelStoreCalls) {
    endStoreCalls = [&p] {
      kLog.Infof("Ending the object-store calls still running after %v",
                 rest::FormatDuration(p.deps.storeCallStopGrace));
      p.deps.cancelStoreCalls();
    };
  }
  Watchdog storeCalls(p.deps.storeCallStopGrace, std::move(endStoreCalls));
  // Waits until the clean-up thread takes it: while it waits for a sweep or
  // between two rows. It exists once start-up has built the cloud layer.
  p.shutdownChan.Send(true);

  std::shared_ptr<drest::HTTPRest> rest;
  std::shared_ptr<drest::CloudLayer> cal;
  {
    // A stop taken during start-up lets start-up finish its last steps
    // first, so nothing it starts is left running after the stop.
    std::unique_lock lk(p.mu);
    p.cv.wait(lk, [&] { return p.startedUp; });
    rest = p.rest;
    cal = p.dataCAL;
  }
  // Answers the requests in progress first; makes Do return in Run.
  if (rest) rest->Shutdown();
  p.deps.unInitEncPolicyNotify();
  if (cal) cal->Stop();
  p.deps.storeFini();
  p.deps.stopProfiling();
  p.shutdownDoneChan.Recv();
}

}  // namespace

std::shared_ptr<SignalSource> ProcessSignals() { return std::make_shared<PosixSignals>(); }

int Run(EntryDeps deps) {
  auto p = std::make_shared<Proc>(std::move(deps));

  // Before any other thread exists, so every thread inherits the mask.
  p->deps.signals->Register();
  clog::SetCompName("KEL-Data");
  // The first log call: it sets logging up.
  kLog.Debugf("Registered signal handlers (Interrupt only for now)..");
  std::thread signalThread([p] {
    NameThread("signals");
    (void)p->deps.signals->Wait();
    {
      std::lock_guard lk(p->mu);
      p->signalTaken = true;
    }
    kLog.Infof("Received SIGINT..");
    Shutdown(*p);
    {
      std::lock_guard lk(p->mu);
      p->shutdownDone = true;
    }
    p->cv.notify_all();
  });

  kLog.Infof("Vantaglide Data Service in action...");
  p->deps.startProfiling();
  if (error err = p->deps.initPublicKey()) Fatal(err).Fatalf("Failed to initialize the verify keys");
  if (error err = p->deps.initKELKeys()) Fatal(err).Fatalf("Failed to initialize the KEL key");
  if (error err = p->deps.storeInit()) Fatal(err).Fatalf("Error initializing DB, exiting, err: %v\n", err);
  auto made = p->deps.newCAL();
  if (made.err || !made.value) {
    error err = made.err ? made.err : Errorf("no cloud layer");
    Fatal(err).Fatalf("Error initializing kafka brokers, exiting, err: %v\n", err);
  }
  {
    std::lock_guard lk(p->mu);
    p->dataCAL = made.value;
  }

  CleanupDeps cleanup{made.value, p->deps.listUnused, p->deps.sweepInterval};
  std::thread cleanupThread([p, cleanup] {
    NameThread("cleanup");
    backGroundCleanupofObjectsandChunks(cleanup, p->shutdownChan, p->shutdownDoneChan);
  });

  p->deps.initEncPolicyNotify();

  std::shared_ptr<drest::HTTPRest> rest;
  {
    std::lock_guard lk(p->mu);
    // A stop taken during start-up: never start serving.
    if (!p->signalTaken) {
      rest = drest::NewHTTPRest(made.value, p->deps.services);
      p->rest = rest;
    }
    p->startedUp = true;
  }
  p->cv.notify_all();
  if (rest) {
    if (p->deps.onRestMade) p->deps.onRestMade(rest);
    // Do logs how serving ended.
    (void)(p->deps.restAddress.empty() ? rest->Do() : rest->Serve(drest::ServerOptionsFor(p->deps.restAddress)));
  }

  std::unique_lock lk(p->mu);
  if (p->signalTaken) {
    p->cv.wait(lk, [&] { return p->shutdownDone; });
    lk.unlock();
    signalThread.join();
    cleanupThread.join();
    return 0;
  }
  lk.unlock();
  // The listener never served and no stop was asked for: the service cannot
  // do its work, so the process ends as failed.
  signalThread.detach();
  cleanupThread.detach();
  return 1;
}

}  // namespace tef::dataservice
