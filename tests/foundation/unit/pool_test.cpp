#include "foundation/pool/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/clog/clog.h"
#include "foundation/pool/durtext.h"
#include "foundation/pool/queue.h"

namespace tef::pool {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must succeed; only reached when the code
// under test hangs.
constexpr auto kPatience = 20s;

// A task that runs a function and hands its outcome to a waiting caller the
// way the service's tasks do: a one-shot promise.
class ProbeTask : public task::Task {
 public:
  explicit ProbeTask(std::function<void()> fn = {}) : fn_(std::move(fn)), fut_(done_.get_future()) {}

  void Execute() override {
    if (fn_) fn_();
    done_.set_value(nullptr);
  }
  void Abandon(tef::error err) override {
    abandoned_++;
    done_.set_value(std::move(err));
  }
  std::string Describe() const override { return "{probe}"; }

  // The caller's side: the outcome, or "hung" when none came.
  std::shared_future<tef::error>& Outcome() { return fut_; }
  bool Answered() const { return fut_.wait_for(0s) == std::future_status::ready; }
  bool AnsweredWithin(std::chrono::seconds s) const { return fut_.wait_for(s) == std::future_status::ready; }
  int abandoned() const { return abandoned_.load(); }

 private:
  std::function<void()> fn_;
  std::promise<tef::error> done_;
  std::shared_future<tef::error> fut_;
  std::atomic<int> abandoned_{0};
};

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string ThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Sends the log to a file of its own at debug level, so tests can read the
// lines the pool writes.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/pooltest-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    path_ = path;
    file_ = fdopen(fd, "w");
    ASSERT_NE(file_, nullptr);
    clog::Logger opts;
    opts.File = file_;
    opts.LogLevel = "debug";
    clog::ClogInit(opts);
  }
  void TearDown() override {
    clog::Logger opts;
    opts.LogLevel = "error";
    clog::ClogInit(opts);  // back to standard output before the file goes
    if (file_) std::fclose(file_);
    std::remove(path_.c_str());
  }

  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines of the given level whose text holds `part`.
  std::vector<std::string> Find(std::string_view level, std::string_view part) const {
    std::vector<std::string> out;
    const std::string lv = "level=" + std::string(level) + " ";
    for (auto& l : Lines()) {
      if (l.find(lv) != std::string::npos && l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Index of the first line at or after `from` holding `part`, or -1.
  long IndexOf(std::string_view part, long from = 0) const {
    auto lines = Lines();
    for (long i = from; i < static_cast<long>(lines.size()); ++i) {
      if (lines[static_cast<std::size_t>(i)].find(part) != std::string::npos) return i;
    }
    return -1;
  }
  bool WaitForLine(std::string_view part) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (IndexOf(part) >= 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::string path_;
  std::FILE* file_ = nullptr;
};

template <class Pred>
bool Eventually(Pred p) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return p();
}

TEST_F(PoolTest, OneWorkerRunsTasksInArrivalOrderWithoutBlockingSubmitter) {
  auto pool = NewWorkerPool(1);
  pool->Do("order");

  Gate gate;
  std::atomic<bool> started{false};
  auto blocker = std::make_shared<ProbeTask>([&] {
    started = true;
    gate.Wait();
  });
  ASSERT_EQ(pool->AddTask(blocker), nullptr);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  std::mutex mu;
  std::vector<int> ran;
  std::vector<std::shared_ptr<ProbeTask>> tasks;
  for (int i = 1; i <= 5; ++i) {
    tasks.push_back(std::make_shared<ProbeTask>([&, i] {
      std::lock_guard lk(mu);
      ran.push_back(i);
    }));
    // Returns although the only worker is busy.
    ASSERT_EQ(pool->AddTask(tasks.back()), nullptr);
  }
  // One task is held for the next hand-off, the other four wait in the queue.
  EXPECT_TRUE(Eventually([&] { return pool->GetPendingTaskCount() == 4; }));
  EXPECT_TRUE(ran.empty());

  gate.Open();
  for (auto& t : tasks) {
    ASSERT_TRUE(t->AnsweredWithin(kPatience));
    EXPECT_EQ(t->Outcome().get(), nullptr);
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pool->GetPendingTaskCount(), 0);
  pool->Stop();

  EXPECT_EQ(Find("debug", "Immediately processing the task. len=0 Incoming=0 of pool order").size(), 1u);
  EXPECT_EQ(Find("debug", "Immediately processing the task. len=0 Incoming=1 of pool order").size(), 1u);
  EXPECT_EQ(Find("debug", "Queued the task in pending. len=4 Incoming=5 of pool order").size(), 1u);
  EXPECT_EQ(Find("debug", "Got task &{probe} on pool order:").size(), 6u);
  EXPECT_EQ(Find("debug", "Incoming task: &{probe} on pool order").size(), 6u);
  EXPECT_EQ(Find("debug", "Moved task out of pending to taskQ. task=&{probe} Outgoing=6 and pending is 0 of pool order")
                .size(),
            1u);
}

TEST_F(PoolTest, WorkersRunConcurrentlyOnNamedThreads) {
  auto pool = NewWorkerPool(3);
  pool->Do("data");

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::string> names;
  std::atomic<int> met{0};
  std::vector<std::shared_ptr<ProbeTask>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(std::make_shared<ProbeTask>([&] {
      std::unique_lock lk(mu);
      names.insert(ThreadName());
      ++arrived;
      cv.notify_all();
      // Only reachable when all three run at the same time.
      if (cv.wait_for(lk, kPatience, [&] { return arrived == 3; })) met++;
    }));
    ASSERT_EQ(pool->AddTask(tasks.back()), nullptr);
  }
  for (auto& t : tasks) ASSERT_TRUE(t->AnsweredWithin(kPatience));
  EXPECT_EQ(met.load(), 3);
  EXPECT_EQ(names, (std::set<std::string>{"data#1", "data#2", "data#3"}));
  pool->Stop();

  for (const char* w : {"Running: data#1", "Running: data#2", "Running: data#3"}) {
    EXPECT_EQ(Find("debug", w).size(), 1u) << w;
  }
  EXPECT_EQ(Find("debug", "Started all (3) workers..").size(), 1u);
  EXPECT_EQ(Find("info", "[Started PendingQManager.. %s data]").size(), 1u);
  EXPECT_EQ(Find("debug", "PendingQManager: Running on pool data :").size(), 1u);
  EXPECT_EQ(Find("debug", "Received task:0x").size(), 3u);
  EXPECT_EQ(Find("debug", "Elapsed time:").size(), 3u);
}

// Tasks coming one at a time go to the worker idle the shortest time (its
// caches and per-thread state still warm), not round all the workers.
TEST_F(PoolTest, TasksOneAtATimeStayOnTheMostRecentlyIdleWorker) {
  auto pool = NewWorkerPool(8);
  pool->Do("data");
  std::set<std::string> names;
  for (int i = 0; i < 24; ++i) {
    auto t = std::make_shared<ProbeTask>([&] { names.insert(ThreadName()); });
    ASSERT_EQ(pool->AddTask(t), nullptr);
    ASSERT_TRUE(t->AnsweredWithin(kPatience));
    // Time for the worker to be idle again; a late one only lets the task
    // after go to the worker idle just before it.
    std::this_thread::sleep_for(20ms);
  }
  pool->Stop();
  // Round the workers it would be all eight.
  EXPECT_LE(names.size(), 3u) << names.size() << " workers ran 24 tasks given one at a time";
}

// A task that places another is still running when its worker comes back
// for the offer, so the idle worker woken for it may find it gone; that
// worker must be woken for the next offer all the same.
TEST_F(PoolTest, AWorkerWhoseOfferWasTakenIsWokenForTheNext) {
  auto pool = NewWorkerPool(2);
  pool->Do("data");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);  // both workers idle
    Gate gate;
    auto a = std::make_shared<ProbeTask>([&] { gate.Wait(); });
    auto first = std::make_shared<ProbeTask>([&] { EXPECT_EQ(pool->AddTask(a), nullptr); });
    ASSERT_EQ(pool->AddTask(first), nullptr);
    ASSERT_TRUE(first->AnsweredWithin(kPatience));
    std::this_thread::sleep_for(30ms);  // one worker holds a, the other is idle
    auto b = std::make_shared<ProbeTask>();
    ASSERT_EQ(pool->AddTask(b), nullptr);
    // Far below the workers' one-minute keep-alive, which alone would wake it.
    EXPECT_TRUE(b->AnsweredWithin(5s)) << "round " << i << ": a worker sat idle beside a task on offer";
    gate.Open();
    ASSERT_TRUE(b->AnsweredWithin(kPatience));
    ASSERT_TRUE(a->AnsweredWithin(kPatience));
  }
  pool->Stop();
}

