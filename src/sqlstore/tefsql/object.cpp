/*
 * Keeps core_object_journal, the table that ties an object id to its tier (source), its cloud
 * account (target), its bucket and its hash. initObjectJournal brings the table up to date and
 * prepares the lookup statement, so it has to run before GetObjectfromJournal. Single inserts and
 * deletes work in the caller's transaction and leave the commit to the caller, while
 * ForceDeleteFromObjectJournal opens and commits its own. The other reads run on the pool, and two
 * of them hand the open rows to the caller.
 */
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

// Both forms refer to policy_tiers and policy_cloudaccounts, so those tables must exist first. The
// MySQL text declares its secondary indexes inline; the SQL Server text has only the primary key,
// and further indexes are left to manageObjectIndexes.
std::string CreateObjectTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "core_object_journal",
        "objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, bucket NVARCHAR(64) NOT NULL, size "
        "INT, hash CHAR(64) NOT NULL, enckey BIGINT, time DATETIME NOT NULL DEFAULT GETDATE(), usecount INT, FOREIGN "
        "KEY "
        "(source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY "
        "(objectid)");
  }
  return CreateTableIfMissing(
      t, "core_object_journal",
      "objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, target INT UNSIGNED NOT NULL, bucket VARCHAR(64) "
      "NOT "
      "NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP, usecount INT SIGNED, INDEX ih_object (hash), INDEX it_object (target), INDEX ib_object "
      "(bucket), INDEX ie_object (enckey), INDEX iu_object (usecount), FOREIGN KEY (source) REFERENCES "
      "policy_tiers(id), "
      "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid)");
}

// The parameters are bound by position, and TOP(?) stands before the WHERE clause while LIMIT ?
// stands after it. The limit therefore comes first for SQL Server and last for MySQL; swapping
// them would delete rows of the wrong tier.
BuiltStmt ForceDeleteObjects(DatastoreType t, calmsg::TierIDT tier, int64_t limit) {
  if (t == DatastoreMSSQL) return {"DELETE TOP(?) FROM core_object_journal WHERE source = ?", db::MakeParams(limit, tier)};
  return {"DELETE FROM core_object_journal WHERE source = ? LIMIT ?", db::MakeParams(tier, limit)};
}

// The READCOMMITTEDLOCK hint makes SQL Server read under shared locks even where the database uses
// row versions for read committed. Both texts are meant for the DeletefromObjectJournalwithTx
// overload that takes the SQL, which binds the object id alone.
std::string_view TakeBackObjectDelete(DatastoreType t) {
  if (t == DatastoreMSSQL) return "DELETE FROM core_object_journal WITH (READCOMMITTEDLOCK) WHERE objectid = ?";
  return kObjectDelete;
}

}  // namespace sqltext

error initObjectJournal(Setup& s) {
  const auto t = s.DbType();
  clog::LogFields lf{clog::mname::POLICY, clog::op::INIT};
  // Wraps the cause in ErrInitDBFailed and logs the wrapped error, so the log line and the
  // returned error agree.
  auto failed = [&](std::string_view msg, std::string_view log, const error& cause) -> error {
    auto e = teferr::New(teferr::ErrInitDBFailed, std::string(msg), cause);
    lf.Debugf(log, e);
    return e;
  };
  if (auto r = s.DB().Exec(sqltext::CreateObjectTable(t)); r.err) {
    return failed("Init Object journal failed", "Init Object journal failed, %v\n", r.err);
  }
  // Older tables have an unsigned use count.
  if (t != DatastoreMSSQL) {
    // Creating the table only if it is missing leaves an existing one untouched, so the column
    // type needs its own statement. It runs at each initialization, also on a table just created
    // with a signed count.
    if (auto r = s.DB().Exec(sqltext::kAlterObjectUseCount); r.err) {
      return failed("Alter Object journal failed", "Alter Object journal failed, %v\n", r.err);
    }
  }
  if (auto e = manageObjectIndexes(t, s.DB())) {
    return failed("Init Object journal failed", "Init Object journal failed, %v\n", e);
  }
  // Comes last because the statement is prepared against the table set up by the steps above.
  if (auto e = s.Prepare(slot::kObjectLookup, sqltext::kObjectLookup)) {
    auto err = teferr::New(teferr::ErrInitDBFailed,
                           text::Sprintf("Prepared statement for querying from object journal failed %v", e), e);
    lf.Debugf("Prepared statement for querying from object journal failed %v\n", e);
    return err;
  }
  return nullptr;
}

}  // namespace tef::tefsql

