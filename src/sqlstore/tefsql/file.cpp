#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/journals.h"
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
    if (c == close) out += c;
  }
  out += close;
  return out;
}

}  // namespace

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
  s += t == DatastoreMSSQL ? "SCHEMA_NAME()" : "DATABASE()";
  return s;
}

std::string FileDropKey(DatastoreType t, std::string_view name) {
  if (t == DatastoreMSSQL) return "ALTER TABLE core_file_journal DROP CONSTRAINT " + QuoteIdentifier(t, name);
  return "ALTER TABLE core_file_journal DROP FOREIGN KEY " + QuoteIdentifier(t, name);
}

std::string FileRenameOffset(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'";
  }
  return "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
}

std::string CreateFileStatusMonitor(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN CREATE TABLE "
           "file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL,UNIQUE (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL, UNIQUE "
         "(fileid) )";
}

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
    if (db::IsNoRows(e)) return nullptr;
    lf.Errorf("Alter File journal failed to find constraint to drop, %v\n", e);
    return e;
  }
  lf.Debugf("Constraint to drop be dropped %s\n", name);
  if (auto r = s.DB().Exec(sqltext::FileDropKey(t, name)); r.err) {
    lf.Errorf("Alter File journal drop failed, %v\n", r.err);
    return r.err;
  }
  if (auto r = s.DB().Exec(sqltext::kFileAddKey); r.err) {
    lf.Errorf("Alter File journal add failed, %v\n", r.err);
    return r.err;
  }
  return nullptr;
}

}  // namespace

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