TEST(ThreadNames, FitTheOsLimitAndKeepTheWorkerNumber) {
  struct Case {
    std::string_view pool, suffix, want;
  } cases[] = {
      {"data", "#1", "data#1"},
      {"Data Event", "#12", "Data Event#12"},
      {"download worker", "#1", "download work#1"},
      {"download worker", ":mgr", "download wo:mgr"},
      {"", "#3", "#3"},
      // Cut before a two-byte character rather than through it.
      {"abcdefghijkl\xC3\xA9", "#1", "abcdefghijkl#1"},
      {"p", "#1234567890123456", "#12345678901234"},
  };
  for (const auto& c : cases) {
    std::string got = ShortThreadName(c.pool, c.suffix);
    EXPECT_EQ(got, c.want) << c.pool << " " << c.suffix;
    EXPECT_LE(got.size(), 15u);
  }
}

TEST_F(PoolTest, LongPoolNameIsShortenedOnlyForTheOs) {
  auto pool = NewWorkerPool(1);
  pool->Do("download worker");
  std::string name;
  auto t = std::make_shared<ProbeTask>([&] { name = ThreadName(); });
  ASSERT_EQ(pool->AddTask(t), nullptr);
  ASSERT_TRUE(t->AnsweredWithin(kPatience));
  EXPECT_EQ(name, "download work#1");
  pool->Stop();
  EXPECT_EQ(Find("debug", "Running: download worker#1").size(), 1u);
}

