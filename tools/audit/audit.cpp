/*
 * Compares the object and chunk rows of the journals with the real content of the buckets. Run
 * loads the rows into memory, gathers the buckets that tiers and rows name, and has a BucketLister
 * list them. Rows and bucket keys that do not match are read again from the database before they
 * become findings, because the service may be working meanwhile. Sessions is the lister that opens
 * real connections; Print turns the finished Report into text.
 */
#include "audit.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/crypt/crypt.h"

namespace tef::audit {
namespace {

// One object row with the chunk row that names it (empty: none).
struct ObjectRow {
  std::string objectId;
  uint32_t account = 0;
  std::string bucket;
  // NULL is kept apart from 0: a NULL count is out of range, while 0 is a normal state before the
  // sweep.
  std::optional<int64_t> useCount;
  int64_t size = 0;
  std::string chunkId;
};

// The LEFT JOIN keeps objects without a chunk, with chunkid NULL. An object that two chunk rows
// name comes back twice, once with each chunk.
constexpr std::string_view kObjectRows =
    "SELECT o.objectid, o.target, o.bucket, o.usecount, o.size, c.chunkid FROM core_object_journal o "
    "LEFT JOIN core_chunk_journal c ON c.objectid = o.objectid";
constexpr std::string_view kChunksWithoutObject =
    "SELECT c.chunkid, c.objectid FROM core_chunk_journal c LEFT JOIN core_object_journal o "
    "ON o.objectid = c.objectid WHERE o.objectid IS NULL";
constexpr std::string_view kOneObjectRow =
    "SELECT o.usecount, c.chunkid FROM core_object_journal o LEFT JOIN core_chunk_journal c "
    "ON c.objectid = o.objectid WHERE o.objectid = ?";

bool InScope(const Options& o, uint32_t account) { return o.accounts.empty() || o.accounts.count(account) != 0; }

Result<std::vector<ObjectRow>> ReadObjectRows(db::DB& pool, const Options& o) {
  auto rows = pool.Query(kObjectRows);
  if (rows.err) return {{}, rows.err};
  std::vector<ObjectRow> out;
  while (rows.value.Next()) {
    ObjectRow r;
    int64_t target = 0;
    // NULL fails a plain scan target, so the columns that may be NULL go through optionals: a NULL
    // size becomes 0 and a NULL chunk an empty id. A NULL in objectid, target or bucket ends the
    // whole read with an error.
    std::optional<int64_t> size;
    std::optional<std::string> chunk;
    if (error e = rows.value.Scan(r.objectId, target, r.bucket, r.useCount, size, chunk)) {
      (void)rows.value.Close();
      return {{}, e};
    }
    r.account = static_cast<uint32_t>(target);
    r.size = size.value_or(0);
    r.chunkId = chunk.value_or("");
    if (InScope(o, r.account)) out.push_back(std::move(r));
  }
  // A fetch that stopped part-way is no whole list.
  error e = rows.value.Err();
  (void)rows.value.Close();
  if (e) return {{}, e};
  return {std::move(out), nullptr};
}

error ReadChunksWithoutObject(db::DB& pool, Report& r) {
  auto rows = pool.Query(kChunksWithoutObject);
  if (rows.err) return rows.err;
  while (rows.value.Next()) {
    Finding f;
    // The query yields only the two ids, so account stays 0 and bucket empty; that is why no
    // account filter applies here and Print leaves those fields out.
    f.kind = Kind::ChunkWithoutObject;
    if (error e = rows.value.Scan(f.chunkId, f.objectId)) {
      (void)rows.value.Close();
      return e;
    }
    r.findings.push_back(std::move(f));
  }
  // Next() returning false does not tell the end from a failure; Err() does. Findings already
  // added to the report are dropped by Run when this returns an error.
  error e = rows.value.Err();
  (void)rows.value.Close();
  return e;
}

// The object row as it is now: found, its use count and chunk.
struct Fresh {
  bool found = false;
  std::optional<int64_t> useCount;
  std::string chunkId;
};

Result<Fresh> ReadAgain(db::DB& pool, const std::string& objectId) {
  Fresh f;
  std::optional<std::string> chunk;
  error e = pool.QueryRow(kOneObjectRow, objectId).Scan(f.useCount, chunk);
  // No row is an answer here, not a failure: found stays false and the caller decides what that
  // means.
  if (e && db::IsNoRows(e)) return {f, nullptr};
  if (e) return {f, e};
  f.found = true;
  f.chunkId = chunk.value_or("");
  return {f, nullptr};
}

struct BucketKey {
  uint32_t account;
  std::string bucket;
  // Account comes first, so equal bucket names under two accounts stay separate keys.
  bool operator<(const BucketKey& o) const { return std::tie(account, bucket) < std::tie(o.account, o.bucket); }
};

class Sessions final : public BucketLister {
 public:
  Sessions(tefsql::SqlDB& sql, Secret key) : sql_(sql), key_(std::move(key)) {}

