/*
 * Checks the text that Render builds from a ConnSettings by reading it back with a small parser,
 * so the quoting is judged by what a reader recovers and not only by its spelling. BraceQuote is
 * pinned on its own first; whole texts then go through ParseOdbc and are compared as ordered
 * pairs. The raw suffix, the redacted form and the replacing of attributes are pinned by literal
 * strings.
 */
#include "sqlstore/db/connstr.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tef::db {
namespace {

// Reads a connection text the way an ODBC driver does: KEY=value pairs split
// at ';', a value in braces running to the matching '}' with '}}' standing
// for one '}'. Returns nothing when the text is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseOdbc(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(s.substr(i, eq - i));
    i = eq + 1;
    std::string val;
    if (i < s.size() && s[i] == '{') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '}') {
          // The doubled brace has to be tried before the closing one: in {a}}b} the pair yields
          // one '}' and reading goes on to b, while the last brace has no second one after it and
          // ends the value as a}b.
          if (i + 1 < s.size() && s[i + 1] == '}') {
            val.push_back('}');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        val.push_back(s[i++]);
      }
      // Only ';' or the end may follow the closing brace, so text left over after an early close
      // fails the whole parse.
      if (i < s.size() && s[i] != ';') return std::nullopt;
    } else {
      size_t semi = s.find(';', i);
      val = std::string(s.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i));
      i = semi == std::string_view::npos ? s.size() : semi;
    }
    // Repeated keys are kept, in order, so an attribute smuggled in by a value shows up in the
    // comparison.
    out.emplace_back(std::move(key), std::move(val));
    if (i < s.size() && s[i] == ';') ++i;
  }
  return out;
}

TEST(BraceQuote, DoublesClosingBracesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "{}"}, {"abc", "{abc}"}, {"a}b", "{a}}b}"}, {"}}", "{}}}}}"}, {"{x", "{{x}"}, {"a;b=c", "{a;b=c}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BraceQuote(in), want) << in;
}

// Whatever a value holds, the driver reads back exactly the attributes we
// set, each with its value unchanged.
TEST(Render, NoValueCanEndItsAttributeOrAddOne) {
  // Undoubled, the value };PWD={evil would close its braces and start a second PWD. Quoted it is
  // {}};PWD={evil}, which reads back as one value.
  const std::string nasty[] = {"plain", "p;w}d{x=y", "}", "};PWD={evil",      "x;DATABASE=mysql",
                               "{}",    "a}}b",      "",  " lead and trail ", "ünï€ode"};
  for (const auto& v : nasty) {
    ConnSettings s;
    s.driver = "MariaDB Unicode";
    s.Set("SERVER", "db;" + v);
    s.Set("PORT", "3306");
    s.user = "u" + v;
    s.password = Secret(v);
    auto parsed = ParseOdbc(Render(s));
    ASSERT_TRUE(parsed.has_value()) << v;
    std::vector<std::pair<std::string, std::string>> want = {
        {"DRIVER", "MariaDB Unicode"}, {"SERVER", "db;" + v}, {"PORT", "3306"}, {"UID", "u" + v}, {"PWD", v}};
    EXPECT_EQ(*parsed, want) << v;
  }
}

TEST(Render, RawSuffixIsAppendedAsConfigured) {
  ConnSettings s;
  s.driver = "FreeTDS";
  s.Set("Server", "db1");
  s.user = "sa";
  s.password = Secret("pw");
  // The suffix brings its own leading ';' and goes in unquoted, so it can hold whole attributes.
  s.raw_suffix = ";ApplicationIntent=ReadOnly";
  EXPECT_EQ(Render(s), "DRIVER={FreeTDS};Server={db1};UID={sa};PWD={pw};ApplicationIntent=ReadOnly");
}

TEST(Render, RedactedFormHidesThePassword) {
  ConnSettings s;
  s.driver = "MariaDB Unicode";
  s.Set("SERVER", "h");
  s.user = "root";
  s.password = Secret("hunter2;}");
  std::string r = RenderRedacted(s);
  EXPECT_EQ(r.find("hunter2"), std::string::npos) << r;
  EXPECT_NE(r.find("PWD={[REDACTED]}"), std::string::npos) << r;
}

TEST(ConnSettings, SetReplacesCaseInsensitively) {
  ConnSettings s;
  s.Set("Server", "a");
  s.Set("SERVER", "b");
  ASSERT_EQ(s.attrs.size(), 1u);
  EXPECT_EQ(s.Attr("server"), "b");
  // An absent attribute reads as empty text, so Attr alone cannot tell it from one holding an
  // empty value.
  EXPECT_EQ(s.Attr("missing"), "");
}

}  // namespace
}  // namespace tef::db
