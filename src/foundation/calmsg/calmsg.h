// Records that cross subsystem boundaries: identifier types, the messages
// between the REST handlers and the cloud abstraction layer, the JSON records
// of requests, answers and Kafka messages, the rows and change requests of
// the policy tables, and the file and chunk records of the core journals.
//
// Records are plain values. Each lists its members in Fields() (declared
// order, JSON key where the record is carried as JSON); the JSON binder
// (text/json.h) and the %v / %+v text forms are driven by that list.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/base/time.h"
#include "foundation/cpool/cpool.h"
#include "foundation/text/fields.h"
#include "foundation/text/format.h"

namespace tef::calmsg {

using CloudAccountIDT = uint32_t;
using TierIDT = uint32_t;
using PolicyIDT = uint32_t;
using RunIDT = uint64_t;

using text::Member;

// ---------------------------------------------------------------------------
// Messages between the REST handlers and the cloud abstraction layer, and the
// JSON records of requests, answers and Kafka messages.

struct Chunk {
  std::string ChunkID;  // 36-character UUID text

  // The first argument is the label of the %+v form and the third the JSON key, so the same member
  // is "ChunkID" in a log line and "chunkid" in JSON.
  static constexpr auto Fields() { return std::make_tuple(Member("ChunkID", &Chunk::ChunkID, "chunkid")); }
};

// The member has the same name as its type, which is why the type is written with its full path:
// an unqualified Chunk would change its meaning within the struct, which C++ does not allow.
struct DownloadObjectInput {
  ::tef::calmsg::Chunk Chunk;

  // No JSON key is given, since the record is passed between parts of the program and not carried
  // as JSON.
  static constexpr auto Fields() { return std::make_tuple(Member("Chunk", &DownloadObjectInput::Chunk)); }
};

// The chunk's bytes stay in the pooled buffer: Data views the plaintext
// inside BufPtr, so the handler writes the body straight from the buffer.
// Data is valid only while BufPtr holds the lease; whoever holds the record
// last gives the buffer back (dropping the record does).
struct DownloadObjectOutput {
  error Err;
  std::string Checksum;  // provider: base64 MD5 as stored; final: hex SHA-256
  // Being a string_view also decides how it prints: FormatMember writes 4096 bytes as "<4096
  // bytes>". Turning it into a std::string would put the plaintext itself into log lines.
  std::string_view Data;
  // The lease cannot be copied, which makes the whole record move-only; calmsg.cpp asserts this at
  // compile time.
  cpool::Buf BufPtr;

  static constexpr auto Fields() {
    return std::make_tuple(Member("Err", &DownloadObjectOutput::Err),
                           Member("Checksum", &DownloadObjectOutput::Checksum),
                           Member("Data", &DownloadObjectOutput::Data),
                           Member("BufPtr", &DownloadObjectOutput::BufPtr));
  }
};

struct UploadStartObjectInput {
  // As in DownloadObjectOutput, this lease makes the record move-only, so it has to be handed on
  // with std::move.
  cpool::Buf BufPtr;  // request body; its size() is the number of bytes read
  int64_t dataType = 0;
  std::string CheckSum;  // base64 MD5 as the request states it
  // The base64 MD5 of BufPtr's bytes, taken while they were read in; empty
  // when the reader took none. Not part of the record's text.
  std::string BodyMd5;

  static constexpr auto Fields() {
    return std::make_tuple(Member("BufPtr", &UploadStartObjectInput::BufPtr),
                           Member("dataType", &UploadStartObjectInput::dataType),
                           Member("CheckSum", &UploadStartObjectInput::CheckSum));
  }
};

struct UploadStartObjectOutput {
  error Err;
  ::tef::calmsg::Chunk Chunk;

  static constexpr auto Fields() {
    return std::make_tuple(Member("Err", &UploadStartObjectOutput::Err),
                           Member("Chunk", &UploadStartObjectOutput::Chunk));
  }
};

// JSON body of the two external delete routes.
struct DeleteChunk {
  uint64_t RunID = 0;
  std::vector<::tef::calmsg::Chunk> ChunkIDs;

  // A body looks like {"runid":7,"chunkids":[{"chunkid":"..."}]}: each list entry is an object of
  // its own, not a bare id.
  static constexpr auto Fields() {
    return std::make_tuple(Member("RunID", &DeleteChunk::RunID, "runid"),
                           Member("ChunkIDs", &DeleteChunk::ChunkIDs, "chunkids"));
  }
};

// Holds the same data as DeleteChunk, but the list comes first and its JSON key is "Chunks" with a
// capital, not "chunkids". The JSON of one record therefore does not fit the other.
struct DeleteChunkObjectsInput {
  std::vector<::tef::calmsg::Chunk> Chunks;
  uint64_t RunID = 0;