// Stop with work held back: the running task finishes, the rest never run,
// and every caller still waiting on a dropped task is answered with an error.
TEST_F(PoolTest, StopDropsPendingTasksAndReleasesTheirCallers) {
  auto pool = NewWorkerPool(1);
  pool->Do("drop");

  Gate gate;
  std::atomic<bool> started{false};
  auto running = std::make_shared<ProbeTask>([&] {
    started = true;
    gate.Wait();
  });
  ASSERT_EQ(pool->AddTask(running), nullptr);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<ProbeTask>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_shared<ProbeTask>([&] { ran++; }));
    ASSERT_EQ(pool->AddTask(held.back()), nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return pool->GetPendingTaskCount() == 3; }));

  std::thread stopper([&] { pool->Stop(); });
  // The manager has given up the held task before the worker is free again.
  ASSERT_TRUE(WaitForLine("Input channel got closed"));
  EXPECT_EQ(pool->AddTask(std::make_shared<ProbeTask>())->Error(), kShuttingDownText);
  gate.Open();
  stopper.join();

  EXPECT_EQ(running->Outcome().get(), nullptr);
  EXPECT_EQ(ran.load(), 0);
  for (auto& t : held) {
    ASSERT_TRUE(t->Answered());
    ASSERT_NE(t->Outcome().get(), nullptr);
    EXPECT_NE(t->Outcome().get()->Error().find("task dropped"), std::string::npos);
    EXPECT_EQ(t->abandoned(), 1);
  }
  EXPECT_EQ(pool->State(), WorkerPool::kCreated | WorkerPool::kStopStarted | WorkerPool::kStopped);

  // The held task is dropped too but is not in the count.
  auto loss = Find("error", "DATALOSS");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_NE(loss[0].find("DATALOSS: 3 tasks pending in the in-memory queue of drop. But, shutting down.."),
            std::string::npos);
  EXPECT_EQ(Find("info", "PendingQManager:: Input channel got closed, exiting. In tasks: 5, Out tasks: 1 on pool drop")
                .size(),
            1u);
  EXPECT_EQ(Find("error", "drop#1: Total jobs processed 1").size(), 1u);
}

TEST_F(PoolTest, StopOfAnIdlePoolEndsManagerThenWorkers) {
  auto pool = NewWorkerPool(2);
  pool->Do("idle");
  pool->Stop();

  const long closed = IndexOf("Input channel got closed, exiting. In tasks: 0, Out tasks: 0 on pool idle");
  const long done = IndexOf("Everyone stopped!!");
  ASSERT_GE(closed, 0);
  ASSERT_GT(done, closed);
  for (const char* w : {"idle#1:", "idle#2:"}) {
    const long out = IndexOf(std::string(w) + " taskQ closed. Out!");
    const long total = IndexOf(std::string(w) + " Total jobs processed 0");
    EXPECT_GT(out, closed) << w;
    EXPECT_GT(total, out) << w;
    EXPECT_LT(total, done) << w;
  }
  EXPECT_EQ(Find("error", "taskQ closed. Out!").size(), 2u);
  EXPECT_TRUE(Find("error", "DATALOSS").empty());
  EXPECT_EQ(Find("info", "msg=\"Received stop request\"").size(), 1u);
  EXPECT_EQ(Find("debug", "msg=\"Everyone stopped!!\"").size(), 1u);
}

