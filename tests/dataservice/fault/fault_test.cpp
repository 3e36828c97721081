// The service under a steady load while one of its dependencies fails: the
// database killed or paused, the object store killed or paused, the
// configuration tree killed or paused (and the service started while it does
// not answer), the broker killed. Each fault is injected into a service of
// the test's own, on its own port and data. Checked each time: while the
// fault lasts the answers are the routes' error answers, in time; after it
// the service serves again without a restart; afterwards every chunk
// answered 200 and not deleted downloads byte for byte and the audit finds
// the journals and the bucket consistent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "audit.h"
#include "common/stack_env.h"
#include "common/wait_for.h"
#include "foundation/czk/czk.h"
#include "foundation/czk/internal.h"
#include "load.h"
#include "private_stack.h"

namespace tef::fault {
namespace {

using namespace std::chrono_literals;
using e2e::Reply;
using e2e::Service;
using e2e::TheWorld;

// Short limits, so that a stalled dependency shows within seconds: a request
// waits 4 s for its task, a database call 2 s for its answer.
const std::map<std::string, std::string> kLimits = {
    {"TEF_DB_CONNECT_TIMEOUT", "1s"}, {"TEF_DB_READ_TIMEOUT", "2s"},  {"TEF_DB_WRITE_TIMEOUT", "2s"},
    {"TEF_DB_POOL_WAIT_TIMEOUT", "1s"}, {"TEF_TASK_WAIT_TIMEOUT", "4s"}, {"TEF_SWEEP_INTERVAL", "5s"}};

// No answer may take longer: the limits above, with room for a loaded
// machine. The immediate delete works on the request's own thread, where
// only the answer deadline (60 s) bounds it.
constexpr auto kAnswerBound = 12s;
constexpr auto kDeleteNowBound = 70s;
// A pause outlasts the answer bound, so a wait without its limit shows.
constexpr auto kPause = 15s;
constexpr auto kOutage = 5s;
constexpr auto kRecoveryBound = 30s;
// Requests may still meet the fault's backlog just after recovery.
constexpr auto kAfterRecovery = 2s;

// The windows the checks read are filled by counting the load's requests,
// not by waiting a time that a fast machine needs: answered 200 before the
// first fault; answered while a fault is in effect (begun after it took
// effect), one of them an error on the chunk path; begun after a recovery's
// window. A slow machine only makes them longer, up to kAwait each.
constexpr std::size_t kBefore = 12;
constexpr std::size_t kDuring = 6;
constexpr std::size_t kAfter = 12;
constexpr auto kAwait = 60s;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Ok(const Op& op) { return op.status == 200 && op.transport.empty(); }

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size() && i < 20; ++i) s += "\n  " + v[i];
  if (v.size() > 20) s += "\n  (" + std::to_string(v.size() - 20) + " more)";
  return s;
}

// One fault: when it was injected, when the injection had taken effect,
// when it was mended, when the service served again; and whether requests on
// the chunk path fail while it lasts.
struct Window {
  std::string name;
  bool onChunkPath = true;
  Clock::time_point fault, inEffect, mend, recovered;
};

class Faults : public ::testing::Test {
 protected:
  void TearDown() override {
    if (load_ && !checked_) {
      load_->Stop();
      // A test that ended early: what the load had met so far.
      if (HasFailure()) Note("load stopped: " + Summary() + Lines(load_->Violations()));
    }
    // The tree client's threads must not outlive the test into the exit.
    czk::internal::Reset();
  }

  // The private services, the world seeded on them and, unless told not
  // to, the service with the suite's limits, at the given log level.
  void Begin(const std::vector<std::string>& services, const std::string& level = "info", bool start = true) {
    t0_ = Clock::now();
    stack_ = &PrivateStack::Of(services);
    ASSERT_EQ(stack_->Error(), "");
    for (const char* s : {"db", "zk", "kafka", "kafka-tls", "s3"}) TEF_REQUIRE_SERVICE(s);
    ASSERT_NO_THROW((void)TheWorld());
    ASSERT_EQ(czk::SetConfigParam("loglevel", level), nullptr);
    Note("stack up and seeded");
    if (start) {
      ASSERT_EQ(StartService(), "");
      Note("service serves");
    }
  }

  // Where the time goes, for whoever reads a slow run.
  void Note(const std::string& what) { std::fprintf(stderr, "[%7.2f s] %s\n", Secs(Clock::now() - t0_), what.c_str()); }

  std::string StartService() {
    svc_ = std::make_unique<Service>(e2e::ServiceOptions{kLimits, true});
    return svc_->Start();
  }

