/*
 * Stores one row per run of a tier in policy_runhistory and answers questions about those rows.
 * initRunHistoryJournal has to succeed first: it creates or upgrades the table, then prepares the
 * five statements that the SqlDB methods later fetch by slot. The remaining queries are sent as
 * text with bound values on a pool taken from DB(). Full run rows are read through ScanRun, whose
 * column sets must stay in step with the SELECT lists above it. Changes to a single run are
 * described by a ModifyRunInfoRequestT and end in ModifyRunOn, which works on the pool or on a
 * caller's transaction.
 */
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

// Both foreign keys need policy_tiers and policy_policies to exist before this runs. The text
// already holds the columns that AlterRunHistoryTable adds, so a new table passes through the
// upgrade without gaining anything. A column added here must be added there too, or existing
// databases will lack it.
std::string CreateRunHistoryTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    // SQL Server has no unsigned BIGINT or INT, so ids and counters are signed here, and the id
    // comes from IDENTITY where the other dialect uses AUTO_INCREMENT.
    return CreateTableIfMissing(
        t, "policy_runhistory",
        "id BIGINT NOT NULL IDENTITY(1,1), instance INT, cloudtierid INT NOT NULL, starttime DATETIME NOT NULL, "
        "endtime "
        "DATETIME, lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32), errordetails NVARCHAR(200), triggersource "
        "NVARCHAR(32), stopsource NVARCHAR(32), filesmigrated BIGINT, datasize BIGINT NOT NULL, filesdeleted BIGINT, "
        "datasizedeleted BIGINT, estimatedspace BIGINT, estimateforrecall TINYINT, policyid INT, PRIMARY KEY (id), "
        "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
  }
  // policyid has to be an unsigned INT like the key it refers to, because the server refuses a
  // foreign key between integers of different size or sign.
  return CreateTableIfMissing(
      t, "policy_runhistory",
      "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED, cloudtierid INT UNSIGNED NOT NULL, starttime "
      "DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), errordetails "
      "VARCHAR(200), triggersource VARCHAR(32), stopsource VARCHAR(32), filesmigrated BIGINT UNSIGNED, datasize BIGINT "
      "UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED, estimatedspace BIGINT, "
      "estimateforrecall TINYINT, policyid INT(10) unsigned, INDEX ic_cloudtierid (cloudtierid), PRIMARY KEY (id), "
      "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
}

// Brings an older table up to the current columns and is written to be run again at each start.
// policyid_missing matters only outside SQL Server, whose script looks up the existing columns
// itself.
std::string AlterRunHistoryTable(DatastoreType t, bool policyid_missing) {
  if (t == DatastoreMSSQL) {
    // The guard of the policyid block already keeps its key single.
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND "
           "COLUMN_NAME = 'estimatedspace') BEGIN ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, "
           "estimateforrecall TINYINT DEFAULT 0 END IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE "
           "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid') BEGIN ALTER TABLE policy_runhistory ADD "
           "policyid int foreign key references policy_policies(id) END IF EXISTS(SELECT * FROM "
           "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'errordetails') BEGIN "
           "ALTER TABLE policy_runhistory ALTER COLUMN errordetails nvarchar(200) END";
  }
  // The columns carry their own IF NOT EXISTS, and repeating the MODIFY just sets the same width
  // again. The foreign key has no such guard, so adding it without the flag would put one more key
  // on the table at each start.
  std::string s =
      "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, ADD COLUMN IF NOT "
      "EXISTS "
      "estimateforrecall TINYINT DEFAULT 0, ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned, MODIFY errordetails "
      "VARCHAR(200)";
  // In the same statement as the column, so a table never keeps the column
  // without its key (the next start would not add it again).
  if (policyid_missing) s += ", ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id)";
  return s;
}

// The markers are positional, so this column list and the argument list in AddToRunHistoryJournal
// must change together. Swapping two columns of the same type would raise no error and store the
// values in each other's place.
std::string RunHistoryInsert(DatastoreType t) {
  std::string s =
      "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, "
      "triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
      "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?)";
  // SQL Server returns the new id as a result row. SCOPE_IDENTITY() is limited to this batch, so
  // an insert made by a trigger or another session cannot supply a wrong id.
  if (t == DatastoreMSSQL) s += "; select SCOPE_IDENTITY()";
  return s;
}

// The order must match RunColumns::ByID in ScanRun. policyid is not selected, so a record read
// this way does not carry the stored policy id.
const std::string_view kRunHistoryByID =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall FROM "
    "policy_runhistory WHERE id = ? ";

// The order must match RunColumns::Lookup. There is no ORDER BY, so if a tier had several running
// rows, the server would decide which one comes first.
const std::string_view kRunHistoryRunning =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? "
    "AND status = 'running'";

// Same columns and order as kRunHistoryRunning, which lets FindRunOfTier read both with one scan.
const std::string_view kRunHistoryStopped =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? "
    "AND status = 'stopped'";

// The values are bound as new status, new details, old status. endtime and lastupdatedtime keep
// what they held.
const std::string_view kRunHistoryFailAll =
    "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ";

}  // namespace sqltext

