// The task records of the five operations that run on a worker pool, and
// the common dispatch: queue the task, wait for its one answer.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "dataservice/dcal/dcal.h"
#include "foundation/base/error.h"
#include "foundation/clog/clog.h"
#include "foundation/pool/pool.h"
#include "foundation/pool/task.h"
#include "rest/rest/context.h"

namespace tef::dcal {

// The object-store kind of every task: the S3 provider.
inline constexpr int kProviderS3 = 1;

// A task's single answer. Whatever happens to the task (it finishes, throws,
// is dropped by a stopping pool, or is destroyed unrun), its caller gets
// exactly one output.
template <class Out>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { Fail(Errorf("task ended without an answer")); }

  std::future<Out> Future() { return p_.get_future(); }

  // The first send wins; later ones are dropped (with what they carry).
  void Send(Out&& out) {
    if (sent_.exchange(true)) return;
    p_.set_value(std::move(out));
  }
  void Fail(error err) {
    if (sent_.load()) return;
    Out out;
    out.Err = std::move(err);
    Send(std::move(out));
  }

 private:
  std::atomic<bool> sent_{false};
  std::promise<Out> p_;
};

template <class In, class Out>
class CalTask : public task::Task {
 public:
  using Output = Out;

  CalTask(CAL* cal, rest::Context ctx, In* arg, std::string desc)
      : cal_(cal), ctx(std::move(ctx)), arg(arg), desc_(std::move(desc)) {}

  void Abandon(error err) override { result.Fail(std::move(err)); }
  // Made before the task is queued: the worker may change the input while
  // the pool describes the task.
  std::string Describe() const override { return desc_; }

  std::future<Out> Future() { return result.Future(); }

 protected:
  CAL* cal_;

 public:
  rest::Context ctx;
  int provider = kProviderS3;
  In* arg;
  OneShot<Out> result;

 private:
  std::string desc_;
};

// Queues the task and waits, without a time limit, for its answer. A pool
// that refuses the task answers at once with its error. `afterAdd` runs
// once the task is queued.
template <class T, class AfterAdd>
typename T::Output Dispatch(pool::WorkerPool& pool, std::shared_ptr<T> t, AfterAdd&& afterAdd) {
  using Out = typename T::Output;
  std::future<Out> answer = t->Future();
  if (error err = pool.AddTask(t)) {
    Out out;
    out.Err = err;
    return out;
  }
  t.reset();
  afterAdd();
  try {
    return answer.get();
  } catch (const std::exception& e) {
    Out out;
    out.Err = Errorf(std::string("task ended without an answer: ") + e.what());
    return out;
  }
}

template <class T>
typename T::Output Dispatch(pool::WorkerPool& pool, std::shared_ptr<T> t) {
  return Dispatch(pool, std::move(t), [] {});
}

// "%s Provider: AmazonS3\n" and the like.
inline void LogProvider(const clog::LogFields& log, std::string_view name) {
  log.Debugf("%s Provider: AmazonS3\n", name);
}

class DownloadObjectTask final : public CalTask<const calmsg::DownloadObjectInput, calmsg::DownloadObjectOutput> {
 public:
  using CalTask::CalTask;
  void Execute() override;
};

class UploadStartObjectTask final : public CalTask<calmsg::UploadStartObjectInput, calmsg::UploadStartObjectOutput> {
 public:
  using CalTask::CalTask;
  void Execute() override;
};

class DeleteChunkObjectsTask final
    : public CalTask<const calmsg::DeleteChunkObjectsInput, calmsg::DeleteChunkObjectsOutput> {
 public:
  using CalTask::CalTask;
  void Execute() override;
};

class ValidateCloudAccountTask final
    : public CalTask<const calmsg::ValidateCloudAccountInput, calmsg::ValidateCloudAccountOutput> {
 public:
  using CalTask::CalTask;
  void Execute() override;
};

class ValidateBucketNameTask final
    : public CalTask<const calmsg::ValidateBucketNameInput, calmsg::ValidateBucketNameOutput> {
 public:
  using CalTask::CalTask;
  void Execute() override;
};

}  // namespace tef::dcal