  // Looks up the account and connects anew for each bucket. An error here does not end the audit:
  // Run notes the bucket as unlisted and goes on.
  Result<std::vector<s3mapper::ObjectInfo>> List(uint32_t account, const std::string& bucket,
                                                 const std::string& region) override {
    auto row = sql_.FindByIDInCloudAccountJournal(account);
    if (row.err) return {{}, row.err};
    // Opened in a copy that is wiped with the credentials.
    Bytes secret(row.value.SecKey.Reveal());
    // DecryptGCM works in place, so after success the buffer holds the opened secret and is moved
    // into the credentials. The error names the account, since the cause alone would not tell
    // which one failed.
    if (error e = crypt::DecryptGCM(secret, key_.View())) {
      return {{}, Errorf("the secret of cloud account " + std::to_string(account) +
                         " does not open with the product key")};
    }
    s3mapper::Credentials creds{row.value.SecKeyID, Secret(std::move(secret)), {}};
    auto conn = s3mapper::InitializeS3Connector(row.value.URI, region.empty() ? row.value.Region : region, bucket,
                                                &creds);
    if (conn.err) return {{}, conn.err};
    return conn.value->ListAllObjects(bucket);
  }

 private:
  tefsql::SqlDB& sql_;
  Secret key_;
};

}  // namespace

std::string_view Name(Kind k) {
  switch (k) {
    case Kind::ChunkWithoutObject: return "chunk-without-object";
    case Kind::LostObject: return "lost-object";
    case Kind::UseCountOutOfRange: return "usecount-out-of-range";
    case Kind::ObjectWithoutChunk: return "object-without-chunk";
    case Kind::Orphan: return "orphan";
    case Kind::SweepPending: return "sweep-pending";
  }
  return "?";
}

// Defined by exclusion, so a newly added Kind counts as an inconsistency, and affects the exit
// status, until it is named here.
bool NeedsAction(Kind k) { return k != Kind::Orphan && k != Kind::SweepPending; }

std::size_t Report::Count(Kind k) const {
  return static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(), [k](const Finding& f) { return f.kind == k; }));
}

std::size_t Report::Inconsistencies() const {
  return static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return NeedsAction(f.kind); }));
}

std::unique_ptr<BucketLister> AccountBuckets(tefsql::SqlDB& sql, Secret productKey) {
  return std::make_unique<Sessions>(sql, std::move(productKey));
}

Result<Report> Run(tefsql::SqlDB& sql, BucketLister& lister, const Options& o) {
  Report r;
  auto pool = sql.DB();

  // The rows first, then the buckets: an object is put before its rows are
  // written and deleted before they are, so a row read here whose object
  // the listing lacks was deleted since (checked again below) or is lost.
  auto rows = ReadObjectRows(*pool, o);
  if (rows.err) return {{}, rows.err};
  if (error e = ReadChunksWithoutObject(*pool, r)) return {{}, e};
  r.objectRows = rows.value.size();
  // At this point findings holds only chunk rows without an object, so its size starts the count;
  // the loop below adds the rows that have a chunk. With 2 of the former and 5 of the latter,
  // chunkRows ends at 7. Adding other findings earlier would spoil it.
  r.chunkRows = r.findings.size();

  // Every bucket of the tiers, and every bucket a row names, by account;
  // the region of the tier where one names it.
  std::map<BucketKey, std::string> buckets;
  auto accounts = sql.GetAllInCloudAccountJournal();
  if (accounts.err) return {{}, accounts.err};
  for (const auto& a : accounts.value) {
    if (!InScope(o, a.ID)) continue;
    auto tiers = sql.FindByCloudIDInTiersJournal(a.ID);
    if (tiers.err) return {{}, tiers.err};
    // emplace keeps an existing entry, so the tiers must come before the rows: the empty region
    // added for a row's bucket then never replaces a tier's region.
    for (const auto& t : tiers.value) buckets.emplace(BucketKey{a.ID, t.BucketName}, t.Region);
  }

  std::map<BucketKey, std::unordered_set<std::string>> rowKeys;
  for (const ObjectRow& row : rows.value) {
    if (!row.chunkId.empty()) ++r.chunkRows;
    buckets.emplace(BucketKey{row.account, row.bucket}, "");
    rowKeys[BucketKey{row.account, row.bucket}].insert(row.objectId);
    Finding f{Kind::UseCountOutOfRange, row.account, row.bucket, row.objectId, row.chunkId, row.useCount, row.size, {}};
    // NULL, -1 and 2 are reported, 0 and 1 are not. The finding is pushed as a copy because f is
    // used again below; one row can give both findings.
    if (!row.useCount || *row.useCount < 0 || *row.useCount > 1) r.findings.push_back(f);
    if (row.chunkId.empty()) {
      f.kind = Kind::ObjectWithoutChunk;
      r.findings.push_back(f);
    }
  }

  // A bucket gets an entry only after a successful listing. The last loop relies on this: without
  // an entry it skips the rows, so a failed listing does not make every object look lost.
  std::map<BucketKey, std::unordered_set<std::string>> listed;
  std::vector<Finding> orphans;
  for (const auto& [where, region] : buckets) {
    auto objects = lister.List(where.account, where.bucket, region);
    if (objects.err) {
      r.unlisted.push_back("account " + std::to_string(where.account) + " bucket " + where.bucket + ": " +
                           ErrText(objects.err));
      continue;
    }
    ++r.buckets;
    auto& keys = listed[where];
    const auto& known = rowKeys[where];
    for (auto& obj : objects.value) {
      ++r.bucketObjects;
      // Recorded before the checks on rows and age, so that a young object still counts as present
      // for its row.
      keys.insert(obj.Key);
      if (known.count(obj.Key) != 0) continue;
      // An object without a time has an unknown age and is treated as young. With a grace of 15
      // minutes and now at 12:00, one from 11:50 is young, while one from exactly 11:45 is judged.
      const bool young = obj.LastModified.IsZero() ||
                         o.now.Sub(obj.LastModified) < std::chrono::duration_cast<std::chrono::microseconds>(o.grace);
      if (young) {
        ++r.youngUnreferenced;
        continue;
      }
      orphans.push_back({Kind::Orphan, where.account, where.bucket, obj.Key, {}, std::nullopt, obj.Size,
                         obj.LastModified});
    }
  }

  // A key without a row may have got its row after the rows were read.
  for (Finding& f : orphans) {
    auto now = ReadAgain(*pool, f.objectId);
    if (now.err) return {{}, now.err};
    if (!now.value.found) r.findings.push_back(std::move(f));
  }
  // A row without its object may have been deleted whole since.
  for (const ObjectRow& row : rows.value) {
    auto it = listed.find(BucketKey{row.account, row.bucket});
    if (it == listed.end() || it->second.count(row.objectId) != 0) continue;
    auto now = ReadAgain(*pool, row.objectId);
    if (now.err) return {{}, now.err};
    if (!now.value.found || now.value.chunkId.empty()) continue;  // gone, or told above
    // The count just read decides, not the earlier one: 0 gives SweepPending, 1 or more gives
    // LostObject, and NULL or a negative count gives nothing here. A count of 2 can therefore
    // appear both as out of range and as lost.
    const bool idle = now.value.useCount && *now.value.useCount == 0;
    const bool outOfRange = !now.value.useCount || *now.value.useCount < 0;
    if (outOfRange) continue;  // told above; the sweep would never take it
    r.findings.push_back({idle ? Kind::SweepPending : Kind::LostObject, row.account, row.bucket, row.objectId,
                          now.value.chunkId, now.value.useCount, row.size, {}});
  }
  return {std::move(r), nullptr};
}