namespace {

// Upgrades the table in one statement. The column check has to come before the ALTER, since
// afterwards policyid is there in either case and nothing would tell that its foreign key is still
// needed.
error MigrateRunHistory(Setup& s) {
  const auto t = s.DbType();
  bool policyid_missing = false;
  // The SQL Server script tests for the column inside its own batch, so the extra query is spared
  // there.
  if (t != DatastoreMSSQL) {
    int64_t n = 0;
    if (auto e = s.DB().QueryRow(sqltext::kRunHistoryHasPolicyID).Scan(n)) return e;
    policyid_missing = n == 0;
  }
  if (auto r = s.DB().Exec(sqltext::AlterRunHistoryTable(t, policyid_missing)); r.err) return r.err;
  return nullptr;
}

}  // namespace

// The steps depend on their order: the table must exist before it is altered, and the upgrade must
// be done before statements are prepared that name columns it may add, such as estimatedspace. The
// first failure ends the setup and comes back as ErrInitDBFailed with its cause, leaving the later
// slots unprepared by this call.
error initRunHistoryJournal(Setup& s) {
  return WithFailureLog(
      FailureLevel::Error, clog::mname::POLICY, clog::op::INIT, "Run history table Initialization failed",
      [&]() -> error {
        const auto t = s.DbType();
        auto failed = [](std::string_view msg, const error& e) {
          return teferr::New(teferr::ErrInitDBFailed, std::string(msg), e);
        };
        if (auto r = s.DB().Exec(sqltext::CreateRunHistoryTable(t)); r.err) {
          return failed("Error creating run-history table", r.err);
        }
        if (auto e = MigrateRunHistory(s)) return failed("Error altering run-history table", e);
        if (auto e = managePolicyRunHistoryView(t, s.DB())) {
          return failed("Error creating view for run information for latest", e);
        }
        if (auto e = s.Prepare(slot::kRunHistoryInsert, sqltext::RunHistoryInsert(t))) {
          return failed("Error preparing statement for inserting to run-history table", e);
        }
        if (auto e = s.Prepare(slot::kRunHistoryByID, sqltext::kRunHistoryByID)) {
          return failed("Error preparing statement for query by ID run-history table", e);
        }
        if (auto e = s.Prepare(slot::kRunHistoryRunning, sqltext::kRunHistoryRunning)) {
          return failed("Error preparing statement for query by tier(running) from run-history table", e);
        }
        if (auto e = s.Prepare(slot::kRunHistoryStopped, sqltext::kRunHistoryStopped)) {
          return failed("Error preparing statement for query by tier(stopped) from run-history table", e);
        }
        if (auto e = s.Prepare(slot::kRunHistoryFailAll, sqltext::kRunHistoryFailAll)) {
          return failed("Error preparing statement for updating status for all running jobs in run-history table", e);
        }
        return nullptr;
      });
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace sqltext {

// Builds one page by id range instead of by offset, so runs added meanwhile do not shift the
// pages. start is excluded: pass the last id of the previous page, or 0 to begin at the end the
// order starts from. Tier 0 means all tiers. With tier 7, start 100, descending and count 20, the
// condition is cloudtierid = 7 and id < 100, with a bound of 21 rows.
BuiltStmt RunHistoryPage(DatastoreType t, calmsg::TierIDT tier, calmsg::RunIDT start, bool ascending, uint16_t count) {
  BuiltStmt b;
  // The row past the page is all the reader needs to see; without a bound
  // the server would send the whole history for every page.
  const int64_t rows = int64_t{count} + 1;
  // The row bound is computed in 64 bits, so the largest count, 65535, gives 65536 and does not
  // wrap to 0.
  b.sql = "SELECT ";
  // Parameters are bound in the order of their markers. TOP stands before the WHERE, so its value
  // goes in first: 21, 7, 100 for tier 7, start 100 and count 20.
  if (t == DatastoreMSSQL) {
    b.sql += "TOP(?) ";
    b.params.emplace_back(rows);
  }
  b.sql +=
      "id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
      "filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory";
  const std::string_view past = ascending ? "id > ?" : "id < ?";
  if (tier != 0) {
    b.sql += " WHERE cloudtierid = ?";
    b.params.emplace_back(tier);
    if (start != 0) {
      b.sql += " AND ";
      b.sql += past;
      b.params.emplace_back(start);
    }
  } else if (start != 0) {
    b.sql += " WHERE ";
    b.sql += past;
    b.params.emplace_back(start);
  }
  b.sql += ascending ? " ORDER BY id ASC" : " ORDER BY id DESC";
  // LIMIT ends the statement, so here the bound is the last value: 7, 100, 21 for the same
  // request.
  if (t != DatastoreMSSQL) {
    b.sql += " LIMIT ?";
    b.params.emplace_back(rows);
  }
  return b;
}

// The two forms name the first column differently, which does no harm because
// GetSourceAndTargetDetails scans by position. The inner join gives no row for an unknown run, and
// the caller turns that into ErrUnknownRunInfo.
std::string RunSourceAndTarget(DatastoreType t, std::string_view database) {
  if (t == DatastoreMSSQL) {
    return "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS cloudaccountid, "
           "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM policy_runhistory INNER "
           "JOIN policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id WHERE policy_runhistory.id = ?";
  }
  // A database name is an identifier and cannot be bound as a value, so it is joined into the
  // text. GetSourceAndTargetDetails takes it from the pool options, not from its own arguments.
  const std::string db(database);
  return "SELECT policy_tiers.id AS tierid, policy_tiers.cloudaccountid AS cloudaccountid, policy_tiers.bucketname AS "
         "bucketname, policy_tiers.encryption AS encryption FROM " +
         db + ".policy_runhistory INNER JOIN " + db +
         ".policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id WHERE policy_runhistory.id = ?";
}

namespace {

// "(status = ? OR status = ? ...)", one value per status; nothing at all for
// no status, which leaves the statement incomplete.
void AppendStatusCondition(BuiltStmt& b, const std::vector<std::string>& statuses) {
  if (statuses.empty()) return;
  // The parentheses are needed after "agentname = ? AND". AND binds tighter than OR, so without
  // them two statuses would read as (agent and first status) or second status, and the second
  // would match tiers of other agents.
  b.sql += "(";
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (i != 0) b.sql += " OR ";
    b.sql += "status = ?";
    b.params.emplace_back(statuses[i]);
  }
  b.sql += ")";
}

}  // namespace

// The agent is bound before the statuses because its marker comes first. The text ends in AND, so
// callers must pass at least one status.
BuiltStmt TiersForAgentWithStatus(std::string_view agent, const std::vector<std::string>& statuses) {
  BuiltStmt b;
  b.sql =
      "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, policy_runinfo_latest.status, "
      "policy_tiers_view.agentname FROM policy_runinfo_latest INNER JOIN policy_tiers_view ON "
      "policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE policy_tiers_view.agentname = ? AND ";
  b.params.emplace_back(agent);
  AppendStatusCondition(b, statuses);
  return b;
}

// Selects the tier id first and the run id third, unlike TiersForAgentWithStatus, so the row
// readers of the two lists are not interchangeable. At least one status is required here too, as
// the text ends in WHERE.
BuiltStmt TiersWithStatus(const std::vector<std::string>& statuses) {
  BuiltStmt b;
  b.sql =
      "SELECT policy_runinfo_latest.cloudtierid, policy_tiers_view.agentname, policy_runinfo_latest.id, "
      "policy_runinfo_latest.instance, policy_runinfo_latest.status FROM policy_runinfo_latest INNER JOIN "
      "policy_tiers_view ON policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE ";
  AppendStatusCondition(b, statuses);
  return b;
}

// Turns the flagged fields of a request into one UPDATE. The instance number and the file and size
// counters are changed relative to the stored value: a delta of 3 on 10 gives 13, and two writers
// at the same time both count. The other fields replace what was there, so the last writer wins.
std::optional<BuiltStmt> ModifyRunInfo(const calmsg::ModifyRunInfoRequestT& req, calmsg::RunIDT id) {
  SetClauses set("UPDATE policy_runhistory SET ");
  set.Add(req.InstanceChangeRequired, "instance = instance + ?", req.InstanceDelta);
  set.Add(req.EndTimeChangeRequired, "endtime = ?", req.EndTime);
  set.Add(req.LastUpdatedTimeChangeRequired, "lastupdatedtime = ?", req.LastUpdatedTime);
  set.Add(req.StatusChangeRequired, "status = ?", req.Status);
  set.Add(req.ErrorDetailsChangeRequired, "errordetails = ?", req.ErrorDetails);
  set.Add(req.MigratedFileCountChangeRequired, "filesmigrated = filesmigrated + ?", req.MigratedFileCountDelta);
  set.Add(req.MigratedDataSizeChangeRequired, "datasize = datasize + ?", req.DataSizeDelta);
  set.Add(req.DeletedFileCountChangeRequired, "filesdeleted = filesdeleted + ?", req.DeletedFileCountDelta);
  set.Add(req.DeletedDataSizeChangeRequired, "datasizedeleted = datasizedeleted + ?", req.DeletedDataSizeDelta);
  set.Add(req.StopSourceChangeRequired, "stopsource = ?", req.StopSource);
  set.Add(req.EstimatedSpaceChangeRequired, "estimatedspace = ?", req.EstimatedSpace);
  set.Add(req.EstimateForRecallChangeRequired, "estimateforrecall = ?", req.EstimateForRecall);
  // Finish consumes the builder, so set must not be used after this. ModifyRunOn takes an empty
  // result as nothing to write.
  return std::move(set).Finish(id);
}

}  // namespace sqltext

