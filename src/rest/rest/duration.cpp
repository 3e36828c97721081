/*
 * Converts between duration texts and signed nanoseconds. Parsing adds up number-and-unit groups
 * as an unsigned magnitude, checking for overflow at each step, and applies the sign at the end.
 * Formatting also works on the magnitude, but writes characters from the last to the first and
 * reverses them once, since digits come out of the divisions lowest first.
 */
#include "rest/rest/duration.h"

#include <cstdint>
#include <string>

namespace tef::rest {
namespace {

// 2^63, the magnitude of the most negative 64-bit value and one more than the largest positive
// one.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

error Invalid(std::string_view orig) {
  return Errorf("time: invalid duration \"" + std::string(orig) + "\"");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]*; false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so x * 10 plus a digit still fits in 64 unsigned bits and the
    // second check sees a true value.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes [0-9]* after a point; digits past what 64 bits hold only
// lengthen the text, they no longer change the value.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps scanning so that the surplus digits are consumed and not taken for a unit.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows with each digit kept: ".25" ends with x = 25 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The two byte strings are the UTF-8 forms of the micro sign and the Greek letter mu.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well; any other zero needs a unit.
  if (s == "0") return {std::chrono::nanoseconds(0), nullptr};
  if (s.empty()) return {{}, Invalid(text)};
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return {{}, Invalid(text)};
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return {{}, Invalid(text)};
    bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t b = s.size();
      LeadingFraction(s, f, scale);
      post = b != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return {{}, Invalid(text)};
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return {{}, Errorf("time: missing unit in duration \"" + std::string(text) + "\"")};
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return {{}, Errorf("time: unknown unit \"" + std::string(unit_text) + "\" in duration \"" +
                         std::string(text) + "\"")};
    }
    if (v > kLimit / unit) return {{}, Invalid(text)};
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is 3600000000000 and 5 * (3600000000000 / 10) adds 1800000000000. What is
      // left below a nanosecond is cut off, so "1.5ns" gives 1.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return {{}, Invalid(text)};
    }
    // Both are at most 2^63, so d + v could wrap round to a small sum.
    if (v > kLimit - d) return {{}, Invalid(text)};
    d += v;
  }
  if (neg) {
    // -2^63 is representable; two's complement wraps it onto itself.
    return {std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d)), nullptr};
  }
  // A magnitude of exactly 2^63 is only valid with a minus sign.
  if (d > kLimit - 1) return {{}, Invalid(text)};
  return {std::chrono::nanoseconds(static_cast<std::int64_t>(d)), nullptr};
}

namespace {

// Writes the fraction of v/10^prec without trailing zeros, backwards.
std::uint64_t FmtFrac(std::string& rev, std::uint64_t v, int prec) {
  // Stays false through the trailing zeros. For v = 1204000 and prec 6 it skips three zeros,
  // pushes 4, 0, 2 and the point, and returns 1, which reads "1.204" once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FmtInt(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned also works for the most negative value, whose magnitude no signed 64-bit
  // integer holds.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string rev;  // built backwards
  rev.push_back('s');
  if (u < 1000000000ull) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ull) {
      prec = 3;
      rev.append("\xB5\xC2");  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    u = FmtFrac(rev, u, 9);
    // u is now whole seconds. Larger units appear only when needed, smaller ones stay even at
    // zero: 9900 gives 0 s, then 165 minutes split into 45m and 2h, hence "2h45m0s".
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace tef::rest
