#include "dataservice/dcal/takeback.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"

namespace tef::dcal {
namespace {

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::UPLOAD, std::move(e)}; }

}  // namespace

TakeBacks::TakeBacks(std::shared_ptr<Store> store, std::chrono::milliseconds firstPause)
    : store_(std::move(store)), firstPause_(std::max(firstPause, std::chrono::milliseconds(1))) {}

TakeBacks::~TakeBacks() { Stop(); }

bool TakeBacks::Try(TakeBackItem& item) {
  const std::string chunk = item.chunkId.String();
  const std::string object = item.objectId.String();
  if (!item.rowsGone) {
    error err = store_ ? store_->TakeBackObjectandChunkJournal(item.chunkId, item.objectId)
                       : teferr::New(teferr::ErrDBAccessFailed, "The cloud layer has no SQL store");
    if (err) {
      Log(err).Errorf("Taking back chunk %s of an upload answered with an error failed, tried again later, Err: %v",
                      chunk, err);
      return false;
    }
    item.rowsGone = true;
  }
  // Only now: while the rows may exist, the object may be in use. Through
  // the bucket session of the put; were it missing, it is rebuilt from the
  // journals, which calls no store.
  error err = item.session
                  ? item.session->DeleteObjectWithTimeOut(kTakeBackDeadline, item.target, item.bucket, object)
                  : s3mapper::MissingBucketSession();
  if (err) {
    if (++item.objectTries >= kTakeBackObjectTries) {
      Log(err).Errorf("Object %s of bucket %s, of chunk %s taken back, could not be deleted and stays as an orphan, Err: %v",
                      object, item.bucket, chunk, err);
      return true;
    }
    Log(err).Warnf("Deleting object %s of chunk %s taken back failed, tried again later, Err: %v", object, chunk, err);
    return false;
  }
  Log().Infof("Chunk %s and its object %s taken back", chunk, object);
  return true;
}

void TakeBacks::TakeBack(TakeBackItem item) {
  std::unique_lock lk(mu_);
  if (stopping_) {
    lk.unlock();
    LogLeft(item, "the service is stopping");
    return;
  }
  if (fresh_.size() + again_.size() + inRound_ >= kMaxTakeBacks) {
    lk.unlock();
    LogLeft(item, "too many are waiting");
    return;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "dcal-takeback");
        Run();
      });
    } catch (const std::system_error&) {
      lk.unlock();
      LogLeft(item, "no thread to try again");
      return;
    }
  }
  fresh_.push_back(std::move(item));
  cv_.notify_all();
}

void TakeBacks::Run() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds pause = firstPause_;
  Clock::time_point due = Clock::time_point::max();  // when again_ is tried
  std::unique_lock lk(mu_);
  for (;;) {
    // New items are tried at once; those that failed after the pause.
    const auto ready = [&] { return stopping_ || !fresh_.empty() || (!again_.empty() && Clock::now() >= due); };
    if (again_.empty()) {
      cv_.wait(lk, ready);
    } else {
      cv_.wait_until(lk, due, ready);
    }
    if (stopping_) return;
    const bool retrying = !again_.empty() && Clock::now() >= due;
    std::vector<TakeBackItem> round;
    auto take = [&round](std::deque<TakeBackItem>& q) {
      for (auto& item : q) round.push_back(std::move(item));
      q.clear();
    };
    take(fresh_);
    if (retrying) take(again_);
    const bool othersWait = !again_.empty();
    inRound_ = round.size();
    lk.unlock();
    std::vector<TakeBackItem> left;
    bool progress = false;
    for (auto& item : round) {
      {
        std::lock_guard stop(mu_);
        if (stopping_) {
          left.push_back(std::move(item));
          continue;
        }
      }
      const bool hadRows = !item.rowsGone;
      if (Try(item)) {
        progress = true;
      } else {
        progress = progress || (hadRows && item.rowsGone);
        left.push_back(std::move(item));
      }
    }
    lk.lock();
    inRound_ = 0;
    for (auto& item : left) again_.push_back(std::move(item));
    if (progress) {
      pause = firstPause_;
    } else if (retrying) {
      pause = std::min(pause * 2, kTakeBackMaxPause);
    }
    // Items already waiting keep their time, unless the database answered
    // again.
    const Clock::time_point next = Clock::now() + pause;
    if (!othersWait) {
      due = next;
    } else if (progress) {
      due = std::min(due, next);
    }
  }
}

void TakeBacks::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::deque<TakeBackItem> left;
  {
    std::lock_guard lk(mu_);
    left.swap(fresh_);
    for (auto& item : again_) left.push_back(std::move(item));
    again_.clear();
  }
  for (const auto& item : left) LogLeft(item, "the service is stopping");
}

std::size_t TakeBacks::Pending() const {
  std::lock_guard lk(mu_);
  return fresh_.size() + again_.size() + inRound_;
}

void TakeBacks::LogLeft(const TakeBackItem& item, const char* why) {
  if (item.rowsGone) {
    Log().Errorf("Object %s of bucket %s, of chunk %s taken back, stays as an orphan: %s", item.objectId.String(),
                 item.bucket, item.chunkId.String(), why);
  } else {
    Log().Errorf(
        "Chunk %s (object %s of bucket %s) may remain in the journals although its upload was answered with an "
        "error: not taken back, %s",
        item.chunkId.String(), item.objectId.String(), item.bucket, why);
  }
}

}  // namespace tef::dcal
