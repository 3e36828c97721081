/*
 * Stores policies in policy_policies and pages through the files of file_status_monitor whose time
 * has run out. initPolicyJournal creates and upgrades the table and then prepares the insert,
 * delete and update statements, so it must run before the methods that fetch them by slot. Adding
 * and modifying can run on the pool or in a caller's transaction; templates over the connection
 * type let both routes share their code. When a statement fails or touches no row, a lookup by
 * name or ID on the same route often decides which error code the caller gets.
 */
#include <optional>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

// MySQL renews modifytime by itself through ON UPDATE. The SQL Server column only has a default
// for new rows, so later changes depend on the trigger set up by managePoliciesTriggers.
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

// Upgrades a table that was created without masterid and status, and drops the unique key on the
// name. The existence checks are needed because this runs at each initialization, also right after
// the table was created with both columns. On SQL Server one check on masterid covers both
// columns.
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

// For SQL Server a second statement returns the identity value made by the insert, so that the new
// ID can be read as a result row. AddToPoliciesJournalTx passes the bare insert text to its
// wrapper instead.
std::string PolicyInsert(DatastoreType t) {
  std::string s(kPolicyInsertText);
  if (t == DatastoreMSSQL) s += "; select SCOPE_IDENTITY()";
  return s;
}

// Rows are kept and get status 3. The three placeholders all take the same ID: they match the
// policy itself, the policies that share its non-zero masterid, and that master. If 7 and 8 have
// masterid 5, deleting 7 marks 7, 8 and 5; deleting 5, whose own masterid is 0, marks only 5. The
// inner "select *" is wrapped as t2 because MySQL does not let an UPDATE read its own target table
// directly in a subquery.
const std::string_view kPolicyDelete =
    "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?)";

const std::string_view kPolicyUpdate = "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";

// One group with one rule, a file name matching "*.*", as JSON text for the rules column;
// InitGlobalFilesPolicy stores it.
const std::string_view kMasterPolicyRules =
    "{\"groups\":[{\"rules\":[{\"rule\":{\"rule\":\"fileName\",\"condition\":\"match\",\"criteria\":\"*.*\"},"
    "\"operator\":\"\"}],\"operator\":\"\"}]}";

// Each flag alone decides whether its column is set, so a value in req without its flag is
// ignored. An empty result means there is nothing to change, and ModifyPolicyOn then reports
// success without running a statement.
std::optional<BuiltStmt> ModifyPolicy(const ModifyPolicyRequestT& req, calmsg::PolicyIDT id) {
  SetClauses set("UPDATE policy_policies SET ");
  set.Add(req.NameChangeRequired, "name = ?", req.Name);
  set.Add(req.DescriptionChangeRequired, "description = ?", req.Description);
  set.Add(req.RulesChangeRequired, "rules = ?", req.Rules);
  set.Add(req.StatusChageRequired, "status = ?", req.Status);
  return std::move(set).Finish(id);
}

// Selects entries whose ttl lies in the past, oldest first, 50 per page; the placeholder is a
// number of rows to skip, not a page number. The two databases differ near the limit: with ttl
// 12:00:50 and now 12:01:10, SQL Server counts one crossed minute boundary, gives -1 and selects
// the row, while MySQL counts full minutes, gives 0 and leaves it for later.
std::string FilesForStatusCheck(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETDATE(), ttl) < 0 ORDER by ttl ASC "
           "OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY";
  }
  return "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 ORDER by ttl ASC "
         "LIMIT 50 OFFSET ?";
}

}  // namespace sqltext

// The steps depend on their order: the prepared statements come last because the delete names
// masterid and status, which an older table gains only through the ALTER. Apart from the triggers,
// the first failing step ends the initialization.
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

