// Sends the process log to a temporary file at debug level so a test can
// read what was written.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/clog/clog.h"

namespace tef::sqltest {

class LogCapture {
 public:
  LogCapture() : f_(std::tmpfile()) { (void)clog::ClogInit(clog::Logger{f_, "debug", ""}); }
  ~LogCapture() {
    (void)clog::ClogInit(clog::Logger{nullptr, "debug", ""});
    if (f_ != nullptr) std::fclose(f_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written since the capture began.
  std::string Text() const {
    std::string out;
    if (f_ == nullptr) return out;
    std::fflush(f_);
    long end = std::ftell(f_);
    std::rewind(f_);
    out.resize(static_cast<size_t>(end));
    size_t got = std::fread(out.data(), 1, out.size(), f_);
    out.resize(got);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace tef::sqltest
