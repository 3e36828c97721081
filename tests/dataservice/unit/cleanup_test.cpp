// The clean-up thread with a short interval, a result set the test lays out
// and a cloud layer that records (and can fail or hold) each deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dataservice/entry/cleanup.h"
#include "dataservice/unit/fake_layer.h"
#include "common/log_capture.h"

namespace tef::dataservice {
namespace {

using namespace std::chrono_literals;
using drestest::FakeLayer;

// Runs the clean-up loop on its own thread over rows held in memory, and checks which deletions
// reach the fake cloud layer, what is logged and how the loop ends. The list callback hands each
// sweep a new cursor over a copy of rows_, so a test lays out rows_, list_err_ and the deletion
// hook before Start. Stopping is a handshake: a send on stop_, a receive on done_, then the join.
// The last two tests leave the loop out and check the interval setting and the blocking hand-over
// of the queue itself.
struct Row {
  std::string chunk, object;
  bool unreadable = false;
};

class FakeRows final : public UnusedChunkRows {
 public:
  FakeRows(std::vector<Row> rows, std::shared_ptr<std::atomic<int>> closed)
      : rows_(std::move(rows)), closed_(std::move(closed)) {}
  // pos_ starts at -1, so the first call lands on row 0. With no rows it becomes 0, which is not
  // below 0, and the sweep ends at once.
  bool Next() override { return ++pos_ < static_cast<int>(rows_.size()); }
  error Scan(std::string& chunk, std::string& object) override {
    const Row& r = rows_[pos_];
    chunk = r.chunk;
    object = r.object;
    return r.unreadable ? Errorf("sql: Scan error on column index 1") : nullptr;
  }
  void Close() override { closed_->fetch_add(1); }

 private:
  std::vector<Row> rows_;
  int pos_ = -1;
  std::shared_ptr<std::atomic<int>> closed_;
};

class CleanupTest : public ::testing::Test {
 protected:
  // The thread takes its own copy of deps but reaches the fixture through this, so it must be
  // joined before the fixture goes. Destroying a thread that is still joinable ends the process.
  void Start(std::chrono::milliseconds interval = 20ms) {
    CleanupDeps deps;
    deps.cal = layer_;
    deps.interval = interval;
    deps.list = [this]() -> Result<std::unique_ptr<UnusedChunkRows>> {
      std::lock_guard lk(mu_);
      // Counted before the error is returned, so WaitForLists also works when each listing fails.
      ++lists_;
      cv_.notify_all();
      if (list_err_) return {nullptr, list_err_};
      return {std::make_unique<FakeRows>(rows_, closed_), nullptr};
    };
    thread_ = std::thread([this, deps] { backGroundCleanupofObjectsandChunks(deps, stop_, done_); });
  }

  // Sends the stop request and takes the acknowledgement.
  void Stop() {
    // Send blocks until the loop takes the request. The acknowledgement is received before the
    // join, since the loop would otherwise stay blocked handing it over.
    stop_.Send(true);
    EXPECT_TRUE(done_.Recv());
    thread_.join();
  }

  // A loop that never lists fails after 10 s instead of hanging. The ASSERT returns from this
  // helper only, and the calling test goes on.
  void WaitForLists(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return lists_ >= n; }));
  }

  testlog::LogCapture log_;
  std::shared_ptr<FakeLayer> layer_ = std::make_shared<FakeLayer>();
  Rendezvous<bool> stop_, done_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ while the loop runs. Tests read it without the lock only after Stop has joined
  // the thread.
  int lists_ = 0;
  error list_err_;
  std::vector<Row> rows_;
  std::shared_ptr<std::atomic<int>> closed_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(CleanupTest, SweepDeletesEachListedObjectAndGoesOnAfterFailures) {
  rows_ = {{"c1", "o1"}, {"c2", "o2"}, {"c3", "o3", true}, {"c4", "o4"}};
  layer_->onDeleteFromCloud = [](std::string_view object, std::string_view) -> error {
    if (object == "o2") return Errorf("bucket gone");
    if (object.empty()) return Errorf("no such object");
    return nullptr;
  };
  Start();
  WaitForLists(2);  // the first sweep has ended
  Stop();
  auto calls = layer_->Calls();
  // A second sweep may add calls before the stop is taken, so the total has only a lower bound and
  // just the first four are compared.
  ASSERT_GE(calls.size(), 4u);
  // An unreadable row deletes nothing: its object id is left empty.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"deleteFromCloud:o1/c1", "deleteFromCloud:o2/c2", "deleteFromCloud:/c3",
                                      "deleteFromCloud:o4/c4"}));
  EXPECT_GE(log_.Count({"level=warning", "Error deleting chunk details from chunk journal and cloud, err: bucket gone"}),
            1);
  EXPECT_GE(log_.Count({"level=warning", "Scanning chunk details from chunk journal with usecount zero failed"}), 1);
  EXPECT_GE(log_.Count({"backGroundCleanup triggred for deleted objects."}), 1);
  EXPECT_GE(closed_->load(), 1);
}

