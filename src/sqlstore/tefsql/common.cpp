// Operations that change the object and chunk journals together, each in a
// transaction of its own so the rows change together or not at all.
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {

namespace {

clog::LogFields DataInit() { return clog::LogFields{clog::mname::DATA, clog::op::INIT}; }

// Begins directly on the pool; a failure is logged and returned as the
// driver gave it.
Result<db::Tx> BeginOnPool(db::DB& pool) {
  auto r = pool.Begin();
  if (r.err) DataInit().Errorf("Creating a transaction failed, %v\n", r.err);
  return r;
}

}  // namespace

error SqlDB::AddtoObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId, TierIDT source,
                                        CloudAccountIDT target, std::string_view bucket, int64_t size,
                                        std::string_view hash, int64_t keyId,
                                        const std::function<bool()>& mayCommit) {
  auto pool = DB();
  auto [tx, err] = BeginOnPool(*pool);
  if (err) return err;
  TxGuard guard(tx, err);
  if ((err = AddtoObjectJournalwithTx(tx, objectId, source, target, bucket, size, hash, keyId))) {
    DataInit().Errorf("Adding an entry with objectid: %v to object journal failed, Err: %v\n", objectId, err);
    return err;
  }
  if ((err = AddtoChunkJournalwithTx(tx, chunkId, objectId))) {
    DataInit().Errorf("Adding an entry with chunkid: %v to chunk journal failed, Err: %v\n", chunkId, err);
    return err;
  }
  if (mayCommit && !mayCommit()) {
    err = teferr::New(teferr::ErrDBUpdateFailed, "Nobody waits for the chunk any more: not recorded");
    DataInit().Errorf("Adding chunkid: %v to the object and chunk journal rolled back, Err: %v\n", chunkId, err);
    return err;
  }
  if ((err = tx.Commit())) {
    DataInit().Errorf("Commiting a transaction for adding into object and chunk journal failed, Err: %v\n", err);
    return err;
  }
  return nullptr;
}

error SqlDB::UpdateObjectAndChunkJournalOnDeDup(const Uuid& objectId, const Uuid& chunkId, int64_t useCount) {
  auto pool = DB();
  auto [tx, err] = BeginOnPool(*pool);
  if (err) return err;
  TxGuard guard(tx, err);
  if ((err = UpdateUsageCountOnObjectWithTx(tx, objectId, useCount))) {
    DataInit().Errorf("Updating use count of objectid: %v failed, Err: %v\n", objectId, err);
    return err;
  }
  if ((err = AddtoChunkJournalwithTx(tx, chunkId, objectId))) {
    DataInit().Errorf("Adding an entry with chunkid: %v to chunk journal failed, Err: %v\n", chunkId, err);
    return err;
  }
  if ((err = tx.Commit())) {
    DataInit().Errorf("Commiting a transaction for adding into object and chunk journal failed, Err: %v\n", err);
    return err;
  }
  return nullptr;
}

error SqlDB::UpdateUsageCountOnObject(const Uuid& objectId, int64_t useCount) {
  auto pool = DB();
  auto [tx, err] = BeginOnPool(*pool);
  if (err) return err;
  TxGuard guard(tx, err);
  if ((err = UpdateUsageCountOnObjectWithTx(tx, objectId, useCount))) {
    DataInit().Errorf("Updating use count of objectid: %v failed, Err: %v\n", objectId, err);
    return err;
  }
  if ((err = tx.Commit())) {
    DataInit().Errorf("Commiting a transaction for updating use count failed, Err: %v\n", err);
    return err;
  }
  return nullptr;
}

error SqlDB::UpdateUsageCountOnObjectWithTx(db::Tx& tx, const Uuid& objectId, int64_t useCount) {
  return tx.Exec(sqltext::kObjectSetUseCount, useCount, objectId.String()).err;
}

error SqlDB::DeletefromObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) {
  return DeleteObjectAndChunk(chunkId, objectId, sqltext::kObjectDelete);
}

error SqlDB::TakeBackObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) {
  return DeleteObjectAndChunk(chunkId, objectId, sqltext::TakeBackObjectDelete(DbType()));
}

