// An in-memory journal store for the cloud layer's tests, with a hook that
// can fail any operation (or one chunk of a batch) on demand. Keeps rows the
// way the SQL store does: ids as lower-case text, one chunk per object,
// deleting an object deletes its chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataservice/dcal/store.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::dcaltest {

using dcal::CryptPolicy;
using dcal::Uuid;

// One object's row, keyed by objectid. AddtoObjectandChunkJournal fills it by position, so
// reordering the fields would put values in the wrong places without a compile error where the
// types convert.
struct ObjectRow {
  std::string objectid;
  uint32_t source = 0;
  uint32_t target = 0;
  std::string bucket;
  int64_t size = 0;
  std::string hash;
  int64_t enckey = 0;
  int64_t usecount = 0;
};

// All state sits behind mu_, which each public method takes for its whole run. The hook and the
// mayCommit callback are therefore called with mu_ held, and must not call back into this store:
// the mutex is not recursive, so that would deadlock. Store operations pass through Enter before
// they change anything, which counts the call and lets the hook fail it.
class FakeStore final : public dcal::Store {
 public:
  // Called first by every operation with its name and argument (for the
  // batch delete, once per chunk id). A non-null answer fails the
  // operation with it, changing nothing.
  using Hook = std::function<error(std::string_view op, std::string_view arg)>;

