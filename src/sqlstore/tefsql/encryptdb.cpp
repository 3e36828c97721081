/*
 * Stores encryption keys by id in core_encrypt_journal and encrypt_pool, and the encryption policy
 * as JSON text in encrypt_policy. initEncryptJournal has to succeed first, because several methods
 * run through the statement slots it prepares; the others send their text through DB() or prepare
 * it on a transaction that the caller owns and ends. Keys leave the tables wrapped in Secret by
 * ScanKey, and ids given as text pass ParseEncryptID before they are bound. UpdateBackupTables
 * stands apart: it keeps copies of a store table and reports failures in the log alone.
 */
#include <charconv>
#include <optional>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "foundation/text/json.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

// The primary key on encryptid makes a second insert of the same id fail instead of replacing the
// key. In the SQL Server text, xtype 'U' limits the lookup to user tables. The column holds at
// most 32 key bytes.
std::string CreateEncryptJournal(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') BEGIN CREATE "
           "TABLE "
           "core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
           "(encryptid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT "
         "NULL, PRIMARY KEY (encryptid))";
}

// Has the same columns as the journal, but its keys may be replaced in place through
// kEncryptPoolUpdate, whereas the journal's statements insert, read, count and delete.
std::string CreateEncryptPool(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN CREATE TABLE "
           "encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
         "PRIMARY KEY (encryptid)) ";
}

// There is no key on this table, so the same policy text may stand in several rows, which the
// history inserts rely on. The JSON must fit in 4096 characters. On MySQL createtime also moves
// when an update changes a row.
std::string CreateEncryptPolicy(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN CREATE TABLE "
           "encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()) END";
  }
  return "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime TIMESTAMP NOT NULL "
         "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";
}

// The statement has no WHERE, so the one-row bound is what keeps it from overwriting the history
// rows too. Each dialect writes that bound in its own place: TOP(1) before the table name, limit 1
// at the end.
std::string EncryptPolicyUpdate(DatastoreType t) {
  if (t == DatastoreMSSQL) return "UPDATE TOP(1) encrypt_policy set encryptPol=?";
  return "UPDATE encrypt_policy set encryptPol=? limit 1 ";
}

}  // namespace sqltext

