// Pieces shared by the operation files of the package.
#pragma once

#include <string>
#include <string_view>

#include "dataservice/s3mapper/client.h"
#include "foundation/clog/clog.h"

namespace tef::s3mapper::detail {

inline clog::LogFields Log(tef::error e = nullptr) {
  return {clog::mname::DATA, clog::op::S3OPERATION, std::move(e)};
}

// The absolute deadline of a call that starts now.
Clock::time_point DeadlineIn(Duration d);

// Applied before signing: takes the start time and adds the completion
// handler that writes "<member> request <id> took <elapsed> to complete";
// also sets Content-MD5 when md5 is given.
Option TimingOption(std::string member, std::string md5 = {});

// True when the error carries the code RequestCanceled.
bool IsCanceled(const tef::error& e);

// Text with XML's special characters escaped.
std::string XmlEscape(std::string_view s);

}  // namespace tef::s3mapper::detail
