// The hourly clean-up: deleting a chunk through the API only lowers its
// object's use count; this thread removes the objects whose count reached 0,
// from their bucket and then from the journals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dataservice/drest/drest.h"
#include "dataservice/entry/rendezvous.h"
#include "foundation/base/error.h"
#include "sqlstore/db/odbc.h"

namespace tef::dataservice {

// The pairs (chunk id, object id) of every object with use count 0, read
// one row at a time.
class UnusedChunkRows {
 public:
  virtual ~UnusedChunkRows() = default;
  // Moves to the next row; false at the end or when fetching fails.
  virtual bool Next() = 0;
  virtual error Scan(std::string& chunkId, std::string& objectId) = 0;
  virtual void Close() = 0;
};

using ListUnusedChunks = std::function<Result<std::unique_ptr<UnusedChunkRows>>()>;

// The SQL store's result set as such rows.
std::unique_ptr<UnusedChunkRows> RowsOf(db::Rows rows);

inline constexpr std::chrono::milliseconds kDefaultSweepInterval = std::chrono::hours(1);

// The pause between sweeps: TEF_SWEEP_INTERVAL when it is a positive
// duration ("90s", "15m", "1h"), else an hour. A value that is set but
// unusable is logged.
std::chrono::milliseconds SweepInterval();

struct CleanupDeps {
  std::shared_ptr<drest::CloudLayer> cal;  // DeleteFromCloudAndDb
  ListUnusedChunks list;
  std::chrono::milliseconds interval = kDefaultSweepInterval;
};

// The clean-up thread's body. Sweeps `interval` after it starts and after
// the end of each sweep, until it takes a stop request on `shutdownChan`
// (while waiting, or between two rows of a sweep); then sends true on
// `shutdownDoneChan` (waiting until it is taken) and returns.
void backGroundCleanupofObjectsandChunks(const CleanupDeps& deps, Rendezvous<bool>& shutdownChan,
                                         Rendezvous<bool>& shutdownDoneChan);

}  // namespace tef::dataservice
