// The task records of the five operations that run on a worker pool, and
// the common dispatch: queue the task, wait a bounded time for its one answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dataservice/dcal/dcal.h"
#include "foundation/base/error.h"
#include "foundation/clog/clog.h"
#include "foundation/pool/pool.h"
#include "foundation/pool/task.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "rest/rest/context.h"
#include "rest/rest/duration.h"

namespace tef::dcal {

// The object-store kind of every task: the S3 provider.
inline constexpr int kProviderS3 = 1;

// A task's single answer. Whatever happens to the task (it finishes, throws,
// is dropped by a stopping pool, or is destroyed unrun), its caller gets
// exactly one output. A mutex and a condition variable rather than a
// promise: setting a promise costs a futex call even when nobody waits.
template <class Out>
class OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Out> out;
  };

 public:
  // The caller's side; it may outlive the task.
  class Waiting {
   public:
    explicit Waiting(std::shared_ptr<State> st) : st_(std::move(st)) {}
    // Whether the answer came by `end`.
    bool WaitUntil(rest::Clock::time_point end) {
      std::unique_lock lk(st_->mu);
      return st_->cv.wait_until(lk, end, [&] { return st_->out.has_value(); });
    }
    Out Get() {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return st_->out.has_value(); });
      return std::move(*st_->out);
    }

   private:
    std::shared_ptr<State> st_;
  };

  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { Fail(Errorf("task ended without an answer")); }

  Waiting Future() { return Waiting(st_); }

  // The first send wins; later ones are dropped (with what they carry).
  void Send(Out&& out) {
    if (sent_.exchange(true)) return;
    {
      std::lock_guard lk(st_->mu);
      st_->out.emplace(std::move(out));
    }
    st_->cv.notify_all();
  }
  void Fail(error err) {
    if (sent_.load()) return;
    Out out;
    out.Err = std::move(err);
    Send(std::move(out));
  }

 private:
  std::atomic<bool> sent_{false};
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Whether a task's caller still waits for its answer, whether the task has
// begun to run, and whether it has begun the step it cannot take back
// (recording a new chunk). A caller that gives up before the task runs keeps
// it from running; one that gives up first keeps it from recording; a task
// that begins recording first makes the caller wait for that step, which the
// store's own time limits bound.
class Waiter {
 public:
  // The task begins to run; false when the caller has gone.
  bool Start() { return Move(kQueued, kRunning); }
  // The caller stops waiting; false when the task has begun its last step.
  // `queued` tells whether the task had not begun to run.
  bool GiveUp(bool* queued = nullptr) {
    int from = state_.load();
    while (from == kQueued || from == kRunning) {
      if (state_.compare_exchange_weak(from, kGone)) {
        if (queued != nullptr) *queued = from == kQueued;
        return true;
      }
    }
    return from == kGone;
  }
  // The task begins its last step; false when the caller has gone.
  bool BeginCommit() { return Move(kRunning, kCommitting); }
  bool Gone() const { return state_.load() == kGone; }

 private:
  enum : int { kQueued, kRunning, kGone, kCommitting };
  bool Move(int from, int to) { return state_.compare_exchange_strong(from, to) || from == to; }
  std::atomic<int> state_{kQueued};
};

// When a wait of `limit` from now ends, clamped to the clock's range: a
// setting at the far end of the durations must not wrap into the past.
inline rest::Clock::time_point WaitEnd(std::chrono::milliseconds limit) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(rest::Clock::duration::max());
  return limit >= kLongest ? rest::Clock::time_point::max() : rest::AddSat(rest::Clock::now(), limit);
}

// The answer of a caller that stopped waiting: the task is left to end on
// its own and records nothing.
inline error NoAnswerInTime(const teferr::ErrorCodeT& code, std::chrono::milliseconds waited) {
  return teferr::New(code, "No answer from the task in time",
                     Errorf(text::Sprintf("no answer within %v", rest::FormatDuration(waited))));
}

template <class In, class Out>
class CalTask : public task::Task {
 public:
  using Output = Out;

  // The task owns its input (and the buffer in it): a caller that stops
  // waiting may be gone while the task still runs.
  CalTask(CAL* cal, rest::Context ctx, std::shared_ptr<In> in, std::string desc)
      : cal_(cal), ctx(std::move(ctx)), arg(in.get()), input_(std::move(in)), desc_(std::move(desc)) {}