TEST_F(PoolTest, AfterStopEverythingIsRefused) {
  auto pool = NewWorkerPool(1);
  pool->Do("late");
  pool->Stop();
  const auto before = Lines().size();

  // A second Stop only says it got the request.
  pool->Stop();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find("Received stop request"), std::string::npos);

  auto t = std::make_shared<ProbeTask>();
  tef::error err = pool->AddTask(t);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "WorkerPool shutting down/already shut down. No new tasks can be served.");
  EXPECT_FALSE(t->Answered());  // neither run nor abandoned: the caller has the error
  EXPECT_EQ(Find("error", "WorkerPool shutting down/already shut down. No new tasks can be served.").size(), 1u);

  try {
    pool->Do("late");
    ADD_FAILURE() << "Do after Stop must fault";
  } catch (const tef::Fault& f) {
    EXPECT_STREQ(f.what(), "WorkerPool in Shutdown progress/complete mode. Cant start now");
  }
}

TEST_F(PoolTest, BadCallsGetClearErrors) {
  auto pool = NewWorkerPool(1);
  pool->Do("bad");
  tef::error err = pool->AddTask(nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("null task"), std::string::npos);
  EXPECT_THROW(pool->Do("bad"), tef::Fault);  // a second start

  // The pool still works.
  auto t = std::make_shared<ProbeTask>();
  ASSERT_EQ(pool->AddTask(t), nullptr);
  ASSERT_TRUE(t->AnsweredWithin(kPatience));
  EXPECT_EQ(t->Outcome().get(), nullptr);
  pool->Stop();
}

// A task that throws fails alone: its caller gets the error, the process and
// the worker go on.
TEST_F(PoolTest, ThrowingTaskFailsAloneAndWorkerGoesOn) {
  auto pool = NewWorkerPool(1);
  pool->Do("throw");
  auto boom = std::make_shared<ProbeTask>([] { throw std::runtime_error("boom"); });
  auto odd = std::make_shared<ProbeTask>([] { throw 42; });
  auto fine = std::make_shared<ProbeTask>();
  ASSERT_EQ(pool->AddTask(boom), nullptr);
  ASSERT_EQ(pool->AddTask(odd), nullptr);
  ASSERT_EQ(pool->AddTask(fine), nullptr);

  ASSERT_TRUE(fine->AnsweredWithin(kPatience));
  EXPECT_EQ(fine->Outcome().get(), nullptr);
  ASSERT_TRUE(boom->Answered());
  ASSERT_NE(boom->Outcome().get(), nullptr);
  EXPECT_EQ(boom->Outcome().get()->Error(), "task failed: boom");
  ASSERT_TRUE(odd->Answered());
  ASSERT_NE(odd->Outcome().get(), nullptr);
  EXPECT_EQ(odd->Outcome().get()->Error(), "task failed: unknown exception");
  pool->Stop();

  EXPECT_EQ(Find("error", "throw#1: Task &{probe} failed: boom").size(), 1u);
  EXPECT_EQ(Find("error", "throw#1: Total jobs processed 3").size(), 1u);
}

TEST_F(PoolTest, StopBeforeStartReleasesWaitingSubmitter) {
  auto pool = NewWorkerPool(1);
  auto t = std::make_shared<ProbeTask>();
  std::promise<tef::error> got;
  std::thread submitter([&] { got.set_value(pool->AddTask(t)); });
  // The submitter waits for a manager that never comes.
  auto fut = got.get_future();
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  pool->Stop();
  submitter.join();
  tef::error err = fut.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), kShuttingDownText);
  EXPECT_FALSE(t->Answered());
}

TEST_F(PoolTest, DestroyingARunningPoolStopsItAndAnswersCallers) {
  Gate gate;
  std::vector<std::shared_ptr<ProbeTask>> held;
  std::atomic<bool> started{false};
  auto running = std::make_shared<ProbeTask>([&] {
    started = true;
    gate.Wait();
  });
  {
    auto pool = NewWorkerPool(1);
    pool->Do("gone");
    ASSERT_EQ(pool->AddTask(running), nullptr);
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_shared<ProbeTask>());
      ASSERT_EQ(pool->AddTask(held.back()), nullptr);
    }
    std::thread opener([&] {
      WaitForLine("Input channel got closed");
      gate.Open();
    });
    pool.reset();
    opener.join();
  }
  EXPECT_EQ(running->Outcome().get(), nullptr);
  for (auto& t : held) {
    ASSERT_TRUE(t->Answered());
    EXPECT_NE(t->Outcome().get(), nullptr);
  }
}

