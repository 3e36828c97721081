// Error values with a code, a message and the lower-level errors they wrap;
// the code table and the code-to-HTTP-status mapping used at the REST edge.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/error.h"
#include "foundation/text/format.h"

namespace tef::teferr {

// A code is its own name as text; codes compare as exact, case-sensitive text.
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  explicit ErrorCodeT(std::string text) : text_(std::move(text)) {}

  const std::string& String() const noexcept { return text_; }
  // The HTTP status the REST layer answers for this code (500 when unmapped).
  int GetHTTPError() const noexcept;

  bool operator==(const ErrorCodeT& o) const noexcept { return text_ == o.text_; }
  bool operator==(std::string_view o) const noexcept { return text_ == o; }

 private:
  std::string text_;
};

// The codes of the code table, in its order.
inline const ErrorCodeT ErrAccessDenied{"ErrAccessDenied"};
inline const ErrorCodeT ErrAddingAgentFailed{"ErrAddingAgentFailed"};
inline const ErrorCodeT ErrAddingChunkFailed{"ErrAddingChunkFailed"};
inline const ErrorCodeT ErrAgentFailedRequest{"ErrAgentFailedRequest"};
inline const ErrorCodeT ErrAgentModificationNotAllowed{"ErrAgentModificationNotAllowed"};
inline const ErrorCodeT ErrAgentResponseError{"ErrAgentResponseError"};
inline const ErrorCodeT ErrAgentResponseInvalidFormat{"ErrAgentResponseInvalidFormat"};
inline const ErrorCodeT ErrClAccountInUse{"ErrClAccountInUse"};
inline const ErrorCodeT ErrClTierInUse{"ErrClTierInUse"};
inline const ErrorCodeT ErrCollectionCreationFailed{"ErrCollectionCreationFailed"};
inline const ErrorCodeT ErrCollectionTierCreationFailed{"ErrCollectionTierCreationFailed"};
inline const ErrorCodeT ErrCollectionTierInUse{"ErrCollectionTierInUse"};
inline const ErrorCodeT ErrConfigNotFound{"ErrConfigNotFound"};
inline const ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline const ErrorCodeT ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline const ErrorCodeT ErrContactingAgentFailed{"ErrContactingAgentFailed"};
inline const ErrorCodeT ErrContactingDashAgentFailed{"ErrContactingDashAgentFailed"};
inline const ErrorCodeT ErrContactingAuthService{"ErrContactingAuthService"};
inline const ErrorCodeT ErrContactingPolicyService{"ErrContactingPolicyService"};
inline const ErrorCodeT ErrConatactingCollectorService{"ErrConatactingCollectorService"};
inline const ErrorCodeT ErrContactingDashboardService{"ErrContactingDashboardService"};
inline const ErrorCodeT ErrConnectingKELService{"ErrConnectingKELService"};
inline const ErrorCodeT ErrDBAccessFailed{"ErrDBAccessFailed"};
inline const ErrorCodeT ErrDBCorrupted{"ErrDBCorrupted"};
inline const ErrorCodeT ErrDBUpdateFailed{"ErrDBUpdateFailed"};
inline const ErrorCodeT ErrDuplicateAgent{"ErrDuplicateAgent"};
inline const ErrorCodeT ErrDuplicateClAccount{"ErrDuplicateClAccount"};
inline const ErrorCodeT ErrDuplicateClTier{"ErrDuplicateClTier"};
inline const ErrorCodeT ErrDuplicateCollection{"ErrDuplicateCollection"};
inline const ErrorCodeT ErrDuplicatePolicy{"ErrDuplicatePolicy"};
inline const ErrorCodeT ErrESAccessFailed{"ErrESAccessFailed"};
inline const ErrorCodeT ErrESInitFailed{"ErrESInitFailed"};
inline const ErrorCodeT ErrESPerformQueryFailed{"ErrESPerformQueryFailed"};
inline const ErrorCodeT ErrESUpdateFailed{"ErrESUpdateFailed"};
inline const ErrorCodeT ErrIncorrectClAccount{"ErrIncorrectClAccount"};
inline const ErrorCodeT ErrInitDBFailed{"ErrInitDBFailed"};
inline const ErrorCodeT ErrInputError{"ErrInputError"};
inline const ErrorCodeT ErrInternalError{"ErrInternalError"};
inline const ErrorCodeT ErrInvalidAgeRule{"ErrInvalidAgeRule"};
inline const ErrorCodeT ErrInvalidBucketName{"ErrInvalidBucketName"};
inline const ErrorCodeT ErrCloudServerNotReachable{"ErrCloudServerNotReachable"};
inline const ErrorCodeT ErrInvalidCred{"ErrInvalidCred"};
inline const ErrorCodeT ErrReloginRequired{"ErrReloginRequired"};
inline const ErrorCodeT ErrInvalidDN{"ErrInvalidDN"};
inline const ErrorCodeT ErrInvalidFileNameRule{"ErrInvalidFileNameRule"};
inline const ErrorCodeT ErrInvalidFileSizeRule{"ErrInvalidFileSizeRule"};
inline const ErrorCodeT ErrInvalidGroup{"ErrInvalidGroup"};
inline const ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline const ErrorCodeT ErrInvalidInputFormat{"ErrInvalidInputFormat"};
inline const ErrorCodeT ErrInvalidPathRule{"ErrInvalidPathRule"};
inline const ErrorCodeT ErrInvalidPolicyFormat{"ErrInvalidPolicyFormat"};
inline const ErrorCodeT ErrInvalidRoleType{"ErrInvalidRoleType"};
inline const ErrorCodeT ErrDuplicateRole{"ErrDuplicateRole"};
inline const ErrorCodeT ErrInvalidRuleOperation{"ErrInvalidRuleOperation"};
inline const ErrorCodeT ErrInvalidRuleType{"ErrInvalidRuleType"};
inline const ErrorCodeT ErrInvalidSchedule{"ErrInvalidSchedule"};
inline const ErrorCodeT ErrInvalidScheduleFrequency{"ErrInvalidScheduleFrequency"};
inline const ErrorCodeT ErrInvalidUser{"ErrInvalidUser"};
inline const ErrorCodeT ErrProxyUserNotConfigured{"ErrProxyUserNotConfigured"};
inline const ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
inline const ErrorCodeT ErrNoRunningJobs{"ErrNoRunningJobs"};
inline const ErrorCodeT ErrNoSuchEntry{"ErrNoSuchEntry"};
inline const ErrorCodeT ErrPolicyInUse{"ErrPolicyInUse"};
inline const ErrorCodeT ErrReadingAgentPort{"ErrReadingAgentPort"};
inline const ErrorCodeT ErrReadingLogLevel{"ErrReadingLogLevel"};
inline const ErrorCodeT ErrReadingRestResponse{"ErrReadingRestResponse"};
inline const ErrorCodeT ErrReadingServiceResponse{"ErrReadingServiceResponse"};
inline const ErrorCodeT ErrTokenExpired{"ErrTokenExpired"};
inline const ErrorCodeT ErrUnableToCreateNewRequest{"ErrUnableToCreateNewRequest"};
inline const ErrorCodeT ErrUndefined{"ErrUndefined"};
inline const ErrorCodeT ErrUnknown{"ErrUnknown"};
inline const ErrorCodeT ErrUnknownAgent{"ErrUnknownAgent"};
inline const ErrorCodeT ErrUnknownClAccount{"ErrUnknownClAccount"};
inline const ErrorCodeT ErrUnknownClTier{"ErrUnknownClTier"};
inline const ErrorCodeT ErrUnknownCollection{"ErrUnknownCollection"};
inline const ErrorCodeT ErrUnknownPolicy{"ErrUnknownPolicy"};
inline const ErrorCodeT ErrUnknownRunInfo{"ErrUnknownRunInfo"};
inline const ErrorCodeT ErrUnknownVolume{"ErrUnknownVolume"};
inline const ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};
inline const ErrorCodeT ErrUnsupportedAgentCapability{"ErrUnsupportedAgentCapability"};
inline const ErrorCodeT ErrUplAgentFailedToGetHostName{"ErrUplAgentFailedToGetHostName"};
inline const ErrorCodeT ErrUplAgentIncorrectJobData{"ErrUplAgentIncorrectJobData"};
inline const ErrorCodeT ErrUplAgentIncorrectPolicyData{"ErrUplAgentIncorrectPolicyData"};
inline const ErrorCodeT ErrUplAgentJsonMarshalError{"ErrUplAgentJsonMarshalError"};
inline const ErrorCodeT ErrUplAgentPoolNameFindFailed{"ErrUplAgentPoolNameFindFailed"};
inline const ErrorCodeT ErrUplAgentPrimaryVolNotSpecified{"ErrUplAgentPrimaryVolNotSpecified"};
inline const ErrorCodeT ErrUplAgentSecNameAndSuffixNotSpecified{"ErrUplAgentSecNameAndSuffixNotSpecified"};
inline const ErrorCodeT ErrUplAgentSendToCIFSFailed{"ErrUplAgentSendToCIFSFailed"};
inline const ErrorCodeT ErrUplAgentServerNotSpecified{"ErrUplAgentServerNotSpecified"};
inline const ErrorCodeT ErrUplAgentTierDeletionFailed{"ErrUplAgentTierDeletionFailed"};
inline const ErrorCodeT ErrUplAgentTierDoesNotExist{"ErrUplAgentTierDoesNotExist"};
inline const ErrorCodeT ErrUplAgentVolumeInSVT{"ErrUplAgentVolumeInSVT"};
inline const ErrorCodeT ErrUplAgentVolumeCreateFailed{"ErrUplAgentVolumeCreateFailed"};
inline const ErrorCodeT ErrVolumeModificationNotAllowed{"ErrVolumeModificationNotAllowed"};
inline const ErrorCodeT ErrVolumeNameTooBig{"ErrVolumeNameTooBig"};
inline const ErrorCodeT ErrWritingAgentPort{"ErrWritingAgentPort"};
inline const ErrorCodeT ErrWritingLogLevel{"ErrWritingLogLevel"};
inline const ErrorCodeT ErrEncryptPolicyNotFound{"ErrEncryptPolicyNotFound"};
inline const ErrorCodeT ErrTelAgentIncorrectJobData{"ErrTelAgentIncorrectJobData"};
inline const ErrorCodeT ErrContactingTelemetryAgent{"ErrContactingTelemetryAgent"};
inline const ErrorCodeT ErrOpeningTelConf{"ErrOpeningTelConf"};
inline const ErrorCodeT ErrTelConfigWriteFailed{"ErrTelConfigWriteFailed"};
inline const ErrorCodeT ErrTelAgentGuidNotFound{"ErrTelAgentGuidNotFound"};
inline const ErrorCodeT ErrDashAgentScriptNotFound{"ErrDashAgentScriptNotFound"};
inline const ErrorCodeT ErrDashAgentFailedToFetchHealth{"ErrDashAgentFailedToFetchHealth"};

