// The process entry: start-up order, the fatal steps, the listener failure,
// and the shutdown on a stop signal, with the service's real listener and
// clean-up thread around a scripted cloud layer. The fatal and exit-status
// cases run in a child process (death tests), the way the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/wait_for.h"
#include "dataservice/entry/entry.h"
#include "dataservice/unit/fake_layer.h"
#include "common/log_capture.h"
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "rest/cjwt/token.h"
#include "rest/unit/cjwt_tokens.h"
#include "rest/unit/http_harness.h"

namespace tef::dataservice {
namespace {

using namespace std::chrono_literals;
using drestest::FakeLayer;

// Signals the test raises by hand.
class FakeSignals final : public SignalSource {
 public:
  void Register() override { registered = true; }
  int Wait() override {
    std::unique_lock lk(mu_);
    ++waits_;
    cv_.wait(lk, [&] { return pending_ != 0; });
    int s = pending_;
    pending_ = 0;
    return s;
  }
  void Raise(int sig) {
    std::lock_guard lk(mu_);
    pending_ = sig;
    cv_.notify_all();
  }
  int Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  std::atomic<bool> registered{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  int waits_ = 0;
};

// Records the steps in the order they run.
class Steps {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

EntryDeps Deps(std::shared_ptr<Steps> steps, std::shared_ptr<FakeLayer> layer, std::shared_ptr<SignalSource> sig) {
  EntryDeps d;
  d.signals = std::move(sig);
  d.startProfiling = [steps] { steps->Add("profiling.start"); };
  d.stopProfiling = [steps] { steps->Add("profiling.stop"); };
  d.initPublicKey = [steps] {
    steps->Add("publicKey");
    return error();
  };
  d.initKELKeys = [steps] {
    steps->Add("kelKey");
    return error();
  };
  d.storeInit = [steps] {
    steps->Add("store.init");
    return error();
  };
  d.storeFini = [steps] { steps->Add("store.fini"); };
  d.newCAL = [steps, layer]() -> Result<std::shared_ptr<drest::CloudLayer>> {
    steps->Add("newCAL");
    return {layer, nullptr};
  };
  d.initEncPolicyNotify = [steps] { steps->Add("encPolicy.notify"); };
  d.unInitEncPolicyNotify = [steps] { steps->Add("encPolicy.close"); };
  d.listUnused = [steps]() -> Result<std::unique_ptr<UnusedChunkRows>> {
    steps->Add("sweep");
    return {nullptr, Errorf("no rows here")};
  };
  d.sweepInterval = 1h;
  d.restAddress = "127.0.0.1:0";
  // A stop that ends within the grace ends no store call.
  d.cancelStoreCalls = [steps] { steps->Add("store.cancel"); };
  return d;
}

std::uint16_t WaitForPort(const std::shared_ptr<drest::HTTPRest>& rest) {
  for (int i = 0; i < 2500 && rest->Port() == 0; ++i) std::this_thread::sleep_for(2ms);
  return rest->Port();
}

// A stop signal while a request is in progress: the request is answered,
// the shutdown runs its steps once and in order, and the status is 0.
TEST(EntryRun, SignalShutsDownInOrderAfterAnsweringTheRequestInProgress) {
  testlog::LogCapture log;
  auto steps = std::make_shared<Steps>();
  auto layer = std::make_shared<FakeLayer>();
  auto sig = std::make_shared<FakeSignals>();
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  layer->onDeleteNow = [&](const calmsg::DeleteChunkObjectsInput&) -> error {
    std::unique_lock lk(m);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return nullptr;
  };
  const std::string key = cjwt::testing::RandomKey();
  cjwt::cjwtclient::SetKeySource([key] { return Secret(key); });

  EntryDeps deps = Deps(steps, layer, sig);
  std::promise<std::shared_ptr<drest::HTTPRest>> made;
  deps.onRestMade = [&](std::shared_ptr<drest::HTTPRest> r) { made.set_value(r); };
  std::atomic<int> status{-1};
  std::thread run([&] { status = dataservice::Run(deps); });

  auto rest = made.get_future().get();
  const std::uint16_t port = WaitForPort(rest);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(sig->registered);

  rest::testing::Reply reply;
  std::thread client([&] {
    rest::testing::CallOptions o;
    o.body = "{\"runid\":1,\"chunkids\":[]}";
    o.headers = {"Content-Type: application/json",
                 "Authorization: Bearer " + cjwt::testing::MakeToken(key, cjwt::testing::ServerClaims())};
    reply = rest::testing::Call("http://127.0.0.1:" + std::to_string(port) + "/api/v1/objects/delete_chunk_immediate",
                                o);
  });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inside; }));
  }
  sig->Raise(SIGTERM);
  std::this_thread::sleep_for(50ms);
  sig->Raise(SIGINT);  // a second signal changes nothing
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status.load(), -1) << "the shutdown waits for the request in progress";
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  client.join();
  run.join();
  cjwt::cjwtclient::SetKeySource(nullptr);

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(sig->Waits(), 1);
  EXPECT_EQ(steps->All(), (std::vector<std::string>{"profiling.start", "publicKey", "kelKey", "store.init", "newCAL",
                                                    "encPolicy.notify", "encPolicy.close", "store.fini",
                                                    "profiling.stop"}));
  EXPECT_EQ(layer->Count("stop"), 1);
  EXPECT_EQ(clog::CompName(), "KEL-Data");

  std::vector<std::string> order;
  for (const auto& l : log.Lines()) {
    for (const char* want : {"Registered signal handlers (Interrupt only for now)..", "Vantaglide Data Service in action...",
                             "Received SIGINT..", "Vantaglide Data Service going down...",
                             "backGroundCleanup shutdown triggred."}) {
      if (l.find(want) != std::string::npos) order.push_back(want);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Registered signal handlers (Interrupt only for now)..",
                                             "Vantaglide Data Service in action...", "Received SIGINT..",
                                             "Vantaglide Data Service going down...",
                                             "backGroundCleanup shutdown triggred."}));
}