namespace tef::tefsql {

// A failure is logged and returned, but the transaction is neither rolled back nor committed here;
// that stays with the caller.
error SqlDB::AddtoObjectJournalwithTx(db::Tx& tx, const Uuid& objectId, TierIDT source, CloudAccountIDT target,
                                      std::string_view bucket, int64_t size, std::string_view hash, int64_t keyId) {
  const std::string oid = objectId.String();
  auto r = tx.ExecKept(sqltext::kObjectInsert, oid, source, target, bucket, size, hash, keyId, 1);
  if (r.err) {
    clog::LogFields{clog::mname::POLICY, clog::op::CREATE}.Errorf(
        "Inserting an entry with objectid: %s to object journal failed, %v\n", oid, r.err);
    return teferr::New(teferr::ErrDBAccessFailed,
                       text::Sprintf("Inserting an entry with objectid: %s to object journal failed", oid), r.err);
  }
  return nullptr;
}

// A missing row makes Scan fail like any other read error, so an unknown object id also ends as
// ErrDBAccessFailed. The error travels inside ObjectTarget, and the caller has to look at it
// before using the target or bucket.
ObjectTarget SqlDB::GetObjectfromJournal(const Uuid& objectId) {
  ObjectTarget out;
  if (auto e = Stmt(slot::kObjectLookup)->QueryRow(objectId.String()).Scan(out.Target, out.Bucket)) {
    clog::LogFields{clog::mname::DATA, clog::op::READ}.Debugf(
        "%s: Getting target and bucket detials from core_object_journal failed %v", "GetObjectfromJournel", e);
    return ObjectTarget{0, std::string(),
                        teferr::New(teferr::ErrDBAccessFailed,
                                    "Getting target and bucket detials from core_object_journal failed", e)};
  }
  return out;
}

// On success the rows are returned unread. The caller walks and closes them, and has to check
// their Err() afterwards, since a fetch that fails part-way cannot show up here.
Result<db::Rows> SqlDB::GetObjectsByTierID(TierIDT tierId) {
  auto pool = DB();
  auto r = pool->Query(sqltext::kObjectsByTier, tierId);
  if (r.err) {
    clog::LogFields{clog::mname::DATA, clog::op::READ, r.err}.Debugf(
        "%s: Error occurred while querying for objects per tier", "GetObjectsByTierID");
    return {db::Rows(), teferr::New(teferr::ErrDBAccessFailed, "Error occurred while querying for objects per tier", r.err)};
  }
  return r;
}

error SqlDB::DeletefromObjectJournalwithTx(db::Tx& tx, const Uuid& objectId) {
  return DeletefromObjectJournalwithTx(tx, objectId, sqltext::kObjectDelete);
}

// sql must have exactly one placeholder, for the object id. Deleting an id that has no row counts
// as success, because the number of affected rows is not examined.
error SqlDB::DeletefromObjectJournalwithTx(db::Tx& tx, const Uuid& objectId, std::string_view sql) {
  clog::LogFields lf{clog::mname::POLICY, clog::op::DELETE};
  auto st = tx.PrepareKept(sql);
  if (st.err) {
    auto e = teferr::New(teferr::ErrDBAccessFailed, "Creating a prepared statement failed", st.err);
    lf.Errorf("Creating a prepared statement failed, %v\n", e);
    return e;
  }
  const std::string oid = objectId.String();
  // The result is kept until the statement is closed, so the statement is released on the failure
  // path as well.
  auto r = st.value->Exec(oid);
  (void)st.value->Close();
  if (r.err) {
    lf.Errorf("Deleting an entry with objectid: %s from object journal failed, %v\n", oid, r.err);
    return teferr::New(teferr::ErrDBAccessFailed, "Deleting an entry from Object journal failed", r.err);
  }
  return nullptr;
}

// The filter is the tier alone, so all of its rows go, whatever their use count. The batches share
// one transaction, and the single commit follows the last of them.
error SqlDB::ForceDeleteFromObjectJournal(TierIDT tierId) {
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  auto [tx, err] = Begin();
  if (err) {
    lf.Errorf("Creating a transaction failed, %v\n", err);
    return teferr::New(teferr::ErrDBAccessFailed, "Failed to create transaction.", err);
  }
  // The guard is given err together with tx, so the failure paths below store their error in err
  // before returning it; a new error path must do the same.
  TxGuard guard(tx, err);
  if (auto e = ForceDeletefromObjectJournalwithTxandLimit(tx, tierId, 20000)) {
    lf.Errorf("Deleting all marked deleted from object journal failed, %v\n", e);
    err = teferr::New(teferr::ErrDBAccessFailed, "Deleting all marked deleted from object journal failed", e);
    return err;
  }
  if (auto e = tx.Commit()) {
    lf.Errorf("Commiting a transaction for deleting objects failed, Err: %v\n", e);
    err = teferr::New(teferr::ErrDBAccessFailed, "Failed to commit transaction.", e);
    return err;
  }
  return nullptr;
}

// Repeats the limited delete until a round removes nothing. With 45000 rows and a limit of 20000
// the rounds remove 20000, 20000, 5000 and 0 rows, so four statements run. The limit must be above
// zero: with 0 the first round removes nothing and the call reports success with the rows still
// there.
error SqlDB::ForceDeletefromObjectJournalwithTxandLimit(db::Tx& tx, TierIDT tierId, int64_t limit) {
  const auto t = DbType();
  const auto stmt = sqltext::ForceDeleteObjects(t, tierId, limit);
  const std::string_view line = t == DatastoreMSSQL ? "Deleted %d rows in core_object_journal for forcedelete"
                                                    : "Deleted %d rows in core_object_journal for force delete";
  for (;;) {
    auto r = tx.ExecP(stmt.sql, stmt.params, false);
    if (r.err) return r.err;
    clog::LogFields{clog::mname::POLICY, clog::op::UPLOAD}.Infof(line, r.value.rows_affected);
    if (r.value.rows_affected == 0) return nullptr;
  }
}

// On failure the value is false as well, so the caller must check the error first, or a failed
// query would read as an account that is not in use.
Result<bool> SqlDB::IsCloudAccountInUseByData(CloudAccountIDT id) {
  auto pool = DB();
  int64_t count = 0;
  if (auto e = pool->QueryRow(sqltext::kObjectCountByTarget, id).Scan(count)) {
    clog::LogFields{clog::mname::DATA, clog::op::READ, e}.Warnf(
        "Unknown error occurred while querying target in object table, ID: %d", id);
    return {false, teferr::New(teferr::ErrDBAccessFailed, "Unknown error accessing DB", e)};
  }
  return {count != 0, nullptr};
}

// Hands over open rows on the same terms as GetObjectsByTierID: the caller reads, checks and
// closes them.
Result<db::Rows> SqlDB::GetChunksAndObjectsByTierID(TierIDT tierId) {
  auto pool = DB();
  auto r = pool->Query(sqltext::kChunksAndObjectsByTier, tierId);
  if (r.err) {
    clog::LogFields{clog::mname::DATA, clog::op::READ}.Debugf("%s: Error occurred while querying for chunks by tier id",
                                                               "GetChunksAndObjectsByTierID");
    return {db::Rows(), teferr::New(teferr::ErrDBAccessFailed, "Error occurred while querying for chunks by tier id", r.err)};
  }
  return r;
}

}  // namespace tef::tefsql
