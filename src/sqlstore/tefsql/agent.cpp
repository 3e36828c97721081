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

namespace tef::tefsql {

namespace {

using calmsg::DbAgent;

std::string JoinCapabilities(const std::vector<std::string>& caps) {
  std::string out;
  for (size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) out += ',';
    out += caps[i];
  }
  return out;
}

// Every "," splits, so the empty text reads as one empty item.
std::vector<std::string> SplitCapabilities(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

template <class R>
error ScanAgent(const R& row, DbAgent& a) {
  std::string caps;
  error e = row.Scan(a.AgentID, a.AgentName, a.AgentIsCls, a.AgentHost, a.AgentFdn, caps);
  if (!e) a.AgentCapabilities = SplitCapabilities(caps);
  return e;
}

// The two single-row lookups differ only in their key and texts.
struct AgentKey {
  std::string_view sql;
  std::string_view noRows;    // one %s: the key
  std::string_view queryErr;  // one %s: the key
};

Result<DbAgent> FindAgent(db::DB& pool, const AgentKey& k, std::string_view key) {
  DbAgent a;
  error e = ScanAgent(pool.QueryRow(k.sql, key), a);
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf(k.noRows, key);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return {DbAgent{}, teferr::New(teferr::ErrUnknownAgent, "Queried agent not found in TEF", Errorf(std::move(msg)))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e).Debugf("%s", text::Sprintf(k.queryErr, key));
    return {DbAgent{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  return {std::move(a), nullptr};
}

}  // namespace

Result<DbAgent> SqlDB::FindByAgentIDInAgentsListJournal(std::string_view id) {
  auto pool = DB();
  auto r = FindAgent(
      *pool, {sqltext::kAgentByID, "No rows found with agentID: %s", "Error occurred querying DB with agentID: %s"},
      id);
  if (!r.err) {
    PolicyLog(clog::op::READ)
        .Debugf("Retrieved details for agentID = %s(%s), name: \"%s\"", id, r.value.AgentID, r.value.AgentName);
  }
  return r;
}

Result<DbAgent> SqlDB::FindByAgentNameInAgentsListJournal(std::string_view name) {
  auto pool = DB();
  auto r = FindAgent(
      *pool,
      {sqltext::kAgentByName, "No rows found with agent name: %s", "Error occurred querying DB with agent name: %s"},
      name);
  if (!r.err) {
    PolicyLog(clog::op::READ)
        .Debugf("Retrieved details for agent name = \"%s\"(\"%s\"), ID: %s", name, r.value.AgentName,
                r.value.AgentID);
  }
  return r;
}

Result<DbAgent> SqlDB::AddToAgentsListJournal(const DbAgent& agent) {
  const std::string caps = JoinCapabilities(agent.AgentCapabilities);
  auto ins = Stmt(slot::kAgentInsert)
                 ->Exec(agent.AgentID, agent.AgentName, agent.AgentIsCls ? 1 : 0, agent.AgentHost, agent.AgentFdn,
                        caps);
  if (ins.err) {
    // An agent of that name may be registering again: refresh what it may
    // have changed. Anything else is a failure of the add.
    auto found = FindByAgentNameInAgentsListJournal(agent.AgentName);
    if (found.err) {
      auto msg = text::Sprintf("Error adding to agents table, Agent: \"%s\"", agent.AgentName);
      PolicyLog(clog::op::CREATE, ins.err).Errorf("%s", msg);
      return {DbAgent{}, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), ins.err)};
    }
    if (found.value.AgentHost != agent.AgentHost) {
      if (auto e = UpdateAgentHostInfoInListJournal(agent.AgentName, agent.AgentHost)) {
        PolicyLog(clog::op::CREATE, e).Error();
        return {DbAgent{}, e};
      }
    }
    if (JoinCapabilities(found.value.AgentCapabilities) != caps) {
      if (auto e = UpdateAgentCapabilitiesInListJournal(agent.AgentName, caps)) {
        PolicyLog(clog::op::CREATE, e).Error();
        return {DbAgent{}, e};
      }
    }
  }
  PolicyLog(clog::op::CREATE)
      .Debugf("Successfully added new agent to agents table, Agent: \"%s\"", agent.AgentName);
  return {agent, nullptr};
}

error SqlDB::UpdateAgentHostInfoInListJournal(std::string_view name, std::string_view host) {
  auto r = DB()->Exec(sqltext::kAgentSetHost, host, name);
  if (r.err) {
    PolicyLog(clog::op::MODIFY, r.err)
        .Debugf("Error occurred updating DB with hostname %s for agent %s: err %s", host, name, ErrText(r.err));
    return teferr::New(teferr::ErrDBUpdateFailed, "Error occurred during updating DB", r.err);
  }
  return nullptr;
}

error SqlDB::UpdateAgentCapabilitiesInListJournal(std::string_view name, std::string_view capabilities) {
  auto r = DB()->Exec(sqltext::kAgentSetCapabilities, capabilities, name);
  if (r.err) {
    PolicyLog(clog::op::MODIFY, r.err)
        .Debugf("Error occurred updating DB with capabilities %s for agent %s: err %s", capabilities, name,
                ErrText(r.err));
    return teferr::New(teferr::ErrDBUpdateFailed, "Error occurred during updating DB", r.err);
  }
  return nullptr;
}

error SqlDB::DeleteFromAgentsListJournal(std::string_view id) {
  auto r = Stmt(slot::kAgentDelete)->Exec(id);
  if (r.err) {
    PolicyLog(clog::op::DELETE, r.err).Debugf("Error deleting agent from DB, agentID: %s", id);
    return teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for delete", r.err);
  }
  if (r.value.rows_affected >= 1) {
    PolicyLog(clog::op::DELETE).Debugf("Deleted agent from agent table for agentid = %s", id);
    return nullptr;
  }
  auto found = FindByAgentIDInAgentsListJournal(id);
  if (HasCode(found.err, teferr::ErrUnknownAgent)) {
    PolicyLog(clog::op::DELETE).Debugf("Error deleting agent from DB, agentID: %s not found in DB", id);
    return teferr::New(teferr::ErrUnknownAgent, "Requested agent not found in TEF");
  }
  PolicyLog(clog::op::DELETE).Warnf("Error deleting agent from DB, agentID: %s", id);
  return teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for delete");
}

Result<std::vector<DbAgent>> SqlDB::GetAllInAgentsListJournal() {
  constexpr std::string_view kListErr = "Error occurred during DB access for listing";
  auto pool = DB();
  auto rows = pool->Query(sqltext::kAgentAll);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Warnf("Error quering all agents");
    return {{}, teferr::New(teferr::ErrDBAccessFailed, std::string(kListErr), rows.err)};
  }
  std::vector<DbAgent> out;
  error e;
  while (rows.value.Next()) {
    DbAgent a;
    if ((e = ScanAgent(rows.value, a))) break;
    out.push_back(std::move(a));
  }
  // A fetch that failed part-way is no complete list either.
  if (!e) e = rows.value.Err();
  (void)rows.value.Close();
  if (e) {
    PolicyLog(clog::op::READ, e).Warnf("Error scanning agent details");
    return {std::move(out), teferr::New(teferr::ErrDBAccessFailed, std::string(kListErr), e)};
  }
  PolicyLog(clog::op::READ).Debugf("Successfully queried all agent details");
  return {std::move(out), nullptr};
}

error SqlDB::DeleteAllFromAgentsListJournal() {
  auto pool = DB();
  auto st = pool->Prepare(sqltext::kAgentDeleteAll);
  if (st.err) {
    constexpr std::string_view kMsg = "Error preparing statement for truncating table policy_agents";
    PolicyLog(clog::op::DELETE, st.err).Warnf(kMsg);
    return teferr::New(teferr::ErrDBAccessFailed, std::string(kMsg), st.err);
  }
  auto r = st.value->Exec();
  (void)st.value->Close();
  if (r.err) {
    constexpr std::string_view kMsg = "Error truncating table policy_agents";
    PolicyLog(clog::op::DELETE, r.err).Warnf(kMsg);
    return teferr::New(teferr::ErrDBAccessFailed, std::string(kMsg), r.err);
  }
  PolicyLog(clog::op::DELETE).Debugf("Number of rows affected = %d\n", r.value.rows_affected);
  return nullptr;
}

}  // namespace tef::tefsql
