// Failures of object-store calls: a code text the callers branch on, the
// HTTP status and the store's request id.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace tef::s3mapper {

// Codes this package makes itself; the store's own codes ("NoSuchKey",
// "SignatureDoesNotMatch", ...) come through unchanged.
inline constexpr std::string_view kRequestCanceled = "RequestCanceled";
inline constexpr std::string_view kRequestError = "RequestError";
inline constexpr std::string_view kMissingRegion = "MissingRegion";
inline constexpr std::string_view kInvalidRegion = "InvalidRegion";
inline constexpr std::string_view kInvalidParameter = "InvalidParameter";
inline constexpr std::string_view kInvalidEndpointURL = "InvalidEndpointURL";
inline constexpr std::string_view kSerializationError = "SerializationError";

class S3Error final : public tef::IError {
 public:
  S3Error(std::string code, std::string message, int status = 0, std::string requestId = {},
          tef::error cause = nullptr)
      : code_(std::move(code)),
        message_(std::move(message)),
        status_(status),
        request_id_(std::move(requestId)),
        cause_(std::move(cause)) {}

  // "Code: message", then the status and request id when the store answered,
  // then the cause.
  std::string Error() const override;

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // 0 when no answer came.
  int StatusCode() const { return status_; }
  const std::string& RequestID() const { return request_id_; }
  const tef::error& Cause() const { return cause_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
  std::string request_id_;
  tef::error cause_;
};

tef::error NewS3Error(std::string code, std::string message, int status = 0, std::string requestId = {},
                      tef::error cause = nullptr);

// The error as an S3Error, or null when it carries no code of ours.
const S3Error* AsS3Error(const tef::error& e);

// The code of an error that carries one, else empty.
std::string_view ErrCode(const tef::error& e);

// "Invalid Cloud Account credentials. ..." (plain, no code).
const tef::error& ErrInvalidCredentials();

}  // namespace tef::s3mapper