  // Runs the task unless its caller has already gone.
  void Execute() final {
    if (!waiter_->Start()) {
      Out out;
      out.Err = Errorf("the caller stopped waiting before the task ran");
      Answer(std::move(out));
      return;
    }
    Run();
  }
  void Abandon(error err) override {
    Release();
    result.Fail(std::move(err));
  }
  // Made before the task is queued: the worker may change the input while
  // the pool describes the task.
  std::string Describe() const override { return desc_; }

  typename OneShot<Out>::Waiting Future() { return result.Future(); }
  const std::shared_ptr<Waiter>& GetWaiter() const { return waiter_; }
  // For a caller that gave up before the task ran: the input (and its chunk
  // buffer) goes now, not when a worker reaches the task in the queue.
  void DropInput() { Release(); }

 protected:
  virtual void Run() = 0;
  // The task's one answer. The input goes first, so its buffer is back in
  // the pool by the time the caller has the answer.
  void Answer(Out&& out) {
    Release();
    result.Send(std::move(out));
  }
  // For the step that cannot be taken back: false when the caller is gone.
  std::function<bool()> MayCommit() const {
    return [w = waiter_] { return w->BeginCommit(); };
  }

  CAL* cal_;

 public:
  rest::Context ctx;
  int provider = kProviderS3;
  In* arg;  // the owned input; null once answered
  OneShot<Out> result;

 private:
  // From the worker or, once the task can no longer run, the caller.
  void Release() {
    std::shared_ptr<In> gone;
    std::lock_guard lk(input_mu_);
    arg = nullptr;
    gone = std::move(input_);
  }
  std::mutex input_mu_;
  std::shared_ptr<In> input_;
  std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>();
  std::string desc_;
};

// Queues the task and waits for its answer, at most `limit` (0: no limit)
// unless the task has begun recording by then. A caller that stops waiting
// answers NoAnswerInTime with `lateCode`. A pool that refuses the task answers at once with its
// error. `afterAdd` runs once the task is queued.
template <class T, class AfterAdd>
typename T::Output Dispatch(pool::WorkerPool& pool, std::shared_ptr<T> t, std::chrono::milliseconds limit,
                            const teferr::ErrorCodeT& lateCode, AfterAdd&& afterAdd) {
  using Out = typename T::Output;
  auto answer = t->Future();
  std::shared_ptr<Waiter> waiter = t->GetWaiter();
  if (error err = pool.AddTask(t)) {
    Out out;
    out.Err = err;
    return out;
  }
  // The pool keeps the task; the caller only reaches it to drop its input.
  std::weak_ptr<T> queued = t;
  t.reset();
  afterAdd();
  try {
    bool neverRan = false;
    if (limit.count() > 0 && !answer.WaitUntil(WaitEnd(limit)) && waiter->GiveUp(&neverRan)) {
      if (neverRan) {
        if (auto task = queued.lock()) task->DropInput();
      }
      Out out;
      out.Err = NoAnswerInTime(lateCode, limit);
      return out;
    }
    return answer.Get();
  } catch (const std::exception& e) {
    Out out;
    out.Err = Errorf(std::string("task ended without an answer: ") + e.what());
    return out;
  }
}

// "%s Provider: AmazonS3\n" and the like.
inline void LogProvider(const clog::LogFields& log, std::string_view name) {
  log.Debugf("%s Provider: AmazonS3\n", name);
}

class DownloadObjectTask final : public CalTask<const calmsg::DownloadObjectInput, calmsg::DownloadObjectOutput> {
 public:
  using CalTask::CalTask;

 protected:
  void Run() override;
};

class UploadStartObjectTask final : public CalTask<calmsg::UploadStartObjectInput, calmsg::UploadStartObjectOutput> {
 public:
  using CalTask::CalTask;

 protected:
  void Run() override;
};

class DeleteChunkObjectsTask final
    : public CalTask<const calmsg::DeleteChunkObjectsInput, calmsg::DeleteChunkObjectsOutput> {
 public:
  using CalTask::CalTask;

 protected:
  void Run() override;
};

class ValidateCloudAccountTask final
    : public CalTask<const calmsg::ValidateCloudAccountInput, calmsg::ValidateCloudAccountOutput> {
 public:
  using CalTask::CalTask;

 protected:
  void Run() override;
};

class ValidateBucketNameTask final
    : public CalTask<const calmsg::ValidateBucketNameInput, calmsg::ValidateBucketNameOutput> {
 public:
  using CalTask::CalTask;

 protected:
  void Run() override;
};

}  // namespace tef::dcal