  static constexpr auto Fields() {
    return std::make_tuple(Member("Chunks", &DeleteChunkObjectsInput::Chunks, "Chunks"),
                           Member("RunID", &DeleteChunkObjectsInput::RunID, "runid"));
  }
};

struct DeleteChunkObjectsOutput {
  error Err;

  static constexpr auto Fields() { return std::make_tuple(Member("Err", &DeleteChunkObjectsOutput::Err)); }
};

struct ValidateCloudAccountInput {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string SecKeyID;
  // In DbCloudAccount and AddCloudAccountRequest a member of this name holds the sealed bytes
  // instead. The type is the same, so the compiler does not catch a mix-up of the two.
  Secret SecKey;  // plain secret access key as the request carries it

  static constexpr auto Fields() {
    return std::make_tuple(Member("Name", &ValidateCloudAccountInput::Name),
                           Member("Type", &ValidateCloudAccountInput::Type),
                           Member("URI", &ValidateCloudAccountInput::URI),
                           Member("Region", &ValidateCloudAccountInput::Region),
                           Member("SecKeyID", &ValidateCloudAccountInput::SecKeyID),
                           Member("SecKey", &ValidateCloudAccountInput::SecKey));
  }
};

struct ValidateCloudAccountOutput {
  error Err;

  static constexpr auto Fields() { return std::make_tuple(Member("Err", &ValidateCloudAccountOutput::Err)); }
};

// ValidateBucketName works from the account id, the bucket and the region.
struct ValidateBucketNameInput {
  // Not read by ValidateBucketName, which finds the account through ClAcID; a name that disagrees
  // with the id has no effect there.
  std::string ClAcName;
  uint32_t ClAcID = 0;
  std::string BucketName;
  // Compared with the location the store reports for the bucket; the session itself is opened with
  // the account's own region.
  std::string Region;

  static constexpr auto Fields() {
    return std::make_tuple(Member("ClAcName", &ValidateBucketNameInput::ClAcName),
                           Member("ClAcID", &ValidateBucketNameInput::ClAcID),
                           Member("BucketName", &ValidateBucketNameInput::BucketName),
                           Member("Region", &ValidateBucketNameInput::Region));
  }
};

// A null Err is the good answer, as with the error that ValidateBucketName returns.
struct ValidateBucketNameOutput {
  error Err;

  static constexpr auto Fields() { return std::make_tuple(Member("Err", &ValidateBucketNameOutput::Err)); }
};

// Notice that a cloud account (and a tier) was added or changed.
struct AddModifyCloudAccountRequest {
  bool IsAdd = false;
  uint32_t ClAcID = 0;
  uint32_t TierID = 0;

  // The keys are not the member names in another case: ClAcID travels as "cloudAccountId", giving
  // for instance {"isAdd":true,"cloudAccountId":3,"tierId":9}.
  static constexpr auto Fields() {
    return std::make_tuple(Member("IsAdd", &AddModifyCloudAccountRequest::IsAdd, "isAdd"),
                           Member("ClAcID", &AddModifyCloudAccountRequest::ClAcID, "cloudAccountId"),
                           Member("TierID", &AddModifyCloudAccountRequest::TierID, "tierId"));
  }
};

struct UpdateDataServerGatewayRequest {
  std::string GatewayUri;

  // The key is all lower case, "gatewayuri", unlike the mixed-case keys of
  // AddModifyCloudAccountRequest.
  static constexpr auto Fields() {
    return std::make_tuple(Member("GatewayUri", &UpdateDataServerGatewayRequest::GatewayUri, "gatewayuri"));
  }
};

// ---------------------------------------------------------------------------
// Rows of the policy tables and views.

struct DbCloudAccount {
  CloudAccountIDT ID = 0;
  std::string Name;
  std::string Type;
  // Used as the endpoint when a session is opened for the account.
  std::string URI;
  // ValidateBucketName opens its session with this region, whereas a connector rebuilt for a tier
  // takes the tier's own Region.
  std::string Region;
  // Becomes the AccessKeyId of the S3 credentials; session setup refuses an empty one.
  std::string SecKeyID;
  // Has to go through DecryptWithKELEncKeyStr before it can serve as the SecretKey of S3
  // credentials, as both users in s3mapper do.
  Secret SecKey;  // the stored bytes: the secret sealed under the product key