// A stop step held by an object store that does not answer: once the grace
// has passed the store calls are ended, and the stop goes on.
TEST(EntryRun, AStopHeldByTheObjectStoreEndsItsCallsAfterTheGrace) {
  testlog::LogCapture log;
  auto steps = std::make_shared<Steps>();
  auto sig = std::make_shared<FakeSignals>();
  EntryDeps deps = Deps(steps, std::make_shared<FakeLayer>(), sig);
  std::mutex m;
  std::condition_variable cv;
  bool canceled = false;
  deps.storeCallStopGrace = 200ms;
  deps.cancelStoreCalls = [&] {
    steps->Add("store.cancel");
    std::lock_guard lk(m);
    canceled = true;
    cv.notify_all();
  };
  deps.unInitEncPolicyNotify = [&] {
    steps->Add("encPolicy.close");
    std::unique_lock lk(m);
    cv.wait_for(lk, 30s, [&] { return canceled; });
  };
  std::promise<std::shared_ptr<drest::HTTPRest>> made;
  deps.onRestMade = [&](std::shared_ptr<drest::HTTPRest> r) { made.set_value(r); };
  std::atomic<int> status{-1};
  std::thread run([&] { status = dataservice::Run(deps); });
  ASSERT_NE(WaitForPort(made.get_future().get()), 0);
  const auto stop = std::chrono::steady_clock::now();
  sig->Raise(SIGTERM);
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(steps->All(), (std::vector<std::string>{"profiling.start", "publicKey", "kelKey", "store.init", "newCAL",
                                                    "encPolicy.notify", "encPolicy.close", "store.cancel",
                                                    "store.fini", "profiling.stop"}));
  EXPECT_NE(log.All().find("Ending the object-store calls still running after 200ms"), std::string::npos);
}

// A signal that comes during start-up: the shutdown waits until the
// clean-up thread runs, and the listener never starts serving.
TEST(EntryRun, SignalDuringStartUpMeansNoServing) {
  testlog::LogCapture log;
  auto steps = std::make_shared<Steps>();
  auto layer = std::make_shared<FakeLayer>();
  auto sig = std::make_shared<FakeSignals>();
  EntryDeps deps = Deps(steps, layer, sig);
  deps.initKELKeys = [steps, sig, &log] {
    sig->Raise(SIGINT);
    // The signal thread logs this once it has taken the stop; a fixed sleep
    // was too short on a loaded machine.
    EXPECT_TRUE(testenv::WaitFor([&] { return log.Count({"Received SIGINT.."}) == 1; }));
    steps->Add("kelKey");
    return error();
  };
  bool restMade = false;
  deps.onRestMade = [&](std::shared_ptr<drest::HTTPRest>) { restMade = true; };
  EXPECT_EQ(dataservice::Run(deps), 0);
  EXPECT_FALSE(restMade);
  EXPECT_EQ(steps->All(), (std::vector<std::string>{"profiling.start", "publicKey", "kelKey", "store.init", "newCAL",
                                                    "encPolicy.notify", "encPolicy.close", "store.fini",
                                                    "profiling.stop"}));
}

// ---- How the process ends (in a child process) ---------------------------------

// True in the child process a death test runs its statement in.
bool InDeathTestChild() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmd.find("gtest_internal_run_death_test") != std::string::npos;
}

