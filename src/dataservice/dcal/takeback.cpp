/*
 * Undoes uploads whose outcome is unknown, by deleting their journal rows and then their object on
 * one background thread. An item is recorded on disk, queued as fresh, and tried in a round; a
 * failure moves it to a second queue that waits for a growing pause. One mutex guards both queues
 * and the flags, and it is released while records are read and while the database or object store
 * is called. Stopping joins the thread first and only then reports what the queues still hold.
 */
#include "dataservice/dcal/takeback.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"

namespace tef::dcal {
namespace {

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::UPLOAD, std::move(e)}; }

}  // namespace

// The pause is at least 1 ms, because a pause of 0 would stay 0 when doubled and the retries would
// spin.
TakeBacks::TakeBacks(std::shared_ptr<Store> store, std::chrono::milliseconds firstPause,
                     std::shared_ptr<const TakeBackRecords> records, TakeBackSessionOf sessionOf)
    : store_(std::move(store)),
      firstPause_(std::max(firstPause, std::chrono::milliseconds(1))),
      records_(std::move(records)),
      sessionOf_(std::move(sessionOf)) {}

// The thread works on this object's members, so it has to end before they are destroyed.
TakeBacks::~TakeBacks() { Stop(); }

// Runs without the lock. Progress is kept in the item itself, so a retry continues at the step
// that failed.
TakeBacks::Tried TakeBacks::Try(TakeBackItem& item, const TakeBackSessionOf& sessionOf) {
  const std::string chunk = item.chunkId.String();
  const std::string object = item.objectId.String();
  // Failures here are not counted: an item whose rows cannot be deleted is retried for as long as
  // the service runs.
  if (!item.rowsGone) {
    error err = store_ ? store_->TakeBackObjectandChunkJournal(item.chunkId, item.objectId)
                       : teferr::New(teferr::ErrDBAccessFailed, "The cloud layer has no SQL store");
    if (err) {
      Log(err).Errorf("Taking back chunk %s of an upload answered with an error failed, tried again later, Err: %v",
                      chunk, err);
      return Tried::kAgain;
    }
    item.rowsGone = true;
  }
  // Only now: while the rows may exist, the object may be in use. Through
  // the bucket session of the put; were it missing, it is rebuilt from the
  // journals, which calls no store. A resumed item has no session of its
  // own: the account's is looked up (a miss reloads it, with a short ping).
  if (!item.session && sessionOf) item.session = sessionOf(item.target);
  error err = item.session
                  ? item.session->DeleteObjectWithTimeOut(kTakeBackDeadline, item.target, item.bucket, object)
                  : s3mapper::MissingBucketSession();
  if (err) {
    // With a limit of 5, the first four failed deletes ask for another try and the fifth gives up.
    if (++item.objectTries >= kTakeBackObjectTries) {
      if (item.recorded) {
        Log(err).Errorf("Object %s of bucket %s, of chunk %s taken back, could not be deleted; it is tried again at "
                        "the next start, Err: %v",
                        object, item.bucket, chunk, err);
        return Tried::kKept;
      }
      Log(err).Errorf("Object %s of bucket %s, of chunk %s taken back, could not be deleted and stays as an orphan, Err: %v",
                      object, item.bucket, chunk, err);
      return Tried::kDone;
    }
    Log(err).Warnf("Deleting object %s of chunk %s taken back failed, tried again later, Err: %v", object, chunk, err);
    return Tried::kAgain;
  }
  Log().Infof("Chunk %s and its object %s taken back", chunk, object);
  return Tried::kDone;
}