  static constexpr auto Fields() {
    return std::make_tuple(Member("ID", &DbCloudAccount::ID), Member("Name", &DbCloudAccount::Name),
                           Member("Type", &DbCloudAccount::Type), Member("URI", &DbCloudAccount::URI),
                           Member("Region", &DbCloudAccount::Region),
                           Member("SecKeyID", &DbCloudAccount::SecKeyID),
                           Member("SecKey", &DbCloudAccount::SecKey));
  }
};

// Has the members of DbCloudAccount except ID, which comes back in AddCloudAccountResponse.
struct AddCloudAccountRequest {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string SecKeyID;
  Secret SecKey;  // already sealed by the caller; stored as its bytes

  static constexpr auto Fields() {
    return std::make_tuple(Member("Name", &AddCloudAccountRequest::Name),
                           Member("Type", &AddCloudAccountRequest::Type),
                           Member("URI", &AddCloudAccountRequest::URI),
                           Member("Region", &AddCloudAccountRequest::Region),
                           Member("SecKeyID", &AddCloudAccountRequest::SecKeyID),
                           Member("SecKey", &AddCloudAccountRequest::SecKey));
  }
};

struct AddCloudAccountResponse {
  CloudAccountIDT ID = 0;

  static constexpr auto Fields() { return std::make_tuple(Member("ID", &AddCloudAccountResponse::ID)); }
};

struct DbAgent {
  std::string AgentID;
  std::string AgentName;
  bool AgentIsCls = false;
  std::string AgentHost;
  std::string AgentFdn;
  // The joined form cannot tell a comma inside an entry from a separator: {"a,b"} and {"a","b"}
  // are stored alike, so an entry must not contain one.
  std::vector<std::string> AgentCapabilities;  // stored joined by ","

  static constexpr auto Fields() {
    return std::make_tuple(Member("AgentID", &DbAgent::AgentID), Member("AgentName", &DbAgent::AgentName),
                           Member("AgentIsCls", &DbAgent::AgentIsCls),
                           Member("AgentHost", &DbAgent::AgentHost), Member("AgentFdn", &DbAgent::AgentFdn),
                           Member("AgentCapabilities", &DbAgent::AgentCapabilities));
  }
};

struct DbPolicy {
  PolicyIDT PolicyID = 0;
  std::string PolicyName;
  std::string PolicyDesc;
  // Sixteen bits wide, so 65535 is the highest version it can hold.
  uint16_t Version = 0;
  // Nothing in the record checks the text, so malformed JSON is noticed only where the rules are
  // parsed.
  std::string PolicyRules;  // JSON text, kept unread
  PolicyIDT MasterID = 0;   // 0: no master policy
  uint8_t Status = 0;

  static constexpr auto Fields() {
    return std::make_tuple(Member("PolicyID", &DbPolicy::PolicyID), Member("PolicyName", &DbPolicy::PolicyName),
                           Member("PolicyDesc", &DbPolicy::PolicyDesc), Member("Version", &DbPolicy::Version),
                           Member("PolicyRules", &DbPolicy::PolicyRules),
                           Member("MasterID", &DbPolicy::MasterID), Member("Status", &DbPolicy::Status));
  }
};

// A row of the tier table. The sixteen entries of Fields() are asserted in calmsg.cpp, so a new
// column needs the member, its entry in the list and the new count together.
struct DbTier {
  TierIDT ID = 0;
  std::string AgentID;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  // Refers to DbCloudAccount::ID, the account whose endpoint and key are used to reach the tier's
  // bucket.
  CloudAccountIDT CloudAccountID = 0;
  // Also the key under which S3Object keeps the connector for this bucket, so the spelling has to
  // match exactly.
  std::string BucketName;
  std::string Region;
  uint8_t Encryption = 0;  // non-zero: chunks of the tier are encrypted
  uint8_t Active = 0;
  PolicyIDT PolicyID = 0;
  uint8_t IsRecall = 0;
  std::string Schedule;
  // Starts as the zero time of year 1, not as the Unix epoch; test it with IsZero().
  Time NextRun;
  Time NextStopRun;  // zero: none
  std::string ShadowVolume;
  // Kept as text, so comparing two epochs with < would order them by characters, not by number.
  std::string Epoch;