  void StartLoad() {
    load_ = std::make_unique<Load>(*svc_);
    load_->Start();
    ASSERT_TRUE(AwaitLoad("answered 200 before the first fault", kBefore, Ok));
  }

  // Lets the load run until `want` of its answered requests match `pred`
  // (described by `what`), for at most kAwait.
  ::testing::AssertionResult AwaitLoad(const std::string& what, std::size_t want,
                                       const std::function<bool(const Op&)>& pred) {
    const auto from = Clock::now();
    const std::size_t seen = load_->Await(want, from + kAwait, pred);
    Note(std::to_string(seen) + " requests " + what + " (" + std::to_string(Secs(Clock::now() - from)) + " s)");
    if (seen >= want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "awaited " << want << " requests " << what << ", saw " << seen
                                         << " within " << Secs(kAwait) << " s";
  }

  // The load's requests by route and answer.
  std::string Summary() const {
    std::map<std::string, std::size_t> n;
    for (const Op& op : load_->Ops()) {
      const std::string answer = !op.transport.empty() ? "no answer"
                                 : op.code.empty()       ? std::to_string(op.status)
                                                         : std::to_string(op.status) + " " + op.code;
      ++n[std::string(RouteName(op.route)) + " " + answer];
    }
    std::string s = std::to_string(load_->Ops().size()) + " requests:";
    for (const auto& [what, count] : n) s += " " + what + " x" + std::to_string(count) + ";";
    return s;
  }

  // Injects the fault, holds it for `hold` and on until the load has met
  // it, mends it and waits until the service serves again.
  template <class F, class M>
  void Inject(const std::string& name, bool onChunkPath, F inject, std::chrono::seconds hold, M mend) {
    Window w{name, onChunkPath, Clock::now(), {}, {}, {}};
    Note(name + ": fault");
    ASSERT_EQ(inject(), "");
    w.inEffect = Clock::now();
    std::this_thread::sleep_for(hold);
    auto met = AwaitLoad("answered while " + name + ", begun after", kDuring,
                         [from = w.inEffect](const Op& op) { return op.start >= from; });
    if (met && onChunkPath) {
      met = AwaitLoad("answered an error while " + name, 1, [from = w.fault](const Op& op) {
        return op.route != Route::DeleteNow && !Ok(op) && op.end >= from;
      });
    }
    ASSERT_EQ(mend(), "");
    w.mend = Clock::now();
    Note(name + ": mended");
    ASSERT_TRUE(met);
    windows_.push_back(w);
    ASSERT_NO_FATAL_FAILURE(WaitRecovered(windows_.back()));
  }

  // One upload, its download and its immediate delete, all answered 200.
  bool Probe() {
    const std::string data = ChunkBytes(static_cast<uint64_t>(Clock::now().time_since_epoch().count()), 1000);
    const std::string bearer = "Authorization: Bearer " + e2e::Token("server");
    nlohmann::json arg = {{"runid", 7}, {"tierid", TheWorld().plainTier}, {"checksum", e2e::Md5Base64(data)}};
    Reply up = e2e::Post(svc_->Url("/api/v1/objects/upload_chunk"), {bearer, "TEF-Arg: " + arg.dump()}, data);
    if (up.status != 200) return false;
    auto j = nlohmann::json::parse(up.body, nullptr, false);
    if (!j.is_object() || !j.contains("chunkid")) return false;
    const std::string id = j["chunkid"].get<std::string>();
    Reply down = e2e::Post(svc_->Url("/api/v1/objects/download_chunk"),
                           {bearer, "TEF-Arg: " + nlohmann::json{{"chunkid", id}}.dump()}, "");
    nlohmann::json del = {{"runid", 7}, {"chunkids", {{{"chunkid", id}}}}};
    Reply gone = e2e::Post(svc_->Url("/api/v1/objects/delete_chunk_immediate"), {bearer}, del.dump());
    return down.status == 200 && down.body == data && gone.status == 200;
  }

  // Recovered once a probe is answered: the backlog's grace runs from its
  // answer, not its start, so that a slow probe does not shorten it.
  void WaitRecovered(Window& w) {
    const auto until = w.mend + kRecoveryBound;
    while (Clock::now() < until) {
      const auto t = Clock::now();
      if (Probe()) {
        w.recovered = Clock::now();
        Note(w.name + ": serves again: a probe begun " + std::to_string(Secs(t - w.mend)) +
             " s after the mend was answered in " + std::to_string(Secs(w.recovered - t)) + " s");
        ASSERT_TRUE(AwaitLoad("begun " + std::to_string(kAfterRecovery.count()) + " s or more after " + w.name +
                                  " ended",
                              kAfter, [from = w.recovered + kAfterRecovery](const Op& op) { return op.start > from; }));
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << w.name << ": the service did not serve again within " << Secs(kRecoveryBound) << " s of the fault's end";
  }

  // Every answer in time; errors only the routes' own, only while a fault
  // on the chunk path lasted, and some while it did; requests answered
  // before, during and after each fault; every request after the faults
  // answered 200.
  void CheckAnswers() {
    load_->Stop();
    checked_ = true;
    Note("load stopped");
    const auto& ops = load_->Ops();
    std::vector<std::string> late, outside;
    std::vector<std::size_t> during(windows_.size(), 0), answered(windows_.size(), 0);
    std::map<Route, double> slowest;
    std::size_t errors = 0, before = 0, after = 0;
    const auto lastEnd = windows_.empty() ? t0_ : windows_.back().recovered + kAfterRecovery;
    for (const Op& op : ops) {
      const auto took = op.end - op.start;
      slowest[op.route] = std::max(slowest[op.route], Secs(took));
      const std::string what = std::string(RouteName(op.route)) + " at " + std::to_string(Secs(op.start - t0_)) +
                               " s: " + std::to_string(op.status) + " " + op.code + op.transport + " after " +
                               std::to_string(Secs(took)) + " s";
      if (took > (op.route == Route::DeleteNow ? kDeleteNowBound : kAnswerBound)) late.push_back(what);
      if (op.start > lastEnd) ++after;
      if (!windows_.empty() && Ok(op) && op.end < windows_.front().fault) ++before;
      for (std::size_t i = 0; i < windows_.size(); ++i) {
        if (op.start >= windows_[i].inEffect && op.end < windows_[i].mend) ++answered[i];
      }
      if (Ok(op)) continue;
      ++errors;
      bool explained = false;
      for (std::size_t i = 0; i < windows_.size(); ++i) {
        const Window& w = windows_[i];
        if (!w.onChunkPath || op.end < w.fault || op.start > w.recovered + kAfterRecovery) continue;
        explained = true;
        if (op.route != Route::DeleteNow && op.end < w.mend) ++during[i];
      }
      if (!explained) outside.push_back(what);
    }
    std::string summary = std::to_string(ops.size()) + " requests, " + std::to_string(errors) + " answered an error;";
    for (const auto& [route, secs] : slowest) {
      summary += " slowest " + std::string(RouteName(route)) + " " + std::to_string(secs) + " s;";
    }
    Note(summary);
    EXPECT_TRUE(late.empty()) << "answers later than their bound:" << Lines(late);
    EXPECT_TRUE(outside.empty()) << "errors outside the faults on the chunk path:" << Lines(outside);
    if (!windows_.empty()) {
      EXPECT_GE(before, kBefore) << "only " << before << " requests were answered 200 before the first fault";
    }
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      EXPECT_GE(answered[i], kDuring) << windows_[i].name << ": only " << answered[i]
                                      << " requests were made and answered while it lasted";
      if (windows_[i].onChunkPath) {
        EXPECT_GT(during[i], 0u) << windows_[i].name << ": no request was answered an error while it lasted";
      }
    }
    EXPECT_GE(after, kAfter) << "only " << after << " requests were made " << Secs(kAfterRecovery)
                             << " s or more after the service recovered";
    EXPECT_TRUE(load_->Violations().empty()) << "answers no failing dependency explains:" << Lines(load_->Violations());
  }

  // As a client goes on after the faults; then the journals and the bucket.
  void CheckData() {
    load_->Settle(60s);
    EXPECT_TRUE(load_->Violations().empty()) << Lines(load_->Violations());
    EXPECT_GT(load_->Live(), 0u);
    Note("every chunk checked: " + std::to_string(load_->Live()) + " live of " + std::to_string(load_->Uploaded()) +
         " uploaded");

    const e2e::World& w = TheWorld();
    auto lister = audit::AccountBuckets(*w.sql, Secret(w.kelKey));
    audit::Options o;
    o.grace = 0s;
    Result<audit::Report> r;
    // The test's own pool may hold connections the faults broke.
    for (int i = 0; i < 5; ++i) {
      o.now = Time::Now();
      r = audit::Run(*w.sql, *lister, o);
      if (!r.err) break;
      std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    audit::Print(r.value, f, 20);
    std::fclose(f);
    const std::string report(buf, len);
    std::free(buf);
    EXPECT_TRUE(r.value.Complete()) << report;
    EXPECT_EQ(r.value.Inconsistencies(), 0u) << report;
    EXPECT_GE(r.value.objectRows, load_->Live()) << report;

    // The same as an operator runs it, with the service's settings.
    Ran tool = RunProgram({TEF_AUDIT_EXE, "--grace", "0s"}, e2e::ServiceEnvironment({}), w.dir + "/work", 120s);
    EXPECT_EQ(tool.status, 0) << tool.output;
    EXPECT_NE(tool.output.find("inconsistencies: 0"), std::string::npos) << tool.output;
    Note("audited: " + std::to_string(r.value.Count(audit::Kind::Orphan)) + " orphans, " +
         std::to_string(r.value.Count(audit::Kind::SweepPending)) + " awaiting the sweep");
  }

  // The chunk buffers the service has lent out, from its status page.
  std::optional<std::size_t> BuffersOut() {
    Reply st = e2e::Get(svc_->ProfilingUrl("/debug/pprof/status"));
    const std::string key = "\nchunk_buffers_out: ";
    const auto at = st.body.find(key);
    if (st.status != 200 || at == std::string::npos) return std::nullopt;
    return std::strtoull(st.body.c_str() + at + key.size(), nullptr, 10);
  }

  // Every chunk buffer back in the pool.
  void CheckBuffers() {
    Reply st = e2e::Get(svc_->ProfilingUrl("/debug/pprof/status"));
    ASSERT_EQ(st.status, 200) << st.err;
    ASSERT_NE(st.body.find("pid: " + std::to_string(svc_->Pid()) + "\n"), std::string::npos)
        << "the profiling port is served by another process:\n"
        << st.body;
    testenv::WaitFor(
        [&] {
          if (st.body.find("chunk_buffers_out: 0\n") != std::string::npos) return true;
          st = e2e::Get(svc_->ProfilingUrl("/debug/pprof/status"));
          return false;
        },
        15s, 100ms);
    EXPECT_NE(st.body.find("chunk_buffers_out: 0\n"), std::string::npos) << st.body;
  }

  void ExpectStop() {
    const auto stop = Clock::now();
    svc_->Signal(SIGTERM);
    auto status = svc_->WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << "the service did not end within 60 s of SIGTERM\n" << svc_->Log();
    EXPECT_EQ(*status, 0) << svc_->Log();
    EXPECT_LT(Clock::now() - stop, 30s) << "the stop took " << Secs(Clock::now() - stop) << " s";
    Note("stopped in " + std::to_string(Secs(Clock::now() - stop)) + " s");
  }

  // Writes the tree's log level (the tree may still be setting up again).
  void SetLevel(const std::string& level) {
    error err;
    testenv::WaitFor([&] { return !(err = czk::SetConfigParam("loglevel", level)); }, 30s, 500ms);
    ASSERT_EQ(err, nullptr) << ErrText(err);
  }

  PrivateStack* stack_ = nullptr;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Load> load_;
  bool checked_ = false;
  std::vector<Window> windows_;
  Clock::time_point t0_ = Clock::now();
};

TEST_F(Faults, DatabaseKilledThenPausedLongerThanARequestWaits) {
  ASSERT_NO_FATAL_FAILURE(Begin({"db"}));
  ASSERT_NO_FATAL_FAILURE(StartLoad());
  ASSERT_NO_FATAL_FAILURE(Inject(
      "database killed", true, [&] { return stack_->Kill("db"); }, kOutage, [&] { return stack_->Start("db"); }));
  ASSERT_NO_FATAL_FAILURE(Inject(
      "database paused", true, [&] { return stack_->Pause("db"); }, kPause, [&] { return stack_->Resume("db"); }));
  CheckAnswers();
  CheckData();
  CheckBuffers();
  ExpectStop();
}

// The S3 server is killed (SIGTERM would empty its data folder) and started
// again on its port and data, then paused.
TEST_F(Faults, ObjectStoreKilledThenPausedLongerThanARequestWaits) {
  ASSERT_NO_FATAL_FAILURE(Begin({"db", "s3"}));
  ASSERT_NO_FATAL_FAILURE(StartLoad());
  ASSERT_NO_FATAL_FAILURE(Inject(
      "object store killed", true, [&] { return stack_->Kill("s3"); }, kOutage, [&] { return stack_->Start("s3"); }));
  ASSERT_NO_FATAL_FAILURE(Inject(
      "object store paused", true, [&] { return stack_->Pause("s3"); }, kPause, [&] { return stack_->Resume("s3"); }));
  CheckAnswers();
  CheckData();
  CheckBuffers();

  // A stop while uploads and a sweep wait on a store that does not answer:
  // their calls would hold it for their deadline (180 s).
  ASSERT_EQ(stack_->Pause("s3"), "");
  std::vector<std::thread> held;
  for (int i = 0; i < 4; ++i) held.emplace_back([&] { (void)Probe(); });
  // Each held upload keeps its buffer until its put ends.
  std::optional<std::size_t> out;
  EXPECT_TRUE(testenv::WaitFor([&] { return (out = BuffersOut()).value_or(0) >= 4; }, 30s, 50ms))
      << "awaited 4 uploads holding their buffers on the paused store, saw " << out.value_or(0) << " within 30 s";
  Note("4 uploads wait on the paused store");
  ExpectStop();
  for (auto& t : held) t.join();
  ASSERT_EQ(stack_->Resume("s3"), "");
}

// The tree is not on the chunk path: no request fails. After each fault the
// service follows the tree's log level again (paused past the session's
// time-out, the session ends and is set up again). A service started while
// the tree does not answer (paused: it takes the connection and says
// nothing) or is gone ends at its start-up, in time, with the product key's
// fatal line; once the tree is back one starts.
TEST_F(Faults, ConfigTreeKilledThenPausedAndAStartWhileItIsDown) {
  ASSERT_NO_FATAL_FAILURE(Begin({"db", "zk"}, "error"));
  ASSERT_NO_FATAL_FAILURE(StartLoad());
  ASSERT_NO_FATAL_FAILURE(Inject(
      "tree killed", false, [&] { return stack_->Kill("zk"); }, kOutage, [&] { return stack_->Start("zk"); }));
  ASSERT_NO_FATAL_FAILURE(SetLevel("info"));
  EXPECT_TRUE(svc_->WaitLog("Received Download Object request", 60s))
      << "the level written after the tree came back was not followed";
  Note("level followed");
  ASSERT_NO_FATAL_FAILURE(Inject(
      "tree paused", false, [&] { return stack_->Pause("zk"); }, kOutage, [&] { return stack_->Resume("zk"); }));
  ASSERT_NO_FATAL_FAILURE(SetLevel("debug"));
  EXPECT_TRUE(svc_->WaitLog("opUploadObjectStart", 60s)) << "the level written after the pause was not followed";
  Note("level followed");
  CheckAnswers();
  CheckData();
  CheckBuffers();
  ExpectStop();

  for (const char* how : {"paused", "killed"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(std::string(how) == "paused" ? stack_->Pause("zk") : stack_->Kill("zk"), "");
    svc_ = std::make_unique<Service>(e2e::ServiceOptions{kLimits, true});
    const auto start = Clock::now();
    ASSERT_EQ(svc_->Start(false), "");
    auto status = svc_->WaitExit(90s);
    ASSERT_TRUE(status.has_value()) << "still starting 90 s later\n" << svc_->Log();
    EXPECT_EQ(*status, 1) << svc_->Log();
    EXPECT_NE(svc_->Log().find("Failed to initialize the KEL key"), std::string::npos) << svc_->Log();
    // Start-up meets the tree twice before it gives up (the logging set-up,
    // which no log call waits for, and the product key), each attempt
    // bounded by the 5 s dial limit.
    EXPECT_LT(Clock::now() - start, 30s) << "the start-up waited on the tree";
    Note(std::string("started while the tree is ") + how + ": ended after " +
         std::to_string(Secs(Clock::now() - start)) + " s");
  }
  ASSERT_EQ(stack_->Start("zk"), "");
  ASSERT_EQ(StartService(), "");
  EXPECT_TRUE(Probe());
  ExpectStop();
}

// The broker is not on the chunk path either. Once it is back the service's
// consumer reads again; and a stop while it is gone is not held by it.
TEST_F(Faults, BrokerKilledAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(Begin({"db", "kafka"}));
  ASSERT_NO_FATAL_FAILURE(StartLoad());
  ASSERT_NO_FATAL_FAILURE(Inject(
      "broker killed", false, [&] { return stack_->Kill("kafka"); }, kOutage, [&] { return stack_->Start("kafka"); }));
  CheckAnswers();
  CheckData();

  ASSERT_EQ(e2e::Produce("CloudAccounts", "{not json"), "");
  EXPECT_TRUE(svc_->WaitLog("Error decoding(JSON) add/modify cloud account request", 60s))
      << "the consumer did not read after the broker came back";
  Note("the consumer reads again");

  CheckBuffers();
  ASSERT_EQ(stack_->Kill("kafka"), "");
  ExpectStop();
}

}  // namespace
}  // namespace tef::fault
