/*
 * Turns a nanosecond count into text by choosing the unit from the magnitude alone and adding the
 * sign last; Fixed splits off the decimals in integer arithmetic, so nothing is rounded.
 */
#include "foundation/pool/durtext.h"

#include <cstdint>
#include <string>

namespace tef::pool {
namespace {

// v as an integer part and `prec` decimals, trailing zero decimals (and a
// bare point) dropped.
std::string Fixed(std::uint64_t v, int prec) {
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  std::uint64_t frac = v % div;
  if (frac == 0) return out;
  // Filled from the right, so zeros after the point survive: 1005 with prec 3 leaves frac 5,
  // digits "005" and the result "1.005".
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Through unsigned so the most negative value does not overflow.
  const std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Fixed(u, 3) + "\xC2\xB5s";  // µs
  } else if (u < 1000000000) {
    out = Fixed(u, 6) + "ms";
  } else {
    const std::uint64_t secs = u / 1000000000;
    const std::uint64_t sub = u % 1000000000;
    // Seconds within the minute and the remainder rejoin as nanoseconds: 3723500000000 gives
    // "3.5s" here, then 62 minutes become "2m" and "1h".
    out = Fixed((secs % 60) * 1000000000 + sub, 9) + "s";
    const std::uint64_t mins = secs / 60;
    // Tests the total minutes, so a full hour keeps its zero units: 3600 s gives "1h0m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      const std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tef::pool