  // The assertion counts this list, not the struct: a member that is declared but left out here
  // still compiles and is silently missing from the text forms.
  static constexpr auto Fields() {
    return std::make_tuple(
        Member("ID", &DbTier::ID), Member("AgentID", &DbTier::AgentID),
        Member("PrimaryVolume", &DbTier::PrimaryVolume), Member("SecondaryVolume", &DbTier::SecondaryVolume),
        Member("CloudAccountID", &DbTier::CloudAccountID), Member("BucketName", &DbTier::BucketName),
        Member("Region", &DbTier::Region), Member("Encryption", &DbTier::Encryption),
        Member("Active", &DbTier::Active), Member("PolicyID", &DbTier::PolicyID),
        Member("IsRecall", &DbTier::IsRecall), Member("Schedule", &DbTier::Schedule),
        Member("NextRun", &DbTier::NextRun), Member("NextStopRun", &DbTier::NextStopRun),
        Member("ShadowVolume", &DbTier::ShadowVolume), Member("Epoch", &DbTier::Epoch));
  }
};

// The readable form of a DbTier row: AgentName, TargetName and PolicyName stand where the row has
// ids, and NextRun, NextStopRun and Epoch are left out.
struct DbTierView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string TargetName;  // the cloud account's name
  std::string BucketName;
  std::string Region;
  uint8_t Encryption = 0;
  uint8_t Active = 0;
  std::string PolicyName;
  uint8_t IsRecall = 0;
  std::string Schedule;
  // Named ShadowVolume in DbTier and DbTierStatusView, so the %+v label of the same value differs
  // between the records.
  std::string ShadowVol;

  static constexpr auto Fields() {
    return std::make_tuple(
        Member("ID", &DbTierView::ID), Member("AgentName", &DbTierView::AgentName),
        Member("PrimaryVolume", &DbTierView::PrimaryVolume),
        Member("SecondaryVolume", &DbTierView::SecondaryVolume), Member("TargetName", &DbTierView::TargetName),
        Member("BucketName", &DbTierView::BucketName), Member("Region", &DbTierView::Region),
        Member("Encryption", &DbTierView::Encryption), Member("Active", &DbTierView::Active),
        Member("PolicyName", &DbTierView::PolicyName), Member("IsRecall", &DbTierView::IsRecall),
        Member("Schedule", &DbTierView::Schedule), Member("ShadowVol", &DbTierView::ShadowVol));
  }
};

// Puts a tier beside the figures of its last run in one flat row. Check LastRunID before relying
// on the run members, because a tier that has not run has nothing to report in them.
struct DbTierStatusView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string ShadowVolume;
  uint8_t Active = 0;
  Time NextRun;
  Time NextStopRun;
  RunIDT LastRunID = 0;  // 0: the tier has no run
  std::string LastRunStatus;
  std::string LastErrorDetails;
  // A zero time, not the Unix epoch, is the default of the three times here, so a duration should
  // not be computed before IsZero() has been tested.
  Time StartTime;
  Time EndTime;
  Time LastUpdateTime;
  uint64_t FilesMigrated = 0;
  uint64_t DataSize = 0;
  uint64_t FilesDeleted = 0;
  uint64_t DataSizeDeleted = 0;
  uint64_t EstimatedSpace = 0;
  uint8_t EstimateForRecall = 0;

  static constexpr auto Fields() {
    using S = DbTierStatusView;
    // The order counts for %v, which prints values without labels. LastUpdateTime stands before
    // the counters here but after them in DbRunHistory, so the two outputs cannot be read by the
    // same positions.
    return std::make_tuple(
        Member("ID", &S::ID), Member("AgentName", &S::AgentName), Member("PrimaryVolume", &S::PrimaryVolume),
        Member("ShadowVolume", &S::ShadowVolume), Member("Active", &S::Active), Member("NextRun", &S::NextRun),
        Member("NextStopRun", &S::NextStopRun), Member("LastRunID", &S::LastRunID),
        Member("LastRunStatus", &S::LastRunStatus), Member("LastErrorDetails", &S::LastErrorDetails),
        Member("StartTime", &S::StartTime), Member("EndTime", &S::EndTime),
        Member("LastUpdateTime", &S::LastUpdateTime), Member("FilesMigrated", &S::FilesMigrated),
        Member("DataSize", &S::DataSize), Member("FilesDeleted", &S::FilesDeleted),
        Member("DataSizeDeleted", &S::DataSizeDeleted), Member("EstimatedSpace", &S::EstimatedSpace),
        Member("EstimateForRecall", &S::EstimateForRecall));
  }
};