class EntryExit : public ::testing::Test {
 public:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child names the folder after its parent, so both use the same.
    const bool child = InDeathTestChild();
    dir_ = std::filesystem::temp_directory_path() /
           ("entry-exit-" + std::to_string(child ? ::getppid() : ::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (!child) std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Log lines to standard error, where the death test reads them.
  static void LogToStderr() { (void)clog::ClogInit(clog::Logger{stderr, "debug", {}}); }

  // A step that leaves a mark the parent can look for.
  std::function<error()> Touch(const std::string& name) {
    auto path = dir_ / name;
    return [path] {
      std::ofstream(path) << "ran";
      return error();
    };
  }
  bool Touched(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  std::filesystem::path dir_;
};

// What each child runs; they end the process themselves.
[[noreturn]] void MissingKeyChild(EntryExit& t) {
  EntryExit::LogToStderr();
  EntryDeps d = Deps(std::make_shared<Steps>(), std::make_shared<FakeLayer>(), std::make_shared<FakeSignals>());
  d.initPublicKey = [] { return cjwt::cjwtclient::InitPublicKey(); };
  d.initKELKeys = t.Touch("kel");
  d.storeInit = t.Touch("db");
  d.newCAL = [touch = t.Touch("cal")]() -> Result<std::shared_ptr<drest::CloudLayer>> { return {nullptr, touch()}; };
  (void)dataservice::Run(d);
  std::_Exit(0);
}

[[noreturn]] void FailedStepChild(EntryExit& t, const std::string& step) {
  EntryExit::LogToStderr();
  EntryDeps d = Deps(std::make_shared<Steps>(), std::make_shared<FakeLayer>(), std::make_shared<FakeSignals>());
  if (step == "kelKey") d.initKELKeys = [] { return teferr::New(teferr::ErrInternalError, "Failed to get the kelKey"); };
  if (step == "store") d.storeInit = [] { return teferr::New(teferr::ErrInitDBFailed, "Failed to get DB details"); };
  if (step == "cal") {
    d.newCAL = []() -> Result<std::shared_ptr<drest::CloudLayer>> { return {nullptr, Errorf("no brokers")}; };
  }
  d.onRestMade = [touch = t.Touch("served")](std::shared_ptr<drest::HTTPRest>) { (void)touch(); };
  (void)dataservice::Run(d);
  std::_Exit(0);
}

[[noreturn]] void BadListenerChild() {
  EntryExit::LogToStderr();
  EntryDeps d = Deps(std::make_shared<Steps>(), std::make_shared<FakeLayer>(), std::make_shared<FakeSignals>());
  d.restAddress = "127.0.0.1:not-a-port";
  std::_Exit(dataservice::Run(d));
}

[[noreturn]] void RealSignalsChild(EntryExit& t) {
  EntryExit::LogToStderr();
  auto steps = std::make_shared<Steps>();
  EntryDeps d = Deps(steps, std::make_shared<FakeLayer>(), ProcessSignals());
  d.storeFini = [steps, touch = t.Touch("fini")] {
    (void)touch();
    steps->Add("store.fini");
  };
  d.onRestMade = [](std::shared_ptr<drest::HTTPRest> rest) {
    // Started after the signals were registered: they stay blocked here too.
    std::thread([rest] {
      WaitForPort(rest);
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(20ms);
      ::kill(::getpid(), SIGINT);
    }).detach();
  };
  const int status = dataservice::Run(d);
  std::fprintf(stderr, "steps=%zu\n", steps->All().size());
  std::_Exit(status);
}

TEST_F(EntryExit, MissingPublicKeyEndsStartUpBeforeTheDatabase) {
  setenv("TEF_FS_ROOT", dir_.c_str(), 1);  // no key files under it
  EXPECT_EXIT(MissingKeyChild(*this), ::testing::ExitedWithCode(1), "Failed to initialize the verify keys");
  unsetenv("TEF_FS_ROOT");
  EXPECT_FALSE(Touched("kel"));
  EXPECT_FALSE(Touched("db"));
  EXPECT_FALSE(Touched("cal"));
}

TEST_F(EntryExit, EachFailedStartUpStepEndsTheProcessWithItsLine) {
  struct Case {
    const char* step;
    const char* line;
  };
  const Case cases[] = {
      {"kelKey", "Failed to initialize the KEL key"},
      {"store", "Error initializing DB, exiting, err: ErrInitDBFailed: Failed to get DB details"},
      {"cal", "Error initializing kafka brokers, exiting, err: no brokers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EXIT(FailedStepChild(*this, c.step), ::testing::ExitedWithCode(1), c.line);
    EXPECT_FALSE(Touched("served"));
  }
}

// The listener cannot start: the service cannot work, so the status says so.
TEST_F(EntryExit, ListenerThatCannotStartEndsWithStatusOne) {
  EXPECT_EXIT(BadListenerChild(), ::testing::ExitedWithCode(1), "Error while starting data listener ");
}

// Real SIGTERM and SIGINT to the process: one shutdown, status 0.
TEST_F(EntryExit, RealSignalsShutTheServiceDown) {
  EXPECT_EXIT(RealSignalsChild(*this), ::testing::ExitedWithCode(0),
              "Received SIGINT\\.\\.(.|\n)*Vantaglide Data Service going down(.|\n)*steps=9");
  EXPECT_TRUE(Touched("fini"));
}

}  // namespace
}  // namespace tef::dataservice
