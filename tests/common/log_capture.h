// Sends every log line (debug and up) to a temporary file for the life of the
// object, so a test can look at what a call wrote, or at what it must not.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clog/clog.h"

namespace tef::testlog {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { (void)clog::ClogInit(clog::Logger{file_, "debug", {}}); }
  ~LogCapture() {
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was written since the last Mark() (or since the start).
  std::string All() const {
    std::string all;
    if (file_ == nullptr) return all;
    std::fflush(file_);
    char buf[8192];
    for (off_t off = mark_;;) {
      const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return all;
  }

  std::vector<std::string> Lines() const {
    const std::string all = All();
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t e = all.find('\n', pos);
      if (e == std::string::npos) e = all.size();
      out.push_back(all.substr(pos, e - pos));
      pos = e + 1;
    }
    return out;
  }

  bool Has(std::string_view fragment) const { return All().find(fragment) != std::string::npos; }

  // Lines that hold every one of the fragments.
  int Count(std::initializer_list<std::string_view> fragments) const {
    int n = 0;
    for (const auto& line : Lines()) {
      bool every = true;
      for (auto f : fragments) every = every && line.find(f) != std::string::npos;
      n += every ? 1 : 0;
    }
    return n;
  }

  // Later reads start here.
  void Mark() {
    if (file_ == nullptr) return;
    std::fflush(file_);
    const off_t end = ::lseek(fileno(file_), 0, SEEK_END);
    mark_ = end < 0 ? 0 : end;
  }

 private:
  std::FILE* file_;
  off_t mark_ = 0;
};

}  // namespace tef::testlog