TEST_F(PoolTest, AbortEndsThreadsAndAnswersDroppedTasks) {
  auto pool = NewWorkerPool(1);
  pool->Do("abort");
  Gate gate;
  std::atomic<bool> started{false};
  auto running = std::make_shared<ProbeTask>([&] {
    started = true;
    gate.Wait();
  });
  ASSERT_EQ(pool->AddTask(running), nullptr);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto a = std::make_shared<ProbeTask>();
  auto b = std::make_shared<ProbeTask>();
  ASSERT_EQ(pool->AddTask(a), nullptr);
  ASSERT_EQ(pool->AddTask(b), nullptr);

  std::thread aborter([&] { pool->Abort(); });
  ASSERT_TRUE(WaitForLine("Received kill request! Out!! on pool abort"));
  gate.Open();
  aborter.join();

  EXPECT_EQ(running->Outcome().get(), nullptr);
  for (auto* t : {&a, &b}) {
    ASSERT_TRUE((*t)->Answered());
    EXPECT_NE((*t)->Outcome().get(), nullptr);
  }
  EXPECT_EQ(Find("info", "PendingQManager: Total jobs Incoming: 3 on pool abort").size(), 1u);
  EXPECT_EQ(Find("info", "PendingQManager: Total jobs Outgoing: 1 on pool abort").size(), 1u);
  EXPECT_EQ(Find("info", "abort#1: kill channel! Bailing out...").size(), 1u);
  EXPECT_EQ(pool->State(), WorkerPool::kCreated);

  EXPECT_EQ(pool->AddTask(std::make_shared<ProbeTask>())->Error(), kShuttingDownText);
  pool->Stop();
  EXPECT_EQ(pool->State(), WorkerPool::kCreated | WorkerPool::kStopStarted | WorkerPool::kStopped);
}

TEST_F(PoolTest, KeepAliveLinesOnlyWhenCountsChanged) {
  auto pool = NewWorkerPool(1);
  pool->SetTickPeriods(5ms, 5ms);
  pool->Do("tick");
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(Find("debug", "Waiting for work in the InternalQ").empty());
  EXPECT_TRUE(Find("debug", "Total jobs processed:").empty());

  auto t = std::make_shared<ProbeTask>();
  ASSERT_EQ(pool->AddTask(t), nullptr);
  ASSERT_TRUE(t->AnsweredWithin(kPatience));
  ASSERT_TRUE(WaitForLine("inTaskCnt: 1, outTaskCnt: 1, pending in q 0 on pool tick"));
  ASSERT_TRUE(WaitForLine("tick#1: Total jobs processed: 1"));
  const auto reported = Find("debug", "Waiting for work in the InternalQ").size();
  std::this_thread::sleep_for(60ms);
  pool->Stop();
  // Quiet again once nothing changes.
  EXPECT_EQ(Find("debug", "Waiting for work in the InternalQ").size(), reported);
  EXPECT_EQ(Find("debug", "Total jobs processed:").size(), 1u);
}

// Many submitters at once: every accepted task runs exactly once, and with
// one worker each submitter's tasks run in the order it gave them.
TEST_F(PoolTest, ManySubmittersEveryTaskRunsOnce) {
  clog::Logger quiet;
  quiet.File = file_;
  quiet.LogLevel = "error";
  clog::ClogInit(quiet);

  constexpr int kSubmitters = 8;
  constexpr int kPerSubmitter = 2000;
  for (int workers : {1, 4}) {
    auto pool = NewWorkerPool(workers);
    pool->Do("stress");
    std::vector<std::vector<int>> seen(kSubmitters);  // written by one worker only when workers == 1
    std::atomic<int> runs{0};
    std::vector<std::shared_ptr<ProbeTask>> all(kSubmitters * kPerSubmitter);
    std::vector<std::thread> subs;
    std::atomic<int> refused{0};
    for (int s = 0; s < kSubmitters; ++s) {
      subs.emplace_back([&, s] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          auto t = std::make_shared<ProbeTask>([&, s, i, workers] {
            runs++;
            if (workers == 1) seen[static_cast<std::size_t>(s)].push_back(i);
          });
          all[static_cast<std::size_t>(s * kPerSubmitter + i)] = t;
          if (pool->AddTask(t) != nullptr) refused++;
        }
      });
    }
    for (auto& th : subs) th.join();
    for (auto& t : all) {
      ASSERT_TRUE(t->AnsweredWithin(kPatience));
      EXPECT_EQ(t->Outcome().get(), nullptr);
    }
    pool->Stop();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(runs.load(), kSubmitters * kPerSubmitter);
    if (workers == 1) {
      for (auto& v : seen) {
        ASSERT_EQ(v.size(), static_cast<std::size_t>(kPerSubmitter));
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
      }
    }
  }
}

