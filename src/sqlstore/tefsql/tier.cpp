#include <optional>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateTiersTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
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

std::string AlterTiersTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' AND COLUMN_NAME = "
           "'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END";
  }
  return "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0";
}

}  // namespace sqltext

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

bool HasCode(const error& e, const teferr::ErrorCodeT& code) {
  auto c = teferr::AsCoded(e);
  return c && c->Code() == code;
}

clog::LogFields PolicyLog(std::string_view op, error e = nullptr) {
  return clog::LogFields{clog::mname::POLICY, op, std::move(e)};
}

// One of the two reduced tier lists: every row is kept, also one that could
// not be read whole, and the list then comes with ErrDBAccessFailed.
template <class Fill, class... A>
Result<std::vector<DbTier>> TierList(db::DB& pool, std::string_view sql, Fill fill, const A&... args) {
  auto rows = pool.Query(sql, args...);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Debugf("Error occurred during query DB for tiers view");
    return {{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB for tiers", rows.err)};
  }
  std::vector<DbTier> out;
  error err;
  auto failed = [&](const error& e) {
    PolicyLog(clog::op::READ, e).Debugf("Error occurred during scan rows for cloud tiers view");
    err = teferr::New(teferr::ErrDBAccessFailed, "Error occurred during scan rows for tiers view", e);
  };
  while (rows.value.Next()) {
    DbTier t;
    if (auto e = fill(rows.value, t)) failed(e);
    out.push_back(std::move(t));
  }
  // A fetch that failed part-way leaves the list short.
  if (auto e = rows.value.Err()) failed(e);
  (void)rows.value.Close();
  return {std::move(out), err};
}

Result<bool> TierCount(db::DB& pool, std::string_view sql, uint32_t id, std::string_view warning,
                       std::string_view debug) {
  int64_t count = 0;
  if (auto e = pool.QueryRow(sql, id).Scan(count)) {
    PolicyLog(clog::op::READ, e).Warnf(warning, id);
    return {false, e};
  }
  PolicyLog(clog::op::READ).Debugf(debug, id, count);
  return {count != 0, nullptr};
}

}  // namespace

Result<DbTier> SqlDB::AddToTiersWithTx(db::Tx& tx, const DbTier& tier) {
  auto r = InsertWrapperTx(tx, sqltext::kTierInsert, tier.AgentID, tier.PrimaryVolume, tier.SecondaryVolume,
                           tier.CloudAccountID, tier.BucketName, tier.Region, tier.Encryption, tier.Active,
                           tier.PolicyID, tier.IsRecall, tier.Schedule, tier.NextRun, tier.NextStopRun,
                           tier.ShadowVolume, tier.Epoch);
  if (r.err) {
    // Duplicate or not is decided by the pair, never by the driver's code.
    auto found = FindByTierInTiersJournal(tier.AgentID, tier.PrimaryVolume);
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

error SqlDB::DeleteFromTiersWithTx(db::Tx& tx, TierIDT id) {
  auto r = tx.Exec(sqltext::kTierDelete, id);
  if (!r.err && r.value.rows_affected == 1) {
    PolicyLog(clog::op::DELETE).Debugf("Deleted cloud tier from tier table for ID = %d", id);
    return nullptr;
  }
  auto found = FindByIDInTiersJournal(id);
  if (HasCode(found.err, teferr::ErrUnknownClTier)) {
    PolicyLog(clog::op::DELETE, r.err)
        .Debugf("%s", text::Sprintf("Error deleting cloud tier from DB, ID: %d not found in DB", id));
    return teferr::New(teferr::ErrUnknownClTier, "Requested cloud tier not found in KEL", r.err);
  }
  PolicyLog(clog::op::DELETE, r.err).Warnf("%s", text::Sprintf("Error deleting cloud tier from DB, ID: %d", id));
  return teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for delete", r.err);
}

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
  DbTier t;
  NullTime next, nextStop;
  error e = pool->QueryRow(sqltext::kTierByID, id)
                .Scan(t.ID, t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID, t.BucketName, t.Region,
                      t.Encryption, t.Active, t.PolicyID, t.IsRecall, t.Schedule, next, nextStop, t.ShadowVolume,
                      t.Epoch);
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
    PolicyLog(clog::op::READ).Debugf("TierID: %d, NextRun: default", id);
  }
  if (nextStop.Valid) t.NextStopRun = nextStop.Time;
  PolicyLog(clog::op::READ)
      .Debugf("Retrieved details for tier ID = %d, Agent: \"%s\", PRI: %s, SEC: %s", id, t.AgentID, t.PrimaryVolume,
              t.SecondaryVolume);
  return {std::move(t), nullptr};
}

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

Result<std::vector<DbTier>> SqlDB::GetMinimalTiersJournalInfo() {
  auto pool = DB();
  return TierList(*pool, sqltext::kTierMinimalList, [](const db::Rows& r, DbTier& t) {
    return r.Scan(t.ID, t.CloudAccountID, t.BucketName, t.Encryption);
  });
}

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
