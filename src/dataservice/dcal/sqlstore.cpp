/*
 * Connects the cloud layer's store interface to the SQL database by passing each call straight
 * through. Arguments, results and errors cross unchanged, and there is no cache, lock or retry at
 * this level. Callers hold the adapter through the interface, which is what lets a different store
 * take its place.
 */
#include "dataservice/dcal/store.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::dcal {
namespace {

// Has no state besides the database reference, so whatever ordering or locking the journals need
// comes from the database object or from the caller.
class SqlStore final : public Store {
 public:
  explicit SqlStore(tefsql::SqlDB& db) : db_(db) {}

  Result<std::vector<calmsg::DbCloudAccount>> GetAllInCloudAccountJournal() override {
    return db_.GetAllInCloudAccountJournal();
  }
  Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(CloudAccountIDT id) override {
    return db_.FindByIDInCloudAccountJournal(id);
  }
  Result<std::vector<calmsg::DbTier>> GetMinimalTiersJournalInfo() override {
    return db_.GetMinimalTiersJournalInfo();
  }
  Result<std::vector<calmsg::DbTier>> FindByCloudIDInTiersJournal(CloudAccountIDT id) override {
    return db_.FindByCloudIDInTiersJournal(id);
  }
  Result<calmsg::DbTier> FindByIDInTiersJournal(TierIDT id) override { return db_.FindByIDInTiersJournal(id); }
  Result<std::optional<CryptPolicy>> GetEncryptPolicy() override { return db_.GetEncryptPolicy(); }
  error AddtoEncryptJournal(int64_t encId, const Secret& key) override { return db_.AddtoEncryptJournal(encId, key); }
  Result<Secret> GetKeyfromEncryptJournal(int64_t encId) override { return db_.GetKeyfromEncryptJournal(encId); }
  Result<Secret> GetKeyfromEncryptPool(int64_t encId) override { return db_.GetKeyfromEncryptPool(encId); }
  ObjectFromChunk RetrieveObjectfromChunk(const Uuid& chunkId) override {
    return db_.RetrieveObjectfromChunk(chunkId);
  }
  ObjectTarget GetObjectfromJournal(const Uuid& objectId) override { return db_.GetObjectfromJournal(objectId); }
  Result<std::string> GetObjectIdForChunkId(std::string_view chunkId) override {
    return db_.GetObjectIdForChunkId(chunkId);
  }
  // `mayCommit` is handed on as it is: the database decides when to ask it, and its answer is not
  // seen here.
  error AddtoObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId, TierIDT source, CloudAccountIDT target,
                                   std::string_view bucket, int64_t size, std::string_view hash,
                                   int64_t encKey, const std::function<bool()>& mayCommit) override {
    return db_.AddtoObjectandChunkJournal(chunkId, objectId, source, target, bucket, size, hash, encKey, mayCommit);
  }
  error DeletefromChunkJournal(const std::vector<calmsg::Chunk>& chunks) override {
    return db_.DeletefromChunkJournal(chunks);
  }
  error DeletefromObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) override {
    return db_.DeletefromObjectandChunkJournal(chunkId, objectId);
  }
  error TakeBackObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) override {
    return db_.TakeBackObjectandChunkJournal(chunkId, objectId);
  }

 private:
  // Not owned: the database object must outlive each shared pointer to this adapter.
  tefsql::SqlDB& db_;
};

}  // namespace

// Both branches bind the constructor's reference to an existing database, so none is copied or
// created for the adapter. Each call makes a new adapter, and two adapters over the same database
// share its journals.
std::shared_ptr<Store> SqlDBStore(tefsql::SqlDB* db) {
  return std::make_shared<SqlStore>(db != nullptr ? *db : tefsql::Instance());
}

}  // namespace tef::dcal