TEST_F(CleanupTest, ListingFailureIsAWarningAndTheNextSweepTriesAgain) {
  list_err_ = Errorf("ErrDBAccessFailed: Error occurred while querying for deleted chunks");
  Start();
  WaitForLists(2);
  Stop();
  // The second wake-up comes from inside the listing, before its warning is written. Stop joins
  // the thread first, so both warnings are there to count.
  EXPECT_GE(log_.Count({"level=warning", "Getting chunk details from chunk journal with usecount zero failed, Err: "
                                         "ErrDBAccessFailed"}),
            2);
  EXPECT_EQ(layer_->Count("deleteFromCloud"), 0);
}

TEST_F(CleanupTest, StopWhileWaitingIsAcknowledgedWithoutASweep) {
  Start(1h);
  Stop();
  // Zero listings also shows that the loop waits one interval before its first sweep.
  EXPECT_EQ(lists_, 0);
  EXPECT_EQ(log_.Count({"backGroundCleanup shutdown triggred."}), 1);
}

// The longest interval the setting can give (2562047h47m16s) waits and
// stops like any other: its timer clamps instead of wrapping.
TEST_F(CleanupTest, LongestIntervalStillWaitsAndStops) {
  // This is 9223372036854 ms. Added to the current time in 64-bit nanoseconds it would pass the
  // maximum and give a deadline in the past, and a sweep would start at once.
  Start(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()));
  std::this_thread::sleep_for(50ms);
  Stop();
  EXPECT_EQ(lists_, 0);
}

// A stop during a sweep is taken before the next row: the deletion in
// progress is finished, the rest is left for a later run.
TEST_F(CleanupTest, StopDuringASweepEndsItBeforeTheNextRow) {
  for (int i = 0; i < 50; ++i) rows_.push_back({"c" + std::to_string(i), "o" + std::to_string(i)});
  std::mutex m;
  std::condition_variable cv;
  bool inFirst = false, letGo = false;
  layer_->onDeleteFromCloud = [&](std::string_view object, std::string_view) -> error {
    if (object == "o0") {
      std::unique_lock lk(m);
      inFirst = true;
      cv.notify_all();
      cv.wait(lk, [&] { return letGo; });
    }
    return nullptr;
  };
  Start();
  {
    // The stop may go out only once the first deletion is running. Sent earlier, it could be taken
    // during the wait before the sweep.
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inFirst; }));
  }
  std::atomic<bool> stopSent{false};
  // Send blocks until the loop takes the stop, and the loop is held in o0, so sending from the
  // test's own thread would deadlock.
  std::thread stopper([&] {
    stop_.Send(true);
    stopSent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(stopSent) << "the stop is taken only between rows";
  {
    std::lock_guard lk(m);
    letGo = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(done_.Recv());
  thread_.join();
  EXPECT_EQ(layer_->Calls(), std::vector<std::string>{"deleteFromCloud:o0/c0"});
  EXPECT_EQ(closed_->load(), 1);
}

TEST(SweepIntervalSetting, ReadsAPositiveDuration) {
  testlog::LogCapture log;
  const char* old = std::getenv("TEF_SWEEP_INTERVAL");
  // Copied because setenv may invalidate the pointer from getenv. Later, old is only tested for
  // null, which tells unset from empty.
  const std::string saved = old ? old : "";
  struct Case {
    const char* value;  // null: unset
    std::chrono::milliseconds want;
    bool warned;
  };
  // Unset and empty give one hour silently. Zero, negative, unreadable and unitless values give
  // one hour with a warning, and "1.5m" is 90 s.
  const Case cases[] = {
      {nullptr, 1h, false}, {"", 1h, false},   {"90s", 90s, false}, {"1.5m", 90s, false},
      {"0", 1h, true},      {"-5s", 1h, true}, {"soon", 1h, true},  {"10", 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("TEF_SWEEP_INTERVAL", c.value, 1);
    } else {
      unsetenv("TEF_SWEEP_INTERVAL");
    }
    log.Mark();
    EXPECT_EQ(SweepInterval(), c.want);
    EXPECT_EQ(log.Count({"level=warning", "TEF_SWEEP_INTERVAL"}), c.warned ? 1 : 0);
  }
  if (old) {
    setenv("TEF_SWEEP_INTERVAL", saved.c_str(), 1);
  } else {
    unsetenv("TEF_SWEEP_INTERVAL");
  }
}

TEST(RendezvousQueue, SendWaitsForTheReceiver) {
  Rendezvous<bool> q;
  EXPECT_FALSE(q.TryRecv());
  EXPECT_FALSE(q.RecvUntil(std::chrono::steady_clock::now() + 5ms));
  std::atomic<bool> sent{false};
  std::thread s([&] {
    q.Send(true);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Recv(), true);
  // sent is set after Send returns, so it is certain to be true only after the join.
  s.join();
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace tef::dataservice
