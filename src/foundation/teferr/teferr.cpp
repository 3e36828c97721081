/*
 * Builds errors that carry a code, a message and their causes, and turns them into plain text, a
 * REST error record and an HTTP status. New makes such an error and AppendText derives a new one
 * from it, leaving the first as it was. Error and PopulateRestError both flatten the causes
 * through JoinedOrig; the second also looks the code up in a fixed table for its general message.
 * That lookup goes through an index built once on first use and only read afterwards. The HTTP
 * status comes from a separate short list, so the two tables are kept up independently.
 */
#include "foundation/teferr/teferr.h"

#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tef::teferr {

namespace {

// Other services of the product share this table, so every code has an entry
// even where this service never produces the code.
constexpr std::array<CodeMessage, 105> kCodeTable{{
    {"ErrAccessDenied", "Access denied"},
    {"ErrAddingAgentFailed", "An error occurred while adding the agent"},
    {"ErrAddingChunkFailed", "An error occurred while adding the chunk information to database"},
    {"ErrAgentFailedRequest", "The agent failed to process the request"},
    {"ErrAgentModificationNotAllowed", "Modification of the agent is not allowed"},
    {"ErrAgentResponseError", "The agent returned an error response"},
    {"ErrAgentResponseInvalidFormat", "The agent response format is invalid"},
    {"ErrClAccountInUse", "The cloud account is in use"},
    {"ErrClTierInUse", "The cloud tier is in use"},
    {"ErrCollectionCreationFailed", "An error occurred while creating the collection"},
    {"ErrCollectionTierCreationFailed", "An error occurred while creating the collection tier"},
    {"ErrCollectionTierInUse", "The collection tier is in use"},
    {"ErrConfigNotFound", "Unable to find the configuration information in config store"},
    {"ErrConfigReadFailed", "An error occurred while reading the configuration"},
    {"ErrConfigWriteFailed", "An error occured while writing the configuration into config store"},
    {"ErrContactingAgentFailed", "Unable to contact the agent"},
    {"ErrContactingDashAgentFailed", "Unable to contact the dashboard agent"},
    {"ErrContactingAuthService", "Unable to contact the authentication service"},
    {"ErrContactingPolicyService", "Unable to contact the policy service"},
    {"ErrConatactingCollectorService", "Unable to contact the collector service"},
    {"ErrContactingDashboardService", "Unable to contact the dashboard service"},
    {"ErrConnectingKELService", "Unable to connect to the KEL service"},
    {"ErrDBAccessFailed", "An unknown error occurred while accessing the database"},
    {"ErrDBCorrupted", "The database is corrupted"},
    {"ErrDBUpdateFailed", "An error occurred while updating the database"},
    {"ErrDuplicateAgent", "An agent with this name already exists"},
    {"ErrDuplicateClAccount", "Unable to register the cloud account because the cloud account name already exists"},
    {"ErrDuplicateClTier", "A cloud tier with same agent name and volume name already exists"},
    {"ErrDuplicateCollection", "A collection with this name already exists"},
    {"ErrDuplicatePolicy", "A policy with this name already exists"},
    {"ErrESAccessFailed", "An error occurred while accessing the search store"},
    {"ErrESInitFailed", "An error occurred during initialization of the search store"},
    {"ErrESPerformQueryFailed", "An error occurred while querying the search store"},
    {"ErrESUpdateFailed", "An error occurred while updating the search store"},
    {"ErrIncorrectClAccount", "The cloud account information is incorrect"},
    {"ErrInitDBFailed", "An error occurred during initialization of database"},
    {"ErrInputError", "An error occurred while reading the input request"},
    {"ErrInternalError", "An internal error occurred"},
    {"ErrInvalidAgeRule", "The age rule is invalid"},
    {"ErrInvalidBucketName", "Specify a valid bucket name for the cloud account selected"},
    {"ErrCloudServerNotReachable", "Unable to contact Cloud server"},
    {"ErrInvalidCred", "Invalid credentials"},
    {"ErrReloginRequired", "The session has ended, log in again"},
    {"ErrInvalidDN", "Invalid DN"},
    {"ErrInvalidFileNameRule", "The file name rule is invalid"},
    {"ErrInvalidFileSizeRule", "The file size rule is invalid"},
    {"ErrInvalidGroup", "Invalid group"},
    {"ErrInvalidInput", "Input data is invalid"},
    {"ErrInvalidInputFormat", "Input data format is invalid"},
    {"ErrInvalidPathRule", "The path rule is invalid"},
    {"ErrInvalidPolicyFormat", "The policy format is invalid"},
    {"ErrInvalidRoleType", "Role type is invalid"},
    {"ErrDuplicateRole", "A role with this name already exists"},
    {"ErrInvalidRuleOperation", "The rule operation is invalid"},
    {"ErrInvalidRuleType", "The rule type is invalid"},
    {"ErrInvalidSchedule", "The schedule is invalid"},
    {"ErrInvalidScheduleFrequency", "The schedule frequency is invalid"},
    {"ErrInvalidUser", "Invalid user"},
    {"ErrProxyUserNotConfigured", "The proxy user is not configured"},
    {"ErrMarshallingFailed", "An error occured while marshalling the data"},
    {"ErrNoRunningJobs", "Unable to find the running jobs for a tier"},
    {"ErrNoSuchEntry", "The specified name or id does not exist"},
    {"ErrPolicyInUse", "The policy is in use"},
    {"ErrReadingAgentPort", "An error occurred while reading the agent port"},
    {"ErrReadingLogLevel", "An error occurred while reading the log level"},
    {"ErrReadingRestResponse", "An error occurred while reading the REST response"},
    {"ErrReadingServiceResponse", "An error occurred while reading the service response"},
    {"ErrTokenExpired", "The token has expired"},
    {"ErrUnableToCreateNewRequest", "Unable to create a new request"},
    {"ErrUndefined", "An unknown error occurred"},
    {"ErrUnknown", "An unknown error occurred"},
    {"ErrUnknownAgent", "Agent is not registered to KEL"},
    {"ErrUnknownClAccount", "Cloud account information is not available to KEL"},
    {"ErrUnknownClTier", "Cloud tier information is not available to KEL"},
    {"ErrUnknownCollection", "Collection information is not available to KEL"},
    {"ErrUnknownPolicy", "Policy information is not available to KEL"},
    {"ErrUnknownRunInfo", "Unable to obtain the run history information"},
    {"ErrUnknownVolume", "Volume information is not available to KEL"},
    {"ErrUnmarshallingFailed", "An error occurred while unmarshalling the data"},
    {"ErrUnsupportedAgentCapability", "The agent does not support this capability"},
    {"ErrUplAgentFailedToGetHostName", "The agent failed to get the host name"},
    {"ErrUplAgentIncorrectJobData", "The agent received incorrect job data"},
    {"ErrUplAgentIncorrectPolicyData", "The agent received incorrect policy data"},
    {"ErrUplAgentJsonMarshalError", "The agent failed to marshal the JSON data"},
    {"ErrUplAgentPoolNameFindFailed", "The agent failed to find the pool name"},
    {"ErrUplAgentPrimaryVolNotSpecified", "The primary volume is not specified"},
    {"ErrUplAgentSecNameAndSuffixNotSpecified", "The secondary volume name and suffix are not specified"},
    {"ErrUplAgentSendToCIFSFailed", "The agent failed to send the request to CIFS"},
    {"ErrUplAgentServerNotSpecified", "The server is not specified"},
    {"ErrUplAgentTierDeletionFailed", "The agent failed to delete the tier"},
    {"ErrUplAgentTierDoesNotExist", "The tier does not exist on the agent"},
    {"ErrUplAgentVolumeInSVT", "The volume is in SVT"},
    {"ErrUplAgentVolumeCreateFailed", "The agent failed to create the volume"},
    {"ErrVolumeModificationNotAllowed", "Modification of the volume is not allowed"},
    {"ErrVolumeNameTooBig", "The volume name is too long"},
    {"ErrWritingAgentPort", "An error occurred while writing the agent port"},
    {"ErrWritingLogLevel", "An error occurred while writing the log level"},
    {"ErrEncryptPolicyNotFound", "Unable to enable encryption, Encryption Policy is not configured"},
    {"ErrTelAgentIncorrectJobData", "The telemetry agent received incorrect job data"},
    {"ErrContactingTelemetryAgent", "Unable to contact the telemetry agent"},
    {"ErrOpeningTelConf", "An error occurred while opening the telemetry configuration"},
    {"ErrTelConfigWriteFailed", "An error occurred while writing the telemetry configuration"},
    {"ErrTelAgentGuidNotFound", "The telemetry agent GUID was not found"},
    {"ErrDashAgentScriptNotFound", "The dashboard agent script was not found"},
    {"ErrDashAgentFailedToFetchHealth", "The dashboard agent failed to fetch the health status"},
}};

// The index holds views, not copies: keys and messages point at the literals in kCodeTable, which
// live as long as the program. Nothing may change the map once it is built, because LookupMessage
// hands out pointers into it and readers take no lock.
const std::unordered_map<std::string_view, std::string_view>& MessageIndex() {
  // A function-local static is initialised once even when several threads arrive together; the
  // late ones wait until the map is complete. The map is never deleted, so lookups made while
  // other statics are being destroyed at exit still find it.
  static const auto* const index = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    // Sized up front so that filling the map needs no rehash.
    m->reserve(kCodeTable.size());
    // emplace keeps an existing key, so if a code were listed twice the earlier row's message
    // would win.
    for (const auto& e : kCodeTable) m->emplace(e.code, e.message);
    return m;
  }();
  return *index;
}

}  // namespace

