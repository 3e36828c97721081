#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreatePoliciesTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_policies' AND xtype='U') BEGIN CREATE TABLE "
           "policy_policies (id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, description NVARCHAR(512), "
           "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), version "
           "SMALLINT NOT NULL, rules NVARCHAR(3996) NOT NULL, masterid int , status tinyint, PRIMARY KEY (id) ) END";
  }
  return "CREATE TABLE IF NOT EXISTS policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name  VARCHAR(64) NOT "
         "NULL, description VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime "
         "TIMESTAMP "
         "NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, rules "
         "VARCHAR(4096) NOT NULL, masterid int unsigned, status tinyint, PRIMARY KEY (id) )";
}

std::string AlterPoliciesTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_policies' AND "
           "COLUMN_NAME "
           "= 'masterid') BEGIN ALTER TABLE policy_policies ADD masterid int NOT NULL DEFAULT 0, status TINYINT NOT "
           "NULL "
           "DEFAULT 1 END IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE='UNIQUE' "
           "AND TABLE_NAME='policy_policies' ) BEGIN ALTER TABLE policy_policies DROP CONSTRAINT u_policy_name END";
  }
  return "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD COLUMN IF NOT "
         "EXISTS "
         "status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
}

std::string PolicyInsert(DatastoreType t) {
  std::string s =
      "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?)";
  if (t == DatastoreMSSQL) s += "; select SCOPE_IDENTITY()";
  return s;
}

const std::string_view kPolicyDelete =
    "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?)";

const std::string_view kPolicyUpdate = "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";

}  // namespace sqltext

error initPolicyJournal(Setup& s) {
  return WithFailureLog(
      FailureLevel::Debug, clog::mname::POLICY, clog::op::INIT, "Policy table Initialization failed", [&]() -> error {
        const auto t = s.DbType();
        if (auto r = s.DB().Exec(sqltext::CreatePoliciesTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating policies table", r.err);
        }
        if (auto r = s.DB().Exec(sqltext::AlterPoliciesTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error altering policies table", r.err);
        }
        // A missing trigger only costs the change time on SQL Server.
        (void)managePoliciesTriggers(t, s.DB());
        const std::string insert = sqltext::PolicyInsert(t);
        if (auto e = s.Prepare(slot::kPolicyInsert, insert)) {
          return teferr::New(
              teferr::ErrInitDBFailed,
              text::Sprintf("Error preparing statement for inserting to policy table, query: %s", insert), e);
        }
        if (auto e = s.Prepare(slot::kPolicyDelete, sqltext::kPolicyDelete)) {
          return teferr::New(teferr::ErrInitDBFailed,
                             text::Sprintf("Error preparing statement for deleting from policy table by ID, query: %s",
                                           sqltext::kPolicyDelete),
                             e);
        }
        if (auto e = s.Prepare(slot::kPolicyUpdate, sqltext::kPolicyUpdate)) {
          return teferr::New(teferr::ErrInitDBFailed,
                             text::Sprintf("Error preparing statement for updating to policy table by ID, query: %s",
                                           sqltext::kPolicyUpdate),
                             e);
        }
        return nullptr;
      });
}

}  // namespace tef::tefsql