namespace {

using calmsg::DbRunHistory;
using calmsg::RunIDT;

// Drops the fraction of a second, so 12.7 s becomes 12 s. The DATETIME columns of the non-SQL
// Server table are declared without fractional digits.
Time WholeSeconds(Time t) { return Time::FromUnix(t.Unix()); }

// The columns a reader selects: all but policyid (by id), without the
// estimates (running and stopped runs), and without the stop source too (a
// page).
enum class RunColumns { ByID, Lookup, Page };

// One run row. Nullable columns read as 0 or empty when NULL, so a row that
// another writer or an old migration left with NULLs can still be read.
template <class R>
error ScanRun(const R& row, RunColumns cols, DbRunHistory& out) {
  // Only id and tier are read into plain integers, as both columns are NOT NULL. A NULL in any
  // other column is accepted and mapped to a default further down.
  uint64_t id = 0;
  uint32_t tier = 0;
  std::optional<uint32_t> instance;
  NullTime start, end, last;
  std::optional<std::string> status, details, trigger, stop;
  std::optional<uint64_t> migrated, size, deleted, sizeDeleted, estimated;
  std::optional<uint8_t> recall;
  error e;
  // Scanning goes by position, so each case must list its targets in the exact order of its
  // SELECT. A swap between neighbours of the same type, such as trigger and stop, would go
  // unnoticed and return wrong data.
  switch (cols) {
    case RunColumns::ByID:
      e = row.Scan(id, instance, tier, start, end, last, status, details, trigger, stop, migrated, size, deleted,
                   sizeDeleted, estimated, recall);
      break;
    case RunColumns::Lookup:
      e = row.Scan(id, instance, tier, start, end, last, status, details, trigger, stop, migrated, size, deleted,
                   sizeDeleted);
      break;
    case RunColumns::Page:
      e = row.Scan(id, instance, tier, start, end, last, status, details, trigger, migrated, size, deleted,
                   sizeDeleted);
      break;
  }
  // out is filled only after the whole row has been read, so a failed scan leaves the caller's
  // record untouched.
  if (e) return e;
  out.ID = id;
  out.Instance = instance.value_or(0);
  out.ClTierID = tier;
  // A run that has not ended can have a NULL endtime, which becomes a default Time. Callers cannot
  // tell NULL from a stored default value afterwards.
  out.StartTime = start.Valid ? start.Time : Time{};
  out.EndTime = end.Valid ? end.Time : Time{};
  out.LastUpdateTime = last.Valid ? last.Time : Time{};
  out.Status = status.value_or("");
  out.ErrorDetails = details.value_or("");
  out.TriggerSource = trigger.value_or("");
  out.StopSource = stop.value_or("");
  out.FilesMigrated = migrated.value_or(0);
  out.DataSize = size.value_or(0);
  out.FilesDeleted = deleted.value_or(0);
  out.DataSizeDeleted = sizeDeleted.value_or(0);
  // With Lookup and Page the estimates are never scanned and stay empty, so they come out as 0. A
  // 0 from those readers says nothing about the stored estimate. The same holds for an empty
  // StopSource in a page.
  out.EstimatedSpace = estimated.value_or(0);
  out.EstimateForRecall = recall.value_or(0);
  return nullptr;
}

// The running or stopped run of a tier.
Result<DbRunHistory> FindRunOfTier(const std::shared_ptr<db::Stmt>& stmt, TierIDT tierId, std::string_view none_log,
                                   std::string_view none_msg) {
  // Separates "no such run" from a failed query by error code: ErrNoRunningJobs against
  // ErrDBAccessFailed. none_log is a format with one place for the tier id, while none_msg is used
  // as it is.
  DbRunHistory r;
  error e = ScanRun(stmt->QueryRow(tierId), RunColumns::Lookup, r);
  // A missing row arrives as an error too, so this test has to come before the general one below.
  // Otherwise a tier without such a run would be reported as a database failure.
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf(none_log, tierId);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return {DbRunHistory{}, teferr::New(teferr::ErrNoRunningJobs, std::string(none_msg), Errorf(std::move(msg)))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e).Debugf("Error occurred querying DB for run information for tier ID: %d", tierId);
    return {DbRunHistory{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB")};
  }
  return {std::move(r), nullptr};
}

// One of the two tier lists over the latest run of each tier. Rows read
// before a failing one come back with the error.
template <class Entry, class Fill>
Result<std::vector<Entry>> TierStatusList(db::DB& pool, const sqltext::BuiltStmt& b, std::string_view op,
                                          std::string_view scan_msg, Fill fill) {
  // The two lists differ only in their statement and in fill, which reads the current row into one
  // entry. fill must scan exactly the columns its statement selects.
  PolicyLog(clog::op::READ).Debugf("%s: selectQuery: %s", op, b.sql);
  auto rows = pool.QueryP(b.sql, b.params);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Errorf("Query to get cloud tier list for agent with specific status failed");
    return {{},
            teferr::New(teferr::ErrDBAccessFailed,
                        "Error occurred during query DB for cloud tier list for agent with specific status", rows.err)};
  }
  std::vector<Entry> out;
  // Moves out into the result, so it can be used only to leave the function at once. The rows are
  // closed first because the early return skips the normal close at the end.
  auto failed = [&](const error& e) -> Result<std::vector<Entry>> {
    (void)rows.value.Close();
    PolicyLog(clog::op::READ, e).Errorf("%s", scan_msg);
    return {std::move(out), teferr::New(teferr::ErrDBAccessFailed, std::string(scan_msg), e)};
  };
  while (rows.value.Next()) {
    Entry entry;
    if (auto e = fill(rows.value, entry)) return failed(e);
    out.push_back(std::move(entry));
  }
  // A fetch that failed part-way leaves the list short.
  if (auto e = rows.value.Err()) return failed(e);
  (void)rows.value.Close();
  return {std::move(out), nullptr};
}

void LogTierRun(RunIDT run, TierIDT tier, std::string_view status, std::string_view agent) {
  PolicyLog(clog::op::READ)
      .Debugf("runID: %d, cloudTierID: %d, status: %s, agent name: %s\n", run, tier, status, agent);
}

// Q is the connection pool or a transaction; both offer the same ExecP, so the two public variants
// behave alike. The number of changed rows is not looked at, so an id that matches no run still
// returns success.
template <class Q>
error ModifyRunOn(Q& q, RunIDT id, const calmsg::ModifyRunInfoRequestT& req) {
  auto built = sqltext::ModifyRunInfo(req, id);
  // A request with nothing to change is a success and never reaches the database.
  if (!built) return nullptr;
  PolicyLog(clog::op::MODIFY).Debugf("Modify runinfo query: \"%s\"", built->sql);
  auto r = q.ExecP(built->sql, built->params, false);
  if (r.err) {
    auto msg = text::Sprintf("Error updating run history table in TEF, runID: %d", id);
    PolicyLog(clog::op::MODIFY, r.err).Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  return nullptr;
}

}  // namespace

// Returns a copy made under the lock, so the caller can use the name after the lock is gone, even
// if the pool options change meanwhile.
std::string SqlDB::DatabaseName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pool_opts_.database;
}