// Codes outside the code table: their REST message is the fallback text.
inline const ErrorCodeT ErrCreateFailed{"ErrCreateFailed"};
inline const ErrorCodeT ErrDBDeleteFailed{"ErrDBDeleteFailed"};
inline const ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};
inline const ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};
inline const ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};

// The code table: every code of the table with its user-facing message, in
// table order.
struct CodeMessage {
  std::string_view code;
  std::string_view message;
};
std::span<const CodeMessage> CodeTable() noexcept;

// The table's message for a code, or null when the table has none.
const std::string_view* LookupMessage(std::string_view code) noexcept;

// The message of a code that has no table entry.
inline constexpr std::string_view kUnknownMessage = "Unknown internal error occurred";

// The REST error record, sent as the member "error" of an error answer.
struct RestErrorT {
  std::string Code;     // "code"
  std::string Message;  // "message"
  std::string Detail;   // "detail"

  bool operator==(const RestErrorT&) const = default;
};

void to_json(nlohmann::json& j, const RestErrorT& r);
void from_json(const nlohmann::json& j, RestErrorT& r);
void TefFormat(text::Sink& out, const RestErrorT& r, const text::Spec& spec);

// A coded error. Immutable; shared by reference.
class CodedError : public IError {
 public:
  // A copy whose message is "<new text> <-> <old message>"; the new text is
  // the format filled with the arguments, or the format alone without any.
  template <class... A>
  std::shared_ptr<const CodedError> AppendMessage(std::string_view fmt, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return AppendText(std::string(fmt));
    } else {
      return AppendText(text::Sprintf(fmt, args...));
    }
  }

  // AppendMessage with the new text already made.
  virtual std::shared_ptr<const CodedError> AppendText(std::string text) const = 0;
  virtual ErrorCodeT Code() const = 0;
  // "code: message", or "code: message, <wrapped texts run together>".
  std::string Error() const override = 0;
  virtual std::string Message() const = 0;
  virtual void PopulateRestError(RestErrorT& target) const = 0;
  virtual std::string String() const = 0;
};

