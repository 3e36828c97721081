#include "foundation/pool/pool.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <exception>
#include <typeinfo>
#include <utility>

#include "foundation/clog/clog.h"
#include "foundation/pool/durtext.h"

namespace tef::task {

std::string Task::Describe() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

void TefFormat(text::Sink& out, const Task& t, const text::Spec&) {
  try {
    out.Append(t.Describe());
  } catch (...) {
    out.Append("?");
  }
}

}  // namespace tef::task

namespace tef::pool {
namespace {

using Clock = std::chrono::steady_clock;
using TaskPtr = std::shared_ptr<task::Task>;

constexpr std::string_view kMgr = "PendingQManager:";

clog::LogFields Tags(std::string_view op) { return clog::LogFields{clog::mname::THREADPOOL, op, nullptr}; }

// The address of a task, as the worker's log line shows its reference.
std::string Address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

void SetThreadName(const std::string& name) {
  // Naming is cosmetic; a failure must not stop the thread.
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

// Abandon must not throw, but it is caller code: contain it.
void SafeAbandon(const TaskPtr& t, const tef::error& err) noexcept {
  try {
    t->Abandon(err);
  } catch (const std::exception& e) {
    Tags(clog::op::EXECUTE).Errorf("Abandon of task %v threw: %s", t, std::string_view(e.what()));
  } catch (...) {
    Tags(clog::op::EXECUTE).Errorf("Abandon of task %v threw", t);
  }
}

tef::error DroppedError(const std::string& pool) {
  return Errorf("WorkerPool " + pool + " stopped before the task ran: task dropped");
}

}  // namespace

std::string ShortThreadName(std::string_view pool_name, std::string_view suffix) {
  constexpr std::size_t kMax = 15;  // the OS limit, without the terminator
  if (suffix.size() >= kMax) return std::string(suffix.substr(0, kMax));
  std::size_t keep = std::min(pool_name.size(), kMax - suffix.size());
  // Do not cut a UTF-8 sequence in two.
  if (keep < pool_name.size()) {
    while (keep > 0 && (static_cast<unsigned char>(pool_name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out(pool_name.substr(0, keep));
  out.append(suffix);
  return out;
}

WorkerPool::WorkerPool(int num_workers) : num_workers_(num_workers) {}

std::unique_ptr<WorkerPool> NewWorkerPool(int num_workers) {
  return std::make_unique<WorkerPool>(num_workers);
}

WorkerPool::~WorkerPool() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = started_ && !shutdownCompleted() && !aborted_;
  }
  // Threads left running would outlive the object they use.
  if (running) {
    Stop();
  } else {
    std::lock_guard seq(sequencer_);
    JoinAll();
  }
}

void WorkerPool::SetTickPeriods(std::chrono::milliseconds manager, std::chrono::milliseconds worker) {
  std::lock_guard lk(mu_);
  manager_tick_ = manager;
  worker_tick_ = worker;
}

int WorkerPool::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::int64_t WorkerPool::GetPendingTaskCount() const noexcept {
  return pending_.load(std::memory_order_relaxed);
}

void WorkerPool::Do(std::string name) {
  std::lock_guard seq(sequencer_);
  {
    std::lock_guard lk(mu_);
    // A second set of threads would run beside the first (and the queue
    // below belongs to a running manager).
    if (started_ && !shutdownStarted()) throw Fault("WorkerPool " + name_ + " already started");
    if (!started_) {
      inQ_.Init();
      pending_.store(0, std::memory_order_relaxed);
    }
    if (shutdownStarted() || shutdownCompleted()) throw Fault(std::string(kCantStartText));
    started_ = true;
    mgr_running_ = true;
    name_ = std::move(name);
  }
  try {
    threads_.reserve(static_cast<std::size_t>(std::max(num_workers_, 0)) + 1);
    for (int i = 1; i <= num_workers_; ++i) {
      std::string wname = text::Sprintf("%s#%v", name_, i);
      std::string tname = ShortThreadName(name_, "#" + std::to_string(i));
      threads_.emplace_back(&WorkerPool::Work, this, std::move(wname), std::move(tname));
    }
    Tags(clog::op::INIT).Debugf("Started all (%v) workers..\n", num_workers_);
    threads_.emplace_back(&WorkerPool::PendingQManager, this);
  } catch (const std::exception& e) {
    // Out of threads: end the ones started, so nothing waits on a pool that
    // cannot run, and refuse tasks from now on.
    {
      std::lock_guard lk(mu_);
      kill_ = true;
      aborted_ = true;
      mgr_running_ = false;
      WakeAllWorkersUnsafe();
      sub_cv_.notify_all();
    }
    JoinAll();
    throw Fault("WorkerPool " + name_ + " cannot start its threads: " + e.what());
  }
  {
    std::lock_guard lk(mu_);
    all_started_ = true;
  }
  Tags(clog::op::INIT).Info("Started PendingQManager.. %s", name_);
}

tef::error WorkerPool::AddTask(std::shared_ptr<task::Task> t) {
  auto refused = [&] {
    Tags(clog::op::ENQUEUE).Errorf("%s", kShuttingDownText);
    return Errorf(std::string(kShuttingDownText));
  };
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = name_;
    if (shutdownStarted() || shutdownCompleted() || aborted_) return refused();
  }
  // A null task would fault the worker that runs it.
  if (!t) return Errorf("WorkerPool " + name + ": cannot add a null task");
  Tags(clog::op::INIT).Debugf("Got task %+v on pool %s:\n", t, name);

  std::unique_lock lk(mu_);
  // Checked again under the lock that Stop marks the stop with, so no task
  // is handed to a closed intake.
  if (shutdownStarted() || shutdownCompleted() || aborted_) {
    lk.unlock();
    return refused();
  }
  // Nothing waits before it in the intake: the task is placed at once (on
  // offer, or behind the pending ones), just as the manager would place it,
  // so neither the submitter nor the worker waits for the manager to wake.
  if (mgr_running_ && all_started_ && !intake_closed_ && !kill_ && intake_.empty()) {
    Placed placed = PlaceUnsafe(std::move(t));
    lk.unlock();
    AfterPlaced(std::move(placed), name);
    return nullptr;
  }
  const std::uint64_t my = next_seq_++;
  intake_.push_back(Handed{my, std::move(t)});
  mgr_cv_.notify_one();
  // Returns once the manager has taken it. Without a manager that will ever
  // take it (stopped or aborted before or without Do) the hand-over fails.
  sub_cv_.wait(lk, [&] { return taken_seq_ > my || (!mgr_running_ && (intake_closed_ || kill_)); });
  if (taken_seq_ > my) return nullptr;
  for (auto it = intake_.begin(); it != intake_.end(); ++it) {
    if (it->seq == my) {
      intake_.erase(it);
      break;
    }
  }
  lk.unlock();
  return refused();
}

void WorkerPool::Stop() {
  Tags(clog::op::STOP).Infof("Received stop request");
  std::lock_guard seq(sequencer_);
  {
    std::lock_guard lk(mu_);
    if (shutdownCompleted()) return;
    setShutdownStarted();
    intake_closed_ = true;
    mgr_cv_.notify_all();
    sub_cv_.notify_all();
  }
  JoinAll();
  {
    std::lock_guard lk(mu_);
    setShutdownCompleted();
  }
  Tags(clog::op::STOP).Debugf("Everyone stopped!!");
}

void WorkerPool::Abort() {
  std::lock_guard seq(sequencer_);
  {
    std::lock_guard lk(mu_);
    kill_ = true;
    aborted_ = true;
    mgr_cv_.notify_all();
    WakeAllWorkersUnsafe();
    sub_cv_.notify_all();
  }
  Tags(clog::op::STOP).Infof("Abort!");
  JoinAll();
  Tags(clog::op::STOP).Debugf("Everyone stopped!!");
}

void WorkerPool::JoinAll() {
  for (auto& th : threads_) {
    if (th.joinable()) th.join();
  }
  threads_.clear();
}

WorkerPool::Placed WorkerPool::PlaceUnsafe(TaskPtr t) {
  Placed p{t, held_ != nullptr, 0, 0};
  if (p.queued) {
    inQ_.EnqueueTUnsafe(std::move(t));
  } else {
    held_ = std::move(t);
    offer_ = held_;
    p.wake = PopIdleUnsafe();
  }
  p.len = inQ_.Len();
  pending_.store(p.len, std::memory_order_relaxed);
  p.before = incoming_++;
  return p;
}

void WorkerPool::AfterPlaced(Placed placed, const std::string& name) {
  if (placed.wake != nullptr) placed.wake->cv.notify_one();
  Tags(clog::op::ENQUEUE).Debugf("%s Incoming task: %+v on pool %s\n", kMgr, placed.task, name);
  // Not held longer: a worker may run the task already, and its end should
  // not wait for this reference.
  placed.task.reset();
  if (placed.queued) {
    Tags(clog::op::ENQUEUE)
        .Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kMgr, placed.len, placed.before,
                name);
  } else {
    Tags(clog::op::ENQUEUE)
        .Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", kMgr, placed.len,
                placed.before, name);
  }
}

WorkerPool::Moved WorkerPool::MoveOnUnsafe() {
  Moved m;
  m.outgoing = ++outgoing_;
  m.task = std::move(held_);
  m.len_before = inQ_.Len();
  if (auto head = inQ_.DequeueTUnsafe()) {
    held_ = std::move(*head);
    offer_ = held_;
    m.wake = PopIdleUnsafe();
  }
  m.len_after = inQ_.Len();
  pending_.store(m.len_after, std::memory_order_relaxed);
  m.next = held_;
  return m;
}

void WorkerPool::AfterMoved(Moved moved, const std::string& name) {
  if (moved.wake != nullptr) moved.wake->cv.notify_one();
  Tags(clog::op::DEQUEUE)
      .Debugf("%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s", kMgr,
              moved.task, moved.outgoing, moved.len_before, name);
  moved.task.reset();
  if (moved.next) {
    Tags(clog::op::DEQUEUE)
        .Debugf("%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s", kMgr, moved.next,
                moved.len_after, name);
  }
}

WorkerPool::Slot* WorkerPool::PopIdleUnsafe() {
  if (idle_.empty()) return nullptr;
  Slot* s = idle_.back();
  idle_.pop_back();
  s->listed = false;
  return s;
}

void WorkerPool::WakeAllWorkersUnsafe() {
  for (Slot& s : slots_) s.cv.notify_all();
}

void WorkerPool::PendingQManager() {
  SetThreadName(ShortThreadName(name_, ":mgr"));
  try {
    Tags(clog::op::INIT).Debugf("%s Running on pool %s :\n", kMgr, name_);
    std::int64_t rep_in = 0, rep_out = 0;
    std::vector<TaskPtr> dropped;
    std::unique_lock lk(mu_);
    const auto period = manager_tick_;
    auto tick = Clock::now() + period;
    bool killed = false;

    for (;;) {
      if (Clock::now() >= tick) {
        tick += period;
        if (incoming_ != rep_in || outgoing_ != rep_out) {
          const std::int64_t pend = inQ_.Len();
          const std::int64_t in = incoming_, out = outgoing_;
          lk.unlock();
          Tags(clog::op::KEEPALIVE)
              .Debugf("%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in q %d on pool %s",
                      kMgr, in, out, pend, name_);
          lk.lock();
          rep_in = in;
          rep_out = out;
        }
        continue;
      }
      mgr_cv_.wait_until(lk, tick, [&] {
        return kill_ || !intake_.empty() || intake_closed_;
      });

      if (kill_) {
        killed = true;
        break;
      }
      if (!intake_.empty()) {
        TaskPtr t = std::move(intake_.front().task);
        intake_.pop_front();
        ++taken_seq_;
        sub_cv_.notify_all();
        // Placed before the lock is let go: a submitter released just now
        // must not find the pool looking idle and overtake its own task.
        Placed placed = PlaceUnsafe(std::move(t));
        lk.unlock();
        AfterPlaced(std::move(placed), name_);
        lk.lock();
        continue;
      }
      if (intake_closed_) break;
      // Otherwise the tick came due; handled at the top.
    }

    // Whatever no worker has taken is dropped: withdraw the offer first, so
    // no worker takes it while we shut down.
    if (held_ && offer_) {
      offer_.reset();
      dropped.push_back(std::move(held_));
    }
    held_.reset();
    const std::int64_t pend = inQ_.Len();
    const std::int64_t incoming = incoming_, outgoing = outgoing_;
    lk.unlock();

    if (killed) {
      auto stop = Tags(clog::op::STOP);
      stop.Infof("%s Received kill request! Out!! on pool %s\n", kMgr, name_);
      stop.Infof("%s Total jobs Incoming: %v on pool %s\n", kMgr, incoming, name_);
      stop.Infof("%s Total jobs Outgoing: %v on pool %s\n", kMgr, outgoing, name_);
    } else {
      auto stop = Tags(clog::op::STOP);
      stop.Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", kMgr, incoming,
                 outgoing, name_);
      if (pend > 0) {
        stop.Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..", pend, name_);
      }
    }
    while (auto t = inQ_.DequeueTUnsafe()) dropped.push_back(std::move(*t));
    pending_.store(0, std::memory_order_relaxed);

    lk.lock();
    if (!killed) handoff_closed_ = true;
    mgr_running_ = false;
    WakeAllWorkersUnsafe();
    sub_cv_.notify_all();
    lk.unlock();

    // Release the callers waiting on dropped tasks.
    if (!dropped.empty()) {
      const tef::error err = DroppedError(name_);
      for (const auto& t : dropped) SafeAbandon(t, err);
    }
  } catch (const std::exception& e) {
    // Only allocation can fail here; keep the process alive and say so.
    Tags(clog::op::STOP).Errorf("%s manager of pool %s failed: %s", kMgr, name_, std::string_view(e.what()));
    std::lock_guard lk(mu_);
    handoff_closed_ = true;
    mgr_running_ = false;
    WakeAllWorkersUnsafe();
    sub_cv_.notify_all();
  }
}

