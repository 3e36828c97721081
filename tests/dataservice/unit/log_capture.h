// Sends log lines at debug level to a temporary file for the life of the
// object, so a test can count the lines a call wrote.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clog/clog.h"

namespace tef::s3test {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { (void)clog::ClogInit(clog::Logger{file_, "debug", {}}); }
  ~LogCapture() {
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines written since the last Mark() (or since the start).
  std::vector<std::string> Lines() const {
    std::string all;
    char buf[8192];
    off_t off = mark_;
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t e = all.find('\n', pos);
      if (e == std::string::npos) e = all.size();
      out.push_back(all.substr(pos, e - pos));
      pos = e + 1;
    }
    return out;
  }

  // Lines that contain every one of the fragments.
  int Count(std::initializer_list<std::string_view> fragments) const {
    int n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  void Mark() {
    off_t end = ::lseek(fileno(file_), 0, SEEK_END);
    mark_ = end < 0 ? 0 : end;
  }

  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  std::FILE* file_;
  off_t mark_ = 0;
};

}  // namespace tef::s3test