void TakeBacks::TakeBack(TakeBackItem item) {
  // Before the upload answers, and whatever becomes of the item here.
  if (records_) {
    // A failed write does not stop the take-back. The item goes on with `recorded` unset, so a
    // later failure is reported as final.
    if (error err = records_->Write(item)) {
      Log(err).Errorf(
          "The take-back of chunk %s (object %s of bucket %s) could not be recorded; it is lost should the service "
          "end before it is done, Err: %v",
          item.chunkId.String(), item.objectId.String(), item.bucket, err);
    } else {
      item.recorded = true;
    }
  }
  std::unique_lock lk(mu_);
  // Checked before StartLocked, which would otherwise start another thread after Stop has taken
  // the first one away.
  if (stopping_) {
    lk.unlock();
    LogLeft(item, "the service is stopping");
    return;
  }
  // The round under way counts too: with 6000 waiting and 4000 in the round, the next item is
  // turned away although the fresh queue is empty.
  if (fresh_.size() + again_.size() + inRound_ >= kMaxTakeBacks) {
    lk.unlock();
    LogLeft(item, "too many are waiting");
    return;
  }
  if (!StartLocked()) {
    lk.unlock();
    LogLeft(item, "no thread to try again");
    return;
  }
  fresh_.push_back(std::move(item));
  cv_.notify_all();
}