void WorkerPool::RunOne(const std::string& label, const TaskPtr& t) {
  Tags(clog::op::EXECUTE).Debugf("%s Received task:%v *task=%v\n", label, Address(t.get()), t);
  const auto start = Clock::now();
  try {
    t->Execute();
  } catch (const std::exception& e) {
    Tags(clog::op::EXECUTE).Errorf("%s Task %v failed: %s", label, t, std::string_view(e.what()));
    SafeAbandon(t, Errorf("task failed: " + std::string(e.what())));
  } catch (...) {
    Tags(clog::op::EXECUTE).Errorf("%s Task %v failed: unknown exception", label, t);
    SafeAbandon(t, Errorf("task failed: unknown exception"));
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  try {
    Tags(clog::op::EXECUTE).Debugf("%s Elapsed time:%v\n", label, DurationText(took));
  } catch (...) {
    // Only the text could not be made; the task itself is done.
  }
}

void WorkerPool::Work(std::string worker_name, std::string thread_name) {
  SetThreadName(thread_name);
  try {
    WorkLoop(worker_name);
  } catch (const std::exception& e) {
    // Nothing may escape a thread; the pool runs on with one worker less.
    Tags(clog::op::STOP).Errorf("%s: worker failed: %s", worker_name, std::string_view(e.what()));
  }
}

void WorkerPool::WorkLoop(const std::string& worker_name) {
  const std::string label = worker_name + ":";
  Tags(clog::op::EXECUTE).Debugf("Running: %s\n", worker_name);
  std::int64_t processed = 0, reported = 0;
  std::unique_lock lk(mu_);
  Slot& me = slots_.emplace_back();
  auto unlist = [this, &me] {
    if (!me.listed) return;
    idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
    me.listed = false;
  };
  // A worker that ends, also by an exception, never stays listed, and a
  // wake-up meant for it while an offer stands goes on to another.
  struct Leave {
    WorkerPool& pool;
    std::unique_lock<std::mutex>& lk;
    decltype(unlist)& off;
    ~Leave() {
      if (!lk.owns_lock()) lk.lock();
      off();
      if (pool.offer_) {
        if (Slot* next = pool.PopIdleUnsafe()) next->cv.notify_one();
      }
    }
  } leave{*this, lk, unlist};
  const auto ready = [&] { return kill_ || offer_ || handoff_closed_; };
  const auto period = worker_tick_;
  auto tick = Clock::now() + period;
  for (;;) {
    if (Clock::now() >= tick) {
      tick += period;
      if (processed != reported) {
        lk.unlock();
        Tags(clog::op::KEEPALIVE).Debugf("%s Total jobs processed: %v\n", label, processed);
        lk.lock();
        reported = processed;
      }
      continue;
    }
    if (!ready()) {
      // Listed once per idle spell: a keep-alive tick keeps the place.
      if (!me.listed) {
        idle_.push_back(&me);
        me.listed = true;
      }
      // Also back round the loop once taken off the list: another worker
      // may have taken the offer meant for this one, which must then list
      // itself again or the next offer would wake no one.
      me.cv.wait_until(lk, tick, [&] { return ready() || !me.listed; });
    }
    if (kill_) {
      lk.unlock();
      Tags(clog::op::STOP).Infof("%s Total jobs processed %v\n", label, processed);
      Tags(clog::op::STOP).Infof("%s kill channel! Bailing out...\n", label);
      return;
    }
    if (offer_) {
      // Taken off the list unless the offer's waker did so already.
      unlist();
      TaskPtr t = std::move(offer_);
      // The worker moves the hand-off on itself (the next pending task goes
      // on offer), so no task waits for the manager to wake.
      Moved moved = MoveOnUnsafe();
      lk.unlock();
      AfterMoved(std::move(moved), name_);
      // RunOne contains the task's exceptions; the worker carries on.
      RunOne(label, t);
      t.reset();  // the task's last reference may go here, off the lock
      ++processed;
      lk.lock();
      continue;
    }
    if (handoff_closed_) {
      lk.unlock();
      Tags(clog::op::STOP).Errorf("%s taskQ closed. Out!\n", label);
      Tags(clog::op::STOP).Errorf("%s Total jobs processed %v\n", label, processed);
      return;
    }
  }
}

}  // namespace tef::pool
