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
