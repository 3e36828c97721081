#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateAgentsTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "policy_agents",
        "id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT, host NVARCHAR(512) NOT NULL, fdn "
        "NVARCHAR(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT "
        "GETDATE(), capabilities VARCHAR(512) DEFAULT '' NOT NULL, PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE "
        "(name)");
  }
  return CreateTableIfMissing(
      t, "policy_agents",
      "id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT, host VARCHAR(512) NOT NULL, fdn "
      "VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL "
      "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, capabilities VARCHAR(512) DEFAULT '' NOT NULL, PRIMARY "
      "KEY (id), CONSTRAINT uc_agent UNIQUE (name)");
}

std::string AlterAgentsTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_agents' AND COLUMN_NAME "
           "= 'capabilities') BEGIN ALTER TABLE policy_agents ADD capabilities NVARCHAR(512) DEFAULT '' NOT NULL END";
  }
  return "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' NOT NULL";
}

}  // namespace sqltext

error initAgentsListJournal(Setup& s) {
  return WithFailureLog(
      FailureLevel::Debug, clog::mname::POLICY, clog::op::INIT, "Agent table Initialization failed", [&]() -> error {
        const auto t = s.DbType();
        if (auto r = s.DB().Exec(sqltext::CreateAgentsTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating agents table", r.err);
        }
        if (auto r = s.DB().Exec(sqltext::AlterAgentsTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error altering policy_agents table", r.err);
        }
        if (auto e = managePolicyAgentTriggers(t, s.DB())) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating policy agent triggers", e);
        }
        if (auto e = s.Prepare(slot::kAgentInsert, sqltext::kAgentInsert)) {
          return teferr::New(teferr::ErrInitDBFailed,
                             text::Sprintf("Error preparing statement for inserting to agents table, query: %s",
                                           sqltext::kAgentInsert),
                             e);
        }
        if (auto e = s.Prepare(slot::kAgentDelete, sqltext::kAgentDelete)) {
          return teferr::New(teferr::ErrInitDBFailed,
                             text::Sprintf("Error preparing statement for deleting from agents table, query: %s",
                                           sqltext::kAgentDelete),
                             e);
        }
        return nullptr;
      });
}

}  // namespace tef::tefsql
