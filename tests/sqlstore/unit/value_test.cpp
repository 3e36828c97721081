/*
 * Checks the conversions between database values and C++ variables in both directions. ScanInto
 * and Row::Scan take a fetched value into a typed target and give null on success, while
 * MakeParams turns call arguments into values to bind. The cases sit at the edges: range limits,
 * NULL, text that holds a number, and bytes with a zero inside.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sqlstore/db/odbc.h"

namespace tef::db {
namespace {

TEST(ScanInto, ChecksRangeAndKind) {
  uint8_t u8 = 0;
  EXPECT_NE(ScanInto(Value{int64_t{300}}, u8), nullptr);
  EXPECT_EQ(ScanInto(Value{int64_t{255}}, u8), nullptr);
  EXPECT_EQ(u8, 255);
  uint32_t u32 = 0;
  EXPECT_NE(ScanInto(Value{int64_t{-1}}, u32), nullptr);
  int64_t i64 = 0;
  EXPECT_NE(ScanInto(Value{std::numeric_limits<uint64_t>::max()}, i64), nullptr);
  uint64_t u64 = 0;
  EXPECT_EQ(ScanInto(Value{std::numeric_limits<uint64_t>::max()}, u64), nullptr);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  // DECIMAL columns (SCOPE_IDENTITY) arrive as text.
  EXPECT_EQ(ScanInto(Value{std::string("42")}, i64), nullptr);
  EXPECT_EQ(i64, 42);
  // A fraction of zeros loses nothing and is accepted; 43.5 below is refused, not rounded.
  EXPECT_EQ(ScanInto(Value{std::string("43.000")}, i64), nullptr);
  EXPECT_EQ(i64, 43);
  EXPECT_NE(ScanInto(Value{std::string("43.5")}, i64), nullptr);
  EXPECT_NE(ScanInto(Value{std::string("")}, i64), nullptr);
  EXPECT_NE(ScanInto(Value{Time{}}, i64), nullptr);
  // NULL fails a plain target and empties an optional.
  EXPECT_NE(ScanInto(Value{}, i64), nullptr);
  std::optional<int32_t> o = 5;
  EXPECT_EQ(ScanInto(Value{}, o), nullptr);
  EXPECT_FALSE(o.has_value());
  EXPECT_EQ(ScanInto(Value{int64_t{7}}, o), nullptr);
  EXPECT_EQ(o, 7);
  bool b = false;
  EXPECT_EQ(ScanInto(Value{int64_t{1}}, b), nullptr);
  EXPECT_TRUE(b);
  EXPECT_NE(ScanInto(Value{int64_t{2}}, b), nullptr);
  std::string s;
  // The explicit length 3 matters: built from the literal alone, the string would end at the zero
  // byte.
  EXPECT_EQ(ScanInto(Value{Blob{std::string("a\0b", 3)}}, s), nullptr);
  EXPECT_EQ(s, std::string("a\0b", 3));
}

TEST(Row, DistinctNoRowsAndColumnCount) {
  int64_t a = 0, b = 0;
  EXPECT_TRUE(IsNoRows(Row().Scan(a)));
  EXPECT_FALSE(IsNoRows(Row(Errorf("boom")).Scan(a)));
  EXPECT_FALSE(IsNoRows(Errorf("sql: no rows in result set")));  // the value, not the text
  Row r({Value{int64_t{1}}, Value{std::string("x")}}, {"id", "name"});
  EXPECT_NE(r.Scan(a), nullptr);  // two columns, one target
  // The text "x" is no integer, so the second column fails; the message counts columns from 0 and
  // names the column.
  error err = r.Scan(a, b);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("column index 1, name \"name\""), std::string::npos) << ErrText(err);
}

TEST(Params, OptionalAndNullBindAsNull) {
  std::optional<int> none;
  auto p = MakeParams(none, std::optional<int>(3), nullptr, Null{}, "t", uint16_t{7}, -1, Blob{"b"});
  ASSERT_EQ(p.size(), 8u);
  EXPECT_TRUE(p[0].is_null());
  EXPECT_EQ(std::get<int64_t>(p[1].value()), 3);
  EXPECT_TRUE(p[2].is_null());
  EXPECT_TRUE(p[3].is_null());
  EXPECT_EQ(std::get<std::string>(p[4].value()), "t");
  // Unsigned arguments widen to uint64_t and signed ones to int64_t; std::get throws if the value
  // holds the other type.
  EXPECT_EQ(std::get<uint64_t>(p[5].value()), 7u);
  EXPECT_EQ(std::get<int64_t>(p[6].value()), -1);
  EXPECT_EQ(std::get<Blob>(p[7].value()).bytes, "b");
}

}  // namespace
}  // namespace tef::db
