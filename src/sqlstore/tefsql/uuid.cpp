/*
 * Converts between UUID text and the 16 bytes a Uuid holds. Parse strips an optional wrapper, lets
 * the remaining length choose the dashed or plain layout, and decodes two digits per byte. String
 * writes the dashed lower-case form, which Parse reads back to the same bytes.
 */
#include "sqlstore/tefsql/uuid.h"

#include "foundation/text/format.h"

namespace tef::tefsql {

namespace {

// Gives -1 for a non-digit, so callers must check both halves before shifting them into a byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view text) {
  // The parse error never repeats the input beyond its length: ids come from
  // requests and rows, and a log line should not carry arbitrary bytes.
  auto bad = [&] { return Result<Uuid>{Uuid{}, Errorf(text::Sprintf("invalid UUID length: %d", text.size()))}; };
  std::string_view s = text;
  // 45 is 9 prefix characters plus 36. The result is never 38 long, so a prefix and braces cannot
  // be combined.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);

  std::array<uint8_t, 16> b{};
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return {Uuid{}, Errorf("invalid UUID format")};
    }
    // Offset of each byte's first digit, stepping over the dashes: byte 3 is at 6, byte 4 at 9
    // because 8 is a dash.
    static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
      int hi = HexDigit(s[kPos[i]]), lo = HexDigit(s[kPos[i] + 1]);
      if (hi < 0 || lo < 0) return {Uuid{}, Errorf("invalid UUID format")};
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return {Uuid(b), nullptr};
  }
  if (s.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return {Uuid{}, Errorf("invalid UUID format")};
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return {Uuid(b), nullptr};
  }
  return bad();
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xf]);
  }
  return out;
}

}  // namespace tef::tefsql