// One run of a tier with its outcome and counters. ModifyRunInfoRequestT is the matching change
// request, and LatestRunInfoT is a short extract with the id, instance and status.
struct DbRunHistory {
  RunIDT ID = 0;
  uint32_t Instance = 0;
  // Holds the id of the tier; the other records here call it TierID or, in the tier's own row, ID.
  TierIDT ClTierID = 0;
  Time StartTime;
  // Test with IsZero() before subtracting StartTime: a run without an end would otherwise give a
  // span reaching back to year 1.
  Time EndTime;  // zero while the run has none
  std::string Status;
  std::string ErrorDetails;
  std::string TriggerSource;
  std::string StopSource;
  uint64_t FilesMigrated = 0;
  uint64_t DataSize = 0;
  uint64_t FilesDeleted = 0;
  uint64_t DataSizeDeleted = 0;
  Time LastUpdateTime;
  uint64_t EstimatedSpace = 0;
  uint8_t EstimateForRecall = 0;
  PolicyIDT PolicyID = 0;

  static constexpr auto Fields() {
    using S = DbRunHistory;
    return std::make_tuple(
        Member("ID", &S::ID), Member("Instance", &S::Instance), Member("ClTierID", &S::ClTierID),
        Member("StartTime", &S::StartTime), Member("EndTime", &S::EndTime), Member("Status", &S::Status),
        Member("ErrorDetails", &S::ErrorDetails), Member("TriggerSource", &S::TriggerSource),
        Member("StopSource", &S::StopSource), Member("FilesMigrated", &S::FilesMigrated),
        Member("DataSize", &S::DataSize), Member("FilesDeleted", &S::FilesDeleted),
        Member("DataSizeDeleted", &S::DataSizeDeleted), Member("LastUpdateTime", &S::LastUpdateTime),
        Member("EstimatedSpace", &S::EstimatedSpace), Member("EstimateForRecall", &S::EstimateForRecall),
        Member("PolicyID", &S::PolicyID));
  }
};

// The run comes first: {7, 3} is run 7 of tier 3. Both are integers, so swapped literals would
// compile as well.
struct DbRunIDTierIDPair {
  RunIDT RunID = 0;
  uint32_t TierID = 0;

  static constexpr auto Fields() {
    return std::make_tuple(Member("RunID", &DbRunIDTierIDPair::RunID),
                           Member("TierID", &DbRunIDTierIDPair::TierID));
  }
};

struct LatestRunInfoT {
  RunIDT ID = 0;
  uint32_t Instance = 0;
  std::string Status;

  static constexpr auto Fields() {
    return std::make_tuple(Member("ID", &LatestRunInfoT::ID), Member("Instance", &LatestRunInfoT::Instance),
                           Member("Status", &LatestRunInfoT::Status));
  }
};

struct TierInfoWithLatestRunDetailT {
  uint32_t TierID = 0;
  std::string AgentName;
  // A record inside a record; FormatMember hands it to text::Format in its last branch, like a
  // plain value.
  LatestRunInfoT RunInfo;

  static constexpr auto Fields() {
    return std::make_tuple(Member("TierID", &TierInfoWithLatestRunDetailT::TierID),
                           Member("AgentName", &TierInfoWithLatestRunDetailT::AgentName),
                           Member("RunInfo", &TierInfoWithLatestRunDetailT::RunInfo));
  }
};

// Brings together an agent and the epoch of one volume, so an agent with several tiers can appear
// in several of these.
struct PingEpochsDBResp {
  std::string AgentID;
  std::string AgentName;
  std::string AgentHost;
  std::string VolumeName;  // the tier's shadow volume
  std::string Epoch;

  static constexpr auto Fields() {
    return std::make_tuple(Member("AgentID", &PingEpochsDBResp::AgentID),
                           Member("AgentName", &PingEpochsDBResp::AgentName),
                           Member("AgentHost", &PingEpochsDBResp::AgentHost),
                           Member("VolumeName", &PingEpochsDBResp::VolumeName),
                           Member("Epoch", &PingEpochsDBResp::Epoch));
  }
};

// ---------------------------------------------------------------------------
// Change requests: only values whose ...ChangeRequired flag is set are
// written.

