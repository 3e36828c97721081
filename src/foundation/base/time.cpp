/*
 * Converts between a 64-bit count of microseconds since the Unix epoch and calendar fields, and
 * formats and parses the text forms. Civil and FromCivil are the two bridges: formatters start
 * from Civil, while parsers fill a CivilTime from digits and leave the calendar and clock ranges
 * to FromCivil. Divisions that split an instant round towards the past, so times before 1970 still
 * get clock fields that are not negative.
 */
#include "foundation/base/time.h"

#include <ostream>

namespace tef {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::sys_days;

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// C++ division truncates towards zero, so the quotient is lowered by one when the signs differ and
// a remainder is left: -1 over 1000000 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Collects digits lowest first and writes them backwards. The sign does not count towards width,
// so -5 at width 4 gives "-0005", and a longer number is never cut.
void AppendDigits(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// "YYYY-MM-DD?HH:MM:SS" with sep between date and time.
std::string DateTime(const CivilTime& c, char sep) {
  std::string s;
  s.reserve(32);
  AppendDigits(s, c.year, 4);
  s.push_back('-');
  AppendDigits(s, c.month, 2);
  s.push_back('-');
  AppendDigits(s, c.day, 2);
  s.push_back(sep);
  AppendDigits(s, c.hour, 2);
  s.push_back(':');
  AppendDigits(s, c.minute, 2);
  s.push_back(':');
  AppendDigits(s, c.second, 2);
  return s;
}

// ".123456" with trailing zeros dropped; nothing for zero.
void AppendTrimmedFraction(std::string& s, unsigned micro) {
  if (micro == 0) return;
  std::string f;
  // Padding has to come before trimming: 1500 microseconds become "001500" and then "0015", where
  // the bare digits would read as 0.15 seconds.
  AppendDigits(f, micro, 6);
  while (!f.empty() && f.back() == '0') f.pop_back();
  s.push_back('.');
  s += f;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > text.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of text.
bool ParseDate(std::string_view text, CivilTime& c) {
  unsigned y = 0;
  // The size test stands before the separator tests so that text[4] and text[7] exist when they
  // are read.
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!Digits(text, 5, 2, c.month) || !Digits(text, 8, 2, c.day)) return false;
  c.year = static_cast<int>(y);
  return true;
}

// "HH:MM:SS[.frac]" at text[pos]; pos is moved past it. Fraction digits past
// the sixth are dropped (the instant is truncated to the microsecond).
bool ParseClock(std::string_view text, std::size_t& pos, CivilTime& c) {
  if (pos + 8 > text.size() || text[pos + 2] != ':' || text[pos + 5] != ':') return false;
  if (!Digits(text, pos, 2, c.hour) || !Digits(text, pos + 3, 2, c.minute) ||
      !Digits(text, pos + 6, 2, c.second))
    return false;
  pos += 8;
  c.micro = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit is worth 100000 microseconds, so ".25" gives 200000 + 50000. After
    // six digits scale is 0, and further digits are consumed without adding anything.
    unsigned scale = 100000;
    while (pos < text.size() && IsDigit(text[pos])) {
      c.micro += static_cast<unsigned>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return false;
  }
  return true;
}

error ParseError(std::string_view what) {
  return Errorf("parsing time: not " + std::string(what));
}

}  // namespace

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int64_t usec) {
  int64_t us = 0;
  // On overflow the instant saturates at the end of the range that the sign of sec points to,
  // instead of wrapping round.
  if (__builtin_mul_overflow(sec, kMicrosPerSecond, &us) || __builtin_add_overflow(us, usec, &us)) {
    us = sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return FromUnixMicro(us);
}

Result<Time> Time::FromCivil(const CivilTime& c) {
  using namespace std::chrono;
  year_month_day ymd{year{c.year}, month{c.month}, day{c.day}};
  // ymd.ok() knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 fails.
  if (c.year < -32767 || c.year > 32767 || !ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59 ||
      c.micro > 999999) {
    return {Time{}, Errorf("time: a date or clock field is out of range")};
  }
  // Whole days since the epoch plus the time of day: 1970-01-02 00:00:01 gives 86400000000 +
  // 1000000 = 86401000000.
  int64_t us = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * kMicrosPerDay +
               (static_cast<int64_t>(c.hour) * 3600 + c.minute * 60 + c.second) * kMicrosPerSecond + c.micro;
  return {FromUnixMicro(us), nullptr};
}

int64_t Time::Unix() const { return FloorDiv(us_, kMicrosPerSecond); }

// Unix() rounds down, so the difference is not negative: an instant of -1 lies in second -1 at
// microsecond 999999.
int Time::Microsecond() const { return static_cast<int>(us_ - Unix() * kMicrosPerSecond); }

CivilTime Time::Civil() const {
  // For an instant of -1 the day is -1 and the rest 86399999999, which comes out as 1969-12-31
  // 23:59:59.999999.
  int64_t day = FloorDiv(us_, kMicrosPerDay);
  int64_t rest = us_ - day * kMicrosPerDay;
  std::chrono::year_month_day ymd{sys_days(days(day))};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  int64_t secs = rest / kMicrosPerSecond;
  c.micro = static_cast<unsigned>(rest % kMicrosPerSecond);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

std::string Time::FormatRFC3339() const {
  CivilTime c = Civil();
  std::string s = DateTime(c, 'T');
  AppendTrimmedFraction(s, c.micro);
  s.push_back('Z');
  return s;
}

// A fraction keeps all six digits here: 1500 microseconds print as ".001500", where FormatRFC3339
// writes ".0015".
std::string Time::FormatSQL() const {
  CivilTime c = Civil();
  std::string s = DateTime(c, ' ');
  if (c.micro != 0) {
    s.push_back('.');
    AppendDigits(s, c.micro, 6);
  }
  return s;
}

std::string Time::String() const {
  CivilTime c = Civil();
  std::string s = DateTime(c, ' ');
  AppendTrimmedFraction(s, c.micro);
  s += " +0000 UTC";
  return s;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  CivilTime c;
  if (!ParseDate(text, c) || text.size() < 11 || (text[10] != 'T' && text[10] != 't'))
    return {Time{}, ParseError("an RFC 3339 time")};
  std::size_t pos = 11;
  if (!ParseClock(text, pos, c)) return {Time{}, ParseError("an RFC 3339 time")};
  int64_t offset_sec = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh = 0;
    unsigned om = 0;
    // The offset takes exactly six characters, a sign and hh:mm; the length is tested first so the
    // colon's position can be read.
    if (pos + 6 > text.size() || text[pos + 3] != ':' || !Digits(text, pos + 1, 2, oh) ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return {Time{}, ParseError("an RFC 3339 time (bad zone offset)")};
    // "+05:30" gives 19800 seconds, which are subtracted below, so 12:00:00+05:30 becomes
    // 06:30:00Z.
    offset_sec = (static_cast<int64_t>(oh) * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return {Time{}, ParseError("an RFC 3339 time (no zone)")};
  }
  if (pos != text.size()) return {Time{}, ParseError("an RFC 3339 time (extra text)")};
  Result<Time> r = FromCivil(c);
  if (!r.ok()) return {Time{}, ParseError("an RFC 3339 time (field out of range)")};
  // Local wall clock minus its offset is UTC.
  r.value = r.value.Add(std::chrono::seconds(-offset_sec));
  return r;
}

Result<Time> Time::ParseSQL(std::string_view text) {
  CivilTime c;
  if (!ParseDate(text, c)) return {Time{}, ParseError("an SQL date and time")};
  std::size_t pos = 10;
  // A date on its own keeps the default clock fields and so means midnight.
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return {Time{}, ParseError("an SQL date and time")};
    ++pos;
    if (!ParseClock(text, pos, c) || pos != text.size())
      return {Time{}, ParseError("an SQL date and time")};
  }
  // Has to be settled before FromCivil, which refuses month 0 and day 0. A zero date with a time
  // of day other than midnight is an error.
  if (c.year == 0 && c.month == 0 && c.day == 0) {
    // MySQL's zero date.
    if (c.hour == 0 && c.minute == 0 && c.second == 0 && c.micro == 0) return {Time{}, nullptr};
    return {Time{}, ParseError("an SQL date and time")};
  }
  Result<Time> r = FromCivil(c);
  if (!r.ok()) return {Time{}, ParseError("an SQL date and time (field out of range)")};
  return r;
}

std::ostream& operator<<(std::ostream& os, Time t) { return os << t.String(); }

}  // namespace tef