// Inserts a run and returns the caller's record with only the ID replaced by the new row's. The
// stored times are cut to whole seconds, while the returned record keeps the times as they were
// passed in.
Result<DbRunHistory> SqlDB::AddToRunHistoryJournal(const DbRunHistory& run) {
  const Time start = WholeSeconds(run.StartTime);
  const Time end = WholeSeconds(run.EndTime);
  // start is passed twice: after end it fills lastupdatedtime, so a new row counts as last updated
  // when it started.
  auto r =
      InsertWrapperStmt(Stmt(slot::kRunHistoryInsert), run.Instance, run.ClTierID, start, end, start, run.Status,
                        run.ErrorDetails, run.TriggerSource, run.StopSource, run.FilesMigrated, run.DataSize,
                        run.FilesDeleted, run.DataSizeDeleted, run.EstimatedSpace, run.EstimateForRecall, run.PolicyID);
  if (r.err) {
    auto msg = text::Sprintf("Error adding new run details to TEF, cloud-tier: %d", run.ClTierID);
    PolicyLog(clog::op::CREATE, r.err).Debugf("%s", msg);
    return {DbRunHistory{}, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err)};
  }
  DbRunHistory out = run;
  out.ID = static_cast<RunIDT>(r.value);
  PolicyLog(clog::op::CREATE).Debugf("Added new run: %d to run history, cloud-tier: %d", out.ID, out.ClTierID);
  return {std::move(out), nullptr};
}

