/*
 * Keeps the policy_tiers table: builds its SQL for two database dialects, sets it up, and adds,
 * changes, deletes, counts and lists its rows. initTiersJournal has to run before the rest, which
 * relies on the table and view it creates. When an update or delete touches no row, a follow-up
 * lookup by id decides between an unknown tier and a failed access, and callers see that as a
 * teferr code. List reads return the rows they got together with an error, so a non-empty list is
 * no proof of a complete one. SQL text and scan targets are tied by position alone, so a column
 * change has to be made on both sides.
 */
#include <optional>
#include <type_traits>
#include <variant>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

// Any type other than DatastoreMSSQL gets the MySQL dialect. Both statements do nothing when the
// table exists. The foreign keys need policy_agents, policy_cloudaccounts and policy_policies to
// exist beforehand. The uc_src_pri constraint allows one tier for an agent and primary volume,
// which is the pair AddToTiersWithTx looks up to recognise a duplicate.
std::string CreateTiersTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    // SQL Server has no ON UPDATE clause for a column, so modifytime gets just its insert default
    // here; later changes depend on the triggers installed by initTiersJournal.
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_tiers' AND xtype='U') BEGIN CREATE TABLE "
           "policy_tiers (id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(36) NOT NULL, primaryvolume NVARCHAR(16) NOT "
           "NULL, secondaryvolume NVARCHAR(16) NOT NULL, cloudaccountid INT NOT NULL, bucketname NVARCHAR(64) NOT "
           "NULL, "
           "region NVARCHAR(64) NOT NULL, encryption TINYINT NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, "
           "policyid INT NOT NULL, isrecall TINYINT NOT NULL DEFAULT 0, schedule VARCHAR(256), nextrun DATETIME NOT "
           "NULL, nextstoprun DATETIME, shadowvolume NVARCHAR(256), epoch VARCHAR(256), createtime DATETIME NOT NULL "
           "DEFAULT GETDATE(), modifytime  DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT "
           "uc_src_pri "
           "UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY "
           "(cloudaccountid) REFERENCES policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES "
           "policy_policies(id)) END";
  }
  // nextrun is NOT NULL while nextstoprun, schedule, shadowvolume and epoch may be NULL, so code
  // that reads those columns has to cope with NULL.
  return "CREATE TABLE IF NOT EXISTS policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT "
         "NULL, primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED "
         "NOT NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL "
         "DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, isrecall TINYINT UNSIGNED NOT "
         "NULL DEFAULT 0, schedule VARCHAR(256), nextrun DATETIME NOT NULL, nextstoprun DATETIME, shadowvolume "
         "VARCHAR(256), epoch VARCHAR(256), createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime "
         "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT "
         "uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY "
         "(cloudaccountid) REFERENCES policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id) "
         ")";
}

// CreateTiersTable leaves an existing table untouched, so a table without isrecall gets the column
// here. The NOT NULL DEFAULT 0 gives rows already present the value 0. Where the column exists,
// the statement changes nothing, which lets it run at each initialization.
std::string AlterTiersTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' AND COLUMN_NAME = "
           "'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END";
  }
  return "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0";
}

// Builds one UPDATE from the fields whose ChangeRequired flag is set; a value without its flag is
// ignored. Clauses and values are added together, so placeholders and parameters stay in the same
// order. An empty optional means that no flag was set, and ModifyTierOn then sends nothing.
std::optional<BuiltStmt> ModifyTier(const calmsg::ModifyTierRequestT& req, calmsg::TierIDT id) {
  SetClauses set("UPDATE policy_tiers SET ");
  set.Add(req.SecondaryVolumeChangeRequired, "secondaryvolume = ?", req.SecondaryVolume);
  set.Add(req.CloudAccountChangeRequired, "cloudaccountid = ?", req.CloudAccountID);
  set.Add(req.BucketNameChangeRequired, "bucketname = ?", req.BucketName);
  set.Add(req.RegionNameChangeRequired, "region = ?", req.Region);
  set.Add(req.EncryptionChangeRequired, "encryption = ?", req.Encryption);
  set.Add(req.ActiveChangeRequired, "active = ?", req.Active);
  set.Add(req.PolicyChangeRequired, "policyid = ?", req.PolicyID);
  // Both spellings are passed, without and with the leading comma, so the clause fits whether it
  // opens the SET list or follows another one.
  if (req.IsRecallChangeRequired) set.AddForms(" isrecall = ?", ", isrecall = ?", req.IsRecall);
  set.Add(req.ScheduleChangeRequired, "schedule = ?", req.Schedule);
  set.Add(req.NextRunChangeRequired, "nextrun = ?", req.NextRun);
  set.Add(req.NextStopRunChangeRequired, "nextstoprun = ?", req.NextStopRun);
  set.Add(req.ShadowVolumeChangeRequired, "shadowvolume = ?", req.ShadowVolume);
  set.Add(req.EpochChangeRequired, "epoch = ?", req.Epoch);
  // A change of the run times alone is no change of the tier's settings:
  // it keeps the row's modification time (MySQL would set it).
  const size_t runTimes = (req.NextRunChangeRequired ? 1 : 0) + (req.NextStopRunChangeRequired ? 1 : 0);
  // With NextRun alone the count is 1 and runTimes is 1, so the clause is added; with NextRun and
  // Active it is 2 against 1, and the modification time moves on. The test for more than 0 keeps
  // an empty request, where 0 equals 0, from gaining a clause. The text is appended with its own
  // comma, so it has to come after a real clause.
  if (set.Count() > 0 && set.Count() == runTimes) set.Append(", modifytime = modifytime");
  // Finish consumes the builder, hence the move; set must not be used after this.
  return std::move(set).Finish(id);
}

