// The level and message of each captured log line, unquoted, so that a test
// can compare a message with the exact text it must be.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tef::testlog {

struct Entry {
  std::string level;
  std::string msg;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Lines as the capture file writes them (time=... level=... msg=...
// source=...); a line without a level or a message is skipped.
std::vector<Entry> Parse(std::string_view text);

// How many entries are exactly {level, msg}.
int Count(const std::vector<Entry>& entries, std::string_view level, std::string_view msg);

}  // namespace tef::testlog