// The span refers to static storage and stays valid for the whole run. The array's size is part of
// its type, so adding a row to the table means raising the declared count as well: too many rows
// do not compile, too few leave blank entries at the end.
std::span<const CodeMessage> CodeTable() noexcept { return kCodeTable; }

// Null means the code has no row, and callers must test for it. Otherwise the pointer leads into
// the index and stays valid, so it may be kept without copying. The match is exact, including
// case.
const std::string_view* LookupMessage(std::string_view code) noexcept {
  const auto& index = MessageIndex();
  auto it = index.find(code);
  return it == index.end() ? nullptr : &it->second;
}

// A linear scan over a short list, comparing the whole code text. ErrInvalidDN gives 403, while
// ErrDuplicateRole is not listed and falls through to 500. A new code therefore answers 500 until
// it gets a row here, whatever kCodeTable says about it.
int ErrorCodeT::GetHTTPError() const noexcept {
  static constexpr std::pair<std::string_view, int> kStatus[] = {
      {"ErrInvalidInput", 400},        {"ErrInputError", 400},
      {"ErrInvalidInputFormat", 400},  {"ErrInvalidRoleType", 400},
      {"ErrMarshallingFailed", 400},   {"ErrUnmarshallingFailed", 400},
      {"ErrAccessDenied", 401},        {"ErrTokenInvalidOrExpired", 401},
      {"ErrInvalidUser", 403},         {"ErrInvalidDN", 403},
      {"ErrDBAccessFailed", 429},      {"ErrDBUpdateFailed", 429},
      {"ErrS3ConnectionFailed", 429},  {"ErrObjectCorrupted", 503},
  };
  for (const auto& [code, status] : kStatus) {
    if (text_ == code) return status;
  }
  return 500;
}