// Lists the tiers with their latest run. The outer join keeps a tier that has no run: its run id
// then reads 0, its status "Yet to Start" and its error details "None". The remaining run columns
// stay NULL and are handled in ScanTierStatus, which expects these 18 columns in exactly this
// order.
std::string TierStatusView(DatastoreType t) {
  const bool ms = t == DatastoreMSSQL;
  const std::string isnull = ms ? "ISNULL" : "IFNULL";
  // SQL Server takes string literals in single quotes, and the double quotes of the other branch
  // would by default make it look for a column of that name.
  const std::string q = ms ? "'" : "\"";
  return "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, policy_tiers.active, "
         "policy_tiers.nextrun, policy_tiers.nextstoprun, " +
         isnull + "(policy_runinfo_latest.id, 0) as latest, " + isnull + "(policy_runinfo_latest.status, " + q +
         "Yet to Start" + q + "), " + isnull + "(policy_runinfo_latest.errordetails, " + q + "None" + q +
         "), policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, policy_runinfo_latest.lastupdatedtime, "
         "policy_runinfo_latest.filesmigrated, policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "
         "policy_runinfo_latest.datasizedeleted, policy_runinfo_latest.estimatedspace,"
         "policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid "
         "= policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON policy_tiers.id = "
         "policy_runinfo_latest.cloudtierid ";
}

}  // namespace sqltext

