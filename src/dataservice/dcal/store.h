// The SQL store as the cloud layer uses it: exactly the journal operations
// it calls, with the store's own names, inputs and outputs. The process
// plugs in the adapter over tefsql::SqlDB; tests plug in an in-memory store
// that can be told to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataservice/dcal/uuid.h"
#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/calmsg/calmsg.h"
#include "sqlstore/tefsql/records.h"

namespace tef::tefsql {
class SqlDB;
}

namespace tef::dcal {

using calmsg::CloudAccountIDT;
using calmsg::RunIDT;
using calmsg::TierIDT;

using tefsql::CryptPolicy;
using tefsql::GenEncIDForPool;
using tefsql::ObjectFromChunk;
using tefsql::ObjectTarget;

class Store {
 public:
  virtual ~Store() = default;

  // Cloud accounts. Unknown id: ErrUnknownClAccount.
  virtual Result<std::vector<calmsg::DbCloudAccount>> GetAllInCloudAccountJournal() = 0;
  virtual Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(CloudAccountIDT id) = 0;

  // Tiers. The minimal list fills ID, CloudAccountID, BucketName and
  // Encryption; the per-account list BucketName and Region. Unknown id:
  // ErrUnknownClTier.
  virtual Result<std::vector<calmsg::DbTier>> GetMinimalTiersJournalInfo() = 0;
  virtual Result<std::vector<calmsg::DbTier>> FindByCloudIDInTiersJournal(CloudAccountIDT id) = 0;
  virtual Result<calmsg::DbTier> FindByIDInTiersJournal(TierIDT id) = 0;

  // Encryption policy and data keys. No policy row: nullopt and no error.
  virtual Result<std::optional<CryptPolicy>> GetEncryptPolicy() = 0;
  virtual error AddtoEncryptJournal(int64_t encId, const Secret& key) = 0;
  virtual Result<Secret> GetKeyfromEncryptJournal(int64_t encId) = 0;
  virtual Result<Secret> GetKeyfromEncryptPool(int64_t encId) = 0;

  // Object and chunk journals.
  virtual ObjectFromChunk RetrieveObjectfromChunk(const Uuid& chunkId) = 0;
  virtual ObjectTarget GetObjectfromJournal(const Uuid& objectId) = 0;
  // The chunk id as the caller has it; the object id text of its row.
  virtual Result<std::string> GetObjectIdForChunkId(std::string_view chunkId) = 0;
  // Both rows in one transaction, use count 1. `mayCommit` is asked right
  // before the commit; false rolls back (the caller has stopped waiting).
  // Once it said yes, a failure may hide a commit that took effect.
  virtual error AddtoObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId, TierIDT source,
                                           CloudAccountIDT target, std::string_view bucket, int64_t size,
                                           std::string_view hash, int64_t encKey,
                                           const std::function<bool()>& mayCommit) = 0;
  // Lowers the use count of each chunk's object by one, all or nothing.
  virtual error DeletefromChunkJournal(const std::vector<calmsg::Chunk>& chunks) = 0;
  // The object row, and its chunk row with it.
  virtual error DeletefromObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) = 0;
  // The same for an upload whose commit was sent but not answered: the
  // delete waits for that transaction to settle, so the rows cannot appear
  // after it.
  virtual error TakeBackObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) = 0;
};

// The journals of an SQL store: the process's own (tefsql::Instance())
// when none is given.
std::shared_ptr<Store> SqlDBStore(tefsql::SqlDB* db = nullptr);

}  // namespace tef::dcal
