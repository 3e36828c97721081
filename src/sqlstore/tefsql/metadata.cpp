/*
 * Keeps the core_metadata_journal table, a tree of files and folders in which each row names its
 * parent and the tier it belongs to, and the file_status_monitor rows that hang off it. Setup
 * creates the table and prepares four statements in named slots; the insert, lookup, update and
 * name-check methods then fetch these slots, so setup has to succeed first. The remaining methods
 * run their SQL on the connection pool or on a transaction the caller passes in. Database failures
 * are logged in most methods and come back wrapped as ErrDBAccessFailed with the cause attached.
 * Text that differs between SQL Server and the other dialect is chosen by DatastoreType.
 */
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "foundation/text/json.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

// The foreign key means policy_tiers must exist before this runs, and that a tier row can't be
// removed while journal rows still refer to it. Both forms leave an existing table as it is, so a
// column changed here doesn't reach databases already set up. Only the second form refreshes time
// on update by itself; SQL Server has no ON UPDATE clause, which is why setup also manages
// triggers.
std::string CreateMetadataTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN CREATE "
           "TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT NOT NULL, parentid VARCHAR(36) NOT "
           "NULL, name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, time DATETIME NOT NULL "
           "DEFAULT GETDATE(), FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, "
         "parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
         "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, FOREIGN KEY (source) "
         "REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) ";
}

}  // namespace sqltext