// The database error is handed back as it is, without a teferr code, and GetCountInRHist does the
// same. On failure the value is false, which must not be read as "no run uses this policy", so
// check the error first.
Result<bool> SqlDB::CheckForPolicyIDInRHist(PolicyIDT id) {
  auto pool = DB();
  int64_t n = 0;
  if (auto e = pool->QueryRow(sqltext::kRunHistoryCountByPolicy, id).Scan(n)) return {false, e};
  return {n != 0, nullptr};
}

Result<int64_t> SqlDB::GetCountInRHist() {
  auto pool = DB();
  int64_t n = 0;
  if (auto e = pool->QueryRow(sqltext::kRunHistoryCount).Scan(n)) return {0, e};
  return {n, nullptr};
}

// An unknown id gives ErrUnknownRunInfo and a failed query gives ErrDBAccessFailed, so callers can
// tell a wrong id from a database problem.
Result<DbRunHistory> SqlDB::FindByRunIDInRunHistory(RunIDT id) {
  DbRunHistory r;
  error e = ScanRun(Stmt(slot::kRunHistoryByID)->QueryRow(id), RunColumns::ByID, r);
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with run ID: %d", id);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return {DbRunHistory{},
            teferr::New(teferr::ErrUnknownRunInfo, "Queried run details not found in TEF", Errorf(std::move(msg)))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e).Debugf("Error occurred querying DB with run ID: %d", id);
    return {DbRunHistory{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  PolicyLog(clog::op::READ).Debugf("Retrieved run information for run: %d, cloud tier ID: %d", id, r.ClTierID);
  return {std::move(r), nullptr};
}

Result<DbRunHistory> SqlDB::FindRunningJobInRunHistory(TierIDT tierId) {
  auto r = FindRunOfTier(Stmt(slot::kRunHistoryRunning), tierId, "No running jobs found for cloud tier ID: %d",
                         "No running jobs found for cloud tier");
  // Only the log line depends on success; the result, error included, goes to the caller
  // unchanged.
  if (!r.err) {
    PolicyLog(clog::op::READ).Debugf("Retrieved runing job information for tier: %d, run ID: %d", tierId, r.value.ID);
  }
  return r;
}

// A tier without a stopped run gives ErrNoRunningJobs, the same code as the running lookup. Only
// the message tells the two apart.
Result<DbRunHistory> SqlDB::FindStoppedJobInRunHistory(TierIDT tierId) {
  return FindRunOfTier(Stmt(slot::kRunHistoryStopped), tierId, "No stopped jobs found for tier ID: %d",
                       "No stopped jobs found for tier");
}

// Only ID is filled in the returned record; use FindByRunIDInRunHistory for the rest. A tier
// without rows gives ID 0 and no error, so callers must test the ID as well.
Result<DbRunHistory> SqlDB::FindLastCompletedJobInRunHistory(TierIDT tierId) {
  auto pool = DB();
  auto rows = pool->Query(sqltext::kRunHistoryLastCompleted, tierId);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Warnf("Error quering completed jobs for tier id %v", tierId);
    return {DbRunHistory{},
            teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for querying ", rows.err)};
  }
  DbRunHistory out;
  auto failed = [&](const error& e) -> Result<DbRunHistory> {
    (void)rows.value.Close();
    PolicyLog(clog::op::READ, e).Warnf("Error scanning run history details");
    return {out, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for run history ", e)};
  };
  // Each row overwrites the id before it, so the last row decides: 4 and then 9 gives 9. The
  // result therefore rests on the order in which the statement returns its rows.
  while (rows.value.Next()) {
    RunIDT id = 0;
    if (auto e = rows.value.Scan(id)) return failed(e);
    out.ID = id;
  }
  // Cut short, the highest id may not have been seen.
  if (auto e = rows.value.Err()) return failed(e);
  (void)rows.value.Close();
  PolicyLog(clog::op::READ).Debugf("Successfully got run id for cloud tier id %v", out);
  return {std::move(out), nullptr};
}

// Reads up to count runs and learns from one extra row whether more follow. With count 2 and three
// rows, the third stops the loop and LastPage stays false; with two rows the loop runs out and
// LastPage becomes true. A count of 0 gives an empty page that still tells whether any run
// matches.
RunHistoryPage SqlDB::GetPartlyFromRunHistory(TierIDT tierId, RunIDT start, bool ascending, uint16_t count) {
  const auto b = sqltext::RunHistoryPage(DbType(), tierId, start, ascending, count);
  auto pool = DB();
  auto rows = pool->QueryP(b.sql, b.params);
  auto access_failed = [&](const error& e) {
    auto msg = text::Sprintf("Error accessing run history table in TEF, cloud tier ID: %d", tierId);
    PolicyLog(clog::op::READ, e).Errorf("%s", msg);
    return RunHistoryPage{{}, false, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e)};
  };
  if (rows.err) return access_failed(rows.err);
  RunHistoryPage page;
  while (rows.value.Next()) {
    // A full page still advances once, to learn whether a run follows.
    if (page.Runs.size() == count) return page;
    DbRunHistory r;
    // One unreadable row drops the whole page, so a caller never gets a page with a gap that it
    // could mistake for complete.
    if (auto e = ScanRun(rows.value, RunColumns::Page, r)) {
      PolicyLog(clog::op::READ, e).Errorf("Run history retrieval error, err: %s", e);
      return RunHistoryPage{
          {}, false, teferr::New(teferr::ErrDBAccessFailed, "Error retrieving information from run history", e)};
    }
    page.Runs.push_back(std::move(r));
  }
  // A fetch that breaks off also ends the loop. It has to be ruled out before LastPage is set, or
  // the caller would take the break for the end of the history.
  if (auto e = rows.value.Err()) return access_failed(e);
  page.LastPage = true;
  return page;
}

// Tells where a run's objects go by joining the run to its tier, so the answer reflects the tier's
// present settings, not those at the time of the run.
RunSourceTarget SqlDB::GetSourceAndTargetDetails(RunIDT id) {
  auto pool = DB();
  RunSourceTarget out;
  uint8_t encryption = 0;
  error e = pool->QueryRow(sqltext::RunSourceAndTarget(DbType(), DatabaseName()), id)
                .Scan(out.TierID, out.CloudAccountID, out.Bucket, encryption);
  // Both error paths return a newly built record and not out, which a failed scan may have filled
  // in part.
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with runid: %d while querying for source and target", id);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return RunSourceTarget{0, 0, std::string(), false, teferr::New(teferr::ErrUnknownRunInfo, std::move(msg))};
  }
  if (e) {
    auto msg = text::Sprintf("Error accessing run information for runid: %d while querying for source and target", id);
    PolicyLog(clog::op::READ, e).Errorf("%s", msg);
    return RunSourceTarget{0, 0, std::string(), false, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e)};
  }
  // The column is read as a number, and any value other than 0 counts as encrypted.
  out.Encryption = encryption != 0;
  return out;
}