  // An empty hook lets all operations through. As the lock is taken here too, a hook cannot
  // replace itself while it runs.
  void SetHook(Hook h) {
    std::lock_guard lk(mu_);
    hook_ = std::move(h);
  }
  // Counts attempts, including those the hook failed. The commit and answer stages of
  // AddtoObjectandChunkJournal count under their own names, while the per-chunk hook calls of a
  // batch delete are not counted. A name not yet seen gives 0.
  int Calls(std::string_view op) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(std::string(op));
    return it == calls_.end() ? 0 : it->second;
  }

  // Fixtures.
  void PutAccount(calmsg::DbCloudAccount a) {
    std::lock_guard lk(mu_);
    // std::move is only a cast, so the ID is read for the key before the assignment moves the row.
    // An account with the same ID is replaced.
    accounts_[a.ID] = std::move(a);
  }
  void RemoveAccount(uint32_t id) {
    std::lock_guard lk(mu_);
    accounts_.erase(id);
  }
  void PutTier(calmsg::DbTier t) {
    std::lock_guard lk(mu_);
    tiers_[t.ID] = std::move(t);
  }
  void RemoveTier(uint32_t id) {
    std::lock_guard lk(mu_);
    tiers_.erase(id);
  }
  void SetPolicy(std::optional<CryptPolicy> p) {
    std::lock_guard lk(mu_);
    policy_ = p;
  }
  void PutPoolKey(int64_t id, std::string key) {
    std::lock_guard lk(mu_);
    pool_[id] = std::move(key);
  }
  void PutJournalKey(int64_t id, std::string key) {
    std::lock_guard lk(mu_);
    journal_[id] = std::move(key);
  }
  // The encrypt journal's insert stores the row and still reports a
  // failure (an answer lost after the commit).
  void FailEncryptInsertAfterStoring(bool on) {
    std::lock_guard lk(mu_);
    insert_then_fail_ = on;
  }
  // Ids are stored as given, while lookups by Uuid search for its String() form, so fixtures must
  // pass them in that form. Several chunks may be pointed at one object this way.
  void PutObject(const std::string& chunkid, ObjectRow row) {
    std::lock_guard lk(mu_);
    // Must come before the next line, which moves objectid out of row.
    chunks_[chunkid] = row.objectid;
    objects_[row.objectid] = std::move(row);
  }

  // Inspection.
  std::optional<ObjectRow> Object(const std::string& objectid) const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(objectid);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> ObjectOfChunk(const std::string& chunkid) const {
    std::lock_guard lk(mu_);
    auto it = chunks_.find(chunkid);
    if (it == chunks_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t ObjectCount() const {
    std::lock_guard lk(mu_);
    return objects_.size();
  }
  // Shows the keys in revealed form, so a test can compare them directly.
  std::map<int64_t, std::string> JournalKeys() const {
    std::lock_guard lk(mu_);
    return journal_;
  }

  // ---- dcal::Store ----

  Result<std::vector<calmsg::DbCloudAccount>> GetAllInCloudAccountJournal() override {
    std::lock_guard lk(mu_);
    if (error e = Enter("GetAllInCloudAccountJournal", "")) return {{}, e};
    std::vector<calmsg::DbCloudAccount> out;
    // Walks the map backwards, so the highest ID comes first: accounts 1, 2 and 3 come out as 3,
    // 2, 1.
    for (auto it = accounts_.rbegin(); it != accounts_.rend(); ++it) out.push_back(it->second);
    return {out, nullptr};
  }

  Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(uint32_t id) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("FindByIDInCloudAccountJournal", std::to_string(id))) return {{}, e};
    auto it = accounts_.find(id);
    // A missing row gets its own code, ErrUnknownClAccount, while an error from the hook is passed
    // on unwrapped.
    if (it == accounts_.end()) {
      return {{}, teferr::New(teferr::ErrUnknownClAccount, text::Sprintf("No cloud account with ID: %d", id))};
    }
    return {it->second, nullptr};
  }

  Result<std::vector<calmsg::DbTier>> GetMinimalTiersJournalInfo() override {
    std::lock_guard lk(mu_);
    if (error e = Enter("GetMinimalTiersJournalInfo", "")) return {{}, e};
    std::vector<calmsg::DbTier> out;
    for (const auto& [id, t] : tiers_) {
      // Only these four fields are filled. The rest, Region among them, keep their defaults even
      // when the stored tier has values for them.
      calmsg::DbTier m;
      m.ID = t.ID;
      m.CloudAccountID = t.CloudAccountID;
      m.BucketName = t.BucketName;
      m.Encryption = t.Encryption;
      out.push_back(m);
    }
    return {out, nullptr};
  }

  // Gives only bucket and region for the tiers of one account, so the ID in the results is not
  // set. An account without tiers yields an empty list and no error.
  Result<std::vector<calmsg::DbTier>> FindByCloudIDInTiersJournal(uint32_t id) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("FindByCloudIDInTiersJournal", std::to_string(id))) return {{}, e};
    std::vector<calmsg::DbTier> out;
    for (const auto& [tid, t] : tiers_) {
      if (t.CloudAccountID != id) continue;
      calmsg::DbTier m;
      m.BucketName = t.BucketName;
      m.Region = t.Region;
      out.push_back(m);
    }
    return {out, nullptr};
  }

  Result<calmsg::DbTier> FindByIDInTiersJournal(uint32_t id) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("FindByIDInTiersJournal", std::to_string(id))) return {{}, e};
    auto it = tiers_.find(id);
    // Unlike the listing by account, a missing tier is an error here, with the database's message
    // wrapped as its cause.
    if (it == tiers_.end()) {
      return {{}, teferr::New(teferr::ErrUnknownClTier, "",
                              Errorf(text::Sprintf("No rows found with tier ID: %d", id)))};
    }
    return {it->second, nullptr};
  }

  // A policy that was never set is reported as an empty optional without an error, so callers must
  // check both.
  Result<std::optional<CryptPolicy>> GetEncryptPolicy() override {
    std::lock_guard lk(mu_);
    if (error e = Enter("GetEncryptPolicy", "")) return {{}, e};
    return {policy_, nullptr};
  }

  error AddtoEncryptJournal(int64_t id, const Secret& key) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("AddtoEncryptJournal", std::to_string(id))) return e;
    // A second insert under the same id fails and leaves the first key in place.
    if (journal_.count(id)) return Errorf("Duplicate entry for key 'PRIMARY'");
    journal_[id] = key.Reveal();
    // The key is already stored when this error is returned. A caller that retries with the same
    // id then gets the duplicate error, and GetKeyfromEncryptJournal finds the key.
    if (insert_then_fail_) return Errorf("connection lost after the insert");
    return nullptr;
  }

  Result<Secret> GetKeyfromEncryptJournal(int64_t id) override {
    std::lock_guard lk(mu_);
    error e = Enter("GetKeyfromEncryptJournal", std::to_string(id));
    auto it = journal_.find(id);
    // An error from the hook takes precedence over a missing row. Both end up as the cause inside
    // the same ErrInternalError, so the outer code does not tell them apart.
    if (!e && it == journal_.end()) e = Errorf("sql: no rows in result set");
    if (e) {
      return {{}, teferr::New(teferr::ErrInternalError,
                              text::Sprintf("Failed to get encKey for the encryptID: %d", id), e)};
    }
    return {Secret(it->second), nullptr};
  }

  // Works like the journal lookup but reads pool_, which only PutPoolKey fills; keys added through
  // AddtoEncryptJournal are not found here.
  Result<Secret> GetKeyfromEncryptPool(int64_t id) override {
    std::lock_guard lk(mu_);
    error e = Enter("GetKeyfromEncryptPool", std::to_string(id));
    auto it = pool_.find(id);
    if (!e && it == pool_.end()) e = Errorf("sql: no rows in result set");
    if (e) {
      return {{}, teferr::New(teferr::ErrInternalError,
                              text::Sprintf("Failed to get encKey for the encryptID from pool: %d", id), e)};
    }
    return {Secret(it->second), nullptr};
  }

  // Goes from chunk id to object id and then to the row. Failures are reported in the err field,
  // with the other fields left at their defaults.
  dcal::ObjectFromChunk RetrieveObjectfromChunk(const Uuid& chunkId) override {
    std::lock_guard lk(mu_);
    dcal::ObjectFromChunk out;
    error e = Enter("RetrieveObjectfromChunk", chunkId.String());
    auto c = chunks_.find(chunkId.String());
    if (!e && c == chunks_.end()) e = Errorf("sql: no rows in result set");
    if (e) {
      out.err = teferr::New(teferr::ErrDBAccessFailed, text::Sprintf("chunk retrieval error %v", e), e);
      return out;
    }
    // at() throws if the object is missing. It relies on chunks_ naming only objects that exist,
    // which PutObject, AddtoObjectandChunkJournal and DeleteObjectLocked maintain.
    const ObjectRow& o = objects_.at(c->second);
    out.ObjectID = Uuid::Parse(o.objectid).value;
    out.Target = o.target;
    out.Bucket = o.bucket;
    out.EncKey = o.enckey;
    out.UseCount = o.usecount;
    out.Size = static_cast<uint64_t>(o.size);
    return out;
  }

  // Looks the object up directly, so it works even for one that no chunk points to.
  dcal::ObjectTarget GetObjectfromJournal(const Uuid& objectId) override {
    std::lock_guard lk(mu_);
    dcal::ObjectTarget out;
    error e = Enter("GetObjectfromJournal", objectId.String());
    auto it = objects_.find(objectId.String());
    if (!e && it == objects_.end()) e = Errorf("sql: no rows in result set");
    if (e) {
      out.err = teferr::New(teferr::ErrDBAccessFailed,
                            "Getting target and bucket detials from core_object_journal failed", e);
      return out;
    }
    out.Target = it->second.target;
    out.Bucket = it->second.bucket;
    return out;
  }

  // Compares the text as it comes, without parsing it as a Uuid, so a different letter case does
  // not match. Its errors are returned without a teferr code around them.
  Result<std::string> GetObjectIdForChunkId(std::string_view chunkId) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("GetObjectIdForChunkId", chunkId)) return {{}, e};
    auto it = chunks_.find(std::string(chunkId));
    if (it == chunks_.end()) return {{}, Errorf("sql: no rows in result set")};
    return {it->second, nullptr};
  }

  // Can fail at three hook points. At the plain name and at ".commit" nothing has been stored. At
  // ".answer" both rows are already in place and only the caller is told of a failure, so a test
  // can check how it recovers from an unknown outcome.
  error AddtoObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId, uint32_t source, uint32_t target,
                                   std::string_view bucket, int64_t size, std::string_view hash,
                                   int64_t encKey, const std::function<bool()>& mayCommit) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("AddtoObjectandChunkJournal", chunkId.String())) return e;
    // The statements ran; the commit comes only while the caller waits.
    if (mayCommit && !mayCommit()) return Errorf("rolled back: nobody waits");
    if (error e = Enter("AddtoObjectandChunkJournal.commit", chunkId.String())) return e;
    // The last value is usecount: a new object starts with one use. Writing an object id that
    // already exists replaces its row and sets the count back to 1.
    ObjectRow row{objectId.String(), source, target, std::string(bucket), size, std::string(hash), encKey, 1};
    objects_[row.objectid] = row;
    chunks_[chunkId.String()] = row.objectid;
    // The commit took effect; its answer may still be lost on the way back.
    if (error e = Enter("AddtoObjectandChunkJournal.answer", chunkId.String())) return e;
    return nullptr;
  }

  // Lowers the use count of each chunk's object but removes no rows. Chunks that are not known are
  // skipped without an error, and a chunk listed twice is counted down twice.
  error DeletefromChunkJournal(const std::vector<calmsg::Chunk>& chunks) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("DeletefromChunkJournal", "")) return e;
    // The hook is asked about all chunks before any count changes. If it fails the second of two
    // chunks, the first one's count stays as it was, as after a rolled-back transaction.
    for (const auto& c : chunks) {
      if (error e = hook_ ? hook_("DeletefromChunkJournal.chunk", c.ChunkID) : nullptr) {
        return teferr::New(teferr::ErrDBAccessFailed, "Error deleting chunk", e);
      }
    }
    for (const auto& c : chunks) {
      auto it = chunks_.find(c.ChunkID);
      if (it != chunks_.end()) objects_.at(it->second).usecount--;
    }
    return nullptr;
  }

  // Succeeds even when the object does not exist. The hook receives the object id, not the chunk
  // id.
  error DeletefromObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("DeletefromObjectandChunkJournal", objectId.String())) return e;
    DeleteObjectLocked(chunkId, objectId);
    return nullptr;
  }

  // Has the same effect as DeletefromObjectandChunkJournal, but enters under its own name, so
  // tests can count or fail the two separately.
  error TakeBackObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId) override {
    std::lock_guard lk(mu_);
    if (error e = Enter("TakeBackObjectandChunkJournal", objectId.String())) return e;
    DeleteObjectLocked(chunkId, objectId);
    return nullptr;
  }

 private:
  // The caller must hold mu_. Chunk entries are found by the object they point to, not by chunkId,
  // so all chunks of the object go and none is left naming a missing row.
  void DeleteObjectLocked(const Uuid& chunkId, const Uuid& objectId) {
    (void)chunkId;
    const std::string oid = objectId.String();
    objects_.erase(oid);
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      // erase returns the iterator after the removed entry; advancing the erased one would be
      // undefined.
      it = it->second == oid ? chunks_.erase(it) : std::next(it);
    }
  }

  // The caller must hold mu_. The count goes up before the hook runs, so a hook that fails a call
  // does not hide it from Calls.
  error Enter(std::string_view op, std::string_view arg) {
    calls_[std::string(op)]++;
    return hook_ ? hook_(op, arg) : nullptr;
  }

  // Mutable so that the const inspection methods can lock it too.
  mutable std::mutex mu_;
  Hook hook_;
  std::map<std::string, int> calls_;
  std::map<uint32_t, calmsg::DbCloudAccount> accounts_;
  std::map<uint32_t, calmsg::DbTier> tiers_;
  std::optional<CryptPolicy> policy_;
  bool insert_then_fail_ = false;
  std::map<int64_t, std::string> journal_;
  std::map<int64_t, std::string> pool_;
  std::map<std::string, ObjectRow> objects_;
  // Maps chunk id to object id. Each value must be a key of objects_, since lookups use at() on
  // it.
  std::map<std::string, std::string> chunks_;
};

}  // namespace tef::dcaltest
