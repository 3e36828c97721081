/*
 * Checks how a nullable time is read from a database value. A table of cases passes nulls, times,
 * text, bytes and unsuited kinds to NullTime's Scan and compares the validity, the time and the
 * error text; a second test reaches NullTime through a row with one target per column. A failed
 * scan and a null both leave the target not valid, so the returned error is what tells them apart.
 */
#include "sqlstore/tefsql/nulltime.h"

#include <gtest/gtest.h>

#include "sqlstore/db/odbc.h"

namespace tef::tefsql {
namespace {

Time At(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned us = 0) {
  return Time::FromCivil(CivilTime{y, mo, d, h, mi, s, us}).value;
}

TEST(NullTime, ScansEveryKindOfValue) {
  struct Case {
    const char* name;
    db::Value in;
    bool valid;
    Time want;
    const char* err;  // substring of the error, or null
  };
  // Text may carry up to nine fraction digits, of which six are kept. The rest is cut off, not
  // rounded: .123456789 gives 123456 microseconds, where rounding would give 123457. A short
  // fraction counts from the left, so .5 is 500000.
  const Case cases[] = {
      {"null", db::Value{}, false, Time{}, nullptr},
      {"time value", db::Value{At(2021, 3, 4, 5, 6, 7, 123456)}, true, At(2021, 3, 4, 5, 6, 7, 123456), nullptr},
      {"text", db::Value{std::string("2021-03-04 05:06:07")}, true, At(2021, 3, 4, 5, 6, 7), nullptr},
      {"bytes", db::Value{db::Blob{"2021-03-04 05:06:07"}}, true, At(2021, 3, 4, 5, 6, 7), nullptr},
      {"six digits", db::Value{std::string("2021-03-04 05:06:07.123456")}, true, At(2021, 3, 4, 5, 6, 7, 123456),
       nullptr},
      {"nine digits", db::Value{std::string("2021-03-04 05:06:07.123456789")}, true, At(2021, 3, 4, 5, 6, 7, 123456),
       nullptr},
      {"one digit", db::Value{std::string("2021-03-04 05:06:07.5")}, true, At(2021, 3, 4, 5, 6, 7, 500000), nullptr},
      {"T separator", db::Value{std::string("2021-03-04T05:06:07")}, false, Time{}, "parsing time"},
      {"ten digits", db::Value{std::string("2021-03-04 05:06:07.1234567891")}, false, Time{}, "parsing time"},
      {"bad month", db::Value{std::string("2021-13-04 05:06:07")}, false, Time{}, "parsing time"},
      {"date only", db::Value{std::string("2021-03-04")}, false, Time{}, "parsing time"},
      {"trailing", db::Value{std::string("2021-03-04 05:06:07 UTC")}, false, Time{}, "parsing time"},
      {"integer", db::Value{int64_t{5}}, false, Time{}, "Unsupported datatime format from DB"},
      {"bool", db::Value{true}, false, Time{}, "Unsupported datatime format from DB"},
      {"float", db::Value{1.5}, false, Time{}, "Unsupported datatime format from DB"},
  };
  for (const auto& c : cases) {
    NullTime nt;
    nt.Valid = true;  // Scan always starts from not valid
    error err = nt.Scan(c.in);
    // The time is compared only where no error is expected; for a null that means the zero time.
    if (c.err) {
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_NE(ErrText(err).find(c.err), std::string::npos) << c.name << ": " << ErrText(err);
    } else {
      EXPECT_EQ(err, nullptr) << c.name << ": " << ErrText(err);
      EXPECT_EQ(nt.Time, c.want) << c.name;
    }
    EXPECT_EQ(nt.Valid, c.valid) << c.name;
  }
  EXPECT_TRUE(NullTime{}.Time.IsZero());
}

TEST(NullTime, ScansFromARowLikeAnyTarget) {
  // A null column is no error for a NullTime target: the row scan succeeds and only b.Valid
  // reports it.
  db::Row row({db::Value{std::string("2022-01-02 03:04:05")}, db::Value{}}, {"a", "b"});
  NullTime a, b;
  ASSERT_EQ(row.Scan(a, b), nullptr);
  EXPECT_TRUE(a.Valid);
  EXPECT_FALSE(b.Valid);
}

}  // namespace
}  // namespace tef::tefsql