void Print(const Report& r, std::FILE* out, std::size_t maxPerKind) {
  std::map<Kind, std::size_t> shown;
  for (const Finding& f : r.findings) {
    // The old value is compared: with a limit of 2, the counts 0 and 1 print and the third finding
    // is skipped. A limit of 0 leaves just the summary.
    if (shown[f.kind]++ >= maxPerKind) continue;
    std::string line(Name(f.kind));
    if (f.kind != Kind::ChunkWithoutObject) line += " account=" + std::to_string(f.account) + " bucket=" + f.bucket;
    line += (f.kind == Kind::Orphan ? " key=" : " object=") + f.objectId;
    if (!f.chunkId.empty()) line += " chunk=" + f.chunkId;
    if (f.kind != Kind::Orphan && f.kind != Kind::ChunkWithoutObject) {
      line += " usecount=" + (f.useCount ? std::to_string(*f.useCount) : std::string("NULL"));
    }
    if (f.kind != Kind::ChunkWithoutObject) line += " size=" + std::to_string(f.size);
    if (f.kind == Kind::Orphan) line += " modified=" + f.lastModified.FormatRFC3339();
    std::fprintf(out, "%s\n", line.c_str());
  }
  for (const auto& u : r.unlisted) std::fprintf(out, "not listed: %s\n", u.c_str());
  std::fprintf(out, "audited: %zu object rows, %zu chunk rows, %zu buckets holding %zu objects", r.objectRows,
               r.chunkRows, r.buckets, r.bucketObjects);
  if (r.youngUnreferenced != 0) {
    std::fprintf(out, " (%zu without a row but younger than the grace: not judged)", r.youngUnreferenced);
  }
  std::fprintf(out, "\n");
  for (Kind k : kAllKinds) {
    const std::size_t n = r.Count(k);
    // A string_view need not end in a zero byte, so it is copied into a string for %s; the
    // temporary lives until fprintf returns.
    std::fprintf(out, "%-22s %8zu  %s\n", std::string(Name(k)).c_str(), n,
                 NeedsAction(k) ? "inconsistency" : "no action needed");
    if (n > maxPerKind) std::fprintf(out, "%22s (only the first %zu listed)\n", "", maxPerKind);
  }
  std::fprintf(out, "inconsistencies: %zu%s\n", r.Inconsistencies(),
               r.Complete() ? "" : " (incomplete: some buckets could not be listed)");
}

}  // namespace tef::audit
