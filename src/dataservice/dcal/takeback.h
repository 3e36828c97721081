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
//
// Each take-back is also recorded in a small file before the upload
// answers, where the database's absence cannot stop it, and the record goes
// when the take-back is done. What the process could not finish (a stop, a
// SIGKILL, a power loss) is resumed from its record at the next start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // Its record is on disk: what is not done now is done at the next start.
  bool recorded = false;
};

// Where the records lie, under TEF_FS_ROOT.
inline constexpr std::string_view kTakeBackRecordDir = "/var/opt/zorvex/kel/takeback";
// A record is under 300 bytes; a larger file is not one of ours.
inline constexpr std::size_t kMaxTakeBackRecordBytes = 4096;

// One file per pending take-back, "<chunk id>.json", in a folder of its own
// (made on demand, mode 0700). It holds what the take-back needs: the chunk,
// object and cloud-account ids and the bucket; no secret.
class TakeBackRecords {
 public:
  explicit TakeBackRecords(std::string dir);
  const std::string& Dir() const { return dir_; }

  // Written to a temporary name, synced, renamed into place and the folder
  // synced: once this returns no error, the record survives a crash.
  error Write(const TakeBackItem& item) const;
  // Once the take-back is done. A removal a crash undoes only makes the next
  // start take back again what is gone already.
  void Remove(const Uuid& chunkId) const;

  struct Loaded {
    std::vector<TakeBackItem> items;  // marked recorded, without a session
    std::size_t left = 0;             // records not read: over `max`, or a stop
    error err;                        // the folder could not be read
  };
  // Reads at most `max` records; `stop` ends the reading early. A file that
  // is not a whole record is logged with its path and renamed aside
  // ("<name>.bad"), never deleted. So is a temporary file that a crash left
  // half-written; a whole one counts as its record. Temporary files changed
  // since this object was made are being written by this process and are
  // left alone. (A record this process wrote may be read too: taking it back
  // twice does no harm.)
  Loaded Load(std::size_t max, const std::function<bool()>& stop = {}) const;

 private:
  std::string dir_;
  timespec since_{};
};

// The deadline of each object-store call of a take-back: a stop waits for
// the try under way.
inline constexpr s3mapper::Duration kTakeBackDeadline = std::chrono::seconds(5);
// Items kept at most; each is a few hundred bytes.
inline constexpr std::size_t kMaxTakeBacks = 10000;
// Tries of an object whose rows are gone: past them the running service
// gives it up; one with a record keeps it for the next start, one without
// stays as an orphan, as after any failed journal write.
inline constexpr int kTakeBackObjectTries = 5;
inline constexpr std::chrono::milliseconds kTakeBackMaxPause{60000};

// The account session of a cloud account, for items that have none (those
// resumed from a record); null when there is none.
using TakeBackSessionOf = std::function<std::shared_ptr<s3mapper::S3Object>(CloudAccountIDT)>;

class TakeBacks {
 public:
  // `firstPause`: the wait before an item that failed is tried again,
  // doubled after each round of such items that leaves something, up to
  // kTakeBackMaxPause. Without `records` nothing outlives the process.
  TakeBacks(std::shared_ptr<Store> store, std::chrono::milliseconds firstPause,
            std::shared_ptr<const TakeBackRecords> records = nullptr, TakeBackSessionOf sessionOf = {});
  ~TakeBacks();
  TakeBacks(const TakeBacks&) = delete;
  TakeBacks& operator=(const TakeBacks&) = delete;

  // Records the item, then hands it to the background, which tries it at
  // once. Never waits for a store.
  void TakeBack(TakeBackItem item);

  // Has the background read the records left by an earlier run and take
  // them back; returns at once. Those that do not fit under kMaxTakeBacks
  // stay on disk for the next start.
  void Resume();

  // Ends the background tries (the one under way is waited for) and logs
  // what is left; what has a record keeps it. Later items are only recorded
  // and logged.
  void Stop();

  // Items not done yet, the one under way included (records not read yet
  // are not counted).
  std::size_t Pending() const;

 private:
  enum class Tried {
    kDone,   // nothing more to do: the record goes
    kAgain,  // tried again after the pause
    kKept,   // given up by this run; its record stays for the next start
  };
  // One try. `sessionOf` gives an item without a session its account's.
  Tried Try(TakeBackItem& item, const TakeBackSessionOf& sessionOf);
  void Run();
  // Starts the background thread when it is not running; false when no
  // thread can be had. Lock held.
  bool StartLocked();
  void LoadRecords();
  void Done(const TakeBackItem& item) const;
  static void LogLeft(const TakeBackItem& item, const char* why);

  std::shared_ptr<Store> store_;
  const std::chrono::milliseconds firstPause_;
  const std::shared_ptr<const TakeBackRecords> records_;
  const TakeBackSessionOf sessionOf_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TakeBackItem> fresh_;  // never tried
  std::deque<TakeBackItem> again_;  // tried, waiting for the pause
  std::size_t inRound_ = 0;         // taken out by the round under way
  bool resume_ = false;             // the records are to be read
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tef::dcal