struct ModifyCloudAccountRequestT {
  // The flag is separate from the value because an empty string is a value in itself: Name = ""
  // with the flag set asks for an empty name, and with the flag clear it is ignored. All flags
  // start false, so a default request changes nothing.
  bool NameChangeRequired = false;
  std::string Name;
  bool TypeChangeRequired = false;
  std::string Type;
  bool URIChangeRequired = false;
  std::string URI;
  bool RegionChangeRequired = false;
  std::string Region;
  // The key id and the secret have separate flags, so replacing a whole key pair means setting
  // both; one flag alone leaves the other half as it was.
  bool SecKeyIDChangeRequired = false;
  std::string SecKeyID;
  bool SecKeyChangeRequired = false;
  // The caller has to seal the secret before setting it, because later readers decrypt whatever is
  // stored.
  Secret SecKey;  // sealed secret as stored

  static constexpr auto Fields() {
    using S = ModifyCloudAccountRequestT;
    return std::make_tuple(
        Member("NameChangeRequired", &S::NameChangeRequired), Member("Name", &S::Name),
        Member("TypeChangeRequired", &S::TypeChangeRequired), Member("Type", &S::Type),
        Member("URIChangeRequired", &S::URIChangeRequired), Member("URI", &S::URI),
        Member("RegionChangeRequired", &S::RegionChangeRequired), Member("Region", &S::Region),
        Member("SecKeyIDChangeRequired", &S::SecKeyIDChangeRequired), Member("SecKeyID", &S::SecKeyID),
        Member("SecKeyChangeRequired", &S::SecKeyChangeRequired), Member("SecKey", &S::SecKey));
  }
};

// Carries thirteen pairs, each a value followed by its flag, the reverse of
// ModifyCloudAccountRequestT; this matters when the record is filled by position. ID, AgentID and
// PrimaryVolume of DbTier have no pair, so they cannot be changed this way.
struct ModifyTierRequestT {
  std::string SecondaryVolume;
  bool SecondaryVolumeChangeRequired = false;
  CloudAccountIDT CloudAccountID = 0;
  // The flag's name drops the "ID" of its value. PolicyChangeRequired does the same, and Region is
  // governed by RegionNameChangeRequired.
  bool CloudAccountChangeRequired = false;
  std::string BucketName;
  bool BucketNameChangeRequired = false;
  std::string Region;
  bool RegionNameChangeRequired = false;
  // Zero is a real value here, meaning no encryption, so only the flag can tell "switch it off"
  // from "leave it alone".
  uint8_t Encryption = 0;
  bool EncryptionChangeRequired = false;
  uint8_t Active = 0;
  bool ActiveChangeRequired = false;
  PolicyIDT PolicyID = 0;
  bool PolicyChangeRequired = false;
  uint8_t IsRecall = 0;
  bool IsRecallChangeRequired = false;
  std::string Schedule;
  bool ScheduleChangeRequired = false;
  Time NextRun;
  bool NextRunChangeRequired = false;
  // A zero time with the flag set asks for no stop time, as zero means none in DbTier; with the
  // flag clear the stored time stays.
  Time NextStopRun;
  bool NextStopRunChangeRequired = false;
  std::string ShadowVolume;
  bool ShadowVolumeChangeRequired = false;
  std::string Epoch;
  bool EpochChangeRequired = false;

  static constexpr auto Fields() {
    using S = ModifyTierRequestT;
    return std::make_tuple(
        Member("SecondaryVolume", &S::SecondaryVolume),
        Member("SecondaryVolumeChangeRequired", &S::SecondaryVolumeChangeRequired),
        Member("CloudAccountID", &S::CloudAccountID),
        Member("CloudAccountChangeRequired", &S::CloudAccountChangeRequired),
        Member("BucketName", &S::BucketName), Member("BucketNameChangeRequired", &S::BucketNameChangeRequired),
        Member("Region", &S::Region), Member("RegionNameChangeRequired", &S::RegionNameChangeRequired),
        Member("Encryption", &S::Encryption), Member("EncryptionChangeRequired", &S::EncryptionChangeRequired),
        Member("Active", &S::Active), Member("ActiveChangeRequired", &S::ActiveChangeRequired),
        Member("PolicyID", &S::PolicyID), Member("PolicyChangeRequired", &S::PolicyChangeRequired),
        Member("IsRecall", &S::IsRecall), Member("IsRecallChangeRequired", &S::IsRecallChangeRequired),
        Member("Schedule", &S::Schedule), Member("ScheduleChangeRequired", &S::ScheduleChangeRequired),
        Member("NextRun", &S::NextRun), Member("NextRunChangeRequired", &S::NextRunChangeRequired),
        Member("NextStopRun", &S::NextStopRun),
        Member("NextStopRunChangeRequired", &S::NextStopRunChangeRequired),
        Member("ShadowVolume", &S::ShadowVolume),
        Member("ShadowVolumeChangeRequired", &S::ShadowVolumeChangeRequired), Member("Epoch", &S::Epoch),
        Member("EpochChangeRequired", &S::EpochChangeRequired));
  }
};

