/*
 * Gives the cloud layer its journal store by forwarding each call to the process-wide tefsql
 * instance. Most calls pass arguments and results through unchanged. Conversion happens only where
 * the two sides declare their own types: ids, the encryption policy and the results of two object
 * lookups. Errors go back to the caller as the SQL store reported them; nothing is logged or
 * retried at this level.
 */
#include "dataservice/entry/journal_store.h"

#include "sqlstore/tefsql/sqldb.h"

namespace tef::dataservice {
namespace {

// Both sides keep ids as the same 16 bytes.
tefsql::Uuid ToSql(const dcal::Uuid& u) { return tefsql::Uuid(u.Bytes()); }
dcal::Uuid FromSql(const tefsql::Uuid& u) { return dcal::Uuid(u.Bytes()); }

class SqlJournalStore final : public dcal::Store {
 public:
  Result<std::vector<calmsg::DbCloudAccount>> GetAllInCloudAccountJournal() override {
    return db().GetAllInCloudAccountJournal();
  }
  Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(dcal::CloudAccountIDT id) override {
    return db().FindByIDInCloudAccountJournal(id);
  }
  Result<std::vector<calmsg::DbTier>> GetMinimalTiersJournalInfo() override {
    return db().GetMinimalTiersJournalInfo();
  }
  Result<std::vector<calmsg::DbTier>> FindByCloudIDInTiersJournal(dcal::CloudAccountIDT id) override {
    return db().FindByCloudIDInTiersJournal(id);
  }
  Result<calmsg::DbTier> FindByIDInTiersJournal(dcal::TierIDT id) override { return db().FindByIDInTiersJournal(id); }

  Result<std::optional<dcal::CryptPolicy>> GetEncryptPolicy() override {
    auto got = db().GetEncryptPolicy();
    // A failed read and an absent policy both give nullopt; only err tells them apart, so a caller
    // has to look at err before concluding that no policy is set.
    if (got.err || !got.value) return {std::nullopt, got.err};
    const tefsql::CryptPolicy& p = *got.value;
    // Filled by position, so the order here has to follow the member order of dcal::CryptPolicy.
    return {dcal::CryptPolicy{p.EncMgmtType, p.Version, p.EncKeySize, p.Poolsize}, nullptr};
  }
  error AddtoEncryptJournal(int64_t encId, const Secret& key) override { return db().AddtoEncryptJournal(encId, key); }
  Result<Secret> GetKeyfromEncryptJournal(int64_t encId) override { return db().GetKeyfromEncryptJournal(encId); }
  Result<Secret> GetKeyfromEncryptPool(int64_t encId) override { return db().GetKeyfromEncryptPool(encId); }

  dcal::ObjectFromChunk RetrieveObjectfromChunk(const dcal::Uuid& chunkId) override {
    tefsql::ObjectFromChunk r = db().RetrieveObjectfromChunk(ToSql(chunkId));
    // Also filled by position. The other fields are copied even when err is set, so err decides
    // whether they mean anything.
    return {FromSql(r.ObjectID), r.Target, std::move(r.Bucket), r.EncKey, r.UseCount, r.Size, std::move(r.err)};
  }
  dcal::ObjectTarget GetObjectfromJournal(const dcal::Uuid& objectId) override {
    tefsql::ObjectTarget r = db().GetObjectfromJournal(ToSql(objectId));
    return {r.Target, std::move(r.Bucket), std::move(r.err)};
  }
  // The ids stay text in both directions, without the Uuid conversion used by the lookups above,
  // so their form is not checked here.
  Result<std::string> GetObjectIdForChunkId(std::string_view chunkId) override {
    return db().GetObjectIdForChunkId(chunkId);
  }
  error AddtoObjectandChunkJournal(const dcal::Uuid& chunkId, const dcal::Uuid& objectId, dcal::TierIDT source,
                                   dcal::CloudAccountIDT target, std::string_view bucket, int64_t size,
                                   std::string_view hash, int64_t encKey,
                                   const std::function<bool()>& mayCommit) override {
    // Chunk id and object id share one type, so the compiler cannot catch a swap; the chunk comes
    // first in each call that takes both. mayCommit is only handed on, never called here.
    return db().AddtoObjectandChunkJournal(ToSql(chunkId), ToSql(objectId), source, target, bucket, size, hash,
                                           encKey, mayCommit);
  }
  error DeletefromChunkJournal(const std::vector<calmsg::Chunk>& chunks) override {
    return db().DeletefromChunkJournal(chunks);
  }
  error DeletefromObjectandChunkJournal(const dcal::Uuid& chunkId, const dcal::Uuid& objectId) override {
    return db().DeletefromObjectandChunkJournal(ToSql(chunkId), ToSql(objectId));
  }
  error TakeBackObjectandChunkJournal(const dcal::Uuid& chunkId, const dcal::Uuid& objectId) override {
    return db().TakeBackObjectandChunkJournal(ToSql(chunkId), ToSql(objectId));
  }

 private:
  // Looked up on each call instead of being kept as a member, so constructing the adapter does not
  // touch the SQL store.
  static tefsql::SqlDB& db() { return tefsql::Instance(); }
};

}  // namespace

// Each call makes a new adapter, but all of them reach the same store.
std::shared_ptr<dcal::Store> JournalStore() { return std::make_shared<SqlJournalStore>(); }

}  // namespace tef::dataservice
