// Results of the journal operations that hand back several values, and the
// encryption policy record the policy table keeps as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "foundation/base/error.h"
#include "foundation/calmsg/calmsg.h"
#include "foundation/text/fields.h"
#include "sqlstore/tefsql/uuid.h"

namespace tef::tefsql {

using calmsg::CloudAccountIDT;
using calmsg::PolicyIDT;
using calmsg::TierIDT;

// The encryption policy. Its JSON text is the row of encrypt_policy, so the
// keys and their order are a stored format.
struct CryptPolicy {
  uint8_t EncMgmtType = 0;  // 1: a key per object; 2: the shared key pool
  uint16_t Version = 0;     // version of the shared keys
  uint16_t EncKeySize = 0;  // bits of a new per-object key
  uint16_t Poolsize = 0;    // number of shared keys

  friend bool operator==(const CryptPolicy&, const CryptPolicy&) = default;

  static constexpr auto Fields() {
    return std::make_tuple(text::Member("EncMgmtType", &CryptPolicy::EncMgmtType, "encMgmtType"),
                           text::Member("Version", &CryptPolicy::Version, "version"),
                           text::Member("EncKeySize", &CryptPolicy::EncKeySize, "encryptKeySize"),
                           text::Member("Poolsize", &CryptPolicy::Poolsize, "encryptPoolSize"));
  }
};

// A shared key id and its eight bytes, least significant first.
struct PoolKeyID {
  int64_t ID = 0;
  std::array<uint8_t, 8> Bytes{};
};

// The id of a shared key: its bytes, least significant first, are three
// zeros, the key index and the version (each 16-bit little-endian), and 2.
constexpr PoolKeyID GenEncIDForPool(uint16_t index, uint16_t version) {
  PoolKeyID k;
  k.Bytes = {0, 0, 0, static_cast<uint8_t>(index & 0xff), static_cast<uint8_t>(index >> 8),
             static_cast<uint8_t>(version & 0xff), static_cast<uint8_t>(version >> 8), 2};
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | k.Bytes[i];
  k.ID = static_cast<int64_t>(v);
  return k;
}

// ---- Policies: the change request of ModifyInPolicyListJournal; only
// flagged values are written.
struct ModifyPolicyRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool DescriptionChangeRequired = false;
  std::string Description;
  bool RulesChangeRequired = false;
  uint16_t Version = 0;  // carried beside the rules, never written
  std::string Rules;     // JSON text
  bool StatusChageRequired = false;
  uint8_t Status = 0;
};

// GetObjectfromJournal.
struct ObjectTarget {
  CloudAccountIDT Target = 0;
  std::string Bucket;
  error err;
};

// RetrieveObjectfromChunk: the chunk's object row.
struct ObjectFromChunk {
  Uuid ObjectID;
  CloudAccountIDT Target = 0;
  std::string Bucket;
  int64_t EncKey = 0;  // 0: not encrypted; < 0: the object's own key; > 0: a pool key
  int64_t UseCount = 0;
  uint64_t Size = 0;
  error err;
};

// RetrieveObjectfromChunkWithTimestamp: the same with the chunk row's time
// in UTC, as text.
struct ObjectFromChunkWithTime {
  Uuid ObjectID;
  CloudAccountIDT Target = 0;
  std::string Bucket;
  int64_t EncKey = 0;
  std::string Time;  // "YYYY-MM-DD HH:MM:SS[.ffffff]"
  int64_t UseCount = 0;
  uint64_t Size = 0;
  error err;
};

// RetrieveFileDetails.
struct FileDetails {
  std::string Data;
  int64_t Value = 0;
  error err;
};

// GetPartlyFromRunHistory: one page of runs in the statement's order.
struct RunHistoryPage {
  std::vector<calmsg::DbRunHistory> Runs;
  bool LastPage = false;  // no run follows the page
  error err;
};

// GetSourceAndTargetDetails: the run's tier and where its objects go.
struct RunSourceTarget {
  TierIDT TierID = 0;
  CloudAccountIDT CloudAccountID = 0;
  std::string Bucket;
  bool Encryption = false;
  error err;
};

// GetFileInfo: the names on the way from a file up to the root.
struct FilePathInfo {
  std::string TopName;            // the entry right below "root"
  std::string FileName;           // the file's own name
  std::vector<std::string> Dirs;  // from the top down, then one empty text
  error err;
};

// RetrieveObjectInfoByCheckSum.
struct ObjectByChecksum {
  Uuid ObjectID;
  int64_t UseCount = 0;
  bool NotFound = false;
  error err;
};

}  // namespace tef::tefsql
