/*
 * Runs the loop that deletes unused objects row by row, and adapts a SQL result set to the row
 * interface the loop reads. Each round waits on the stop channel until the next sweep is due, so a
 * single wait is both timer and stop check. A sweep then lists the rows, scans each pair of ids
 * and hands it to the cloud layer. A failed listing, scan or deletion is logged and the loop goes
 * on.
 */
#include "dataservice/entry/cleanup.h"

#include "dataservice/entry/settings.h"
#include "foundation/clog/clog.h"
#include "rest/rest/context.h"
#include "rest/rest/duration.h"

namespace tef::dataservice {
namespace {

const clog::LogFields kLog{clog::mname::DATA, clog::op::READ};

class SqlRows final : public UnusedChunkRows {
 public:
  explicit SqlRows(db::Rows rows) : rows_(std::move(rows)) {}
  ~SqlRows() override { Close(); }
  bool Next() override { return rows_.Next(); }
  error Scan(std::string& chunkId, std::string& objectId) override { return rows_.Scan(chunkId, objectId); }
  void Close() override { (void)rows_.Close(); }

 private:
  db::Rows rows_;
};

// Takes a pending stop request: logs it, acknowledges it and says so.
bool Stopped(Rendezvous<bool>& done) {
  kLog.Debugf("backGroundCleanup shutdown triggred.");
  done.Send(true);
  return true;
}

}  // namespace

std::unique_ptr<UnusedChunkRows> RowsOf(db::Rows rows) { return std::make_unique<SqlRows>(std::move(rows)); }

std::chrono::milliseconds SweepInterval() { return DurationSetting("TEF_SWEEP_INTERVAL", kDefaultSweepInterval); }

void backGroundCleanupofObjectsandChunks(const CleanupDeps& deps, Rendezvous<bool>& shutdownChan,
                                         Rendezvous<bool>& shutdownDoneChan) {
  for (;;) {
    // A fresh timer after each sweep, so sweeps never overlap.
    const auto due = rest::AddSat(Rendezvous<bool>::Clock::now(), deps.interval);
    // Only the arrival of a value counts, not its content: a received false would stop the loop
    // too.
    if (shutdownChan.RecvUntil(due)) {
      Stopped(shutdownDoneChan);
      return;
    }
    kLog.Debugf("backGroundCleanup triggred for deleted objects.");
    clog::LogFields{clog::mname::DATA, clog::op::INIT}.Debugf("backGroundCleanupofObjectsandChunks Enter.");

    auto listed = deps.list();
    // A null result set without an error also counts as a failure, because the loop below
    // dereferences it. The next attempt comes a full interval later, an hour by default.
    if (listed.err || !listed.value) {
      error err = listed.err ? listed.err : Errorf("no result set");
      kLog.Warnf("Getting chunk details from chunk journal with usecount zero failed, Err: %v", err);
      continue;
    }
    UnusedChunkRows& rows = *listed.value;
    while (rows.Next()) {
      // Only between rows: a deletion that has begun is finished first.
      if (shutdownChan.TryRecv()) {
        // Closed before acknowledging: Send blocks until the stopping side receives, which
        // Shutdown in entry.cpp does only after storeFini.
        rows.Close();
        Stopped(shutdownDoneChan);
        return;
      }
      kLog.Debugf("backGroundCleanupofObjectsandChunks: close signal not received.");
      std::string chunkId, objectId;
      if (error err = rows.Scan(chunkId, objectId)) {
        kLog.Warnf("Scanning chunk details from chunk journal with usecount zero failed, err: %v", err);
        // No object id, no deletion: the lookup below fails and is logged.
        objectId.clear();
      }
      // The object id goes first, the reverse of Scan; both are strings, so a swap would still
      // compile.
      if (error err = deps.cal->DeleteFromCloudAndDb(objectId, chunkId)) {
        kLog.Warnf("Error deleting chunk details from chunk journal and cloud, err: %v", err);
      }
    }
    rows.Close();
  }
}

}  // namespace tef::dataservice
