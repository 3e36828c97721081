/*
 * Checks that a byte-holding secret keeps embedded NULs and its length, prints as a placeholder,
 * and is left empty by a move, a clear or a wipe.
 */
#include "foundation/base/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace tef {
namespace {

TEST(Secret, HoldsBytesWithTheirLength) {
  const std::string raw("a\0b\xff", 4);
  Secret s(raw);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.Reveal(), raw);
  EXPECT_EQ(s.String(), "[REDACTED]");

  Secret copy = s;
  EXPECT_TRUE(copy == s);
  Secret moved = std::move(copy);
  EXPECT_TRUE(moved == s);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is emptied on purpose

  // The two values differ only behind the NUL, so a comparison that stopped at the first zero byte
  // would take them for equal.
  EXPECT_FALSE(Secret(std::string_view("a\0c\xff", 4)) == s);
  EXPECT_FALSE(Secret("ab") == s);
  EXPECT_TRUE(Secret() == Secret(""));

  s.Assign("x");
  EXPECT_EQ(s.Reveal(), "x");
  s.Clear();
  EXPECT_TRUE(s.empty());
}

TEST(Secret, WipeEmptiesTheString) {
  std::string k = "a long secret that does not fit in the small buffer";
  WipeBytes(k);
  EXPECT_TRUE(k.empty());
  std::string src = "short";
  Secret s(std::move(src));
  EXPECT_TRUE(src.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(s.Reveal(), "short");
}

}  // namespace
}  // namespace tef