// Answers whether any run of the tier migrated files. The count comes first, so a tier without
// runs is answered with false and no second query.
Result<bool> SqlDB::IsRunHistoryExistsForTierAndFilesMigrated(TierIDT tierId) {
  auto pool = DB();
  int64_t runs = 0;
  if (auto e = pool->QueryRow(sqltext::kRunHistoryTierRunCount, tierId).Scan(runs)) {
    PolicyLog(clog::op::READ, e).Warnf("Unknown error occurred while querying runinfo for tier: %d", tierId);
    return {false, e};
  }
  if (runs == 0) return {false, nullptr};
  auto rows = pool->Query(sqltext::kRunHistoryTierFilesMigrated, tierId);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Errorf("Query to get run history for cloud tier failed");
    return {false, teferr::New(teferr::ErrDBAccessFailed,
                               "Error occurred during query DB for run history with cloud tier", rows.err)};
  }
  auto failed = [&](const error& e) -> Result<bool> {
    (void)rows.value.Close();
    auto msg =
        text::Sprintf("Error occurred during scan rows for runinfo with files migrated : %s", std::to_string(tierId));
    PolicyLog(clog::op::READ, e).Errorf("%s", msg);
    return {false, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e)};
  };
  // Any run of the tier that migrated a file answers yes.
  bool migrated = false;
  // The flag is tested before Next, so no further row is fetched once a run with migrated files is
  // found. A NULL count is treated as 0.
  while (!migrated && rows.value.Next()) {
    std::optional<uint64_t> files;
    if (auto e = rows.value.Scan(files)) return failed(e);
    migrated = files.value_or(0) != 0;
  }
  // A yes stands whatever the remaining rows hold, so a fetch error matters only for a no, which
  // is valid only if all rows were seen.
  if (!migrated) {
    if (auto e = rows.value.Err()) return failed(e);
  }
  (void)rows.value.Close();
  return {migrated, nullptr};
}