// The keys are lower case and must stay the same as those from_json reads, or a record would not
// survive the round trip.
void to_json(nlohmann::json& j, const RestErrorT& r) {
  j = nlohmann::json{{"code", r.Code}, {"message", r.Message}, {"detail", r.Detail}};
}

// Tolerant reading: a key that is missing or holds something other than a string leaves its field
// as it was, without an exception. Given code "ErrUnknown" and message 5, only Code is set. Pass
// in a fresh record if old contents must not show through.
void from_json(const nlohmann::json& j, RestErrorT& r) {
  auto get = [&j](const char* key, std::string& out) {
    // On JSON that is not an object, such as an array or null, find returns end, so the record
    // stays untouched.
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  get("code", r.Code);
  get("message", r.Message);
  get("detail", r.Detail);
}

void TefFormat(text::Sink& out, const RestErrorT& r, const text::Spec& spec) {
  text::Record(out, spec, text::Field("Code", r.Code), text::Field("Message", r.Message),
               text::Field("Detail", r.Detail));
}

// Concatenates the text of the causes in stored order with no separator, skipping null ones. The
// result is empty when there is no cause or none has any text, and both callers use that to decide
// whether to add their ", ". A cause that is itself an ErrorT brings its own causes along through
// its Error.
std::string ErrorT::JoinedOrig() const {
  std::string joined;
  for (const auto& e : origErrs_) {
    if (e) joined += e->Error();
  }
  return joined;
}

std::string ErrorT::Error() const {
  std::string joined = JoinedOrig();
  std::string out;
  // The 4 covers both separators, ": " and ", ". With code ErrDBAccessFailed, message "open" and
  // causes "a" and "b" the result is "ErrDBAccessFailed: open, ab", 17 + 2 + 4 + 2 + 2 = 27
  // characters, so the appends fit without growing.
  out.reserve(code_.String().size() + message_.size() + joined.size() + 4);
  out += code_.String();
  out += ": ";
  out += message_;
  if (!joined.empty()) {
    out += ", ";
    out += joined;
  }
  return out;
}

// The new text goes in front of the old message: "loading policy" added to "read failed" gives
// "loading policy <-> read failed", so after repeated calls the latest text comes first. Code and
// causes carry over to the new object; other holders of this error see no change, and the caller
// must use the returned one.
std::shared_ptr<const CodedError> ErrorT::AppendText(std::string text) const {
  text += " <-> ";
  text += message_;
  return std::make_shared<ErrorT>(code_, std::move(text), origErrs_);
}

// Overwrites all three fields. Message gets the general sentence for the code, while this error's
// own message and its causes go into Detail.
void ErrorT::PopulateRestError(RestErrorT& target) const {
  target.Code = code_.String();
  const std::string_view* msg = LookupMessage(code_.String());
  // A code without a row still yields a message, through kUnknownMessage; Code keeps the unlisted
  // text.
  target.Message = std::string(msg ? *msg : kUnknownMessage);
  std::string joined = JoinedOrig();
  target.Detail = joined.empty() ? message_ : message_ + ", " + joined;
}

// A null cause is left out rather than stored, so an error made without one has an empty cause
// list and its text ends after the message.
std::shared_ptr<const CodedError> New(const ErrorCodeT& code, std::string message, error cause) {
  std::vector<error> orig;
  if (cause) orig.push_back(std::move(cause));
  return std::make_shared<ErrorT>(code, std::move(message), std::move(orig));
}

// Gives null when e is null or holds another kind of error, so test the result before use. On
// success it shares ownership with e and keeps the error alive on its own. Only the outermost
// error is examined, not its causes.
std::shared_ptr<const CodedError> AsCoded(const error& e) noexcept {
  return std::dynamic_pointer_cast<const CodedError>(e);
}

// Follows the same rules as AsCoded, for errors of the PeerServiceError type.
std::shared_ptr<const PeerServiceError> AsPeer(const error& e) noexcept {
  return std::dynamic_pointer_cast<const PeerServiceError>(e);
}

}  // namespace tef::teferr