// Stop racing many submitters: each task is run, answered as dropped, or
// refused to its submitter; none is left without an answer.
TEST_F(PoolTest, StopDuringSubmissionsLeavesNoCallerWaiting) {
  clog::Logger quiet;
  quiet.File = file_;
  quiet.LogLevel = "error";
  clog::ClogInit(quiet);

  constexpr int kSubmitters = 8;
  constexpr int kPerSubmitter = 2000;
  auto pool = NewWorkerPool(2);
  pool->Do("race");
  std::atomic<int> ran{0}, dropped{0}, refused{0}, accepted{0};
  std::vector<std::thread> subs;
  std::vector<std::vector<std::shared_ptr<ProbeTask>>> mine(kSubmitters);
  for (int s = 0; s < kSubmitters; ++s) {
    subs.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        auto t = std::make_shared<ProbeTask>([&] { ran++; });
        if (pool->AddTask(t) == nullptr) {
          accepted++;
          mine[static_cast<std::size_t>(s)].push_back(t);
        } else {
          refused++;
        }
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return accepted.load() > 500; }));
  pool->Stop();
  for (auto& th : subs) th.join();

  for (auto& v : mine) {
    for (auto& t : v) {
      ASSERT_TRUE(t->Answered());
      if (t->Outcome().get() != nullptr) dropped++;
    }
  }
  EXPECT_EQ(ran.load() + dropped.load(), accepted.load());
  EXPECT_EQ(accepted.load() + refused.load(), kSubmitters * kPerSubmitter);
  EXPECT_GT(refused.load(), 0);
}

TEST(PendingQueue, FifoWalkAndClear) {
  queueTunsafe::Queue<int> q;
  EXPECT_EQ(q.Len(), 0);
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());

  q.EnqueueTUnsafe(1);
  q.EnqueueTUnsafe(2);
  auto first = q.NextItem(nullptr);
  ASSERT_NE(first.value, nullptr);
  EXPECT_EQ(*first.value, 1);
  auto second = q.NextItem(first.cursor);
  ASSERT_NE(second.value, nullptr);
  EXPECT_EQ(*second.value, 2);
  auto past = q.NextItem(second.cursor);
  EXPECT_EQ(past.value, nullptr);
  EXPECT_EQ(past.cursor, nullptr);
  // The end cursor handed back starts over.
  EXPECT_EQ(*q.NextItem(past.cursor).value, 1);
  EXPECT_EQ(q.Len(), 2);  // walking changed nothing

  EXPECT_EQ(q.DequeueTUnsafe(), 1);
  q.EnqueueTUnsafe(3);
  EXPECT_EQ(q.DequeueTUnsafe(), 2);
  EXPECT_EQ(q.DequeueTUnsafe(), 3);
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());
  q.EnqueueTUnsafe(4);  // usable again after running empty
  EXPECT_EQ(q.NextItem(nullptr).value != nullptr, true);
  q.Init();
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.NextItem(nullptr).value, nullptr);
}

TEST(PendingQueue, LongQueueClearsWithoutDeepRecursion) {
  queueTunsafe::Queue<std::shared_ptr<int>> q;
  for (int i = 0; i < 1000000; ++i) q.EnqueueTUnsafe(std::make_shared<int>(i));
  EXPECT_EQ(q.Len(), 1000000);
  // Destruction of the queue must not recurse once per cell.
}

TEST(DurationText, GivesTheShortExactForm) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    std::string_view want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {250000000, "250ms"},
      {1234567, "1.234567ms"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {3723500000000, "1h2m3.5s"},
      {3600000000000, "1h0m0s"},
      {-2000000000, "-2s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace tef::pool
