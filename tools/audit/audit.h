// The consistency audit of a deployment's journals against its buckets. It
// only reads: SELECTs on the journals and bucket listings.
//
// What it compares: every object row (and its chunk row) with the object of
// that id in the row's bucket, and every object in the buckets of the tiers
// and of the object rows with the rows. A finding either needs an operator
// (an inconsistency: see NeedsAction) or only tells (space to reclaim, a
// sweep still to come).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/base/time.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::audit {

enum class Kind {
  // A chunk row whose object row is gone: the chunk cannot be read.
  ChunkWithoutObject,
  // An object row in use (use count above 0, a chunk row names it) whose
  // bucket object is gone: the chunk cannot be read.
  LostObject,
  // A use count below 0 or none: the sweep, which takes exactly 0, never
  // removes the object. Above 1: with one chunk per object, one delete of
  // the chunk no longer brings it to the sweep.
  UseCountOutOfRange,
  // An object row no chunk row names: nothing can read or release it.
  ObjectWithoutChunk,
  // A bucket object no object row names (older than the grace): an upload
  // whose journal write failed left it. Holds space only.
  Orphan,
  // An object row with use count 0 whose bucket object is gone already: a
  // sweep or an immediate delete stopped between the bucket and the
  // journals; the next sweep removes the rows.
  SweepPending,
};

inline constexpr Kind kAllKinds[] = {Kind::ChunkWithoutObject, Kind::LostObject, Kind::UseCountOutOfRange,
                                     Kind::ObjectWithoutChunk, Kind::Orphan,     Kind::SweepPending};

// The finding's name as printed ("lost-object", ...).
std::string_view Name(Kind k);
// True for the inconsistencies an operator must act on.
bool NeedsAction(Kind k);

struct Finding {
  Kind kind{};
  uint32_t account = 0;   // the cloud account of the bucket (0: unknown)
  std::string bucket;
  std::string objectId;   // the object row's id, or the bucket key of an orphan
  std::string chunkId;
  std::optional<int64_t> useCount;
  int64_t size = 0;       // the recorded size, or the orphan's size in the bucket
  Time lastModified;      // orphans: when the store wrote the object
};

struct Options {
  // Bucket objects younger than this may belong to an upload still writing
  // its rows; they are counted, not called orphans.
  std::chrono::seconds grace{std::chrono::minutes(15)};
  // Only these cloud accounts' rows and buckets (empty: all). Chunk rows
  // without an object row are always looked for.
  std::set<uint32_t> accounts;
  Time now = Time::Now();
};

struct Report {
  std::vector<Finding> findings;
  std::size_t objectRows = 0;
  std::size_t chunkRows = 0;
  std::size_t buckets = 0;
  std::size_t bucketObjects = 0;
  std::size_t youngUnreferenced = 0;  // within the grace, not judged
  // Buckets that could not be listed, with why: their rows were not judged.
  std::vector<std::string> unlisted;

  std::size_t Count(Kind k) const;
  std::size_t Inconsistencies() const;
  bool Complete() const { return unlisted.empty(); }
};

// Lists one bucket of a cloud account, whole.
class BucketLister {
 public:
  virtual ~BucketLister() = default;
  // `region`: the tier's, or empty for the account's own.
  virtual Result<std::vector<s3mapper::ObjectInfo>> List(uint32_t account, const std::string& bucket,
                                                         const std::string& region) = 0;
};

// Sessions made as the service makes them, from the cloud-account rows, the
// secrets opened with the product key.
std::unique_ptr<BucketLister> AccountBuckets(tefsql::SqlDB& sql, Secret productKey);

// Runs the audit. An error only when the journals cannot be read; a bucket
// that cannot be listed goes to Report::unlisted.
Result<Report> Run(tefsql::SqlDB& sql, BucketLister& buckets, const Options& o);

// The report as text: one line per finding (at most `maxPerKind` of each
// kind; the counts are always whole) and a summary.
void Print(const Report& r, std::FILE* out, std::size_t maxPerKind);

}  // namespace tef::audit