// The order matters: the column is added to a table that must exist, and the triggers, the view
// and the prepared delete all refer to that table. The first failure that counts ends the sequence
// with ErrInitDBFailed. Steps already done are not undone, but the create and alter statements are
// conditional, so a further run can pass over them.
error initTiersJournal(Setup& s) {
  return WithFailureLog(
      FailureLevel::Debug, clog::mname::POLICY, clog::op::INIT, "Cloud tier table Initialization failed",
      [&]() -> error {
        const auto t = s.DbType();
        if (auto r = s.DB().Exec(sqltext::CreateTiersTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating tier table", r.err);
        }
        if (auto r = s.DB().Exec(sqltext::AlterTiersTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error altering tier table", r.err);
        }
        // A missing trigger only costs the change time on SQL Server.
        (void)managePolicyTierTriggers(t, s.DB());
        if (auto e = managePolicyTierView(t, s.DB())) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating tiers view table", e);
        }
        // Comes last so that the table named in the statement is already there when the database
        // parses it.
        if (auto e = s.Prepare(slot::kTierDelete, sqltext::kTierDelete)) {
          return teferr::New(
              teferr::ErrInitDBFailed,
              text::Sprintf("Error preparing statement for deleting from cloud tier table by ID, query: %s",
                            sqltext::kTierDelete),
              e);
        }
        return nullptr;
      });
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace {

using calmsg::DbTier;

// One of the two reduced tier lists: every row is kept, also one that could
// not be read whole, and the list then comes with ErrDBAccessFailed.
template <class Fill, class... A>
Result<std::vector<DbTier>> TierList(db::DB& pool, std::string_view sql, Fill fill, const A&... args) {
  // The extra arguments are bound to the placeholders of sql in order. A query that fails outright
  // gives an empty list with the error, unlike the later failures, which keep what was read.
  auto rows = pool.Query(sql, args...);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Debugf("Error occurred during query DB for tiers view");
    return {{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB for tiers", rows.err)};
  }
  std::vector<DbTier> out;
  error err;
  // Each failure replaces the previous one, so the caller gets the last. If rows 2 and 5 cannot be
  // read, both are logged, but the error returned wraps that of row 5.
  auto failed = [&](const error& e) {
    PolicyLog(clog::op::READ, e).Debugf("Error occurred during scan rows for cloud tiers view");
    err = teferr::New(teferr::ErrDBAccessFailed, "Error occurred during scan rows for tiers view", e);
  };
  while (rows.value.Next()) {
    DbTier t;
    // A failed fill does not end the loop; the row is still added, with the fields that were not
    // filled left at their defaults.
    if (auto e = fill(rows.value, t)) failed(e);
    out.push_back(std::move(t));
  }
  // A fetch that failed part-way leaves the list short.
  if (auto e = rows.value.Err()) failed(e);
  (void)rows.value.Close();
  return {std::move(out), err};
}

// The lookup by id, on the pool or in a caller's transaction.
template <class Q>
Result<DbTier> FindTierByID(Q& q, TierIDT id) {
  DbTier t;
  // The run times go through NullTime because a NULL cannot be scanned into a plain Time;
  // nextstoprun is nullable in the table.
  NullTime next, nextStop;
  // The 16 targets must match the column order of kTierByID. QueryRow reports its failures through
  // Scan, so e covers both the query and the conversion of the row.
  error e = q.QueryRow(sqltext::kTierByID, id)
                .Scan(t.ID, t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID, t.BucketName, t.Region,
                      t.Encryption, t.Active, t.PolicyID, t.IsRecall, t.Schedule, next, nextStop, t.ShadowVolume,
                      t.Epoch);
  // Has to be tested before the general error check, because a missing row also arrives as an
  // error. The delete, deactivate and modify paths rely on ErrUnknownClTier from here to tell a
  // missing tier from a failed access.
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with tier ID: %d", id);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return {DbTier{}, teferr::New(teferr::ErrUnknownClTier, "Queried tier not found in KEL", Errorf(std::move(msg)))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e).Debugf("%s", text::Sprintf("Error occurred querying DB with cloud tier ID: %d", id));
    return {DbTier{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  // The columns hold the UTC wall clock; Time is the instant itself.
  if (next.Valid) {
    PolicyLog(clog::op::READ).Debugf("TierID: %d, NextRun: %s", id, next.Time.FormatRFC3339());
    t.NextRun = next.Time;
  } else {
    // t.NextRun is left as DbTier initialises it, so a NULL does not reach the caller as an error.
    PolicyLog(clog::op::READ).Debugf("TierID: %d, NextRun: default", id);
  }
  if (nextStop.Valid) t.NextStopRun = nextStop.Time;
  PolicyLog(clog::op::READ)
      .Debugf("Retrieved details for tier ID = %d, Agent: \"%s\", PRI: %s, SEC: %s", id, t.AgentID, t.PrimaryVolume,
              t.SecondaryVolume);
  return {std::move(t), nullptr};
}

// Shared by the two "is it in use" checks. Both texts are format strings: warning takes the id,
// debug takes the id and then the count. On failure the value is false and the error is the
// database's own, without a teferr code, so a caller has to look at the error before it reads
// false as "not used".
Result<bool> TierCount(db::DB& pool, std::string_view sql, uint32_t id, std::string_view warning,
                       std::string_view debug) {
  int64_t count = 0;
  if (auto e = pool.QueryRow(sql, id).Scan(count)) {
    PolicyLog(clog::op::READ, e).Warnf(warning, id);
    return {false, e};
  }
  PolicyLog(clog::op::READ).Debugf(debug, id, count);
  // A count of 0 gives false, and 1 or 40 both give true; the number itself goes just to the log.
  return {count != 0, nullptr};
}

}  // namespace

// Inserts within the caller's transaction and leaves commit or rollback to the caller. The result
// is a copy of the given tier with the new id filled in. It is not read back, so values the
// database sets itself, such as the creation time, are not in it.
Result<DbTier> SqlDB::AddToTiersWithTx(db::Tx& tx, const DbTier& tier) {
  // The 15 values follow the placeholders of kTierInsert by position. tier.ID is not among them,
  // because the id column is generated by the database.
  auto r = InsertWrapperTx(tx, sqltext::kTierInsert, tier.AgentID, tier.PrimaryVolume, tier.SecondaryVolume,
                           tier.CloudAccountID, tier.BucketName, tier.Region, tier.Encryption, tier.Active,
                           tier.PolicyID, tier.IsRecall, tier.Schedule, tier.NextRun, tier.NextStopRun,
                           tier.ShadowVolume, tier.Epoch);
  if (r.err) {
    // Duplicate or not is decided by the pair, never by the driver's code.
    auto found = FindByTierInTiersJournal(tier.AgentID, tier.PrimaryVolume);
    // A tier found for the pair means ErrDuplicateClTier. If the lookup finds nothing or fails
    // itself, the result is ErrDBAccessFailed; the lookup's error is dropped, and the insert's
    // error is the one wrapped in both cases.
    if (!found.err) {
      auto msg = text::Sprintf("Tier exists with same agent:volume pair, Agent: \"%s\", PRI: %s", tier.AgentID,
                               tier.PrimaryVolume);
      PolicyLog(clog::op::CREATE, r.err).Debugf("%s", msg);
      return {DbTier{}, teferr::New(teferr::ErrDuplicateClTier, std::move(msg), r.err)};
    }
    auto msg = text::Sprintf("Error adding tier to KEL, Agent: \"%s\", PRI: %s, SEC: %s", tier.AgentID,
                             tier.PrimaryVolume, tier.SecondaryVolume);
    PolicyLog(clog::op::CREATE, r.err).Debugf("%s", msg);
    return {DbTier{}, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err)};
  }
  DbTier out = tier;
  out.ID = static_cast<TierIDT>(r.value);
  PolicyLog(clog::op::CREATE)
      .Debugf("Successfully added new tier: %d to KEL, Agent: \"%s\", PRI: %s, SEC: %s", out.ID, out.AgentID,
              out.PrimaryVolume, out.SecondaryVolume);
  return {std::move(out), nullptr};
}

// Deletes by primary key within the caller's transaction, so one affected row is the sole success.
// Both a failed statement and one that matched nothing go on to the lookup, which picks the error
// code.
error SqlDB::DeleteFromTiersWithTx(db::Tx& tx, TierIDT id) {
  auto r = tx.Exec(sqltext::kTierDelete, id);
  if (!r.err && r.value.rows_affected == 1) {
    PolicyLog(clog::op::DELETE).Debugf("Deleted cloud tier from tier table for ID = %d", id);
    return nullptr;
  }
  auto found = FindByIDInTiersJournal(id);
  // Here r.err may be null, namely when the delete ran but matched no row. A tier that still
  // exists, for example because a foreign key in another table refused the delete, falls through
  // to ErrDBAccessFailed below.
  if (HasCode(found.err, teferr::ErrUnknownClTier)) {
    PolicyLog(clog::op::DELETE, r.err)
        .Debugf("%s", text::Sprintf("Error deleting cloud tier from DB, ID: %d not found in DB", id));
    return teferr::New(teferr::ErrUnknownClTier, "Requested cloud tier not found in KEL", r.err);
  }
  PolicyLog(clog::op::DELETE, r.err).Warnf("%s", text::Sprintf("Error deleting cloud tier from DB, ID: %d", id));
  return teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for delete", r.err);
}

// Clears a tier's active state without removing the row, on the pool and not in a caller's
// transaction. The statement is prepared for this one call and closed before the result is
// examined, so no return path leaves it open.
error SqlDB::MarkTierDeactive(TierIDT id) {
  auto pool = DB();
  auto st = pool->Prepare(sqltext::kTierDeactivate);
  if (st.err) {
    return teferr::New(teferr::ErrDBAccessFailed,
                       text::Sprintf("Error preparing statement for updating to cloud tier table, query: %s",
                                     sqltext::kTierDeactivate),
                       st.err);
  }
  auto r = st.value->Exec(id);
  (void)st.value->Close();
  if (r.err) {
    auto msg = text::Sprintf("Error updating cloud tier in KEL, cloud tier ID: %d with error %v", id, r.err);
    PolicyLog(clog::op::MODIFY, r.err).Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  if (r.value.rows_affected >= 1) {
    PolicyLog(clog::op::MODIFY).Debugf("Successfully marked cloud tier as deactive for tier: %d", id);
    return nullptr;
  }
  // The statement ran without an error but reported no row. The lookup separates an id that does
  // not exist from a row that is there but was not counted as changed, which ends in
  // ErrDBAccessFailed.
  auto found = FindByIDInTiersJournal(id);
  if (HasCode(found.err, teferr::ErrUnknownClTier)) {
    auto msg = text::Sprintf("Requested cloud tier not found in KEL, cloud tier ID: %d", id);
    PolicyLog(clog::op::MODIFY).Debugf("%s", msg);
    return teferr::New(teferr::ErrUnknownClTier, std::move(msg));
  }
  auto msg = text::Sprintf("Error updating cloud tier in KEL, ID: %d", id);
  PolicyLog(clog::op::MODIFY, Errorf("No rows effected")).Errorf("%s, TierID: %d", msg, id);
  return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), Errorf("No rows effected"));
}

Result<DbTier> SqlDB::FindByIDInTiersJournal(TierIDT id) {
  auto pool = DB();
  return FindTierByID(*pool, id);
}

// Finds a tier by agent id and primary volume, the pair that the table keeps unique, so at most
// one row can match. A failed Prepare gives ErrInitDBFailed, whereas a failed query gives
// ErrDBAccessFailed.
Result<DbTier> SqlDB::FindByTierInTiersJournal(std::string_view agentId, std::string_view primaryVolume) {
  auto pool = DB();
  auto st = pool->Prepare(sqltext::kTierByAgentVolume);
  if (st.err) {
    return {DbTier{},
            teferr::New(teferr::ErrInitDBFailed,
                        text::Sprintf("Error preparing statement for querying by ID from tier table, query: %s",
                                      sqltext::kTierByAgentVolume),
                        st.err)};
  }
  DbTier t;
  // Scans 14 columns, two fewer than FindTierByID: the run times are not read, so NextRun and
  // NextStopRun in the result are defaults and say nothing about the tier's schedule. Use the
  // lookup by id where they matter.
  error e = st.value->QueryRow(agentId, primaryVolume)
                .Scan(t.ID, t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID, t.BucketName, t.Region,
                      t.Encryption, t.Active, t.PolicyID, t.IsRecall, t.Schedule, t.ShadowVolume, t.Epoch);
  (void)st.value->Close();
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with tier %s:%s", agentId, primaryVolume);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return {DbTier{}, teferr::New(teferr::ErrUnknownClTier, "Queried tier not found in KEL", Errorf(std::move(msg)))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e)
        .Debugf("%s", text::Sprintf("Error occurred querying DB with tier %s:%s", agentId, primaryVolume));
    return {DbTier{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  PolicyLog(clog::op::READ)
      .Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s", agentId, primaryVolume, t.ID,
              t.PrimaryVolume, t.SecondaryVolume);
  return {std::move(t), nullptr};
}

// Fills id, cloud account id, bucket name and encryption. The other DbTier fields keep their
// defaults and must not be taken for stored values or written back.
Result<std::vector<DbTier>> SqlDB::GetMinimalTiersJournalInfo() {
  auto pool = DB();
  return TierList(*pool, sqltext::kTierMinimalList, [](const db::Rows& r, DbTier& t) {
    return r.Scan(t.ID, t.CloudAccountID, t.BucketName, t.Encryption);
  });
}

// Fills bucket name and region alone. The ID of the returned tiers is not set, so these entries
// cannot be used to address a tier in a later call.
Result<std::vector<DbTier>> SqlDB::FindByCloudIDInTiersJournal(CloudAccountIDT id) {
  auto pool = DB();
  return TierList(
      *pool, sqltext::kTierByCloudAccount, [](const db::Rows& r, DbTier& t) { return r.Scan(t.BucketName, t.Region); },
      id);
}

Result<bool> SqlDB::IsCloudAccountUsedByTiers(CloudAccountIDT id) {
  auto pool = DB();
  return TierCount(*pool, sqltext::kTierCountByCloudAccount, id,
                   "Unknown error occurred while querying tier count for cloud account: %d",
                   "Cloud account ID: %d, tier use-count: %d");
}

Result<bool> SqlDB::IsPolicyUsedByTiers(PolicyIDT id) {
  auto pool = DB();
  return TierCount(*pool, sqltext::kTierCountByPolicy, id, "Unknown error occurred while querying tier count for policy: %d",
                   "Policy ID: %d, tier use-count: %d");
}

// Errors are returned as the database gave them, without a teferr code. A fetch that breaks off
// part-way returns the entries read so far beside the error.
Result<std::vector<calmsg::PingEpochsDBResp>> SqlDB::GetAllEpochs() {
  auto pool = DB();
  auto rows = pool->Query(sqltext::kTierEpochs, "");
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Warnf("Unknown error occurred while querying for epoch ");
    return {{}, rows.err};
  }
  std::vector<calmsg::PingEpochsDBResp> out;
  while (rows.value.Next()) {
    // A NULL (a tier without a shadow volume) reads as the empty text.
    std::optional<std::string> id, name, host, volume, epoch;
    (void)rows.value.Scan(id, name, host, volume, epoch);
    out.push_back(calmsg::PingEpochsDBResp{id.value_or(""), name.value_or(""), host.value_or(""), volume.value_or(""),
                                           epoch.value_or("")});
  }
  error err = rows.value.Err();
  (void)rows.value.Close();
  return {std::move(out), err};
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace {

using calmsg::DbTierStatusView;
using calmsg::DbTierView;

// "[v1 v2 ...]", each value in its default text form.
std::string ParamsText(const db::Params& params) {
  // Text for the debug log. A NULL, a blob of 3 bytes and the number 5 give "[<nil> <3 bytes> 5]",
  // and an empty list gives "[]". For a blob the length stands in for the content, which keeps raw
  // bytes out of the log.
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ' ';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // The branches are chosen at compile time for the type held, so the general "%v" form is
          // not instantiated for Null, Blob or Time.
          if constexpr (std::is_same_v<V, db::Null>) {
            out += "<nil>";
          } else if constexpr (std::is_same_v<V, db::Blob>) {
            out += text::Sprintf("<%d bytes>", v.bytes.size());
          } else if constexpr (std::is_same_v<V, Time>) {
            out += v.String();
          } else {
            out += text::Sprintf("%v", v);
          }
        },
        params[i].value());
  }
  return out + "]";
}

// The shared body of both modify methods; Q is the pool or a transaction. It ends in one of four
// ways: nothing to change, which is success; at least one row affected, also success;
// ErrUnknownClTier for a missing tier; or ErrDBAccessFailed.
template <class Q>
error ModifyTierOn(Q& q, TierIDT id, const calmsg::ModifyTierRequestT& req) {
  auto built = sqltext::ModifyTier(req, id);
  // A request without any flag returns success before the database is touched, so it does not tell
  // the caller whether the tier exists.
  if (!built) {
    PolicyLog(clog::op::MODIFY).Debugf("Tier modification requested with zero items, tier ID: %d", id);
    return nullptr;
  }
  PolicyLog(clog::op::MODIFY).Debugf("Tier modification, query: \"%s\"", built->sql);
  PolicyLog(clog::op::MODIFY).Debugf("Tier modification, params: \"%s\"", ParamsText(built->params));
  auto r = q.ExecP(built->sql, built->params, false);
  if (r.err) {
    auto msg = text::Sprintf("Error updating tier in KEL, tier ID %d with error %v", id, r.err);
    PolicyLog(clog::op::MODIFY, r.err).Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  if (r.value.rows_affected >= 1) {
    PolicyLog(clog::op::MODIFY).Debugf("Successfully updated row in tier table for ID: %d", id);
    return nullptr;
  }
  // In the caller's transaction when there is one: a lookup on another
  // connection would miss the transaction's own rows and could wait for
  // ever on its locks.
  auto found = FindTierByID(q, id);
  if (HasCode(found.err, teferr::ErrUnknownClTier)) {
    auto msg = text::Sprintf("Requested tier not found in KEL, tier ID: %d", id);
    PolicyLog(clog::op::MODIFY).Debugf("%s", msg);
    return teferr::New(teferr::ErrUnknownClTier, std::move(msg));
  }
  // The tier exists, yet the update reported no affected row. There is no database error to wrap
  // at this point, so one is made up to carry the reason.
  auto msg = text::Sprintf("Error updating tier in KEL, ID: %d", id);
  PolicyLog(clog::op::MODIFY).Errorf("%s, Tier: %v", msg, req);
  return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), Errorf("No rows effected"));
}

// R is a single row or the cursor of a list. The lookups by id and by name and the full list all
// scan through here, so their queries must select the same 13 columns in the same order.
template <class R>
error ScanTierView(const R& row, DbTierView& v) {
  return row.Scan(v.ID, v.AgentName, v.PrimaryVolume, v.SecondaryVolume, v.TargetName, v.BucketName, v.Region,
                  v.Encryption, v.Active, v.PolicyName, v.IsRecall, v.Schedule, v.ShadowVol);
}

// One tier of the view, with the failure texts that name its key.
Result<DbTierView> FindTierView(const db::Row& row, const std::string& noRows, const std::string& queryErr) {
  // The query's own failure shows up in this scan. The caller builds both texts before the outcome
  // is known; noRows serves as the log line and also as the wrapped error.
  DbTierView v;
  error e = ScanTierView(row, v);
  if (db::IsNoRows(e)) {
    PolicyLog(clog::op::READ).Debugf("%s", noRows);
    return {DbTierView{}, teferr::New(teferr::ErrUnknownClTier, "Queried tier not found in KEL", Errorf(noRows))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e).Debugf("%s", queryErr);
    return {DbTierView{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  return {std::move(v), nullptr};
}

// The texts of one list read.
struct ListTexts {
  std::string_view name;       // the operation, for the start line
  std::string_view start;      // debug, one %s: the name (the status list also the query)
  std::string_view queryLog;   // debug when the query fails
  std::string_view queryMsg;   // ErrDBAccessFailed message then
  std::string_view rowMsg;     // debug and ErrDBAccessFailed message for a row that cannot be read
  // When set, the start line is written after the query has succeeded and receives the SQL as a
  // second argument, so start then needs two %s. A failed query leaves just the queryLog line.
  bool startAfterQuery = false;
  // Logs each row after its scan, including one that failed to scan and is therefore partly
  // filled.
  bool logRows = false;
};

// Every row is kept, also one that could not be read whole; the list then
// comes with ErrDBAccessFailed (the last such row's error wrapped). A fetch
// that fails part-way is reported the same way beside the rows read.
template <class T, class Scan>
Result<std::vector<T>> ReadTierList(db::DB& pool, std::string_view sql, const ListTexts& t, Scan scan) {
  // ListTexts picks one of two places for the start line; this one passes the name alone, so a
  // start text with two %s must not be used without startAfterQuery.
  if (!t.startAfterQuery) PolicyLog(clog::op::READ).Debugf(t.start, t.name);
  auto rows = pool.Query(sql);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Debugf(t.queryLog);
    return {{}, teferr::New(teferr::ErrDBAccessFailed, std::string(t.queryMsg), rows.err)};
  }
  if (t.startAfterQuery) PolicyLog(clog::op::READ).Debugf(t.start, t.name, sql);
  std::vector<T> out;
  error err;
  // Overwrites err, so the last failure is the one returned. A fetch error seen after the loop
  // therefore replaces an earlier row error.
  auto failed = [&](const error& e) {
    PolicyLog(clog::op::READ, e).Debugf(t.rowMsg);
    err = teferr::New(teferr::ErrDBAccessFailed, std::string(t.rowMsg), e);
  };
  while (rows.value.Next()) {
    T row;
    if (auto e = scan(rows.value, row)) failed(e);
    if (t.logRows) PolicyLog(clog::op::READ).Debugf("The tier view is %v", row);
    out.push_back(std::move(row));
  }
  if (auto e = rows.value.Err()) failed(e);
  (void)rows.value.Close();
  return {std::move(out), err};
}

// Turns NULL into the zero Time. After this a caller cannot tell a missing time from a stored zero
// one.
Time TimeOrZero(const NullTime& t) { return t.Valid ? t.Time : Time{}; }

// Reads one row of TierStatusView. The last run's id, status and error details are scanned
// directly because the query already replaces their NULLs; the other run columns need the nullable
// locals.
error ScanTierStatus(const db::Rows& row, DbTierStatusView& s) {
  NullTime next, nextStop, start, end, last;
  // A tier without a run has NULL in every run column.
  std::optional<uint64_t> migrated, size, deleted, sizeDeleted, estimated;
  std::optional<uint8_t> forRecall;
  error e = row.Scan(s.ID, s.AgentName, s.PrimaryVolume, s.Active, next, nextStop, s.LastRunID, s.LastRunStatus,
                     s.LastErrorDetails, start, end, last, migrated, size, deleted, sizeDeleted, estimated,
                     forRecall);
  // The copying goes on even if Scan failed, because ReadTierList keeps such a row: whatever was
  // read reaches it, and the rest becomes zero. The error is handed back at the end.
  s.NextRun = TimeOrZero(next);
  s.NextStopRun = TimeOrZero(nextStop);
  s.StartTime = TimeOrZero(start);
  s.EndTime = TimeOrZero(end);
  s.LastUpdateTime = TimeOrZero(last);
  s.FilesMigrated = migrated.value_or(0);
  s.DataSize = size.value_or(0);
  s.FilesDeleted = deleted.value_or(0);
  s.DataSizeDeleted = sizeDeleted.value_or(0);
  s.EstimatedSpace = estimated.value_or(0);
  s.EstimateForRecall = forRecall.value_or(0);
  return e;
}

}  // namespace

// Both the update and the lookup that may follow it run on tx. Nothing is committed here, so
// success holds just as long as the caller commits.
error SqlDB::ModifyInTiersWithTx(db::Tx& tx, TierIDT id, const calmsg::ModifyTierRequestT& req) {
  return ModifyTierOn(tx, id, req);
}

// The same change on the pool. No transaction spans the update and the follow-up lookup, so
// another connection may add or remove the tier between the two.
error SqlDB::ModifyInTiersJournal(TierIDT id, const calmsg::ModifyTierRequestT& req) {
  auto pool = DB();
  return ModifyTierOn(*pool, id, req);
}

// Gives the tier with agent, target and policy names in place of their ids. For the stored ids or
// the run times, FindByIDInTiersJournal is the lookup to use.
Result<DbTierView> SqlDB::FindByIDInTiersView(TierIDT id) {
  auto pool = DB();
  auto r = FindTierView(pool->QueryRow(sqltext::kTierViewByID, id), text::Sprintf("No rows found with tier id %d", id),
                        "Error occurred querying DB with tier id: " + std::to_string(id));
  if (!r.err) {
    PolicyLog(clog::op::READ)
        .Debugf("Retrieved details for tier ID: %d, agent-name: %s, PRI: %s, SEC: %s", id, r.value.AgentName,
                r.value.PrimaryVolume, r.value.SecondaryVolume);
  }
  return r;
}

// The key is the agent's name, not the agent id that FindByTierInTiersJournal takes. Mixing the
// two up compiles, as both are string views, and ends in ErrUnknownClTier unless a name happens to
// match.
Result<DbTierView> SqlDB::FindByTierNameInTiersView(std::string_view agentName, std::string_view primaryVolume) {
  auto pool = DB();
  auto r = FindTierView(pool->QueryRow(sqltext::kTierViewByName, agentName, primaryVolume),
                        text::Sprintf("No rows found with tier %s:%s", agentName, primaryVolume),
                        text::Sprintf("Error occurred querying DB with tier %s:%s", agentName, primaryVolume));
  if (!r.err) {
    PolicyLog(clog::op::READ)
        .Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s", agentName, primaryVolume,
                r.value.ID, r.value.PrimaryVolume, r.value.SecondaryVolume);
  }
  return r;
}

Result<std::vector<DbTierView>> SqlDB::GetAllInTiersView() {
  auto pool = DB();
  ListTexts t{"GetAllInTiersView", "%s: Going to fetch all details from tiersview",
              "Error occurred during query DB for tiers view", "Error occurred during query DB for tiers view",
              "Error occurred during scan rows for tiers view"};
  // Turns on a debug line per row, which the cloud and svt lists leave off.
  t.logRows = true;
  // The lambda is needed because ScanTierView is a template and cannot be passed as a plain
  // function argument without naming its row type.
  return ReadTierList<DbTierView>(*pool, sqltext::kTierViewAll, t,
                                  [](const db::Rows& r, DbTierView& v) { return ScanTierView(r, v); });
}

Result<std::vector<DbTierView>> SqlDB::GetCloudInTiersView() {
  auto pool = DB();
  const ListTexts t{"GetCloudInTiersView", "%s: Going to fetch cloud details from tiersview",
                    "Error occurred during query DB for cloud tiers view",
                    "Error occurred during query DB for  cloud tiers view",
                    "Error occurred during scan rows for cloud tiers view"};
  // Scans 11 columns. SecondaryVolume and ShadowVol are not read and keep their defaults in this
  // list.
  return ReadTierList<DbTierView>(*pool, sqltext::kTierViewCloud, t, [](const db::Rows& r, DbTierView& v) {
    return r.Scan(v.ID, v.AgentName, v.PrimaryVolume, v.TargetName, v.BucketName, v.Region, v.Encryption, v.Active,
                  v.PolicyName, v.IsRecall, v.Schedule);
  });
}

Result<std::vector<DbTierView>> SqlDB::GetSVTInTiersView() {
  auto pool = DB();
  const ListTexts t{"GetSVTInTiersView", "%s: Going to fetch svt tier details from tiersview",
                    "Error occurred during query DB for svt tiers view",
                    "Error occurred during query DB for svt tiers view",
                    "Error occurred during scan rows for svt tiers view"};
  // The cloud list's 11 columns plus ShadowVol at the end; SecondaryVolume stays at its default
  // here too.
  return ReadTierList<DbTierView>(*pool, sqltext::kTierViewSVT, t, [](const db::Rows& r, DbTierView& v) {
    return r.Scan(v.ID, v.AgentName, v.PrimaryVolume, v.TargetName, v.BucketName, v.Region, v.Encryption, v.Active,
                  v.PolicyName, v.IsRecall, v.Schedule, v.ShadowVol);
  });
}

Result<std::vector<DbTierStatusView>> SqlDB::GetAllInTiersStatusView() {
  auto pool = DB();
  ListTexts t{"GetAllInTiersStatusView", "%s: Going to fetch all details from tiersstatusview, query: \"%s\"",
              "Error occurred during query DB for tiers status view",
              "Error occurred during query DB for tiers status view",
              "Error occurred during scan rows for cloud tiers view"};
  // Required by the start text above, whose second %s takes the query; the start line written
  // before the query would pass the name alone.
  t.startAfterQuery = true;
  // The SQL is built per call because its functions and quotes depend on the database type. The
  // temporary string lives until ReadTierList returns, so the view passed to it stays valid
  // throughout.
  return ReadTierList<DbTierStatusView>(*pool, sqltext::TierStatusView(DbType()), t, ScanTierStatus);
}

}  // namespace tef::tefsql