bool TakeBacks::StartLocked() {
  if (thread_.joinable()) return true;
  try {
    // The new thread first waits for the mutex its starter still holds, so it cannot look at the
    // queues or flags before the starter has finished changing them.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "dcal-takeback");
      Run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TakeBacks::Resume() {
  if (!records_) return;
  std::unique_lock lk(mu_);
  // A request still pending covers this one.
  if (stopping_ || resume_) return;
  if (!StartLocked()) {
    lk.unlock();
    Log().Errorf("The take-backs recorded in %s stay there for the next start: no thread to take them back",
                 records_->Dir());
    return;
  }
  resume_ = true;
  cv_.notify_all();
}

// On the background thread: reading a folder of thousands of records must
// not hold the start-up.
void TakeBacks::LoadRecords() {
  std::size_t room = 0;
  {
    std::lock_guard lk(mu_);
    const std::size_t held = fresh_.size() + again_.size() + inRound_;
    // The sizes are unsigned, so a plain subtraction would wrap to a huge room if more than the
    // limit were held.
    room = held < kMaxTakeBacks ? kMaxTakeBacks - held : 0;
  }
  // Called without the lock, so uploads can queue items meanwhile; the callback takes the lock
  // briefly for each check.
  auto loaded = records_->Load(room, [this] {
    std::lock_guard lk(mu_);
    return stopping_;
  });
  if (loaded.err) {
    Log(loaded.err).Errorf("The take-backs recorded in %s could not be read; they stay for the next start, Err: %v",
                           records_->Dir(), loaded.err);
  }
  const std::size_t resumed = loaded.items.size();
  bool stopping = false;
  {
    std::lock_guard lk(mu_);
    // Queued even during a stop: Stop joins this thread before it empties the queues, so these
    // items are still logged.
    for (auto& item : loaded.items) fresh_.push_back(std::move(item));
    stopping = stopping_;
  }
  if (resumed > 0) {
    Log().Infof("%d take-backs recorded in %s before the last stop are taken back", resumed, records_->Dir());
  }
  if (loaded.left > 0) {
    Log().Warnf("%d take-backs recorded in %s stay there for the next start: %s", loaded.left, records_->Dir(),
                stopping ? "the service is stopping" : "too many are waiting");
  }
}

// Reached only for items with nothing left to try. One given up until the next start must not come
// here, or its record would be lost.
void TakeBacks::Done(const TakeBackItem& item) const {
  if (item.recorded && records_) records_->Remove(item.chunkId);
}

// Holds the lock except while it waits, loads records or works through a round. Items taken into a
// round are owned by this thread alone until the leftovers are queued again.
void TakeBacks::Run() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds pause = firstPause_;
  Clock::time_point due = Clock::time_point::max();  // when again_ is tried
  std::unique_lock lk(mu_);
  for (;;) {
    // New items are tried at once; those that failed after the pause.
    const auto ready = [&] {
      return stopping_ || resume_ || !fresh_.empty() || (!again_.empty() && Clock::now() >= due);
    };
    if (again_.empty()) {
      cv_.wait(lk, ready);
    } else {
      cv_.wait_until(lk, due, ready);
    }
    if (stopping_) return;
    if (resume_) {
      // Cleared before the read, so a request that arrives during it causes another read.
      resume_ = false;
      lk.unlock();
      LoadRecords();
      lk.lock();
      continue;
    }
    // Fresh items can wake the loop before the pause is over; those already waiting then stay
    // where they are.
    const bool retrying = !again_.empty() && Clock::now() >= due;
    std::vector<TakeBackItem> round;
    auto take = [&round](std::deque<TakeBackItem>& q) {
      for (auto& item : q) round.push_back(std::move(item));
      q.clear();
    };
    take(fresh_);
    if (retrying) take(again_);
    const bool othersWait = !again_.empty();
    // Keeps Pending and the limit in TakeBack right while the items are in neither queue. It stays
    // at the full round size until the round ends.
    inRound_ = round.size();
    lk.unlock();
    std::vector<TakeBackItem> left;
    bool progress = false;
    // Each account is looked up at most once a round: a miss reloads it
    // under the lock every transfer takes, and pings its store.
    std::map<CloudAccountIDT, std::shared_ptr<s3mapper::S3Object>> sessions;
    const TakeBackSessionOf sessionOf = [&](CloudAccountIDT id) {
      // A failed look-up is remembered as null as well, so a hundred items of an unreachable
      // account cost one look-up per round. The map ends with the round, so the next one asks
      // again.
      auto [at, fresh] = sessions.try_emplace(id);
      if (fresh && sessionOf_) at->second = sessionOf_(id);
      return at->second;
    };
    for (auto& item : round) {
      {
        // Checked before each item, so a stop waits for one try and not for the whole round. The
        // rest go back to the queue, where Stop finds them.
        std::lock_guard stop(mu_);
        if (stopping_) {
          left.push_back(std::move(item));
          continue;
        }
      }
      // Read before the try, which may set the flag. Rows that went in this try show that the
      // database answers, which counts as progress even if the object delete failed.
      const bool hadRows = !item.rowsGone;
      switch (Try(item, sessionOf)) {
        case Tried::kDone:
          Done(item);
          progress = true;
          break;
        case Tried::kKept:
          progress = progress || (hadRows && item.rowsGone);
          break;
        case Tried::kAgain:
          progress = progress || (hadRows && item.rowsGone);
          left.push_back(std::move(item));
          break;
      }
    }
    lk.lock();
    inRound_ = 0;
    for (auto& item : left) again_.push_back(std::move(item));
    // Starting from 1 s, fruitless retries wait 2, 4, 8, 16, 32 and then 60 s. A failed round of
    // fresh items alone does not double the pause.
    if (progress) {
      pause = firstPause_;
    } else if (retrying) {
      pause = std::min(pause * 2, kTakeBackMaxPause);
    }
    // Items already waiting keep their time, unless the database answered
    // again.
    const Clock::time_point next = Clock::now() + pause;
    // Nothing was left waiting, so the old time is void. This also replaces the initial maximum
    // before a timed wait can use it.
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
    // Taken out under the lock, so a second Stop finds no thread to join.
    t = std::move(thread_);
  }
  cv_.notify_all();
  // Joined without the lock, which the thread needs in order to see the flag and to put back what
  // its round left.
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

// Only reports and leaves any record in place. Whether the rows are gone decides what may remain:
// just the object, or the chunk as well.
void TakeBacks::LogLeft(const TakeBackItem& item, const char* why) {
  if (item.recorded) {
    // Still named at the default level: it is not done until the next start.
    if (item.rowsGone) {
      Log().Errorf("Object %s of bucket %s, of chunk %s taken back, is not deleted yet: %s; it will be deleted at "
                   "the next start",
                   item.objectId.String(), item.bucket, item.chunkId.String(), why);
    } else {
      Log().Errorf(
          "Chunk %s (object %s of bucket %s) may remain in the journals although its upload was answered with an "
          "error: not taken back yet, %s; it will be taken back at the next start",
          item.chunkId.String(), item.objectId.String(), item.bucket, why);
    }
    return;
  }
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
