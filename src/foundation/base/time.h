// One UTC instant with microsecond precision. The default value is the zero
// time, 0001-01-01T00:00:00Z, which stands for "no time" in rows and records.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace tef {

// Calendar fields of an instant in UTC.
struct CivilTime {
  int year = 1;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  unsigned micro = 0;   // 0..999999
};

class Time {
 public:
  using SysMicros = std::chrono::sys_time<std::chrono::microseconds>;

  // Microseconds from the Unix epoch back to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixMicro = -62135596800LL * 1000000LL;

  constexpr Time() noexcept = default;

  static Time Now();
  static Time FromUnix(int64_t sec, int64_t usec = 0);
  static Time FromUnixMicro(int64_t usec) {
    Time t;
    t.us_ = usec;
    return t;
  }
  static Time FromSys(SysMicros tp) { return FromUnixMicro(tp.time_since_epoch().count()); }
  // Finer clocks are truncated towards the past.
  template <class D>
  static Time FromSys(std::chrono::sys_time<D> tp) {
    return FromSys(std::chrono::floor<std::chrono::microseconds>(tp));
  }
  // Fails on a field out of range (month 13, February 30, second 60, ...).
  static Result<Time> FromCivil(const CivilTime& c);

  bool IsZero() const { return us_ == kZeroUnixMicro; }

  int64_t Unix() const;  // whole seconds, rounded towards the past
  int64_t UnixMicro() const { return us_; }
  int Microsecond() const;  // 0..999999 within the second
  SysMicros Sys() const { return SysMicros(std::chrono::microseconds(us_)); }
  CivilTime Civil() const;

  Time Add(std::chrono::microseconds d) const { return FromUnixMicro(us_ + d.count()); }
  std::chrono::microseconds Sub(Time earlier) const { return std::chrono::microseconds(us_ - earlier.us_); }
  bool Before(Time o) const { return us_ < o.us_; }
  bool After(Time o) const { return us_ > o.us_; }

  friend constexpr bool operator==(Time a, Time b) { return a.us_ == b.us_; }
  friend constexpr auto operator<=>(Time a, Time b) { return a.us_ <=> b.us_; }

  // "2006-01-02T15:04:05.123456Z": trailing zeros of the fraction are dropped,
  // and the fraction with them when it is zero.
  std::string FormatRFC3339() const;
  // "2006-01-02 15:04:05" or "2006-01-02 15:04:05.123456" (UTC wall clock).
  std::string FormatSQL() const;
  // Default text form: "2006-01-02 15:04:05.123456 +0000 UTC".
  std::string String() const;

  // "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)"; digits of the fraction past
  // the sixth are dropped.
  static Result<Time> ParseRFC3339(std::string_view text);
  // "YYYY-MM-DD HH:MM:SS[.frac]" or "YYYY-MM-DD", read as UTC. The all-zero
  // date a MySQL server may hand back ("0000-00-00 ...") is the zero time.
  static Result<Time> ParseSQL(std::string_view text);

 private:
  int64_t us_ = kZeroUnixMicro;
};

std::ostream& operator<<(std::ostream& os, Time t);

}  // namespace tef
