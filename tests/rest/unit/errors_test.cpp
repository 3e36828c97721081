/*
 * Checks the exact JSON text of error replies, first the escaping of single strings and then the
 * whole object. Results are compared with complete literals, so a changed key order or an added
 * space fails.
 */
#include <string>

#include <gtest/gtest.h>

#include "rest/rest/errors.h"

namespace tef::rest {
namespace {

TEST(AppendJSONString, EscapesLikeTheWireFormatNeeds) {
  struct Case {
    // A std::string and not a C string, because one input holds a zero byte and needs its explicit
    // length of 3.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      // Valid multi-byte text passes as it is.
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      // Each byte of a broken sequence becomes one replacement escape.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},              // cut short
  };
  for (const auto& c : cases) {
    // A fresh string for each case, since the function appends to what is there.
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(MarshalErrResponse, CompactWithKeysInOrder) {
  EXPECT_EQ(MarshalErrResponse("ErrAccessDenied", "Access denied", "Permission denied"),
            R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})");
  // Empty fields are written as empty strings, not left out.
  EXPECT_EQ(MarshalErrResponse("", "", ""), R"({"error":{"code":"","message":"","detail":""}})");
}

}  // namespace
}  // namespace tef::rest
