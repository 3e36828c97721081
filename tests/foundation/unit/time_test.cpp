/*
 * Checks a UTC time value with microsecond precision: how it is built from Unix counts, calendar
 * fields and text, and how it is written back. The default value is the first instant of year 1,
 * not the Unix epoch, and the SQL zero date maps onto it. The parsers return a result with an
 * error that must be looked at before the value. The process time zone must not affect any of the
 * conversions tried here, which one test proves by changing TZ and restoring it.
 */
#include "foundation/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace tef {
namespace {

TEST(Time, ZeroTimeIsTheDefault) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  // There are 719162 days from 0001-01-01 to 1970-01-01, and 719162 * 86400 = 62135596800 seconds.
  EXPECT_EQ(z.Unix(), -62135596800);
  EXPECT_EQ(z.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.FormatSQL(), "0001-01-01 00:00:00");
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(z.Add(std::chrono::microseconds(1)).IsZero());
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z").value.IsZero());
  EXPECT_TRUE(Time::ParseSQL("0001-01-01 00:00:00").value.IsZero());
}

TEST(Time, UnixConversions) {
  Time t = Time::FromUnix(1700000000, 123456);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Microsecond(), 123456);
  EXPECT_EQ(t.UnixMicro(), 1700000000123456);
  EXPECT_EQ(t.FormatRFC3339(), "2023-11-14T22:13:20.123456Z");
  // Before the epoch the second rounds towards the past.
  Time before = Time::FromUnixMicro(-1);
  // One microsecond before the epoch is second -1 plus 999999 microseconds. Rounding towards zero
  // would give second 0 and a negative fraction, which the text formats cannot show.
  EXPECT_EQ(before.Unix(), -1);
  EXPECT_EQ(before.Microsecond(), 999999);
  EXPECT_EQ(before.FormatRFC3339(), "1969-12-31T23:59:59.999999Z");
  // Finer clocks truncate.
  auto ns = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1999));
  EXPECT_EQ(Time::FromSys(ns).UnixMicro(), 1);
  Time now = Time::Now();
  EXPECT_GT(now.Unix(), 1700000000);
}

