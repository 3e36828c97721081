/*
 * Turns a time column into a usable value, whether the driver delivers a time, text or bytes. Scan
 * copies a time value as it is and sends text and bytes through ParseDBTime, which checks the
 * fixed layout with Digits before it builds the time. TimeText goes the other way and gives text
 * without parsing it.
 */
#include "sqlstore/tefsql/nulltime.h"

#include "foundation/text/format.h"

namespace tef::tefsql {

namespace {

constexpr std::string_view kLayout = "2006-01-02 15:04:05.999999999";

// Accepts plain digits only, so a sign or a blank fails; out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD HH:MM:SS" with an optional "." and 1 to 9 fraction digits, UTC.
Result<Time> ParseDBTime(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Result<Time>{Time{}, Errorf(text::Sprintf("parsing time %q as %q: %s", s, kLayout, why))};
  };
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test has to come before s[4] is read; Digits checks its own bounds and can run
  // ahead of it.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return fail("cannot parse");
  }
  unsigned micro = 0;
  size_t pos = 19;
  if (pos < s.size()) {
    if (s[pos] != '.') return fail("extra text");
    size_t n = 0;
    unsigned long long nanos = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n < 9) nanos = nanos * 10 + static_cast<unsigned>(s[pos] - '0');
    }
    if (n == 0 || n > 9 || pos != s.size()) return fail("bad fraction");
    // Scales the fraction to nine digits, then drops what is below a microsecond: ".5" gives 5,
    // then 500000000, then micro 500000; ".1234567" gives micro 123456.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
    micro = static_cast<unsigned>(nanos / 1000);
  }
  CivilTime c;
  c.year = static_cast<int>(y);
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = se;
  c.micro = micro;
  auto t = Time::FromCivil(c);
  if (t.err) return fail(ErrText(t.err));
  return t;
}

}  // namespace

error NullTime::Scan(const db::Value& v) {
  // Cleared first, so that each error return below leaves the value marked not valid.
  Valid = false;
  if (db::IsNull(v)) {
    Time = ::tef::Time{};
    return nullptr;
  }
  if (auto t = std::get_if<::tef::Time>(&v)) {
    Time = *t;
    Valid = true;
    return nullptr;
  }
  std::string_view raw;
  if (auto s = std::get_if<std::string>(&v)) {
    raw = *s;
  } else if (auto b = std::get_if<db::Blob>(&v)) {
    raw = b->bytes;
  } else {
    return Errorf("Unsupported datatime format from DB");
  }
  auto t = ParseDBTime(raw);
  if (t.err) return t.err;
  Time = t.value;
  Valid = true;
  return nullptr;
}

// Text is passed on unchecked, and bytes, which Scan would parse, give an empty string here.
std::string TimeText(const db::Value& v) {
  if (auto t = std::get_if<::tef::Time>(&v)) return t->FormatSQL();
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return std::string();
}

}  // namespace tef::tefsql