error SqlDB::DeleteObjectAndChunk(const Uuid& chunkId, const Uuid& objectId, std::string_view sql) {
  auto pool = DB();
  auto [tx, err] = BeginOnPool(*pool);
  if (err) return err;
  TxGuard guard(tx, err);
  // The chunk row goes with its object through the cascading key.
  if ((err = DeletefromObjectJournalwithTx(tx, objectId, sql))) {
    DataInit().Errorf("Deleting an entry with objectid: %v from object journal and %v from chunk journal failed, Err: %v\n",
                      objectId, chunkId, err);
    return err;
  }
  if ((err = tx.Commit())) {
    DataInit().Errorf("Commiting a transaction for deleting from object and chunk journal failed, Err: %v\n", err);
    return err;
  }
  return nullptr;
}

}  // namespace tef::tefsql

namespace tef::tefsql {

namespace {

// The tier purges write their warnings and tier-level errors with these tags.
clog::LogFields DataRead() { return clog::LogFields{clog::mname::DATA, clog::op::READ}; }

// One file's own transaction in the tier purges: `body` runs in it, a
// failure rolls it back, and otherwise it commits.
template <class F>
error FileTransaction(SqlDB& s, std::string_view fid, F&& body) {
  auto [tx, err] = s.Begin();
  if (err) {
    DataInit().Errorf("Creating a transaction failed, %v\n", err);
    return teferr::New(teferr::ErrDBAccessFailed, "Failed to create transaction.", err);
  }
  TxGuard guard(tx, err);
  if ((err = body(tx))) return err;
  if (auto e = tx.Commit()) {
    DataInit().Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", fid, e);
    err = teferr::New(teferr::ErrDBAccessFailed, "Failed to commit transaction.", e);
    return err;
  }
  return nullptr;
}

}  // namespace

error SqlDB::DeletefromAllJournals(std::string_view fileId, const std::vector<calmsg::FileChunkInfo>& chunks,
                                   bool metadata) {
  DataInit().Debugf("Deleting from all journals for file id %s\n", fileId);
  auto pool = DB();
  auto [tx, err] = BeginOnPool(*pool);
  if (err) return err;
  TxGuard guard(tx, err);
  if (metadata) {
    DataInit().Debugf("Deleting from meta data journal for file id %s\n", fileId);
    if ((err = DeletefromMetadataJournalwithTx(fileId, tx))) {
      DataInit().Errorf("Deleting from metadata journal for fileid: %v failed, Err: %v\n", fileId, err);
      return err;
    }
  }
  if (!chunks.empty()) {
    DataInit().Debugf("Deleting from file journal for file id %s\n", fileId);
    if ((err = DeletefromFileJournalwithTx(fileId, tx))) {
      DataInit().Errorf("Deleting from file journal for fileid: %v failed, Err: %v\n", fileId, err);
      return err;
    }
  }
  if ((err = tx.Commit())) {
    DataInit().Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", fileId, err);
    return err;
  }
  // The watch ends only once the file's rows are gone: a purge that fails
  // leaves the file as it was, watch included.
  if (metadata) {
    if (auto e = UnWatchFileForModify(fileId)) {
      DataInit().Errorf("Deleting from file status monitor journal for fileid: %v failed, Err: %v\n", fileId, e);
    }
  }
  return nullptr;
}

error SqlDB::ForceDeleteFromAllJournals(TierIDT tierId) {
  if (auto e = ForceDeleteFromMetaDataAndFileJournals(tierId)) {
    DataRead().Errorf("%s", text::Sprintf("Force delete from meta data and file journal failed with error %v", e));
  }
  auto err = DeleteDanglingFiles(tierId);
  if (err) {
    DataRead().Errorf("%s", text::Sprintf("Delete dangling files failed for tierid %d failed, Err: %v", tierId, err));
  }
  return err;
}

error SqlDB::ForceDeleteFromMetaDataAndFileJournals(TierIDT tierId) {
  auto ids = GetFileIDsFromMetaDataJournalByTierID(tierId);
  if (ids.err) {
    auto msg = text::Sprintf("Getting file ids from meta data journal failed for tierid %d, Err: %v", tierId, ids.err);
    DataRead().Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), ids.err);
  }
  // One file per transaction: its metadata and file rows go together.
  auto purge = [&](const std::string& fid) -> error {
    auto err = FileTransaction(*this, fid, [&](db::Tx& tx) -> error {
      if (auto e = DeletefromMetadataJournalwithTx(fid, tx)) {
        auto msg = text::Sprintf("Deleting from metadata journal failed for file id %s, err: %v", fid, e);
        DataRead().Warnf("%s", msg);
        return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e);
      }
      DataInit().Debugf("Deleted from meta data %v\n", fid);
      if (auto e = DeletefromFileJournalwithTx(fid, tx)) {
        auto msg = text::Sprintf("Deleting from file journal failed, err: %v", e);
        DataRead().Warnf("%s", msg);
        return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e);
      }
      DataInit().Debugf("Deleted from file journal %v\n", fid);
      return nullptr;
    });
    if (err) return err;
    // After the commit, so a file whose purge failed is still watched.
    (void)UnWatchFileForModify(fid);
    DataInit().Debugf("Deleted from file monitor if existed %v\n", fid);
    return nullptr;
  };
  // A row that cannot be read is passed over, but the call does not report
  // success for a tier it could not purge whole.
  error unread;
  while (ids.value.Next()) {
    std::string fid;
    if (auto e = ids.value.Scan(fid)) {
      DataInit().Errorf("No fileid retrieved from database, Err: %v\n", e);
      unread = e;
      continue;
    }
    DataInit().Debugf("Scanning for fileid %s\n", fid);
    if (auto e = purge(fid)) return e;
  }
  if (auto e = ids.value.Err()) {
    DataInit().Errorf("No fileid retrieved from database, Err: %v\n", e);
    return e;
  }
  return unread;
}

