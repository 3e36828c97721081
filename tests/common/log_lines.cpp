/*
 * Turns captured key=value log text into Entry records and counts exact matches. Parse walks each
 * line with one index that Value and Hex advance by reference, so each continues where the last
 * stopped. Fields other than level and msg are read and dropped.
 */
#include "common/log_lines.h"

#include <cstdint>

namespace tef::testlog {
namespace {

// Reads up to `digits` hex digits, fewer if the line ends, and leaves i after them. The | 0x20
// folds upper case to lower: "1B" gives 1 * 16 + 11 = 27.
std::uint32_t Hex(std::string_view s, std::size_t& i, int digits) {
  std::uint32_t v = 0;
  for (int k = 0; k < digits && i < s.size(); ++k, ++i) {
    char c = s[i];
    v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// One value at line[i]: a quoted text (Go escapes) or a bare word.
std::string Value(std::string_view line, std::size_t& i) {
  std::string out;
  if (i >= line.size() || line[i] != '"') {
    while (i < line.size() && line[i] != ' ') out.push_back(line[i++]);
    return out;
  }
  ++i;
  while (i < line.size() && line[i] != '"') {
    char c = line[i++];
    // A backslash that ends the line has nothing to escape and is kept as it is.
    if (c != '\\' || i >= line.size()) {
      out.push_back(c);
      continue;
    }
    char e = line[i++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': out.push_back(static_cast<char>(Hex(line, i, 2))); break;
      // A rune the writer escapes is one no message of ours holds: kept as
      // written.
      case 'u':
      case 'U':
        // Only the backslash and letter are put back here; the loop then copies the digits after
        // them as ordinary characters.
        out.push_back('\\');
        out.push_back(e);
        break;
      default: out.push_back(e); break;
    }
  }
  // Steps over the closing quote. Without one, i ends at size + 1, so callers must test i <
  // line.size() rather than equality.
  ++i;
  return out;
}

}  // namespace

std::vector<Entry> Parse(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    Entry e;
    bool level = false, msg = false;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t eq = line.find('=', i);
      if (eq == std::string_view::npos) break;
      std::string_view key = line.substr(i, eq - i);
      i = eq + 1;
      // Values of unwanted keys are decoded too, because i must move past them: a "msg=" inside
      // quoted text would otherwise be taken for a key.
      std::string v = Value(line, i);
      if (key == "level") {
        e.level = std::move(v);
        level = true;
      } else if (key == "msg") {
        e.msg = std::move(v);
        msg = true;
      }
    }
    if (level && msg) out.push_back(std::move(e));
  }
  return out;
}

int Count(const std::vector<Entry>& entries, std::string_view level, std::string_view msg) {
  int n = 0;
  for (const auto& e : entries) n += e.level == level && e.msg == msg ? 1 : 0;
  return n;
}

}  // namespace tef::testlog