// Counters change by the given delta; the other values replace the column.
struct ModifyRunInfoRequestT {
  // Here the flag comes before its value, except in the last two pairs, EstimatedSpace and
  // EstimateForRecall, where the value comes first.
  bool InstanceChangeRequired = false;
  uint32_t InstanceDelta = 0;
  bool EndTimeChangeRequired = false;
  Time EndTime;
  bool LastUpdatedTimeChangeRequired = false;
  Time LastUpdatedTime;
  bool StatusChangeRequired = false;
  std::string Status;
  bool ErrorDetailsChangeRequired = false;
  std::string ErrorDetails;
  bool MigratedFileCountChangeRequired = false;
  // An amount to add, not a new total: with 10 already counted, a delta of 3 makes 13. Sending the
  // total would count the earlier files twice. It is unsigned, so a negative step cannot be
  // expressed.
  uint64_t MigratedFileCountDelta = 0;
  // Governs DataSizeDelta, whose name does not repeat the "Migrated" of the flag.
  bool MigratedDataSizeChangeRequired = false;
  uint64_t DataSizeDelta = 0;
  bool DeletedFileCountChangeRequired = false;
  uint64_t DeletedFileCountDelta = 0;
  bool DeletedDataSizeChangeRequired = false;
  uint64_t DeletedDataSizeDelta = 0;
  bool StopSourceChangeRequired = false;
  std::string StopSource;
  // Replaces the stored estimate, although the sizes above it are deltas.
  uint64_t EstimatedSpace = 0;
  bool EstimatedSpaceChangeRequired = false;
  uint8_t EstimateForRecall = 0;
  bool EstimateForRecallChangeRequired = false;

  static constexpr auto Fields() {
    using S = ModifyRunInfoRequestT;
    return std::make_tuple(
        Member("InstanceChangeRequired", &S::InstanceChangeRequired), Member("InstanceDelta", &S::InstanceDelta),
        Member("EndTimeChangeRequired", &S::EndTimeChangeRequired), Member("EndTime", &S::EndTime),
        Member("LastUpdatedTimeChangeRequired", &S::LastUpdatedTimeChangeRequired),
        Member("LastUpdatedTime", &S::LastUpdatedTime), Member("StatusChangeRequired", &S::StatusChangeRequired),
        Member("Status", &S::Status), Member("ErrorDetailsChangeRequired", &S::ErrorDetailsChangeRequired),
        Member("ErrorDetails", &S::ErrorDetails),
        Member("MigratedFileCountChangeRequired", &S::MigratedFileCountChangeRequired),
        Member("MigratedFileCountDelta", &S::MigratedFileCountDelta),
        Member("MigratedDataSizeChangeRequired", &S::MigratedDataSizeChangeRequired),
        Member("DataSizeDelta", &S::DataSizeDelta),
        Member("DeletedFileCountChangeRequired", &S::DeletedFileCountChangeRequired),
        Member("DeletedFileCountDelta", &S::DeletedFileCountDelta),
        Member("DeletedDataSizeChangeRequired", &S::DeletedDataSizeChangeRequired),
        Member("DeletedDataSizeDelta", &S::DeletedDataSizeDelta),
        Member("StopSourceChangeRequired", &S::StopSourceChangeRequired), Member("StopSource", &S::StopSource),
        Member("EstimatedSpace", &S::EstimatedSpace),
        Member("EstimatedSpaceChangeRequired", &S::EstimatedSpaceChangeRequired),
        Member("EstimateForRecall", &S::EstimateForRecall),
        Member("EstimateForRecallChangeRequired", &S::EstimateForRecallChangeRequired));
  }
};

// ---------------------------------------------------------------------------
// File and chunk records of the core journals.

struct FileChunkInfo {
  std::string ChunkID;
  int64_t Offset = 0;  // position of the chunk in the file