error SqlDB::DeleteDanglingFiles(TierIDT tierId) {
  auto pairs = GetChunksAndObjectsByTierID(tierId);
  if (pairs.err) {
    DataInit().Errorf("Error getting chunks with use count 1 from database, Err: %v\n", pairs.err);
    return teferr::New(teferr::ErrDBAccessFailed, "Error deleting chunks with use count 1 from database", pairs.err);
  }
  // One transaction per file: every row of the file, for all its chunks.
  auto purge_file = [&](const std::string& fid) -> error {
    return FileTransaction(*this, fid, [&](db::Tx& tx) -> error {
      if (auto e = DeletefromFileJournalwithTx(fid, tx)) {
        DataRead().Warnf("%s", text::Sprintf("Deleting from file journal failed for fileid %s, err: %v", fid, e));
        return e;
      }
      DataInit().Debugf("Commiting a transaction for deleting fileid: %v suceeded\n", fid);
      return nullptr;
    });
  };
  // The purge goes on past a chunk it could not finish; the last such
  // failure is the result, so a later success does not hide it.
  error failure;
  while (pairs.value.Next()) {
    std::string cid, oid;
    if (auto e = pairs.value.Scan(cid, oid)) {
      failure = e;
      continue;
    }
    auto files = GetDanglingFilesFromFileJournal(cid);
    if (files.err) {
      DataInit().Errorf("Error getting files with no metadata from database, Err: %v\n", files.err);
      return teferr::New(teferr::ErrDBAccessFailed, "Error getting files with no metadata from database", files.err);
    }
    while (files.value.Next()) {
      std::string fid;
      if (auto e = files.value.Scan(fid)) {
        failure = e;
        continue;
      }
      if (auto e = purge_file(fid)) return e;
    }
    if (auto e = files.value.Err()) failure = e;
    // The object id names the rows to delete (the chunk row goes with its
    // object): one that is no UUID would name another object. The chunk id
    // only names the chunk in a failure line.
    auto object = Uuid::Parse(oid);
    if (object.err) {
      failure = object.err;
      continue;
    }
    auto chunk = Uuid::Parse(cid);
    if (auto e = DeletefromObjectandChunkJournal(chunk.err ? Uuid() : chunk.value, object.value)) failure = e;
  }
  if (auto e = pairs.value.Err()) failure = e;
  return failure;
}

}  // namespace tef::tefsql
