/*
 * Records which chunks make up each file, one core_file_journal row per chunk with its offset, and
 * creates file_status_monitor alongside. initFileJournal creates and migrates the tables, then
 * prepares the two slots behind RetrievefromFileJournal and RetrieveFileTimestamp; the remaining
 * methods send or prepare their text on each call. AddtoFileJournal writes a file's chunks whole
 * or not at all, whereas deletion joins a transaction of the caller. The chunk table must exist
 * beforehand, since chunkid refers to it.
 */
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/nulltime.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

namespace {

// The name comes from the catalogue: quote it so that it can only ever be a
// name.
std::string QuoteIdentifier(DatastoreType t, std::string_view name) {
  const char open = t == DatastoreMSSQL ? '[' : '`';
  const char close = t == DatastoreMSSQL ? ']' : '`';
  std::string out(1, open);
  for (char c : name) {
    out += c;
    // Doubling the closing character keeps it from ending the name early: a]b becomes [a]]b] on
    // SQL Server, and a`b becomes `a``b` on MySQL. An opening bracket needs no doubling.
    if (c == close) out += c;
  }
  out += close;
  return out;
}

}  // namespace

// The foreign key has no cascade, so the database refuses to delete a chunk that a file still
// lists, and refuses a row whose chunk is unknown. Nothing is unique here: a file has as many rows
// as chunks and may list one chunk repeatedly.
std::string CreateFileTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') BEGIN CREATE TABLE "
           "core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, "
           "time DATETIME NOT NULL DEFAULT GETDATE(), FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
           "(chunkid))END";
  }
  return "CREATE TABLE IF NOT EXISTS core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, "
         "chunkoffset INT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (chunkid) "
         "REFERENCES "
         "core_chunk_journal (chunkid), INDEX ic_file (chunkid), INDEX if_file (fileid))";
}

std::string FileCascadeKeyLookup(DatastoreType t) {
  // Only our own table: the catalogue also lists other databases' (MySQL)
  // and other schemas' tables of the same name.
  std::string s =
      "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
      "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME and "
      "ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
      "tab.TABLE_NAME='core_file_journal' and tab.TABLE_SCHEMA=";
  // Each dialect has its own function for the current schema; in MySQL a schema is the same thing
  // as a database.
  s += t == DatastoreMSSQL ? "SCHEMA_NAME()" : "DATABASE()";
  return s;
}

std::string FileDropKey(DatastoreType t, std::string_view name) {
  if (t == DatastoreMSSQL) return "ALTER TABLE core_file_journal DROP CONSTRAINT " + QuoteIdentifier(t, name);
  return "ALTER TABLE core_file_journal DROP FOREIGN KEY " + QuoteIdentifier(t, name);
}

// MySQL's CHANGE wants the column type written out again next to the new name, while sp_rename
// takes the names alone.
std::string FileRenameOffset(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'";
  }
  return "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
}

// UNIQUE allows one entry per file, so inserting a second one for the same fileid fails.
std::string CreateFileStatusMonitor(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN CREATE TABLE "
           "file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL,UNIQUE (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL, UNIQUE "
         "(fileid) )";
}

// Style 121 makes SQL Server return text of the form yyyy-mm-dd hh:mi:ss.mmm. MySQL returns the
// column as it is, and RetrieveFileTimestamp turns either into text.
std::string FileTime(DatastoreType t) {
  if (t == DatastoreMSSQL) return "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?";
  return "SELECT time FROM core_file_journal  WHERE fileid = ?";
}

}  // namespace sqltext

namespace {

// Replaces a cascading key on chunkid by a plain one, so that a chunk that
// files still list cannot be deleted under them.
error DropCascadingKey(Setup& s, const clog::LogFields& lf) {
  const auto t = s.DbType();
  std::string name;
  if (auto e = s.DB().QueryRow(sqltext::FileCascadeKeyLookup(t)).Scan(name)) {
    // No row means that no cascading key is left, as on a table made by CreateFileTable, so there
    // is nothing to migrate.
    if (db::IsNoRows(e)) return nullptr;
    lf.Errorf("Alter File journal failed to find constraint to drop, %v\n", e);
    return e;
  }
  lf.Debugf("Constraint to drop be dropped %s\n", name);
  // The old key is dropped first and by its looked-up name, because the database may have
  // generated that name itself.
  if (auto r = s.DB().Exec(sqltext::FileDropKey(t, name)); r.err) {
    lf.Errorf("Alter File journal drop failed, %v\n", r.err);
    return r.err;
  }
  // kFileAddKey gives no ON DELETE rule, and the default of both databases is to refuse the
  // delete.
  if (auto r = s.DB().Exec(sqltext::kFileAddKey); r.err) {
    lf.Errorf("Alter File journal add failed, %v\n", r.err);
    return r.err;
  }
  return nullptr;
}

}  // namespace