TEST(Time, CivilFieldsAreChecked) {
  EXPECT_EQ(Time::FromCivil({2024, 2, 29, 23, 59, 59, 999999}).value.FormatSQL(), "2024-02-29 23:59:59.999999");
  // Each entry breaks exactly one field, so a dropped range check shows up as one failing row.
  // 2023 is no leap year, and second 60 is refused, so leap seconds cannot be represented.
  const std::vector<CivilTime> bad = {
      {2023, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000000},
  };
  for (const auto& c : bad) EXPECT_NE(Time::FromCivil(c).err, nullptr) << c.year << "-" << c.month << "-" << c.day;
  CivilTime c = Time::FromUnix(951782400).Civil();  // 2000-02-29
  EXPECT_EQ(c.year, 2000);
  EXPECT_EQ(c.month, 2u);
  EXPECT_EQ(c.day, 29u);
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: must fail
  };
  // The offset is subtracted to reach UTC: 05:30 at +05:30 is 00:00. Fraction digits after the
  // sixth are cut, not rounded, and trailing zeros disappear on output. An offset may even lead to
  // a time before the zero time, as the row ending in year 0000 shows.
  const std::vector<Case> cases = {
      {"2024-02-29T12:34:56Z", "2024-02-29T12:34:56Z"},
      {"2024-02-29t12:34:56z", "2024-02-29T12:34:56Z"},
      {"2024-01-01T05:30:00+05:30", "2024-01-01T00:00:00Z"},
      {"2023-12-31T23:00:00-01:00", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.5Z"},
      {"2024-01-01T00:00:00.000001Z", "2024-01-01T00:00:00.000001Z"},
      {"2024-01-01T00:00:00.123456789Z", "2024-01-01T00:00:00.123456Z"},
      {"2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
      {"0001-01-01T00:00:00+01:00", "0000-12-31T23:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-01-01T24:00:00Z", nullptr},
      {"2024-01-01T00:00:60Z", nullptr},
      {"2024-01-01T00:00:00", nullptr},
      {"2024-01-01 00:00:00Z", nullptr},
      {"2024-01-01T00:00:00.Z", nullptr},
      {"2024-01-01T00:00:00Zjunk", nullptr},
      {"2024-01-01T00:00:00+5:00", nullptr},
      {"2024-01-01T00:00:00+24:00", nullptr},
      {"24-01-01T00:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> r = Time::ParseRFC3339(c.in);
    if (c.utc == nullptr) {
      ASSERT_NE(r.err, nullptr);
      // The error must not repeat the rejected input. Empty input is left out because searching
      // for an empty string succeeds in any text.
      if (c.in[0] != '\0') {
        EXPECT_EQ(r.err->Error().find(c.in), std::string::npos);
      }
    } else {
      ASSERT_EQ(r.err, nullptr);
      EXPECT_EQ(r.value.FormatRFC3339(), c.utc);
    }
  }
}

TEST(Time, SqlTextRoundTrip) {
  // The samples include the zero time, a moment before the epoch and the last microsecond of year
  // 9999, so the round trip is tried at the edges as well.
  for (Time t : {Time{}, Time::FromUnix(0), Time::FromUnix(1700000000), Time::FromUnix(1700000000, 123),
                 Time::FromUnixMicro(-1), Time::ParseRFC3339("9999-12-31T23:59:59.999999Z").value}) {
    SCOPED_TRACE(t.FormatRFC3339());
    Result<Time> back = Time::ParseSQL(t.FormatSQL());
    ASSERT_EQ(back.err, nullptr);
    EXPECT_EQ(back.value, t);
    Result<Time> rfc = Time::ParseRFC3339(t.FormatRFC3339());
    ASSERT_EQ(rfc.err, nullptr);
    EXPECT_EQ(rfc.value, t);
  }
  EXPECT_EQ(Time::FromUnix(1700000000, 123).FormatSQL(), "2023-11-14 22:13:20.000123");
  EXPECT_EQ(Time::ParseSQL("2024-03-01").value.FormatSQL(), "2024-03-01 00:00:00");
  EXPECT_EQ(Time::ParseSQL("2024-03-01T10:00:00").value.FormatSQL(), "2024-03-01 10:00:00");
  // SQL text writes a fraction with six digits or leaves it out, unlike the RFC 3339 form, which
  // trims it to ".5".
  EXPECT_EQ(Time::ParseSQL("2024-03-01 10:00:00.5").value.FormatSQL(), "2024-03-01 10:00:00.500000");
  // MySQL's zero date reads as the zero time.
  Result<Time> zero = Time::ParseSQL("0000-00-00 00:00:00");
  ASSERT_EQ(zero.err, nullptr);
  EXPECT_TRUE(zero.value.IsZero());
  for (const char* bad : {"", "2024-02-30 00:00:00", "2024-01-01 00:00", "2024-01-01 00:00:00Z",
                          "2024/01/01 00:00:00", "0000-00-00 00:00:01", "2024-01-01  00:00:00"}) {
    EXPECT_NE(Time::ParseSQL(bad).err, nullptr) << bad;
  }
}

TEST(Time, LocalTimeZoneDoesNotMatter) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  const Time t = Time::FromUnix(1700000000, 5);
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/New_York", "EST+5", "Pacific/Chatham"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ; without it a dependence on local time could go
    // unnoticed.
    tzset();
    EXPECT_EQ(t.FormatRFC3339(), "2023-11-14T22:13:20.000005Z");
    EXPECT_EQ(t.FormatSQL(), "2023-11-14 22:13:20.000005");
    EXPECT_EQ(Time::ParseSQL("2023-11-14 22:13:20.000005").value, t);
    EXPECT_EQ(Time::ParseRFC3339("2023-11-14T22:13:20.000005Z").value, t);
    const int64_t sys = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The two clocks are read one after the other, so a few seconds are allowed, far less than any
    // zone offset tried here.
    EXPECT_LE(std::llabs(Time::Now().Unix() - sys), 5);
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Time, OrderingAndStream) {
  Time a = Time::FromUnix(10);
  // 1500000 microseconds are 1.5 seconds, so b is at 11.5 seconds after the epoch.
  Time b = a.Add(std::chrono::microseconds(1500000));
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(b.Sub(a).count(), 1500000);
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "1970-01-01 00:00:11.5 +0000 UTC");
}

}  // namespace
}  // namespace tef
