// A named pool of worker threads. Submitters never wait for a free worker:
// a task is taken at once, kept in an unbounded pending queue while every
// worker is busy, and handed out one at a time in arrival order. A submitter
// places its own task (on offer, or behind the pending ones), and the worker
// that takes the offered task puts the next pending one on offer, so a task
// never waits for another thread to wake. The manager thread takes in what
// was handed over before the pool started, writes the keep-alive lines and
// drops what is left at a stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/pool/queue.h"
#include "foundation/pool/task.h"

namespace tef::pool {

// The refusal AddTask gives once a stop has begun.
inline constexpr std::string_view kShuttingDownText =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";
// The fault Do raises once a stop has begun.
inline constexpr std::string_view kCantStartText =
    "WorkerPool in Shutdown progress/complete mode. Cant start now";

class WorkerPool {
 public:
  // State bits.
  static constexpr int kCreated = 1;
  static constexpr int kStopStarted = 2;
  static constexpr int kStopped = 4;

  explicit WorkerPool(int num_workers);
  // Stops the pool (as Stop) when it is still running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers and the manager; once per pool. Throws tef::Fault
  // when a stop has begun or the pool was started already.
  void Do(std::string name);

  // Places the task (see above), or before Do hands it to the manager, and
  // returns once it has been taken (never waits for a worker). Refused with kShuttingDownText once a stop began;
  // a refused task is neither run nor abandoned. The pool must outlive the
  // call (it wakes a worker after letting its lock go).
  tef::error AddTask(std::shared_ptr<task::Task> t);

  // Orderly stop: no new tasks, waits for the manager and the workers (a
  // running task finishes first). Tasks not yet handed to a worker are
  // dropped and get Abandon with an error. Later calls only log.
  void Stop();

  // Immediate stop: the manager and the workers end without taking more
  // work; tasks not yet handed to a worker get Abandon. Leaves the state
  // bits unchanged, but later AddTask calls are refused.
  void Abort();

  // Tasks in the pending queue now (not the one held for the next hand-off).
  std::int64_t GetPendingTaskCount() const noexcept;

  const std::string& Name() const noexcept { return name_; }
  int State() const;

  // Keep-alive periods; settable before Do so tests need not wait.
  void SetTickPeriods(std::chrono::milliseconds manager, std::chrono::milliseconds worker);

 private:
  void setShutdownCompleted() { state_ |= kStopped; }
  void setShutdownStarted() { state_ |= kStopStarted; }
  bool shutdownCompleted() const { return (state_ & kStopped) != 0; }
  bool shutdownStarted() const { return (state_ & kStopStarted) != 0; }

  void PendingQManager();
  void Work(std::string worker_name, std::string thread_name);
  void WorkLoop(const std::string& worker_name);
  void RunOne(const std::string& label, const std::shared_ptr<task::Task>& t);
  void JoinAll();

  // A task taken in (by AddTask, or by the manager for what was handed
  // over before Do): on offer when nothing is held, else pending. Under mu_;
  // AfterPlaced wakes a worker for an offer and logs, once mu_ is let go
  // (a worker woken under the lock would only block on it).
  // A worker's own wake-up: idle workers wait each on their own, so the
  // one woken for an offer is the one idle the shortest time (its caches,
  // stack and per-thread state still warm) instead of the longest.
  struct Slot {
    std::condition_variable cv;
    bool listed = false;  // in idle_
  };
  struct Placed {
    std::shared_ptr<task::Task> task;
    bool queued;
    std::int64_t len;
    std::int64_t before;
    Slot* wake = nullptr;
  };
  Placed PlaceUnsafe(std::shared_ptr<task::Task> t);
  void AfterPlaced(Placed placed, const std::string& name);
  // The held task has been taken by a worker: count it out and put the next
  // pending one on offer. Under mu_; AfterMoved, once mu_ is let go, wakes a
  // worker for that offer and logs.
  struct Moved {
    std::shared_ptr<task::Task> task;
    std::shared_ptr<task::Task> next;
    std::int64_t outgoing = 0;
    std::int64_t len_before = 0;
    std::int64_t len_after = 0;
    Slot* wake = nullptr;
  };
  Moved MoveOnUnsafe();
  void AfterMoved(Moved moved, const std::string& name);
  // The most recently idle worker, taken off the idle list; null when every
  // worker is busy (the next to finish finds the offer itself). Under mu_.
  Slot* PopIdleUnsafe();
  // Wakes every worker (kill, hand-off closed). Under mu_.
  void WakeAllWorkersUnsafe();

  const int num_workers_;
  std::string name_;
  std::chrono::milliseconds manager_tick_{std::chrono::seconds(30)};
  std::chrono::milliseconds worker_tick_{std::chrono::seconds(60)};

  // Serialises Stop (and Do and Abort, which also touch the threads).
  std::mutex sequencer_;
  std::vector<std::thread> threads_;  // guarded by sequencer_

  // Everything below is guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable mgr_cv_;   // manager: intake, close, kill
  // One per worker started, kept for the pool's life (a deque: adding one
  // moves none), so a wake-up after mu_ is let go never reaches a freed one.
  std::deque<Slot> slots_;
  // Workers waiting for an offer, the most recently idle last.
  std::vector<Slot*> idle_;
  std::condition_variable sub_cv_;   // submitters: their task taken
  int state_ = kCreated;
  bool started_ = false;
  bool aborted_ = false;
  bool kill_ = false;
  bool mgr_running_ = false;
  // Every thread of Do has started: until then a task goes through the
  // intake, where a failed start refuses it, instead of being placed where
  // no thread would ever run or abandon it.
  bool all_started_ = false;
  bool intake_closed_ = false;
  bool handoff_closed_ = false;
  // The intake: tasks handed over and not yet taken by the manager. Each
  // submitter waits until the manager has taken its own (taken_seq_ passes
  // the sequence number it got).
  struct Handed {
    std::uint64_t seq;
    std::shared_ptr<task::Task> task;
  };
  std::deque<Handed> intake_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t taken_seq_ = 0;
  // Held for the next hand-off and mirrored in offer_ (by PlaceUnsafe, or by
  // MoveOnUnsafe when the worker that took it moves on).
  std::shared_ptr<task::Task> held_;
  // The task offered to the workers; a worker takes it by moving it out.
  std::shared_ptr<task::Task> offer_;
  std::int64_t incoming_ = 0;
  std::int64_t outgoing_ = 0;

  // The pending queue, guarded by mu_ while the manager runs; the manager
  // empties it alone once it has stopped (nothing is on offer then, so no
  // worker moves on and no submitter places).
  queueTunsafe::Queue<std::shared_ptr<task::Task>> inQ_;
  std::atomic<std::int64_t> pending_{0};
};

std::unique_ptr<WorkerPool> NewWorkerPool(int num_workers);

// The OS thread name for a pool thread: `suffix` kept whole, the pool name
// cut to fit the 15 bytes the OS allows.
std::string ShortThreadName(std::string_view pool_name, std::string_view suffix);

}  // namespace tef::pool
