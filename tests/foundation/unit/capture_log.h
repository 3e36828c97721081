// Sends every log line (debug and up) to a temporary file for the life of the
// object, so a test can look at what a call wrote, or at what it must not.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/clog/clog.h"

namespace tef::ftest {

class CaptureLog {
 public:
  CaptureLog() : file_(std::tmpfile()) { (void)clog::ClogInit(clog::Logger{file_, "debug", {}}); }
  ~CaptureLog() {
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    std::fclose(file_);
  }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::string All() const {
    std::fflush(file_);
    std::string all;
    char buf[8192];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return all;
  }

  bool Has(std::string_view fragment) const { return All().find(fragment) != std::string::npos; }

  // Lines that hold every fragment.
  int Count(std::initializer_list<std::string_view> fragments) const {
    std::string all = All();
    int n = 0;
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t e = all.find('\n', pos);
      if (e == std::string::npos) e = all.size();
      std::string_view line(all.data() + pos, e - pos);
      bool every = true;
      for (auto f : fragments) every = every && line.find(f) != std::string_view::npos;
      n += every ? 1 : 0;
      pos = e + 1;
    }
    return n;
  }

 private:
  std::FILE* file_;
};

}  // namespace tef::ftest