Result<std::vector<calmsg::DbRunIDTierIDPair>> SqlDB::GetCloudTiersListForAgentWithStatus(
    std::string_view agentName, const std::vector<std::string>& statuses) {
  constexpr std::string_view kOp = "GetCloudTiersListForAgentWithStatus";
  PolicyLog(clog::op::READ).Debugf("GetCloudTiersListForAgentWithStatus - init\n");
  auto pool = DB();
  // The message is built before the call because TierStatusList receives only a view of it. The
  // string has to stay alive until that call returns.
  auto scan_msg =
      text::Sprintf("Error occurred during scan rows for tiers with agentName: %s and status: %v", agentName, statuses);
  auto out =
      TierStatusList<calmsg::DbRunIDTierIDPair>(*pool, sqltext::TiersForAgentWithStatus(agentName, statuses), kOp,
                                                scan_msg, [](const db::Rows& r, calmsg::DbRunIDTierIDPair& p) -> error {
                                                  // Status and agent must be scanned since the
                                                  // statement selects them, but they serve only the
                                                  // log line. The returned pair keeps just the run and
                                                  // tier ids. The status may be NULL and is logged as
                                                  // empty then.
                                                  std::optional<std::string> status;
                                                  std::string agent;
                                                  if (auto e = r.Scan(p.RunID, p.TierID, status, agent)) return e;
                                                  LogTierRun(p.RunID, p.TierID, status.value_or(""), agent);
                                                  return nullptr;
                                                });
  if (!out.err) PolicyLog(clog::op::READ).Debugf("GetCloudTiersListForAgentWithStatus - end\n");
  return out;
}

Result<std::vector<calmsg::TierInfoWithLatestRunDetailT>> SqlDB::GetCloudTiersListWithStatus(
    const std::vector<std::string>& statuses) {
  constexpr std::string_view kOp = "GetCloudTiersListWithStatus";
  auto pool = DB();
  auto scan_msg = text::Sprintf("Error occurred during scan rows for tiers with status: %v", statuses);
  return TierStatusList<calmsg::TierInfoWithLatestRunDetailT>(
      *pool, sqltext::TiersWithStatus(statuses), kOp, scan_msg,
      [](const db::Rows& r, calmsg::TierInfoWithLatestRunDetailT& t) -> error {
        // instance and status are nullable in the run table, so they pass through optionals. In
        // RunInfo only ID, Instance and Status are set; the other fields keep their defaults.
        std::optional<uint32_t> instance;
        std::optional<std::string> status;
        if (auto e = r.Scan(t.TierID, t.AgentName, t.RunInfo.ID, instance, status)) return e;
        t.RunInfo.Instance = instance.value_or(0);
        t.RunInfo.Status = status.value_or("");
        LogTierRun(t.RunInfo.ID, t.TierID, t.RunInfo.Status, t.AgentName);
        return nullptr;
      });
}

// Works inside the caller's transaction and neither commits nor rolls back, so on an error the
// caller decides what happens to the rest. The runs refer to the tier by foreign key, so they have
// to go before the tier's own row is deleted.
error SqlDB::DeletefromRunHistoryForTierIDwithTx(db::Tx& tx, TierIDT tierId) {
  clog::LogFields lf{clog::mname::DATA, clog::op::MODIFY};
  auto st = tx.Prepare(sqltext::kRunHistoryDeleteByTier);
  if (st.err) {
    auto msg = text::Sprintf("Creating a prepared statement for Deleting from run history, %v", st.err);
    lf.Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), st.err);
  }
  // The statement is closed before the result is examined, so it is released on success and on
  // failure alike.
  auto r = st.value->Exec(tierId);
  (void)st.value->Close();
  if (r.err) {
    auto msg =
        text::Sprintf("Deleting an entry with tierid: %s from run history failed, %v", std::to_string(tierId), r.err);
    lf.Debugf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  return nullptr;
}

// Runs on the pool, outside any transaction the caller may hold. Code that has already changed the
// same run in an open transaction should use the variant below, or it may wait on its own row
// lock.
error SqlDB::ModifyInRunHistory(RunIDT id, const calmsg::ModifyRunInfoRequestT& req) {
  auto pool = DB();
  return ModifyRunOn(*pool, id, req);
}

// The change becomes lasting only when the caller commits tx.
error SqlDB::ModifyInRunHistorywithTx(db::Tx& tx, RunIDT id, const calmsg::ModifyRunInfoRequestT& req) {
  return ModifyRunOn(tx, id, req);
}

// endTime serves as both the end and the last update. An estimate of 0 is not written, so a value
// stored earlier survives, and this method cannot reset an estimate to 0.
error SqlDB::CompleteJobInRunHistory(RunIDT id, Time endTime, uint64_t estimatedSpace, uint8_t estimateForRecall) {
  calmsg::ModifyRunInfoRequestT req;
  req.StatusChangeRequired = true;
  req.Status = "completed";
  req.EndTimeChangeRequired = true;
  req.EndTime = endTime;
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = endTime;
  req.EstimatedSpaceChangeRequired = estimatedSpace != 0;
  req.EstimatedSpace = estimatedSpace;
  req.EstimateForRecallChangeRequired = estimateForRecall != 0;
  req.EstimateForRecall = estimateForRecall;
  auto err = ModifyInRunHistory(id, req);
  if (err) PolicyLog(clog::op::MODIFY, err).Errorf("Error changing the status to completed for runID: %d", id);
  return err;
}

