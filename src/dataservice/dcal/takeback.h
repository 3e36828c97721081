// Uploads whose journal commit was sent but never answered (the connection
// broke during the COMMIT): the rows may have been committed although the
// client is answered an error, which would leave a chunk in use for ever
// that no client knows. Each such upload is taken back: its journal rows
// first (one delete in a transaction of its own that waits for the cut
// transaction to be settled), then its object, which from then on nothing
// names. The upload answers first and hands the take-back to a thread of
// its own, which tries it at once: no client knows the chunk id, so the
// order does not matter, and the answer never waits for a failing
// database. What cannot be done at once (the database is still out of
// reach) is tried again after a pause until it is done or the layer stops;
// what is left at the stop is logged with its ids.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dataservice/dcal/store.h"
#include "dataservice/dcal/uuid.h"
#include "dataservice/s3mapper/s3mapper.h"

namespace tef::dcal {

struct TakeBackItem {
  Uuid chunkId;
  Uuid objectId;
  CloudAccountIDT target = 0;
  std::string bucket;
  // The upload's own account session: its bucket session was just used for
  // the put, so the object delete needs no account look-up (whose reload
  // pings the store and could wait minutes).
  std::shared_ptr<s3mapper::S3Object> session;
  // The rows are known to be gone: only the object is left to delete.
  bool rowsGone = false;
  int objectTries = 0;
};

// The deadline of each object-store call of a take-back: a stop waits for
// the try under way.
inline constexpr s3mapper::Duration kTakeBackDeadline = std::chrono::seconds(5);
// Items kept at most; each is a few hundred bytes.
inline constexpr std::size_t kMaxTakeBacks = 10000;
// Tries of an object whose rows are gone: past them it stays as an orphan,
// as after any failed journal write.
inline constexpr int kTakeBackObjectTries = 5;
inline constexpr std::chrono::milliseconds kTakeBackMaxPause{60000};

class TakeBacks {
 public:
  // `firstPause`: the wait before an item that failed is tried again,
  // doubled after each round of such items that leaves something, up to
  // kTakeBackMaxPause.
  TakeBacks(std::shared_ptr<Store> store, std::chrono::milliseconds firstPause);
  ~TakeBacks();
  TakeBacks(const TakeBacks&) = delete;
  TakeBacks& operator=(const TakeBacks&) = delete;

  // Hands the item to the background, which tries it at once. Never waits
  // for a store.
  void TakeBack(TakeBackItem item);

  // Ends the background tries (the one under way is waited for) and logs
  // what is left. Later items are only logged.
  void Stop();

  // Items not done yet, the one under way included.
  std::size_t Pending() const;

 private:
  // One try; true when nothing more is to be done for the item.
  bool Try(TakeBackItem& item);
  void Run();
  static void LogLeft(const TakeBackItem& item, const char* why);

  std::shared_ptr<Store> store_;
  const std::chrono::milliseconds firstPause_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TakeBackItem> fresh_;  // never tried
  std::deque<TakeBackItem> again_;  // tried, waiting for the pause
  std::size_t inRound_ = 0;         // taken out by the round under way
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tef::dcal