  // One entry reads {"chunkid":"...","offset":1048576} for a chunk that starts one MiB into the
  // file.
  static constexpr auto Fields() {
    return std::make_tuple(Member("ChunkID", &FileChunkInfo::ChunkID, "chunkid"),
                           Member("Offset", &FileChunkInfo::Offset, "offset"));
  }
};

// FileChunkInfo with a hash added; the first two JSON keys are the same in both.
struct ChunkInfo {
  std::string ChunkID;
  int64_t Offset = 0;
  std::string Hash;  // hash of the chunk's object

  static constexpr auto Fields() {
    return std::make_tuple(Member("ChunkID", &ChunkInfo::ChunkID, "chunkid"),
                           Member("Offset", &ChunkInfo::Offset, "offset"),
                           Member("Hash", &ChunkInfo::Hash, "hash"));
  }
};

struct FileT {
  std::string FileId;
  // A point in time, not a duration: an entry meant to last an hour holds the current time plus
  // one hour. The default is the zero time, which lies in the past of every current clock reading.
  Time Ttl;  // expiry of the entry

  static constexpr auto Fields() {
    return std::make_tuple(Member("FileId", &FileT::FileId), Member("Ttl", &FileT::Ttl));
  }
};

struct MetadataInfo {
  std::string FileID;
  uint32_t Source = 0;  // tier id of the file
  std::string ParentID;
  std::string Name;
  bool Isfile = false;
  // A default nlohmann::json is null, so a record without metadata needs no special setup.
  nlohmann::json Metadata;  // a JSON object, or null when there is none

  // The last argument of two members changes how they are bound: Source is left out of the JSON
  // when it is 0, and Metadata is restricted to a JSON object.
  static constexpr auto Fields() {
    return std::make_tuple(Member("FileID", &MetadataInfo::FileID, "fileid"),
                           Member("Source", &MetadataInfo::Source, "source", text::kOmitEmpty),
                           Member("ParentID", &MetadataInfo::ParentID, "parentid"),
                           Member("Name", &MetadataInfo::Name, "name"),
                           Member("Isfile", &MetadataInfo::Isfile, "isfile"),
                           Member("Metadata", &MetadataInfo::Metadata, "metadata", text::kJSONObjectOnly));
  }
};

// ---------------------------------------------------------------------------
// Text forms: "{v1 v2 ...}" for %v, "{Name1:v1 ...}" for %+v. Secrets print
// the mask; chunk bytes and buffers print their size, never their contents.

namespace detail {

// Picks the text form by the member's exact type at compile time. A std::string is not a
// string_view, so it falls through to the last branch and prints in full; a new string_view member
// would print only its size, even if it held ordinary text.
template <class M>
void FormatMember(text::Sink& out, const M& m, const text::Spec& spec) {
  if constexpr (std::is_same_v<M, cpool::Buf>) {
    // Tested before size() is asked for: a record whose buffer was moved away or never set prints
    // "<nil>".
    if (!m) {
      out.Append("<nil>");
    } else {
      out.Append(text::Sprintf("<buffer of %d bytes>", m.size()));
    }
  } else if constexpr (std::is_same_v<M, std::string_view>) {
    out.Append(text::Sprintf("<%d bytes>", m.size()));
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    // An indent of -1 keeps the JSON on one line. The replace handler matters for text that is not
    // valid UTF-8: the default handler would throw, and a log line would then fail the operation
    // that wrote it.
    text::Format(out, m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), spec);
  } else {
    // Secrets arrive here as well, and their own text form supplies the mask.
    text::Format(out, m, spec);
  }
}

}  // namespace detail

// Gives any record with Fields() its text form. DbRunIDTierIDPair{7, 3} prints as "{7 3}" with %v
// and as "{RunID:7 TierID:3}" with %+v. A record without members in its list would print "{}".
template <text::HasFields R>
void TefFormat(text::Sink& out, const R& r, const text::Spec& spec) {
  out.Append('{');
  bool first = true;
  // Members are visited in the order of Fields(), so reordering that list changes the %v output,
  // where position is the only guide to a value.
  text::ForEachField<R>([&](const auto& f) {
    // The space goes before each member but the first, which leaves none in front of the closing
    // brace.
    if (!first) out.Append(' ');
    first = false;
    if (spec.plusV) {
      out.Append(f.name);
      out.Append(':');
    }
    detail::FormatMember(out, r.*(f.ptr), spec);
  });
  out.Append('}');
}

}  // namespace tef::calmsg
