#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateRunHistoryTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "policy_runhistory",
        "id BIGINT NOT NULL IDENTITY(1,1), instance INT, cloudtierid INT NOT NULL, starttime DATETIME NOT NULL, "
        "endtime "
        "DATETIME, lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32), errordetails NVARCHAR(200), triggersource "
        "NVARCHAR(32), stopsource NVARCHAR(32), filesmigrated BIGINT, datasize BIGINT NOT NULL, filesdeleted BIGINT, "
        "datasizedeleted BIGINT, estimatedspace BIGINT, estimateforrecall TINYINT, policyid INT, PRIMARY KEY (id), "
        "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
  }
  return CreateTableIfMissing(
      t, "policy_runhistory",
      "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED, cloudtierid INT UNSIGNED NOT NULL, starttime "
      "DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), errordetails "
      "VARCHAR(200), triggersource VARCHAR(32), stopsource VARCHAR(32), filesmigrated BIGINT UNSIGNED, datasize BIGINT "
      "UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED, estimatedspace BIGINT, "
      "estimateforrecall TINYINT, policyid INT(10) unsigned, INDEX ic_cloudtierid (cloudtierid), PRIMARY KEY (id), "
      "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
}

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

std::string RunHistoryInsert(DatastoreType t) {
  std::string s =
      "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, "
      "triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
      "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?)";
  if (t == DatastoreMSSQL) s += "; select SCOPE_IDENTITY()";
  return s;
}

const std::string_view kRunHistoryByID =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall FROM "
    "policy_runhistory WHERE id = ? ";

const std::string_view kRunHistoryRunning =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? "
    "AND status = 'running'";

const std::string_view kRunHistoryStopped =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
    "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? "
    "AND status = 'stopped'";

const std::string_view kRunHistoryFailAll =
    "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ";

}  // namespace sqltext

namespace {

error MigrateRunHistory(Setup& s) {
  const auto t = s.DbType();
  bool policyid_missing = false;
  if (t != DatastoreMSSQL) {
    int64_t n = 0;
    if (auto e = s.DB().QueryRow(sqltext::kRunHistoryHasPolicyID).Scan(n)) return e;
    policyid_missing = n == 0;
  }
  if (auto r = s.DB().Exec(sqltext::AlterRunHistoryTable(t, policyid_missing)); r.err) return r.err;
  return nullptr;
}

}  // namespace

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