namespace tef::tefsql {

namespace {

using calmsg::DbPolicy;

// The lookups run on the pool or, after a failed statement of an operation
// given a transaction, in that transaction: it then sees the transaction's
// own rows and never waits on the transaction's locks.
template <class Q>
Result<DbPolicy> FindPolicyByName(Q& q, std::string_view name) {
  // Only five columns are read here, so MasterID and Status keep their defaults; FindPolicyByID
  // fills those too.
  DbPolicy p;
  error e = q.QueryRow(sqltext::kPolicyByName, name).Scan(p.PolicyID, p.PolicyName, p.PolicyDesc, p.Version,
                                                          p.PolicyRules);
  // Tested before the general error check, since a missing row also arrives as an error. Callers
  // tell the two apart by the code: ErrUnknownPolicy for no row, ErrDBAccessFailed for a failed
  // query.
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with policy name: %s", name);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return {DbPolicy{},
            teferr::New(teferr::ErrUnknownPolicy, "Queried policy not found in TEF", Errorf(std::move(msg)))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e).Debugf("%s", text::Sprintf("Error occurred querying DB with policy name: %s", name));
    return {DbPolicy{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  PolicyLog(clog::op::READ)
      .Debugf("Retrieved details for policy name = \"%s\"(\"%s\"), ID: %d", name, p.PolicyName, p.PolicyID);
  return {std::move(p), nullptr};
}

template <class Q>
Result<DbPolicy> FindPolicyByID(Q& q, PolicyIDT id) {
  DbPolicy p;
  error e = q.QueryRow(sqltext::kPolicyByID, id)
                .Scan(p.PolicyID, p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules, p.MasterID, p.Status);
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with policy ID: %d", id);
    PolicyLog(clog::op::READ).Debugf("%s", msg);
    return {DbPolicy{},
            teferr::New(teferr::ErrUnknownPolicy, "Queried policy not found in TEF", Errorf(std::move(msg)))};
  }
  if (e) {
    PolicyLog(clog::op::READ, e).Debugf("Error occurred querying DB with policy ID: %d", id);
    return {DbPolicy{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  PolicyLog(clog::op::READ).Debugf("Retrieved details for policy ID = %d (%d), Name: %s", id, p.PolicyID, p.PolicyName);
  return {std::move(p), nullptr};
}

// What a failed insert means: a duplicate when a policy of that name is
// there, anything else ErrDBAccessFailed.
template <class Q>
Result<DbPolicy> AddPolicyFailed(Q& q, const DbPolicy& policy, const error& insertErr) {
  // The insert's error stays the cause in both outcomes. If the lookup itself fails, its error is
  // dropped and the result is the general failure.
  auto found = FindPolicyByName(q, policy.PolicyName);
  if (!found.err) {
    auto msg = text::Sprintf("Policy already added to TEF, Policy Name: \"%s\", ID: %d", found.value.PolicyName,
                             found.value.PolicyID);
    PolicyLog(clog::op::CREATE, insertErr).Debugf("%s", msg);
    return {DbPolicy{}, teferr::New(teferr::ErrDuplicatePolicy, std::move(msg), insertErr)};
  }
  auto msg = text::Sprintf("Error adding policy to TEF, Policy Name: \"%s\"", policy.PolicyName);
  PolicyLog(clog::op::CREATE, insertErr).Errorf("%s", msg);
  return {DbPolicy{}, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), insertErr)};
}

Result<DbPolicy> AddPolicySucceeded(const DbPolicy& policy, int64_t id) {
  PolicyLog(clog::op::CREATE)
      .Debugf("Successfully added new policy to policy table, policy name: \"%s\"", policy.PolicyName);
  // The result is the caller's policy with the new ID filled in; nothing is read back from the
  // table.
  DbPolicy out = policy;
  out.PolicyID = static_cast<PolicyIDT>(id);
  return {std::move(out), nullptr};
}

// How a change of one policy ends, from the statement's outcome: the
// partial and the full update decide alike.
template <class Q>
error PolicyChanged(Q& q, PolicyIDT id, const Result<db::ExecResult>& r) {
  // A failed statement is reported at once, and one or more affected rows mean success. Zero rows
  // leaves open whether the ID is missing, because MySQL may count only rows whose values changed,
  // depending on the connection's settings. The lookup settles that: ErrUnknownPolicy if there is
  // no such row, otherwise ErrDBAccessFailed.
  if (r.err) {
    auto msg = text::Sprintf("Error updating policy in TEF, Policy ID: %d", id);
    PolicyLog(clog::op::MODIFY, r.err).Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  if (r.value.rows_affected >= 1) {
    PolicyLog(clog::op::MODIFY).Debugf("Successfully updated row in policy table for ID: %d", id);
    return nullptr;
  }
  auto found = FindPolicyByID(q, id);
  if (HasCode(found.err, teferr::ErrUnknownPolicy)) {
    auto msg = text::Sprintf("Requested policy not found in TEF, Policy ID: %d", id);
    PolicyLog(clog::op::MODIFY).Debugf("%s", msg);
    return teferr::New(teferr::ErrUnknownPolicy, std::move(msg));
  }
  auto msg = text::Sprintf("Error updating policy in TEF, Policy ID: %d", id);
  PolicyLog(clog::op::MODIFY).Errorf("%s", msg);
  return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), Errorf("No rows effected"));
}

template <class Q>
error ModifyPolicyOn(Q& q, PolicyIDT id, const ModifyPolicyRequestT& req) {
  auto built = sqltext::ModifyPolicy(req, id);
  if (!built) return nullptr;
  PolicyLog(clog::op::MODIFY).Debugf("Modify policy query: %s", built->sql);
  // The outcome is judged on the same q that ran the update, so inside a transaction the follow-up
  // lookup sees that transaction's own changes.
  return PolicyChanged(q, id, q.ExecP(built->sql, built->params, false));
}

}  // namespace

Result<DbPolicy> SqlDB::FindByPolicyNameInPoliciesJournal(std::string_view name) {
  auto pool = DB();
  return FindPolicyByName(*pool, name);
}

// The table declares no unique key on the name, so this count is how a caller learns that a name
// is taken. On a query error the value is false too, which then says nothing about the name; the
// error is returned without a teferr code.
Result<bool> SqlDB::CheckForUniqueName(std::string_view name) {
  int64_t n = 0;
  if (auto e = DB()->QueryRow(sqltext::kPolicyActiveNameCount, name).Scan(n)) return {false, e};
  return {n == 0, nullptr};
}

Result<DbPolicy> SqlDB::FindByPolicyIDInPoliciesJournal(PolicyIDT id) {
  auto pool = DB();
  return FindPolicyByID(*pool, id);
}

Result<DbPolicy> SqlDB::AddToPoliciesJournal(const DbPolicy& policy) {
  // The values are bound by position: name, description, version, rules, masterid, status.
  // InitGlobalFilesPolicy uses the same statement and must keep the same order.
  auto r = InsertWrapperStmt(Stmt(slot::kPolicyInsert), policy.PolicyName, policy.PolicyDesc, policy.Version,
                             policy.PolicyRules, policy.MasterID, policy.Status);
  if (r.err) {
    auto pool = DB();
    return AddPolicyFailed(*pool, policy, r.err);
  }
  return AddPolicySucceeded(policy, r.value);
}

// Without a transaction this is a plain AddToPoliciesJournal. With one, success comes before the
// commit, so the returned ID only lasts if the caller commits.
Result<DbPolicy> SqlDB::AddToPoliciesJournalTx(const DbPolicy& policy, db::Tx* tx) {
  if (tx == nullptr) return AddToPoliciesJournal(policy);
  auto r = InsertWrapperTx(*tx, sqltext::kPolicyInsertText, policy.PolicyName, policy.PolicyDesc,
                           policy.Version, policy.PolicyRules, policy.MasterID, policy.Status);
  if (r.err) return AddPolicyFailed(*tx, policy, r.err);
  return AddPolicySucceeded(policy, r.value);
}

Result<std::vector<DbPolicy>> SqlDB::GetAllFromPoliciesJournal() {
  auto pool = DB();
  auto rows = pool->Query(sqltext::kPolicyActiveList);
  if (rows.err) {
    return {{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB for policies", rows.err)};
  }
  std::vector<DbPolicy> out;
  error e;
  while (rows.value.Next()) {
    DbPolicy p;
    // One unreadable row ends the loop and the whole list is given up, so a caller never takes a
    // partial list for a complete one.
    if ((e = rows.value.Scan(p.PolicyID, p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules))) break;
    // The built-in policy written by InitGlobalFilesPolicy is left out of the list by its name.
    if (p.PolicyName != sqltext::kMasterPolicyName) out.push_back(std::move(p));
  }
  // A fetch that failed part-way counts like a row that could not be read.
  if (!e) e = rows.value.Err();
  (void)rows.value.Close();
  if (e) return {{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during scan rows for policies", e)};
  return {std::move(out), nullptr};
}

// Marks the policy and those tied to it, as kPolicyDelete describes, so the affected count can
// exceed one. Zero rows leads to a lookup that separates an unknown ID from a row that exists but
// was not changed; the latter is still reported as an error.
error SqlDB::DeleteFromPolicyListJournal(PolicyIDT id) {
  auto r = Stmt(slot::kPolicyDelete)->Exec(id, id, id);
  if (r.err) {
    PolicyLog(clog::op::DELETE, r.err).Debugf("Error deleting policy from DB, policyID: %d", id);
    return teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for delete", r.err);
  }
  if (r.value.rows_affected >= 1) {
    PolicyLog(clog::op::DELETE).Debugf("Deleted policy from policy table for policyID = %d", id);
    return nullptr;
  }
  auto found = FindByPolicyIDInPoliciesJournal(id);
  if (HasCode(found.err, teferr::ErrUnknownPolicy)) {
    PolicyLog(clog::op::DELETE).Debugf("Error deleting policy from DB, policyID: %d not found in DB", id);
    return teferr::New(teferr::ErrUnknownPolicy, "Requested policy not found in TEF");
  }
  PolicyLog(clog::op::DELETE).Warnf("Error deleting policy from DB, policyID: %d", id);
  return teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for delete");
}

error SqlDB::UpdatePolicyIDinTier(PolicyIDT oldId, PolicyIDT newId, db::Tx& tx) {
  // The new ID is bound before the old one, the reverse of the parameter order. No affected rows
  // is fine: it means that no tier used the old policy.
  auto r = tx.Exec(sqltext::kPolicyMoveTiers, newId, oldId);
  if (r.err) {
    auto msg = text::Sprintf("Error updating tier from old policyID %d to new PolicyID %d in TEF", oldId, newId);
    PolicyLog(clog::op::MODIFY, r.err).Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  return nullptr;
}

// A null tx means the pool. With a transaction, committing stays with the caller.
error SqlDB::ModifyInPolicyListJournal(PolicyIDT id, const ModifyPolicyRequestT& req, db::Tx* tx) {
  if (tx != nullptr) return ModifyPolicyOn(*tx, id, req);
  auto pool = DB();
  return ModifyPolicyOn(*pool, id, req);
}

// Sets name, description and rules unconditionally, unlike ModifyInPolicyListJournal. The row is
// chosen by id, and policy.PolicyID is ignored. The returned policy carries only the ID and these
// three fields; version, master and status keep their defaults.
Result<DbPolicy> SqlDB::UpdateInPolicyListJournal(PolicyIDT id, const DbPolicy& policy) {
  auto r = Stmt(slot::kPolicyUpdate)->Exec(policy.PolicyName, policy.PolicyDesc, policy.PolicyRules, id);
  auto pool = DB();
  if (auto e = PolicyChanged(*pool, id, r)) return {DbPolicy{}, e};
  DbPolicy out;
  out.PolicyID = id;
  out.PolicyName = policy.PolicyName;
  out.PolicyDesc = policy.PolicyDesc;
  out.PolicyRules = policy.PolicyRules;
  return {std::move(out), nullptr};
}

// offset counts rows, so successive pages start at 0, 50, 100 and so on. Skipped entries make a
// page shorter, so fewer than 50 files does not prove that the last page was reached.
Result<std::vector<calmsg::FileT>> SqlDB::GetAllFilesForStatusCheck(int64_t offset) {
  constexpr std::string_view kMsg = "Error occurred while querying for files for status check";
  PolicyLog(clog::op::MODIFY).Debugf("Getting all files for status check");
  auto pool = DB();
  auto rows = pool->Query(sqltext::FilesForStatusCheck(DbType()), offset);
  if (rows.err) {
    PolicyLog(clog::op::READ, rows.err).Debugf("%s: %s", "GetAllFilesForStatusCheck", kMsg);
    return {{}, teferr::New(teferr::ErrDBAccessFailed, std::string(kMsg), rows.err)};
  }
  std::vector<calmsg::FileT> out;
  while (rows.value.Next()) {
    calmsg::FileT f;
    // NullTime takes the column as a time value, text or bytes, and reports text that does not
    // parse as a scan error.
    NullTime ttl;
    // An entry that cannot be read is left for a later page.
    if (rows.value.Scan(f.FileId, ttl) || !ttl.Valid) continue;
    f.Ttl = ttl.Time;
    out.push_back(std::move(f));
  }
  error e = rows.value.Err();
  (void)rows.value.Close();
  // Files read before the failure are returned along with the error, unlike
  // GetAllFromPoliciesJournal, which drops its partial list.
  if (e) return {std::move(out), teferr::New(teferr::ErrDBAccessFailed, std::string(kMsg), e)};
  return {std::move(out), nullptr};
}

// Passes a database error on as it came, without a teferr code.
Result<int64_t> SqlDB::GetPolicyCount() {
  int64_t n = 0;
  if (auto e = DB()->QueryRow(sqltext::kPolicyCount).Scan(n)) return {0, e};
  return {n, nullptr};
}

// Adds the built-in policy with version 1, masterid 0 and status 0. The insert runs without
// looking for an existing row, so the caller decides whether it is needed.
error SqlDB::InitGlobalFilesPolicy() {
  auto r = Stmt(slot::kPolicyInsert)
               ->Exec(sqltext::kMasterPolicyName, "ALL FILES POLICY", "1", sqltext::kMasterPolicyRules, 0, 0);
  if (r.err) {
    PolicyLog(clog::op::READ, r.err)
        .Errorf("%s: Error occurred while adding global all files policy. %s", "InitGlobalFilesPolicy",
                ErrText(r.err));
    return r.err;
  }
  return nullptr;
}

}  // namespace tef::tefsql
