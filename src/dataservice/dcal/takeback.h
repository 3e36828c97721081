// Uploads whose journal commit was sent but never answered (the connection
// broke during the COMMIT): the rows may have been committed although the
// client is answered an error, which would leave a chunk in use for ever
// that no client knows. Each such upload is taken back: its journal rows
// first (one delete in a transaction of its own; on the database it waits
// for the cut transaction to be settled), then its object, which from then
// on nothing names. What cannot be done at once (the database is still out
// of reach) is tried again in the background until it is done or the layer
// stops; what is left at the stop is logged with its ids.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
  // The rows are known to be gone: only the object is left to delete.
  bool rowsGone = false;
  int objectTries = 0;
};

// The deadline of a take-back's object delete: it runs before an upload's
// answer, and a stop waits for the one under way.
inline constexpr s3mapper::Duration kTakeBackDeadline = std::chrono::seconds(5);
// Items kept for the background at most; each is a few hundred bytes.
inline constexpr std::size_t kMaxTakeBacks = 10000;
// Tries of an object whose rows are gone: past them it stays as an orphan,
// as after any failed journal write.
inline constexpr int kTakeBackObjectTries = 5;
inline constexpr std::chrono::milliseconds kTakeBackMaxPause{60000};

class TakeBacks {
 public:
  using SessionFor = std::function<std::shared_ptr<s3mapper::S3Object>(CloudAccountIDT)>;

  // `firstPause`: the wait before the first background try, doubled after
  // each round that leaves something, up to kTakeBackMaxPause.
  TakeBacks(std::shared_ptr<Store> store, SessionFor sessionFor, std::chrono::milliseconds firstPause);
  ~TakeBacks();
  TakeBacks(const TakeBacks&) = delete;
  TakeBacks& operator=(const TakeBacks&) = delete;

  // Tries at once; what is left goes to the background. True when the rows
  // are gone (whether the object could be deleted or not).
  bool TakeBack(TakeBackItem item);

  // Ends the background tries (the one under way is waited for) and logs
  // what is left. Later items are only logged.
  void Stop();

  // Items waiting for the background.
  std::size_t Pending() const;

 private:
  // One try; true when nothing more is to be done for the item.
  bool Try(TakeBackItem& item);
  void Queue(TakeBackItem item);
  void Run();
  static void LogLeft(const TakeBackItem& item, const char* why);

  std::shared_ptr<Store> store_;
  SessionFor sessionFor_;
  const std::chrono::milliseconds firstPause_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TakeBackItem> items_;
  std::size_t inRound_ = 0;  // taken out by the round under way
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tef::dcal
