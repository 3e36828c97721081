/*
 * Stores cloud accounts with their access keys and adds, finds, changes and deletes them. The
 * lookups, the update and the handling of a failed insert are templates over the object that runs
 * the SQL, so the same code serves the pool and a caller's transaction. When a write fails or
 * touches no row, the account is looked up again to tell a duplicate or missing account from a
 * database fault. initCloudAccountJournal must have run before a delete, which uses the statement
 * prepared there.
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

// The unique name is what makes a second insert of the same account fail, the case AddFailed then
// recognises. The key is VARBINARY, so writers pass it as db::Blob rather than as text.
std::string CreateCloudAccountTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "policy_cloudaccounts",
        "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT "
        "NULL, region NVARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
        "createtime "
        "DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), "
        "CONSTRAINT uc_name UNIQUE (name)");
  }
  // MySQL renews modifytime itself on update. The SQL Server column has just an insert default, so
  // there an update needs the triggers made at setup.
  return CreateTableIfMissing(
      t, "policy_cloudaccounts",
      "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) "
      "NOT NULL, region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
      "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)");
}

// Builds an UPDATE from the fields flagged as changed, each clause passed along with its flag and
// value. A request with the name and region flags set asks for those two clauses alone. The caller
// takes an empty optional to mean there is nothing to update.
std::optional<BuiltStmt> ModifyCloudAccount(const calmsg::ModifyCloudAccountRequestT& req, calmsg::CloudAccountIDT id) {
  SetClauses set("UPDATE policy_cloudaccounts SET ");
  set.Add(req.NameChangeRequired, "name = ?", req.Name);
  set.Add(req.TypeChangeRequired, "type = ?", req.Type);
  set.Add(req.URIChangeRequired, "uri = ?", req.URI);
  set.Add(req.RegionChangeRequired, "region = ?", req.Region);
  set.Add(req.SecKeyIDChangeRequired, "seckeyid = ?", req.SecKeyID);
  // Guarded by an if, unlike the lines above: arguments are evaluated whatever the flag says, so
  // Reveal() would otherwise run even when the key is not being changed.
  if (req.SecKeyChangeRequired) set.Add(true, "seckey = ?", db::Blob{req.SecKey.Reveal()});
  // Finish is called on the moved builder, so `set` must not be used afterwards.
  return std::move(set).Finish(id);
}

}  // namespace sqltext

// Stops at the first failing step. The table comes first because the triggers and the delete
// statement name it.
error initCloudAccountJournal(Setup& s) {
  return WithFailureLog(
      FailureLevel::Debug, clog::mname::POLICY, clog::op::INIT, "Cloud account table Initialization failed",
      [&]() -> error {
        const auto t = s.DbType();
        if (auto r = s.DB().Exec(sqltext::CreateCloudAccountTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating cloud accounts table", r.err);
        }
        // A trigger failure ends the setup here, whereas initChunkJournal ignores one.
        if (auto e = managePolicyCloudAccountTriggers(t, s.DB())) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating cloud accounts triggers", e);
        }
        // Delete is the one statement kept in a slot; the others are passed as SQL text at the
        // call, which lets them run on a pool or a transaction alike.
        if (auto e = s.Prepare(slot::kCloudAccountDelete, sqltext::kCloudAccountDelete)) {
          return teferr::New(
              teferr::ErrInitDBFailed,
              text::Sprintf("Error preparing statement for deleting from cloud account table by ID, query: %s",
                            sqltext::kCloudAccountDelete),
              e);
        }
        return nullptr;
      });
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace {

using calmsg::DbCloudAccount;

// The secret key's bytes go straight into the record's Secret.
template <class R>
error ScanCloudAccount(const R& row, DbCloudAccount& out) {
  // The scan is by position, so the by-ID, by-name and list queries must all select these seven
  // columns in this order.
  std::string key;
  error e = row.Scan(out.ID, out.Name, out.Type, out.URI, out.Region, out.SecKeyID, key);
  // Done even when the scan failed, so `out` may be half filled; callers must check the error and
  // drop the record.
  out.SecKey = Secret(std::move(key));
  return e;
}

// The lookups run on the pool or, for the operations given a transaction,
// in that transaction, so that rows it wrote itself are seen.
template <class Q>
Result<DbCloudAccount> FindCloudAccountByID(Q& q, CloudAccountIDT id) {
  DbCloudAccount a;
  error e = ScanCloudAccount(q.QueryRow(sqltext::kCloudAccountByID, id), a);
  // The missing row is tested first because it is an error too. Its separate code,
  // ErrUnknownClAccount, is what the update and delete paths check to tell a missing account from
  // a failed query.
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with cloud account ID: %d", id);
    clog::LogFields{clog::mname::POLICY, clog::op::READ}.Debugf("%s", msg);
    return {DbCloudAccount{}, teferr::New(teferr::ErrUnknownClAccount, "Queried cloud account not found in TEF",
                                          Errorf(std::move(msg)))};
  }
  if (e) {
    clog::LogFields{clog::mname::POLICY, clog::op::READ, e}.Debugf(
        "Error occurred querying DB with cloud account ID: %d", id);
    return {DbCloudAccount{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  // Logs the id asked for beside the id read back, and the name; the key fields are left out.
  clog::LogFields{clog::mname::POLICY, clog::op::READ}.Debugf("Retrieved details for cloud account ID = %d (%d), Name: %s",
                                                              id, a.ID, a.Name);
  return {std::move(a), nullptr};
}

template <class Q>
Result<DbCloudAccount> FindCloudAccountByName(Q& q, std::string_view name) {
  // Mirrors FindCloudAccountByID. AddFailed relies on a null error here meaning that the name is
  // taken.
  DbCloudAccount a;
  error e = ScanCloudAccount(q.QueryRow(sqltext::kCloudAccountByName, name), a);
  if (db::IsNoRows(e)) {
    auto msg = text::Sprintf("No rows found with cloud account name: %s", name);
    clog::LogFields{clog::mname::POLICY, clog::op::READ}.Debugf("%s", msg);
    return {DbCloudAccount{}, teferr::New(teferr::ErrUnknownClAccount, "Queried cloud account not found in TEF",
                                          Errorf(std::move(msg)))};
  }
  if (e) {
    clog::LogFields{clog::mname::POLICY, clog::op::READ, e}.Debugf(
        "Error occurred querying DB with cloud account name: %s", name);
    return {DbCloudAccount{}, teferr::New(teferr::ErrDBAccessFailed, "Error occurred during query DB", e)};
  }
  clog::LogFields{clog::mname::POLICY, clog::op::READ}.Debugf(
      "Retrieved details for cloud account name = \"%s\" (\"%s\"), ID: %d", name, a.Name, a.ID);
  return {std::move(a), nullptr};
}

// What a failed insert means: a duplicate when the name is there, anything
// else ErrDBAccessFailed.
template <class Q>
Result<calmsg::AddCloudAccountResponse> AddFailed(Q& q, const calmsg::AddCloudAccountRequest& req,
                                                  const error& insertErr) {
  // Looks up on the same object the insert ran on. If the lookup itself fails, for whatever
  // reason, the insert counts as a plain database error; the lookup's own error is not passed on.
  auto found = FindCloudAccountByName(q, req.Name);
  if (!found.err) {
    auto msg =
        text::Sprintf("Cloud account already added to TEF, Name: \"%s\", ID: %d", found.value.Name, found.value.ID);
    clog::LogFields{clog::mname::POLICY, clog::op::CREATE, insertErr}.Debugf("%s", msg);
    // Both returns carry the insert's error as the cause, so the driver's reason stays available
    // under either code.
    return {{}, teferr::New(teferr::ErrDuplicateClAccount, std::move(msg), insertErr)};
  }
  auto msg = text::Sprintf("Error adding Cloud account to TEF, Name: \"%s\"", req.Name);
  clog::LogFields{clog::mname::POLICY, clog::op::CREATE, insertErr}.Errorf("%s", msg);
  return {{}, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), insertErr)};
}

// `id` is the number the insert wrapper returned for the new row, cast to the account id type.
Result<calmsg::AddCloudAccountResponse> AddSucceeded(const calmsg::AddCloudAccountRequest& req, int64_t id) {
  clog::LogFields{clog::mname::POLICY, clog::op::CREATE}.Debugf(
      "Successfully added new cloud account to cloud account table, name: \"%s\"", req.Name);
  return {calmsg::AddCloudAccountResponse{static_cast<CloudAccountIDT>(id)}, nullptr};
}

template <class Q>
error ModifyCloudAccountOn(Q& q, CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& req) {
  // Take id 7 with a new name. One affected row is success; none, with no account 7, is
  // ErrUnknownClAccount; none, with account 7 present, is ErrDBAccessFailed.
  auto built = sqltext::ModifyCloudAccount(req, id);
  // Nothing to change counts as success before the database is asked, so an unknown id is not
  // noticed in that case.
  if (!built) return nullptr;
  clog::LogFields lf{clog::mname::POLICY, clog::op::MODIFY};
  // The text has ? marks in place of values, so the new key does not appear in the log.
  lf.Debugf("%s", built->sql);
  auto r = q.ExecP(built->sql, built->params, false);
  if (r.err) {
    auto msg = text::Sprintf("Error updating cloud account in TEF, cloud account ID: %d", id);
    clog::LogFields{clog::mname::POLICY, clog::op::MODIFY, r.err}.Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  if (r.value.rows_affected >= 1) {
    lf.Debugf("Successfully updated row in cloud account table for ID: %d", id);
    return nullptr;
  }
  // Uses the same pool or transaction as the update, so an account added earlier in that
  // transaction is found.
  auto found = FindCloudAccountByID(q, id);
  if (HasCode(found.err, teferr::ErrUnknownClAccount)) {
    auto msg = text::Sprintf("Requested cloud account not found in TEF, cloud account ID: %d", id);
    lf.Debugf("%s", msg);
    return teferr::New(teferr::ErrUnknownClAccount, std::move(msg));
  }
  // Reached when the account exists but was not updated, and also when the lookup failed for a
  // reason other than a missing row.
  auto msg = text::Sprintf("Error updating cloud account in TEF, ID: %d", id);
  auto none = Errorf("No rows effected");
  clog::LogFields{clog::mname::POLICY, clog::op::MODIFY, none}.Errorf("%s, cloud-account-id: %d", msg, id);
  return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), Errorf("No rows effected"));
}

}  // namespace

Result<DbCloudAccount> SqlDB::FindByIDInCloudAccountJournal(CloudAccountIDT id) {
  auto pool = DB();
  return FindCloudAccountByID(*pool, id);
}

Result<DbCloudAccount> SqlDB::FindByNameInCloudAccountJournal(std::string_view name) {
  auto pool = DB();
  return FindCloudAccountByName(*pool, name);
}

// Returns the full list or an error, not a part of it: records read before a failure are dropped.
// An empty table gives an empty list and no error, unlike the single lookups, where no row is
// ErrUnknownClAccount.
Result<std::vector<DbCloudAccount>> SqlDB::GetAllInCloudAccountJournal() {
  auto pool = DB();
  auto rows = pool->Query(sqltext::kCloudAccountAll);
  if (rows.err) {
    constexpr std::string_view kMsg = "Error occurred during query DB for cloud accounts";
    clog::LogFields{clog::mname::POLICY, clog::op::READ, rows.err}.Debugf(kMsg);
    return {{}, teferr::New(teferr::ErrDBAccessFailed, std::string(kMsg), rows.err)};
  }
  constexpr std::string_view kScanMsg = "Error occurred during scan rows for cloud accounts";
  std::vector<DbCloudAccount> out;
  while (rows.value.Next()) {
    DbCloudAccount a;
    // The rows are closed by hand on each way out from here on, so a new early return needs its
    // own Close.
    if (auto e = ScanCloudAccount(rows.value, a)) {
      (void)rows.value.Close();
      clog::LogFields{clog::mname::POLICY, clog::op::READ, e}.Debugf(kScanMsg);
      return {{}, teferr::New(teferr::ErrDBAccessFailed, std::string(kScanMsg), e)};
    }
    out.push_back(std::move(a));
  }
  // A fetch that failed part-way is no complete list.
  if (auto e = rows.value.Err()) {
    (void)rows.value.Close();
    clog::LogFields{clog::mname::POLICY, clog::op::READ, e}.Debugf(kScanMsg);
    return {{}, teferr::New(teferr::ErrDBAccessFailed, std::string(kScanMsg), e)};
  }
  (void)rows.value.Close();
  return {std::move(out), nullptr};
}

Result<calmsg::AddCloudAccountResponse> SqlDB::AddToCloudAccount(const calmsg::AddCloudAccountRequest& req) {
  // The values bind by position and must follow the column order of kCloudAccountInsert.
  auto r = InsertWrapperQuery(sqltext::kCloudAccountInsert, req.Name, req.Type, req.URI, req.Region, req.SecKeyID,
                              db::Blob{req.SecKey.Reveal()});
  if (r.err) {
    auto pool = DB();
    return AddFailed(*pool, req, r.err);
  }
  return AddSucceeded(req, r.value);
}

// Commits and rolls back nothing: after an error the transaction is still the caller's to end.
Result<calmsg::AddCloudAccountResponse> SqlDB::AddToCloudAccountWithTx(db::Tx& tx,
                                                                       const calmsg::AddCloudAccountRequest& req) {
  auto r = InsertWrapperTx(tx, sqltext::kCloudAccountInsert, req.Name, req.Type, req.URI, req.Region, req.SecKeyID,
                           db::Blob{req.SecKey.Reveal()});
  // The lookup goes through `tx`, not the pool, so a name added earlier in this uncommitted
  // transaction is still recognised as a duplicate.
  if (r.err) return AddFailed(tx, req, r.err);
  return AddSucceeded(req, r.value);
}

// The id is the primary key, so one affected row is the whole success case. A failed statement and
// a delete that matched nothing both go on to the lookup.
error SqlDB::DeleteFromCloudAccountJournal(CloudAccountIDT id) {
  auto r = Stmt(slot::kCloudAccountDelete)->Exec(id);
  if (!r.err && r.value.rows_affected == 1) {
    clog::LogFields{clog::mname::POLICY, clog::op::DELETE}.Debugf(
        "Deleted cloud account from cloud account table for ID = %d", id);
    return nullptr;
  }
  auto found = FindByIDInCloudAccountJournal(id);
  clog::LogFields lf{clog::mname::POLICY, clog::op::DELETE, r.err};
  if (HasCode(found.err, teferr::ErrUnknownClAccount)) {
    lf.Debugf("Error deleting cloud account from DB, cloud account ID: %d not found in DB", id);
    // r.err is null here when the delete ran but matched no row, so the code, not the cause, tells
    // the caller what happened.
    return teferr::New(teferr::ErrUnknownClAccount, "Requested cloud account not found in TEF", r.err);
  }
  // The account is still there, or the lookup could not tell.
  lf.Warnf("Error deleting cloud account from DB, cloud account ID: %d", id);
  return teferr::New(teferr::ErrDBAccessFailed, "Error occurred during DB access for delete", r.err);
}

error SqlDB::ModifyInCloudAccount(CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& req) {
  auto pool = DB();
  return ModifyCloudAccountOn(*pool, id, req);
}

// The change takes effect with the caller's commit; this call leaves the transaction open on
// success and on error.
error SqlDB::ModifyInCloudAccountWithTx(db::Tx& tx, CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& req) {
  return ModifyCloudAccountOn(tx, id, req);
}

}  // namespace tef::tefsql