// The table comes first because the triggers and the prepared statements refer to it. The first
// failing step ends setup, leaving later slots unprepared, and its error goes out through
// WithFailureLog.
error initMetadataJournal(Setup& s) {
  return WithFailureLog(FailureLevel::Error, clog::mname::DATA, clog::op::INIT,
                        "Metadata journal Initialization failed", [&]() -> error {
                          const auto t = s.DbType();
                          // Gives every failing step the same ErrInitDBFailed code, so only the
                          // message and the wrapped cause tell the steps apart.
                          auto failed = [](std::string_view msg, const error& e) {
                            return teferr::New(teferr::ErrInitDBFailed, std::string(msg), e);
                          };
                          if (auto r = s.DB().Exec(sqltext::CreateMetadataTable(t)); r.err) {
                            return failed("Init Metadata journal failed", r.err);
                          }
                          // A missing trigger only costs the change time on SQL Server.
                          (void)manageCoreMetadataJournalTriggers(t, s.DB());
                          if (auto e = s.Prepare(slot::kMetadataInsert, sqltext::kMetadataInsert)) {
                            return failed("Prepared statement for inserting into metadata journal failed", e);
                          }
                          if (auto e = s.Prepare(slot::kMetadataLookup, sqltext::kMetadataLookup)) {
                            return failed("Prepared statement for querying from metadata journal failed", e);
                          }
                          if (auto e = s.Prepare(slot::kMetadataUpdate, sqltext::kMetadataUpdate)) {
                            return failed("Prepared statement for updating into metadata journal failed", e);
                          }
                          if (auto e = s.Prepare(slot::kMetadataNameLookup, sqltext::kMetadataNameLookup)) {
                            return failed("Prepared statement for checking fileid from metadata journal failed", e);
                          }
                          return nullptr;
                        });
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace sqltext {

// Only rows with isfile = '1' count, so a tier that has nothing but folder rows yields no row. One
// row is enough for the answer, hence the limit of one.
std::string MetadataSourceInUse(DatastoreType t) {
  if (t == DatastoreMSSQL) return "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?";
  return "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1";
}

// Placeholders are bound by position: TOP(?) stands before the WHERE clause, LIMIT ? after it. The
// parameters therefore swap places between the dialects, and the text and its list must be changed
// together.
BuiltStmt DeleteMetadataForTier(DatastoreType t, calmsg::TierIDT tier, int64_t limit) {
  if (t == DatastoreMSSQL) {
    return {"DELETE TOP(?) FROM core_metadata_journal WHERE source = ?", db::MakeParams(limit, tier)};
  }
  return {"DELETE FROM core_metadata_journal WHERE source = ? LIMIT ?", db::MakeParams(tier, limit)};
}

// The tier of a watch is known only through its file's journal row. Run this before the tier's
// journal rows are deleted; afterwards the subquery finds no file ids and the watches stay behind.
BuiltStmt DeleteWatchesForTier(DatastoreType t, calmsg::TierIDT tier, int64_t limit) {
  if (t == DatastoreMSSQL) {
    return {
        "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
        "core_metadata_journal WHERE isfile = '1' AND source = ?)",
        db::MakeParams(limit, tier)};
  }
  return {
      "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
      "core_metadata_journal WHERE isfile = '1' AND source = ?) LIMIT ?",
      db::MakeParams(tier, limit)};
}

}  // namespace sqltext

namespace {

clog::LogFields DataLog(std::string_view op, error e = nullptr) {
  return clog::LogFields{clog::mname::DATA, op, std::move(e)};
}

// The metadata text as a JSON object; "null" leaves no object.
error DecodeMetadata(const std::string& stored, nlohmann::json& out) {
  // Parsing goes into a local value, so out keeps its old content when the text is malformed or
  // holds something else, such as an array or a number.
  nlohmann::json j;
  if (auto e = text::DecodeWhole(stored, j)) return e;
  if (!j.is_object() && !j.is_null()) {
    return Errorf(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
  }
  out = std::move(j);
  return nullptr;
}

// Repeats one bounded delete until a pass deletes nothing; each pass is
// logged with its count.
template <class Q>
error DeleteInBatches(Q& q, const sqltext::BuiltStmt& b, std::string_view line, TierIDT tierId) {
  // The end is seen only by a pass that deletes nothing, so there is always one extra statement.
  // With 250 matching rows and a limit of 100 the passes delete 100, 100, 50 and 0. A limit of 0
  // would end after the first pass with success and nothing deleted.
  for (;;) {
    auto r = q.ExecP(b.sql, b.params, false);
    if (r.err) return r.err;
    clog::LogFields{clog::mname::POLICY, clog::op::UPLOAD}.Infof(line, r.value.rows_affected, tierId);
    if (r.value.rows_affected == 0) return nullptr;
  }
}

}  // namespace

// fileid is the primary key, so adding an id that is already present fails and comes back as
// ErrDBAccessFailed; nothing is overwritten.
error SqlDB::AddtoMetadataJournal(std::string_view fileId, TierIDT source, std::string_view parentId,
                                  std::string_view name, bool isFile, std::string_view metadata) {
  auto r = Stmt(slot::kMetadataInsert)->Exec(fileId, source, parentId, name, isFile ? 1 : 0, metadata);
  if (r.err) {
    auto err = teferr::New(teferr::ErrDBAccessFailed,
                           text::Sprintf("New entry insertion into metadata journal failed, %v", r.err), r.err);
    DataLog(clog::op::CREATE, err).Debugf("New entry insertion into metadata journal failed, %v", r.err);
    return err;
  }
  return nullptr;
}

// info.FileID is the input and must be set by the caller; the other fields are filled from the
// row.
error SqlDB::RetrievefromMetadataJournal(calmsg::MetadataInfo& info) {
  std::string metadata;
  error e = Stmt(slot::kMetadataLookup)
                ->QueryRow(info.FileID)
                .Scan(info.Source, info.ParentID, info.Name, info.Isfile, metadata);
  if (!e) {
    // When decoding fails, the plain fields of info have already been overwritten while Metadata
    // has not, so callers shouldn't use info after an error.
    if (auto de = DecodeMetadata(metadata, info.Metadata)) {
      e = teferr::New(teferr::ErrUnmarshallingFailed, text::Sprintf("json unmarshalling error, %v", de), de);
      DataLog(clog::op::READ, e).Debugf("json unmarshalling error, %v", de);
    }
  }
  // Takes both query and decode failures. A decode failure is thus wrapped twice: the outer code
  // is ErrDBAccessFailed, and ErrUnmarshallingFailed sits beneath it as the cause.
  if (e) {
    auto msg = text::Sprintf("Metadata journal retrieval error, %v", e);
    DataLog(clog::op::READ, e).Debugf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e);
  }
  return nullptr;
}

error SqlDB::UpdateMetadataJournal(std::string_view fileId, TierIDT source, std::string_view parentId,
                                   std::string_view name, bool isFile, std::string_view metadata) {
  // The id is bound last here but first in the insert. Only a statement error is reported; an id
  // that matches no row still returns success.
  auto r = Stmt(slot::kMetadataUpdate)->Exec(source, parentId, name, isFile, metadata, fileId);
  if (r.err) {
    auto msg = text::Sprintf("Updation into metadata journal failed, %v", r.err);
    DataLog(clog::op::MODIFY, r.err).Debugf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  return nullptr;
}

// Success means the row exists. The name is read just to give Scan a target and is then dropped.
error SqlDB::CheckFileIDfromMetadataJournal(std::string_view fileId) {
  std::string name;
  if (auto e = Stmt(slot::kMetadataNameLookup)->QueryRow(fileId).Scan(name)) {
    return teferr::New(teferr::ErrDBAccessFailed, text::Sprintf("Fileid %v not found", fileId), e);
  }
  return nullptr;
}

// Preparing on tx makes the delete part of the caller's transaction, which the caller must still
// commit or roll back, also after an error here. Deleting an id that isn't there counts as
// success.
error SqlDB::DeletefromMetadataJournalwithTx(std::string_view fileId, db::Tx& tx) {
  auto st = tx.Prepare(sqltext::kMetadataDelete);
  if (st.err) {
    auto msg = text::Sprintf("Creating a prepared statement for Deleting from metadata Journal, %v", st.err);
    DataLog(clog::op::MODIFY, st.err).Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), st.err);
  }
  // The result is kept so that the statement can be closed before the error check, which releases
  // it on both paths.
  auto r = st.value->Exec(fileId);
  (void)st.value->Close();
  if (r.err) {
    auto msg = text::Sprintf("Deleting an entry with fileid: %s from metadata journal failed, %v", fileId, r.err);
    DataLog(clog::op::MODIFY, r.err).Debugf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
  }
  return nullptr;
}