// Stops at the first failure and returns it. Tables created up to then stay, and a later run
// passes over them because each CREATE is guarded by an existence check.
error initEncryptJournal(Setup& s) {
  const auto t = s.DbType();
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  // Each failure is logged here and the driver's error goes back unchanged.
  auto exec = [&](const std::string& sql, std::string_view failure) -> error {
    if (auto r = s.DB().Exec(sql); r.err) {
      lf.Errorf(failure, r.err);
      return r.err;
    }
    return nullptr;
  };
  auto prepare = [&](std::string_view name, std::string_view sql, std::string_view failure) -> error {
    if (auto e = s.Prepare(name, sql)) {
      lf.Errorf(failure, e);
      return e;
    }
    return nullptr;
  };

  // The tables come before the statements, since a server may resolve table names while preparing
  // and would then reject a statement on a table that is not there yet.
  if (auto e = exec(sqltext::CreateEncryptJournal(t), "Init Encrypt journal failed, %v\n")) return e;
  if (auto e = exec(sqltext::CreateEncryptPool(t), "Init Encrypt pool failed, %v\n")) return e;
  if (auto e = exec(sqltext::CreateEncryptPolicy(t), "Init Encrypt Policy failed, %v\n")) return e;
  if (auto e = prepare(slot::kEncryptKeyInsert, sqltext::kEncryptKeyInsert,
                       "Prepared statement for inserting into encrypt journal failed, %v\n")) {
    return e;
  }
  lf.Infof("Prepared statement for inserting into encrypt journal succeeded\n");
  if (auto e = prepare(slot::kEncryptKeyRead, sqltext::kEncryptKeyRead,
                       "Prepared statement for querying key from encrypt journal failed, %v\n")) {
    return e;
  }
  // The check counts ids, not key bytes: its callers pass an encryption id.
  if (auto e = prepare(slot::kEncryptIDCount, sqltext::kEncryptIDCount,
                       "Prepared statement for checking encryptid from encrypt journal failed, %v\n")) {
    return e;
  }
  if (auto e = prepare(slot::kEncryptPolicyInsert, sqltext::kEncryptPolicyInsert,
                       "Prepared statement for inserting into encrypt policy failed, %v\n")) {
    return e;
  }
  // This is the one statement of the step whose text depends on the dialect, hence the call with t
  // instead of a constant.
  if (auto e = prepare(slot::kEncryptPolicyUpdate, sqltext::EncryptPolicyUpdate(t),
                       "Prepared statement for updating current encrypt policy, %v\n")) {
    return e;
  }
  if (auto e = prepare(slot::kEncryptPolicyRead, sqltext::kEncryptPolicyRead,
                       "Prepared statement for querying encrypt policy failed, %v\n")) {
    return e;
  }
  return nullptr;
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace sqltext {

// Compares the exact spelling, case included, so "Encrypt_Pool" is refused. A new store table must
// be added here before UpdateBackupTables will copy it; the bk_ and bkk_ copies are not listed, so
// a copy cannot itself be backed up.
bool IsStoreTable(std::string_view name) {
  static constexpr std::string_view kTables[] = {
      "policy_cloudaccounts", "policy_agents",         "policy_policies",     "policy_tiers",
      "policy_runhistory",    "core_encrypt_journal",  "encrypt_pool",        "encrypt_policy",
      "core_object_journal",  "core_chunk_journal",    "core_file_journal",   "file_status_monitor",
      "core_metadata_journal"};
  for (auto t : kTables) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace sqltext

namespace {

// A key id handed over as text: the whole text must be one decimal 64-bit
// integer, so the comparison with the BIGINT column is exact.
Result<int64_t> ParseEncryptID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // checked as well as ec. "12a" gives 12 with end at the "a" and is refused,
  // "9223372036854775808" overflows and sets ec, and " 7" fails on the blank. "-5" passes, as the
  // type is signed.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return {0, Errorf("Invalid encryptid: not a 64-bit integer")};
  }
  return {v, nullptr};
}

// Wraps the scanned bytes before looking at the error, so both paths hand back a Secret and not a
// plain string. A missing row also arrives as Scan's error, together with an empty Secret.
Result<Secret> ScanKey(const db::Row& row) {
  std::string key;
  error e = row.Scan(key);
  Secret s(std::move(key));
  if (e) return {Secret{}, e};
  return {std::move(s), nullptr};
}

// The policy as the row stores it.
Result<std::string> PolicyText(const CryptPolicy& p) { return text::EncodeJSON(p); }

}  // namespace

// Runs through the prepared slot and not in a caller's transaction, so the new key does not depend
// on a later commit by the caller. An id already in the journal gives the driver's duplicate key
// error.
error SqlDB::AddtoEncryptJournal(int64_t id, const Secret& key) {
  // The key is bound as a Blob because the column is VARBINARY and the bytes need not be valid
  // text.
  auto r = Stmt(slot::kEncryptKeyInsert)->Exec(id, db::Blob{key.Reveal()});
  if (r.err) {
    clog::LogFields{clog::mname::DATA, clog::op::INIT}.Errorf("New entry insertion into encrypt journal failed, %v\n",
                                                               r.err);
    return r.err;
  }
  return nullptr;
}

// An unknown id and a failed read both come back as ErrInternalError; the driver's error is passed
// along as the cause and is what tells them apart.
Result<Secret> SqlDB::GetKeyfromEncryptJournal(int64_t id) {
  auto r = ScanKey(Stmt(slot::kEncryptKeyRead)->QueryRow(id));
  if (r.err) {
    return {Secret{},
            teferr::New(teferr::ErrInternalError, text::Sprintf("Failed to get encKey for the encryptID: %d", id), r.err)};
  }
  // Logs the id alone. Keep the key out of this message.
  clog::LogFields{clog::mname::DATA, clog::op::INIT}.Debugf("Retrieved values from encrypt journal, encryptid = %v, \n",
                                                             id);
  return r;
}

// Malformed and unknown ids get the same "Invalid encryptid" text, while a failed query returns
// its own error. For example, "abc" is refused before any query, and "7" without a row yields
// count 0 and is refused afterwards.
error SqlDB::CheckEncryptIDfromEncryptJournal(std::string_view id) {
  auto parsed = ParseEncryptID(id);
  if (parsed.err) return Errorf("Invalid encryptid");
  int64_t count = 0;
  if (auto e = Stmt(slot::kEncryptIDCount)->QueryRow(parsed.value).Scan(count)) return e;
  clog::LogFields{clog::mname::DATA, clog::op::INIT}.Debugf(
      "Successfully verified for encryptid: %s in the encrypt journal, count : %d\n", id, count);
  // encryptid is the primary key, so the count can be just 0 or 1.
  if (count != 1) return Errorf("Invalid encryptid");
  return nullptr;
}

// Neither commits nor rolls back: the delete takes effect when the caller commits tx. The number
// of deleted rows is not looked at, so an id that is not in the journal also gives success.
error SqlDB::DeletefromEncryptJournalwithTx(std::string_view id, db::Tx& tx) {
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  auto parsed = ParseEncryptID(id);
  if (parsed.err) {
    lf.Errorf("Deleting an entry with encryptid: %q from encrypt journal failed, %v\n", id, parsed.err);
    return parsed.err;
  }
  auto st = tx.Prepare(sqltext::kEncryptKeyDelete);
  if (st.err) {
    lf.Errorf("Creating a prepared statement failed, %v\n", st.err);
    return st.err;
  }
  // The result is kept until the statement has been closed, so that a failed delete closes it too.
  // The outcome of Close is ignored and cannot hide the delete's error.
  auto r = st.value->Exec(parsed.value);
  (void)st.value->Close();
  if (r.err) {
    lf.Errorf("Deleting an entry with encryptid: %s from encrypt journal failed, %v\n", id, r.err);
    return r.err;
  }
  return nullptr;
}

// Start-up prepares no slot for reading the pool, so the text is sent on each call. Errors are
// wrapped as in GetKeyfromEncryptJournal, with "from pool" in the message to tell the two apart.
Result<Secret> SqlDB::GetKeyfromEncryptPool(int64_t id) {
  auto pool = DB();
  auto r = ScanKey(pool->QueryRow(sqltext::kEncryptPoolRead, id));
  if (r.err) {
    return {Secret{}, teferr::New(teferr::ErrInternalError,
                                  text::Sprintf("Failed to get encKey for the encryptID from pool: %d", id), r.err)};
  }
  clog::LogFields{clog::mname::DATA, clog::op::INIT}.Debugf("Retrieved values from encrypt pool, encryptid = %v, \n",
                                                             id);
  return r;
}

// Adds a new id only: one that is already in the pool breaks the primary key, and replacing its
// key is the job of UpdateEncryptPoolwithTx. The caller ends the transaction.
error SqlDB::AddtoEncryptPoolwithTx(int64_t id, const Secret& key, db::Tx& tx) {
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  auto st = tx.Prepare(sqltext::kEncryptPoolInsert);
  if (st.err) {
    lf.Errorf("Creating a prepared statement for encrypt pool failed, %v\n", st.err);
    return st.err;
  }
  auto r = st.value->Exec(id, db::Blob{key.Reveal()});
  (void)st.value->Close();
  if (r.err) {
    lf.Errorf("Inserting an entry with encryptid: %d into encrypt pool failed, %v\n", id, r.err);
    return r.err;
  }
  return nullptr;
}

// An id that is not in the pool matches no row, which the database does not treat as an error, so
// the result is null then as well.
error SqlDB::UpdateEncryptPoolwithTx(int64_t id, const Secret& key, db::Tx& tx) {
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  auto st = tx.Prepare(sqltext::kEncryptPoolUpdate);
  if (st.err) {
    lf.Errorf("Creating a prepared statement for encrypt pool failed, %v\n", st.err);
    return st.err;
  }
  // The values are bound in the order of the question marks: kEncryptPoolUpdate names the key
  // first and the id second, the reverse of the insert.
  auto r = st.value->Exec(db::Blob{key.Reveal()}, id);
  (void)st.value->Close();
  if (r.err) {
    lf.Errorf("Updating an entry with encryptid: %d in encrypt pool failed, %v\n", id, r.err);
    return r.err;
  }
  return nullptr;
}

// Callers must check the error before the optional. An empty table gives nullopt with a null
// error; a failed read gives nullopt with ErrDBAccessFailed; stored text that does not decode
// gives nullopt with ErrInternalError.
Result<std::optional<CryptPolicy>> SqlDB::GetEncryptPolicy() {
  constexpr std::string_view kReadFailed = "Failed to read encryption policy from database";
  auto pool = DB();
  auto rows = pool->Query(sqltext::kEncryptPolicySelect);
  if (rows.err) return {std::nullopt, teferr::New(teferr::ErrDBAccessFailed, std::string(kReadFailed), rows.err)};
  // Closes the rows on every return below. It is declared after the check of rows.err, so it
  // applies only to a query that succeeded.
  struct CloseRows {
    db::Rows& r;
    ~CloseRows() { (void)r.Close(); }
  } close{rows.value};
  if (!rows.value.Next()) {
    // A fetch that failed is no "no policy".
    if (auto e = rows.value.Err()) return {std::nullopt, teferr::New(teferr::ErrDBAccessFailed, std::string(kReadFailed), e)};
    return {std::nullopt, nullptr};
  }
  std::string json;
  if (auto e = rows.value.Scan(json)) {
    return {std::nullopt, teferr::New(teferr::ErrDBAccessFailed, std::string(kReadFailed), e)};
  }
  CryptPolicy p;
  if (auto e = text::DecodeWhole(json, p)) {
    return {std::nullopt,
            teferr::New(teferr::ErrInternalError, "Failed to unmarshal encryption Policy from database", e)};
  }
  return {p, nullptr};
}

// Writes the policy with statements that run one by one outside a transaction;
// UpdateEncryptPolicyTr is the form that works inside one. With an empty table the call ends with
// two rows, the current one and its history row; with three rows it ends with four.
error SqlDB::UpdateEncryptPolicy(const CryptPolicy& policy) {
  clog::LogFields lf{clog::mname::DATA, clog::op::CRYPT};
  auto fail = [&](const error& e) {
    lf.Error(e);
    return e;
  };
  auto json = PolicyText(policy);
  if (json.err) return fail(json.err);
  lf.Debugf("output: CryptPolicy:%v", json.value);
  bool empty = false;
  {
    auto pool = DB();
    auto rows = pool->Query(sqltext::kEncryptPolicySelect);
    if (rows.err) return fail(rows.err);
    // Next returns false at the end of the rows and also on a failed fetch. Err is therefore
    // checked before empty is used, or a read error would pass for an empty table and cause an
    // extra insert.
    empty = !rows.value.Next();
    error fetch = rows.value.Err();
    (void)rows.value.Close();
    if (fetch) return fail(fetch);
  }
  // An UPDATE changes nothing in an empty table, so a first row is put in for it to act on.
  if (empty) {
    if (auto r = Stmt(slot::kEncryptPolicyInsert)->Exec(json.value); r.err) return fail(r.err);
  }
  if (auto r = Stmt(slot::kEncryptPolicyUpdate)->Exec(json.value); r.err) return fail(r.err);
  // Each call leaves one history row.
  if (auto r = Stmt(slot::kEncryptPolicyInsert)->Exec(json.value); r.err) return fail(r.err);
  return nullptr;
}

// Unlike UpdateEncryptPolicy, this adds a history row for one management type only. Its writes go
// through tx, and on an error the caller has to roll back.
error SqlDB::UpdateEncryptPolicyTr(const CryptPolicy& policy, db::Tx& tx) {
  clog::LogFields crypt{clog::mname::DATA, clog::op::CRYPT};
  clog::LogFields init{clog::mname::DATA, clog::op::INIT};
  auto json = PolicyText(policy);
  if (json.err) {
    crypt.Error(json.err);
    return json.err;
  }
  crypt.Debugf("output: CryptPolicy:%v", json.value);
  bool empty = false;
  {
    auto pool = DB();
    auto rows = pool->Query(sqltext::kEncryptPolicySelect);
    error qerr = rows.err;
    if (!qerr) {
      empty = !rows.value.Next();
      qerr = rows.value.Err();
      (void)rows.value.Close();
    }
    if (qerr) {
      auto e = teferr::New(teferr::ErrDBAccessFailed, "Failed to update encrypt policy, query faile", qerr);
      init.Error(e);
      return e;
    }
  }
  auto ins = tx.Prepare(sqltext::kEncryptPolicyInsert);
  if (ins.err) {
    auto e = teferr::New(teferr::ErrDBUpdateFailed, "Failed to update encrypt policy, prepare statement for insert failed",
                         ins.err);
    init.Error(e);
    return e;
  }
  // Closes its statement on every later return and accepts a null pointer.
  struct CloseStmt {
    std::shared_ptr<db::Stmt> s;
    ~CloseStmt() {
      if (s) (void)s->Close();
    }
  } close_ins{ins.value};
  // Both statements are prepared before either runs, so a failure to prepare leaves the table
  // untouched by this call.
  auto upd = tx.Prepare(sqltext::EncryptPolicyUpdate(DbType()));
  if (upd.err) {
    auto e = teferr::New(teferr::ErrDBUpdateFailed, "Failed to update encrypt policy, prepare statement for update failed",
                         upd.err);
    init.Error(e);
    return e;
  }
  CloseStmt close_upd{upd.value};
  // Either the insert or the update writes the current row, and EncMgmtType 2 then appends a copy.
  // Starting from three rows, type 2 ends with four and other types stay at three; starting from
  // none, type 2 ends with two and other types with one.
  auto r = empty ? ins.value->Exec(json.value) : upd.value->Exec(json.value);
  if (!r.err && policy.EncMgmtType == 2) r = ins.value->Exec(json.value);
  if (r.err) {
    crypt.Error(r.err);
    return r.err;
  }
  return nullptr;
}

// Returns nothing, so callers cannot learn whether a copy was made.
void SqlDB::UpdateBackupTables(std::string_view table) {
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  // The name becomes part of the statements: only our own tables qualify.
  if (!sqltext::IsStoreTable(table)) {
    lf.Warnf("Refused backup of table %q: not a table of the store\n", table);
    return;
  }
  const auto t = DbType();
  auto pool = DB();
  // For "encrypt_pool" the copies are named "bk_encrypt_pool" and "bkk_encrypt_pool".
  const std::string bk = "bk_" + std::string(table);
  const std::string bkk = "bkk_" + std::string(table);
  if (auto r = pool->Exec(getCreateBkTableQuery(t, bk, table)); r.err) {
    lf.Warnf("Error in backup encrypt table:%s, %v\n", table, r.err);
    return;
  }
  // A table name cannot be a bound value, so it is formatted into the text. That is why the
  // IsStoreTable check has to come first.
  auto count = [&](std::string_view name, uint64_t& out) -> error {
    return pool->QueryRow(text::Sprintf(sqltext::kCountRows, name)).Scan(out);
  };
  uint64_t n = 0, m = 0;
  // With n=10 and m=10 the work is done. With n=12 and m=10 the first copy is refreshed: if that
  // reports an error but a recount gives 12, the method returns, and if it succeeds, control goes
  // on to the second copy. With n=10 and m=12 no refresh is tried and the second copy is rebuilt.
  if (!count(table, n) && !count(bk, m)) {
    if (n == m) return;
    // A refresh that failed may still have caught up.
    if (n > m && updateOrDeleteBkTable(t, *pool, bk, table) && !count(bk, m) && n == m) return;
  }
  // Counts unknown, the backup ahead of the table, or just refreshed: the
  // second copy is made anew from the table.
  if (auto r = pool->Exec(text::Sprintf(sqltext::kDropTable, bkk)); r.err) return;
  (void)pool->Exec(getCreateTableFromStmt(t, bkk, table));
}

}  // namespace tef::tefsql
