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
  auto pool = DB();
  auto [tx, err] = BeginOnPool(*pool);
  if (err) return err;
  TxGuard guard(tx, err);
  // The chunk row goes with its object through the cascading key.
  if ((err = DeletefromObjectJournalwithTx(tx, objectId))) {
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
