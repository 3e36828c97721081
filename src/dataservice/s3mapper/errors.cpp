/*
 * Builds the error text, for example "NoSuchKey: gone, status code: 404, request id: R1", and
 * recovers the code from a general error by a checked cast.
 */
#include "dataservice/s3mapper/errors.h"

namespace tef::s3mapper {

std::string S3Error::Error() const {
  std::string out = code_;
  out += ": ";
  out += message_;
  if (status_ != 0) {
    out += ", status code: ";
    out += std::to_string(status_);
    out += ", request id: ";
    out += request_id_;
  }
  if (cause_) {
    out += ", caused by: ";
    out += cause_->Error();
  }
  return out;
}

tef::error NewS3Error(std::string code, std::string message, int status, std::string requestId,
                      tef::error cause) {
  return std::make_shared<S3Error>(std::move(code), std::move(message), status, std::move(requestId),
                                   std::move(cause));
}

// A null error gives null as well. Only the outermost error is looked at, not its cause.
const S3Error* AsS3Error(const tef::error& e) { return dynamic_cast<const S3Error*>(e.get()); }

// The view points into the error's own string, so it must not outlive the error.
std::string_view ErrCode(const tef::error& e) {
  const S3Error* s = AsS3Error(e);
  return s ? std::string_view(s->Code()) : std::string_view();
}

const tef::error& ErrInvalidCredentials() {
  static const tef::error e = tef::Errorf(
      "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL or Empty");
  return e;
}

}  // namespace tef::s3mapper