// The order matters: the table must exist before its key and column can be altered, and the rename
// must come before kFileChunkList is prepared, because that statement reads chunkoffset. All
// failures except that of the rename end the step.
error initFileJournal(Setup& s) {
  const auto t = s.DbType();
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  if (auto r = s.DB().Exec(sqltext::CreateFileTable(t)); r.err) {
    lf.Errorf("Init File journal failed, %v\n", r.err);
    return r.err;
  }
  if (auto e = DropCascadingKey(s, lf)) return e;
  // Fails whenever there is no old column to rename, which is the usual case.
  if (auto r = s.DB().Exec(sqltext::FileRenameOffset(t)); r.err) {
    lf.Debugf("Alter File journal offset chunk failed, maybe column has been already altered, %v\n", r.err);
  }
  if (auto e = manageFileIndexes(t, s.DB())) {
    auto err = teferr::New(teferr::ErrInitDBFailed, "Init File journal failed", e);
    lf.Debugf("Init File journal failed, %v\n", err);
    return err;
  }
  if (auto r = s.DB().Exec(sqltext::CreateFileStatusMonitor(t)); r.err) {
    clog::LogFields{clog::mname::MDATA, clog::op::INIT}.Errorf("Init File Monitors failed, %v\n", r.err);
    return r.err;
  }
  if (auto e = s.Prepare(slot::kFileChunkList, sqltext::kFileChunkList)) {
    lf.Errorf("Prepared statement for retrieving from file journal failed, %v\n", e);
    return e;
  }
  if (auto e = s.Prepare(slot::kFileTime, sqltext::FileTime(t))) {
    auto msg = text::Sprintf(" Prepared statement for querying from file journal failed, %v", e);
    lf.Errorf("%s", msg);
    return teferr::New(teferr::ErrInitDBFailed, std::move(msg), e);
  }
  return nullptr;
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace {

clog::LogFields DataLog(std::string_view op = clog::op::INIT, error e = nullptr) {
  return clog::LogFields{clog::mname::DATA, op, std::move(e)};
}

// Up to this many rows go as plain statements; more share one prepared
// insert.
constexpr size_t kPlainFileRows = 5;

// Stops at the first row that fails and leaves the rollback to the caller's guard. Five chunks go
// as five plain statements, six share one prepared insert, and an empty list succeeds without
// writing.
error InsertFileRows(db::Tx& tx, const std::string& fid, const std::vector<calmsg::FileChunkInfo>& chunks) {
  auto failed = [](const error& e) {
    DataLog().Errorf("One of the new entry insertion into core_file_journal failed, %v\n", e);
    return e;
  };
  if (chunks.size() <= kPlainFileRows) {
    for (const auto& c : chunks) {
      if (auto r = tx.Exec(sqltext::kFileInsert, fid, c.ChunkID, c.Offset); r.err) return failed(r.err);
    }
    return nullptr;
  }
  auto st = tx.Prepare(sqltext::kFileInsert);
  if (st.err) {
    DataLog().Errorf("Creating a prepared statement failed, %v\n", st.err);
    return st.err;
  }
  // The error is kept and the loop left with break, so that the statement is closed before
  // returning.
  error err;
  for (const auto& c : chunks) {
    if (auto r = st.value->Exec(fid, c.ChunkID, c.Offset); r.err) {
      err = failed(r.err);
      break;
    }
  }
  (void)st.value->Close();
  return err;
}

}  // namespace

// An empty list still opens and commits a transaction, and succeeds without a row.
error SqlDB::AddtoFileJournal(const Uuid& fileId, const std::vector<calmsg::FileChunkInfo>& chunks) {
  const std::string fid = fileId.String();
  auto pool = DB();
  // A single INSERT is atomic by itself, so one chunk needs no transaction.
  if (chunks.size() == 1) {
    if (auto r = pool->Exec(sqltext::kFileInsert, fid, chunks[0].ChunkID, chunks[0].Offset); r.err) {
      DataLog().Errorf("One of the new entry insertion into core_file_journal failed, %v\n", r.err);
      return r.err;
    }
    return nullptr;
  }
  auto tx = pool->Begin();
  if (tx.err) {
    DataLog().Errorf("Creating a transaction failed, %v\n", tx.err);
    return tx.err;
  }
  // When a row fails, the guard rolls back the rows before it, so readers never find a partly
  // listed file.
  return CommitGuarded(tx.value, [&] { return InsertFileRows(tx.value, fid, chunks); });
}

// An unknown file gives an empty list and a null error. The statement has no ORDER BY, so callers
// must not take the rows to be sorted by offset; kFileChunksByOffset is the text that sorts.
Result<std::vector<calmsg::FileChunkInfo>> SqlDB::RetrievefromFileJournal(std::string_view fileId) {
  auto rows = Stmt(slot::kFileChunkList)->Query(fileId);
  if (rows.err) {
    DataLog().Errorf("Retrieving chunkids from file journal for fileid: %s resulted in error, %v\n", fileId, rows.err);
    return {{}, rows.err};
  }
  std::vector<calmsg::FileChunkInfo> out;
  while (rows.value.Next()) {
    calmsg::FileChunkInfo c;
    if (auto e = rows.value.Scan(c.ChunkID, c.Offset)) {
      (void)rows.value.Close();
      DataLog().Errorf("Scanning chunkids from file journal for fileid: %s resulted in error, %v\n", fileId, e);
      return {{}, e};
    }
    out.push_back(std::move(c));
  }
  // Next also returns false when a fetch breaks off. Without this check a shortened chunk list
  // would be returned as complete.
  if (auto e = rows.value.Err()) {
    (void)rows.value.Close();
    DataLog().Errorf("Scanning chunkids from file journal for fileid: %s resulted in error, %v during final step\n",
                     fileId, e);
    return {{}, e};
  }
  (void)rows.value.Close();
  return {std::move(out), nullptr};
}

// Each chunk row carries its own time and the loop overwrites the last one, so a file with three
// chunks gives the time of the third row fetched. An unknown file gives an empty string and a null
// error.
Result<std::string> SqlDB::RetrieveFileTimestamp(std::string_view fileId) {
  auto rows = Stmt(slot::kFileTime)->Query(fileId);
  if (rows.err) {
    auto msg = text::Sprintf("File retrieval error %v", rows.err);
    DataLog(clog::op::READ).Errorf("%s", msg);
    return {std::string(), teferr::New(teferr::ErrDBAccessFailed, std::move(msg), rows.err)};
  }
  std::string time;
  while (rows.value.Next()) {
    // A generic Value is scanned because the column arrives as text from SQL Server and as a
    // timestamp from MySQL.
    db::Value v;
    if (auto e = rows.value.Scan(v)) {
      (void)rows.value.Close();
      DataLog().Errorf("Scanning timestamp from file journal for fileid: %s resulted in error, %v\n", fileId, e);
      return {std::string(), e};
    }
    time = TimeText(v);
  }
  if (auto e = rows.value.Err()) {
    (void)rows.value.Close();
    DataLog().Errorf("Scanning timestamp from file journal for fileid: %s resulted in error, %v during final step\n",
                     fileId, e);
    return {std::string(), e};
  }
  (void)rows.value.Close();
  DataLog(clog::op::READ).Infof("Time: %s", time);
  return {std::move(time), nullptr};
}

// Removes all chunk rows of the file at once; the chunks themselves stay. A file without rows
// counts as success, and the caller commits.
error SqlDB::DeletefromFileJournalwithTx(std::string_view fileId, db::Tx& tx) {
  auto st = tx.Prepare(sqltext::kFileDelete);
  if (st.err) {
    DataLog().Errorf("Creating a prepared statement failed, %v\n", st.err);
    return st.err;
  }
  auto r = st.value->Exec(fileId);
  (void)st.value->Close();
  if (r.err) {
    DataLog().Errorf("Deleting an entry with fileid: %s from file journal failed, %v\n", fileId, r.err);
    return r.err;
  }
  return nullptr;
}

// Hands the open rows to the caller, who has to read them, check their error and close them. A
// file that lists the chunk twice appears twice.
Result<db::Rows> SqlDB::GetDanglingFilesFromFileJournal(std::string_view chunkId) {
  auto pool = DB();
  auto r = pool->Query(sqltext::kFileDangling, chunkId);
  if (r.err) {
    DataLog(clog::op::READ, r.err)
        .Debugf("%s: Error occurred while querying for dangling files", "GetDanglingFilesFromFileJournal");
    return {db::Rows(),
            teferr::New(teferr::ErrDBAccessFailed, "Error occurred while querying for dangling files", r.err)};
  }
  return r;
}

// Counts chunk rows and not files: two files of three chunks each give 6.
Result<uint64_t> SqlDB::GetCountFromFileJournal() {
  auto pool = DB();
  uint64_t n = 0;
  if (auto e = pool->QueryRow(sqltext::kFileCount).Scan(n)) return {0, e};
  return {n, nullptr};
}

}  // namespace tef::tefsql