// The one implementation of CodedError.
class ErrorT final : public CodedError {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<error> origErrs = {})
      : code_(std::move(code)), message_(std::move(message)), origErrs_(std::move(origErrs)) {}

  std::shared_ptr<const CodedError> AppendText(std::string text) const override;
  ErrorCodeT Code() const override { return code_; }
  std::string Error() const override;
  std::string Message() const override { return message_; }
  void PopulateRestError(RestErrorT& target) const override;
  std::string String() const override { return Error(); }

  const std::vector<error>& OrigErrs() const noexcept { return origErrs_; }

 private:
  // The wrapped errors' texts joined with nothing between them.
  std::string JoinedOrig() const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<error> origErrs_;
};

// Makes an error; the cause, when given, is its single wrapped error.
std::shared_ptr<const CodedError> New(const ErrorCodeT& code, std::string message,
                                      error cause = nullptr);

// The coded error behind e, or null when e is none or not coded.
std::shared_ptr<const CodedError> AsCoded(const error& e) noexcept;

// Whether e is a coded error with this code.
inline bool HasCode(const error& e, const ErrorCodeT& code) noexcept {
  auto c = AsCoded(e);
  return c && c->Code() == code;
}

// An error relayed from another service: the REST layer answers with its
// status and text as they stand.
class PeerServiceError : public IError {
 public:
  virtual int GetHTTPError() const = 0;
  virtual std::string PeerError() const = 0;
};

std::shared_ptr<const PeerServiceError> AsPeer(const error& e) noexcept;

}  // namespace tef::teferr