error SqlDB::WatchFileForModify(std::string_view fileId, Time ttl) {
  auto pool = DB();
  if (auto r = pool->Exec(sqltext::kWatchInsert, fileId, ttl); r.err) {
    clog::LogFields{clog::mname::MDATA, clog::op::MODIFY, r.err}.Errorf(
        "Failed to insert into file monitor, FILE ID: %s, %v", fileId, r.err);
    return teferr::New(teferr::ErrDBAccessFailed, "Failed to insert into file monitor", r.err);
  }
  return nullptr;
}

error SqlDB::UnWatchFileForModify(std::string_view fileId) {
  auto pool = DB();
  if (auto r = pool->Exec(sqltext::kWatchDelete, fileId); r.err) {
    clog::LogFields{clog::mname::MDATA, clog::op::DELETE, r.err}.Errorf(
        "Failed to delete entry from file monitor, FILE ID: %s, %v", fileId, r.err);
    return teferr::New(teferr::ErrDBAccessFailed, "Failed to delete entry from file monitor", r.err);
  }
  return nullptr;
}

// The value is false on failure too, so callers must look at the error before trusting it.
Result<bool> SqlDB::IsSourceInUse(TierIDT tierId) {
  auto pool = DB();
  TierIDT source = 0;
  error e = pool->QueryRow(sqltext::MetadataSourceInUse(DbType()), tierId).Scan(source);
  // An empty result is the normal "not in use" answer. This test has to come before the general
  // one, or each unused tier would be reported as a database error.
  if (db::IsNoRows(e)) return {false, nullptr};
  if (e) {
    clog::LogFields{clog::mname::POLICY, clog::op::UPLOAD, e}.Warnf(
        "Unknown error occurred while querying source in metadatatable, ID: %d", tierId);
    return {false, teferr::New(teferr::ErrDBAccessFailed, "Unknown error accessing DB", e)};
  }
  return {true, nullptr};
}

// All passes run inside the caller's transaction, so the limit bounds each statement, not the
// total. Folder rows of the tier go as well as file rows.
error SqlDB::DeletefromMetadataJournalForTierIDwithTxandLimit(db::Tx& tx, int64_t limit, TierIDT tierId) {
  return DeleteInBatches(tx, sqltext::DeleteMetadataForTier(DbType(), tierId, limit),
                         "Deleted %d rows in core_metadata_journal for TierID %v", tierId);
}

// Runs on the pool rather than a transaction, so a failure in a later pass isn't tied to a
// rollback of the earlier ones here.
error SqlDB::DeletefromFileStatusMonitor(int64_t limit, TierIDT tierId) {
  auto pool = DB();
  return DeleteInBatches(*pool, sqltext::DeleteWatchesForTier(DbType(), tierId, limit),
                         "Deleted %d rows in file_status_monitor for TierID %v", tierId);
}