// Sets a status with its details. Any status other than "Yet to Start" and "running" also writes
// the end time, so "stopped" or "failed" closes the run at the given time. The comparison is
// exact, so a different spelling would count as ended.
error SqlDB::UpdateJobStatusInRunHistory(RunIDT id, std::string_view status, std::string_view errorDetails, Time at,
                                         std::string_view stopSource) {
  calmsg::ModifyRunInfoRequestT req;
  req.StatusChangeRequired = true;
  req.Status = status;
  // The details are written even when empty, which clears the text of an earlier failure once the
  // run moves on.
  req.ErrorDetailsChangeRequired = true;
  req.ErrorDetails = errorDetails;
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = at;
  // A run that has not ended has no end time yet.
  req.EndTimeChangeRequired = status != "Yet to Start" && status != "running";
  req.EndTime = at;
  // An empty stop source means "not given" and leaves the stored one alone.
  req.StopSourceChangeRequired = !stopSource.empty();
  req.StopSource = stopSource;
  auto err = ModifyInRunHistory(id, req);
  if (err) {
    PolicyLog(clog::op::MODIFY, err).Errorf("Error changing the status to \"%s\" for runID: %d", status, id);
    return err;
  }
  PolicyLog(clog::op::MODIFY).Debugf("Updated status in run history for run: %d, status: %s", id, status);
  return nullptr;
}

// The database does the adding, so no read is needed first and two calls at once raise the number
// by 2.
error SqlDB::IncrementInstanceInRunHistory(RunIDT id) {
  calmsg::ModifyRunInfoRequestT req;
  req.InstanceChangeRequired = true;
  req.InstanceDelta = 1;
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = Time::Now();
  auto err = ModifyInRunHistory(id, req);
  if (err) {
    PolicyLog(clog::op::MODIFY, err).Errorf("Error updating the instance number by %d for runID: %d", 1, id);
    return err;
  }
  PolicyLog(clog::op::MODIFY).Debugf("updated instance number in run history for run: %d", id);
  return nullptr;
}

// Records a status with its error text but, unlike UpdateJobStatusInRunHistory, touches neither
// the end time nor the stop source, whatever the status is.
error SqlDB::UpdateJobFailureInRunHistory(RunIDT id, std::string_view status, std::string_view errorDetails, Time at) {
  calmsg::ModifyRunInfoRequestT req;
  req.StatusChangeRequired = true;
  req.Status = status;
  req.ErrorDetailsChangeRequired = true;
  req.ErrorDetails = errorDetails;
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = WholeSeconds(at);
  auto err = ModifyInRunHistory(id, req);
  if (err) {
    PolicyLog(clog::op::MODIFY, err).Errorf("Error changing the status to \"%s\" for runID: %d", status, id);
    return err;
  }
  PolicyLog(clog::op::MODIFY)
      .Debugf("Updated status in run history for run: %d, status: %s, errordetails: %s", id, status, errorDetails);
  return nullptr;
}

// Both numbers are amounts to add, not totals, so the same batch must not be reported twice. With
// 3 files, size 0 and migrated true, filesmigrated grows by 3 and datasize is left out of the
// statement. With migrated false the amounts go to the deleted counters.
error SqlDB::UpdateFileCountDataSizeInRunHistory(RunIDT id, uint64_t fileCount, uint64_t dataSize, bool migrated) {
  calmsg::ModifyRunInfoRequestT req;
  if (migrated) {
    req.MigratedFileCountChangeRequired = fileCount != 0;
    req.MigratedFileCountDelta = fileCount;
    req.MigratedDataSizeChangeRequired = dataSize != 0;
    req.DataSizeDelta = dataSize;
  } else {
    req.DeletedFileCountChangeRequired = fileCount != 0;
    req.DeletedFileCountDelta = fileCount;
    req.DeletedDataSizeChangeRequired = dataSize != 0;
    req.DeletedDataSizeDelta = dataSize;
  }
  // Written even if both amounts are 0, so such a call still marks the run as recently updated.
  req.LastUpdatedTimeChangeRequired = true;
  req.LastUpdatedTime = WholeSeconds(Time::Now());
  auto err = ModifyInRunHistory(id, req);
  if (err) {
    auto lf = PolicyLog(clog::op::MODIFY, err);
    lf.Errorf("Error updating filecount: %d or datasize: %d for runID: %d", fileCount, dataSize, id);
    lf.Errorf("Error is %v", err);
    return err;
  }
  PolicyLog(clog::op::MODIFY)
      .Debugf("Updated filecount: %d or datasize: %d in run history for run: %d", fileCount, dataSize, id);
  return nullptr;
}

// Marks the running rows of all tiers as failed, so it belongs at a point where no run is active;
// a live run would be marked as well. Finding no running row is a success and is not logged.
error SqlDB::FailAllRunningJobsInRunHistory() {
  auto r = Stmt(slot::kRunHistoryFailAll)->Exec("failed", "Failed due to TEF crash/stop", "running");
  if (r.err) {
    constexpr std::string_view kMsg = "Run history update error for updating job-status from \"running\" to \"failed\"";
    PolicyLog(clog::op::MODIFY, r.err).Debugf(kMsg);
    return teferr::New(teferr::ErrDBAccessFailed, std::string(kMsg), r.err);
  }
  if (r.value.rows_affected > 0) {
    PolicyLog(clog::op::MODIFY)
        .Infof("Run history successfully updated with job-status from \"running\" to \"failed\" for %d jobs",
               r.value.rows_affected);
  }
  return nullptr;
}

}  // namespace tef::tefsql
