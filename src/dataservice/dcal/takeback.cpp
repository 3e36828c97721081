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

TakeBacks::TakeBacks(std::shared_ptr<Store> store, SessionFor sessionFor, std::chrono::milliseconds firstPause)
    : store_(std::move(store)), sessionFor_(std::move(sessionFor)), firstPause_(std::max(firstPause, std::chrono::milliseconds(1))) {}

TakeBacks::~TakeBacks() { Stop(); }

bool TakeBacks::TakeBack(TakeBackItem item) {
  const bool done = Try(item);
  const bool rowsGone = item.rowsGone;
  if (!done) Queue(std::move(item));
  return rowsGone;
}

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
  // Only now: while the rows may exist, the object may be in use.
  error err;
  auto sess = sessionFor_ ? sessionFor_(item.target) : nullptr;
  auto conn = sess ? sess->InitializeAndGetS3Connector(item.target, item.bucket) : nullptr;
  if (!conn) {
    err = teferr::New(teferr::ErrInvalidBucketName, "Error validating Bucket information with cloud account.");
  } else {
    err = conn->DeleteObjectWithTimeOut(kTakeBackDeadline, item.bucket, object);
  }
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

void TakeBacks::Queue(TakeBackItem item) {
  std::unique_lock lk(mu_);
  if (stopping_) {
    lk.unlock();
    LogLeft(item, "the service is stopping");
    return;
  }
  if (items_.size() >= kMaxTakeBacks) {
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
  items_.push_back(std::move(item));
  cv_.notify_all();
}

void TakeBacks::Run() {
  std::chrono::milliseconds pause = firstPause_;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !items_.empty(); });
    if (stopping_) return;
    // Items that arrive meanwhile wait for the same pause.
    if (cv_.wait_for(lk, pause, [&] { return stopping_; })) return;
    std::vector<TakeBackItem> round(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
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
    for (auto& item : left) items_.push_back(std::move(item));
    pause = progress ? firstPause_ : std::min(pause * 2, kTakeBackMaxPause);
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
    left.swap(items_);
  }
  for (const auto& item : left) LogLeft(item, "the service is stopping");
}

std::size_t TakeBacks::Pending() const {
  std::lock_guard lk(mu_);
  return items_.size() + inRound_;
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