// Climbs from the file to the entry whose parent is "root", with one query per level. For a file f
// in folder b in folder a under top entry v, the result is FileName "f", TopName "v" and Dirs
// {"a", "b", ""}. A missing ancestor or a circle fails the whole call, and no partial path is
// returned.
FilePathInfo SqlDB::GetFileInfo(std::string_view fileId) {
  auto pool = DB();
  auto failed = [&](const error& e) {
    clog::LogFields{clog::mname::MDATA, clog::op::READ, e}.Warnf(
        "Failed to get the parent information for File, ID: %s", fileId);
    return FilePathInfo{
        std::string(), std::string(), {}, teferr::New(teferr::ErrDBAccessFailed, "Unknown error accessing DB", e)};
  };
  std::string parent, name;
  if (auto e = pool->QueryRow(sqltext::kMetadataParent, fileId).Scan(parent, name)) return failed(e);
  FilePathInfo out;
  out.FileName = name;
  // Folders are collected from the innermost outwards and reversed at the end, so this empty first
  // element becomes the last one in Dirs. It is there even when the file has no folders.
  std::vector<std::string> dirs{std::string()};
  // Nothing in the table keeps parent ids from running in a circle: an entry
  // met twice ends the walk.
  std::set<std::string, std::less<>> seen{std::string(fileId)};
  while (parent != "root") {
    if (!seen.insert(parent).second) {
      return failed(Errorf(text::Sprintf("the parents of %s run in a circle at %s", fileId, parent)));
    }
    std::string next;
    if (auto e = pool->QueryRow(sqltext::kMetadataParent, parent).Scan(next, name)) return failed(e);
    parent = std::move(next);
    // An entry directly below "root" is the top one and goes to TopName, not Dirs. If the file
    // itself sits there, the loop never runs and TopName equals FileName.
    if (parent != "root") dirs.push_back(name);
  }
  out.TopName = std::move(name);
  out.Dirs.assign(dirs.rbegin(), dirs.rend());
  return out;
}

// An id without a row is an error here, unlike in IsSourceInUse, where it is an ordinary answer.
Result<std::string> SqlDB::GetVolFromFileID(std::string_view fileId) {
  auto pool = DB();
  std::string volume;
  if (auto e = pool->QueryRow(sqltext::kMetadataVolume, fileId).Scan(volume)) {
    DataLog(clog::op::READ, e)
        .Debugf("%s: Error occurred while querying for volume name from fileID", "GetVolFromFileID");
    return {std::string(),
            teferr::New(teferr::ErrDBAccessFailed, "Error occurred while querying for volume name from fileID", e)};
  }
  return {std::move(volume), nullptr};
}

// On success the rows are handed over unread, so the caller does the iterating.
Result<db::Rows> SqlDB::GetFileIDsFromMetaDataJournalByTierID(TierIDT tierId) {
  auto pool = DB();
  auto r = pool->Query(sqltext::kMetadataFileIDsByTier, tierId);
  if (r.err) {
    DataLog(clog::op::READ, r.err)
        .Debugf("%s: Error occurred while querying for chunks for tier", "GetFileIDFromMetaDataJournalByTierID");
    return {db::Rows(),
            teferr::New(teferr::ErrDBAccessFailed, "Error occurred while querying for chunks for tier", r.err)};
  }
  return r;
}

// Paths are worked out from parent ids on each GetFileInfo call, so moving a folder needs no
// change to the entries below it. The new parent isn't checked for existence or for lying beneath
// the moved entry.
error SqlDB::UpdateMetadataDst(std::string_view fileId, std::string_view parentId, std::string_view name) {
  auto pool = DB();
  if (auto r = pool->Exec(sqltext::kMetadataMove, parentId, name, fileId); r.err) {
    DataLog(clog::op::READ, r.err)
        .Errorf("%s: Error occurred while updating metadata for %s", "UpdateMetadataDst", fileId);
    return teferr::New(teferr::ErrDBAccessFailed, "Error occurred while updating metadata", r.err);
  }
  return nullptr;
}

}  // namespace tef::tefsql
