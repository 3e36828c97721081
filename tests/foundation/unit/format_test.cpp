/*
 * Pins the exact text made by Sprintf, SprintList and Quote, whose verbs, default forms and fault
 * markers are modelled on Go's fmt. Most tests build a table of finished strings and hand it to
 * Check, which goes on after a mismatch and names the row. The types in fmttest play the part of
 * caller types, which get their text from a TefFormat overload or a String method. Non-ASCII text
 * is spelled as UTF-8 bytes, so the expected values do not depend on the encoding of the source.
 */
#include "foundation/text/format.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/error.h"

namespace fmttest {

struct Disk {
  int ID = 0;
  std::string Name;
};

// The formatter finds this overload by argument-dependent lookup, so it must stay in the namespace
// of Disk. Passing s on lets the caller's verb and flags reach the fields: %+v adds their names,
// and %d is applied to ID and Name alike.
void TefFormat(tef::text::Sink& out, const Disk& d, const tef::text::Spec& s) {
  tef::text::Record(out, s, tef::text::Field("ID", d.ID), tef::text::Field("Name", d.Name));
}

struct Shelf {
  std::string Label;
  std::vector<Disk> Disks;
};

// Disks goes in as an ordinary list. Each element comes back to the Disk overload with the same
// flags, so %+v names the fields at both levels.
void TefFormat(tef::text::Sink& out, const Shelf& sh, const tef::text::Spec& s) {
  tef::text::Record(out, s, tef::text::Field("Label", sh.Label), tef::text::Field("Disks", sh.Disks));
}

// Has no TefFormat overload; String supplies the text, which %q then quotes like any other string.
struct Named {
  std::string String() const { return "named-thing"; }
};

// The one-byte base type is the point: a value of 3 must print as the number, not as a control
// character.
enum class Level : std::uint8_t { Low = 3 };

}  // namespace fmttest

namespace {

using tef::text::Quote;
using tef::text::SprintList;
using tef::text::Sprintf;

// got is computed while the table is being built, so a formatting call that throws ends the test
// before any row is compared.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Width counts the sign, and zeros go after it: -42 in "%05d" becomes "-0042". Precision counts
// digits alone, so zero with precision 0 leaves nothing. Hex of a negative number is a sign and
// the magnitude, "-ff" for -255, and not the two's complement that C prints. In %+v the plus asks
// for field names, so a plain int gets no sign.
TEST(Sprintf, IntegerVerbsAndFlags) {
  // The one-byte integer types print as numbers, while char prints as a character under %v and as
  // 97 under %d. The two limits would break if values passed through a narrower type or one of the
  // wrong signedness. A negative star width means left alignment: -4 pads 42 on the right to four
  // columns.
  Check({
      {"decimal", Sprintf("%d", 5), "5"},
      {"negative", Sprintf("%d", -42), "-42"},
      {"%u is decimal", Sprintf("%u", 7u), "7"},
      {"%v of int", Sprintf("%v", 12), "12"},
      {"%+v is no sign", Sprintf("%+v", 12), "12"},
      {"plus sign", Sprintf("%+d", 5), "+5"},
      {"width", Sprintf("%5d|", 42), "   42|"},
      {"left", Sprintf("%-5d|", 42), "42   |"},
      {"zero pad after sign", Sprintf("%05d", -42), "-0042"},
      {"precision is min digits", Sprintf("%.3d", 7), "007"},
      {"zero with zero precision", Sprintf("[%.0d]", 0), "[]"},
      {"hex", Sprintf("%x %X", 255, 255), "ff FF"},
      {"hex prefix", Sprintf("%#x", 255), "0xff"},
      {"negative hex", Sprintf("%x", -255), "-ff"},
      {"octal binary", Sprintf("%o %b", 8, 5), "10 101"},
      {"char", Sprintf("%c%c", 65, 0x4E16), "A\xE4\xB8\x96"},
      {"quoted rune", Sprintf("%q", 97), "'a'"},
      {"unicode", Sprintf("%U", 0x1F600), "U+1F600"},
      {"int64 min", Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"uint8 is a number", Sprintf("%v", std::uint8_t{200}), "200"},
      {"int8 is a number", Sprintf("%v", std::int8_t{-5}), "-5"},
      {"char is a character", Sprintf("%v %d %q", 'a', 'a', 'a'), "a 97 'a'"},
      {"enum as number", Sprintf("%v", fmttest::Level::Low), "3"},
      {"bool", Sprintf("%t %v", true, false), "true false"},
      {"star width", Sprintf("%*d|", 5, 42), "   42|"},
      {"negative star width", Sprintf("%*d|", -4, 42), "42  |"},
      {"percent", Sprintf("100%%"), "100%"},
  });
}

// %v prints the fewest digits that read back as the same value. It turns to exponent form below
// 1e-4 and from 1e6 up, so 123456 stays plain and 1234567 becomes 1.234567e+06. The digits are
// chosen at the argument's own width: 0.1f treated as a double would print 0.10000000149011612.
TEST(Sprintf, FloatsUseGoDefaultForm) {
  Check({
      {"plain", Sprintf("%v", 3.14), "3.14"},
      {"integral", Sprintf("%v", 2.0), "2"},
      {"below exponent 6", Sprintf("%v", 123456.0), "123456"},
      {"exponent 6", Sprintf("%v", 1e6), "1e+06"},
      {"long exponent", Sprintf("%v", 1234567.0), "1.234567e+06"},
      {"small", Sprintf("%v", 0.0001), "0.0001"},
      {"smaller", Sprintf("%v", 0.00001), "1e-05"},
      {"float32 shortest", Sprintf("%v", 0.1f), "0.1"},
      {"negative zero", Sprintf("%v", -0.0), "-0"},
      {"%f default 6", Sprintf("%f", 3.14159), "3.141590"},
      {"%.2f", Sprintf("%.2f", 3.14159), "3.14"},
      {"width", Sprintf("%8.3f|", 3.14159), "   3.142|"},
      {"zero pad", Sprintf("%06.2f", -1.5), "-01.50"},
      {"%e", Sprintf("%e", 1234.5678), "1.234568e+03"},
      {"%E", Sprintf("%E", 1234.5678), "1.234568E+03"},
      {"%g", Sprintf("%g", 0.5), "0.5"},
      {"star precision", Sprintf("%.*f", 2, 3.14159), "3.14"},
      {"inf", Sprintf("%v %v", INFINITY, -INFINITY), "+Inf -Inf"},
      {"nan", Sprintf("%v", std::nan("")), "NaN"},
  });
}

TEST(Sprintf, TextVerbs) {
  const char* nullText = nullptr;
  // There is no NUL here, so the formatter has to use the array's bound; looking for a terminator
  // would read past the end.
  const char unterminated[3] = {'a', 'b', 'c'};
  // The rest of the eight bytes are NULs, and the text must end at the first of them instead of
  // filling the whole array.
  const char shortBuf[8] = "ab";
  // Width and precision count runes, not bytes: the accented sample is 3 bytes but 2 runes, so
  // "%4s" adds two blanks, and "%.2s" cuts after the whole second rune. %#q uses backquotes unless
  // the text holds one, since a raw string has no way to escape it.
  Check({
      {"string", Sprintf("%s: %v", std::string("abc"), std::string_view("def")), "abc: def"},
      {"literal array", Sprintf("%s", "lit"), "lit"},
      {"null C string", Sprintf("%s", nullText), "<nil>"},
      {"unterminated buffer stops at its end", Sprintf("%s|", unterminated), "abc|"},
      {"buffer stops at NUL", Sprintf("%s|", shortBuf), "ab|"},
      {"quoted", Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {"hex of bytes", Sprintf("%x", "hi"), "6869"},
      {"upper hex", Sprintf("%X", std::string("\xab")), "AB"},
      {"spaced hex", Sprintf("% x", "hi"), "68 69"},
      {"width", Sprintf("%6s|", "ab"), "    ab|"},
      {"left", Sprintf("%-4s|", "ab"), "ab  |"},
      {"width counts runes", Sprintf("%4s|", "h\xC3\xA9"), "  h\xC3\xA9|"},
      {"precision cuts runes", Sprintf("%.2s", "h\xC3\xA9llo"), "h\xC3\xA9"},
      {"ascii-only quote", Sprintf("%+q", "\xC3\xA9"), "\"\\u00e9\""},
      {"backquote", Sprintf("%#q", "abc"), "`abc`"},
      {"no backquote with backquote", Sprintf("%#q", "a`b"), "\"a`b\""},
      {"type", Sprintf("%T %T", 5, "x"), "int string"},
  });
}

TEST(Sprintf, ErrorsPrintTheirText) {
  const tef::error boom = tef::Errorf("boom");
  const tef::error none;
  // The static type is a pointer to a class derived from the error base, and it must print as an
  // error, not as an address.
  const std::shared_ptr<const tef::PlainError> typed = std::make_shared<tef::PlainError>("typed");
  // A null error is "<nil>" for %v and %s, but a verb that does not fit is still marked. For a set
  // error the marker names the class of the object behind the pointer, *PlainError, and not the
  // declared type.
  Check({
      {"%v", Sprintf("err: %v", boom), "err: boom"},
      {"%s", Sprintf("%s", boom), "boom"},
      {"%q", Sprintf("%q", boom), "\"boom\""},
      {"derived pointer", Sprintf("%v", typed), "typed"},
      {"object", Sprintf("%v", *typed), "typed"},
      {"null %v", Sprintf("%v", none), "<nil>"},
      {"null %s", Sprintf("%s", none), "<nil>"},
      {"null wrong verb", Sprintf("%d", none), "%!d(<nil>)"},
      {"wrong verb shows dynamic type", Sprintf("%d", boom), "%!d(*PlainError=boom)"},
      {"padded", Sprintf("%6v|", boom), "  boom|"},
  });
}

TEST(Sprintf, ListsMapsAndBytes) {
  const std::vector<int> ints{1, 2, 3};
  const std::vector<std::string> words{"a", "b"};
  const std::vector<std::uint8_t> bytes{0xde, 0xad};
  const std::array<std::byte, 2> raw{std::byte{0x68}, std::byte{0x69}};
  const std::vector<tef::error> errs{tef::Errorf("x"), nullptr};
  // Written in reverse order on purpose: the output follows the key order.
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  // The verb and its width apply to each element, so "%3d" pads every number and leaves the
  // brackets alone. Byte lists are the exception: %x and %X run the bytes together as "dead", and
  // %s reads 0x68 0x69 as "hi", while %v still shows a list of numbers.
  Check({
      {"ints", Sprintf("%v", ints), "[1 2 3]"},
      {"span", Sprintf("%v", std::span<const int>(ints).subspan(1)), "[2 3]"},
      {"array", Sprintf("%v", std::array<int, 2>{4, 5}), "[4 5]"},
      {"strings", Sprintf("%v", words), "[a b]"},
      {"empty", Sprintf("%v", std::vector<int>{}), "[]"},
      {"quoted elements", Sprintf("%q", words), "[\"a\" \"b\"]"},
      {"padded elements", Sprintf("%3d", ints), "[  1   2   3]"},
      {"nested", Sprintf("%v", std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {"errors", Sprintf("%v", errs), "[x <nil>]"},
      {"map sorted", Sprintf("%v", m), "map[a:1 b:2]"},
      {"bytes hex", Sprintf("%x", bytes), "dead"},
      {"bytes upper hex", Sprintf("%X", bytes), "DEAD"},
      {"bytes as numbers", Sprintf("%v", bytes), "[222 173]"},
      {"std::byte text", Sprintf("%s", raw), "hi"},
      {"optional empty", Sprintf("%v", std::optional<int>{}), "<nil>"},
      {"optional set", Sprintf("%v", std::optional<int>{5}), "5"},
  });
}

// A range whose elements are its own type is no list: walking it element by
// element never ends (a path or a JSON value printed that way overflowed the
// stack). Such a type has no text form until it is given one.
static_assert(!tef::text::detail::ListRange<std::filesystem::path>);
static_assert(!tef::text::detail::ListRange<nlohmann::json>);
static_assert(!tef::text::detail::ListRange<nlohmann::ordered_json>);
// Nested vectors must stay lists. Each level has a different element type, so the walk ends at
// int.
static_assert(tef::text::detail::ListRange<std::vector<std::vector<int>>>);

TEST(Sprintf, RecordsThroughTheHook) {
  const fmttest::Disk d{7, "disk"};
  const auto p = std::make_shared<fmttest::Disk>(d);
  const std::shared_ptr<fmttest::Disk> nullDisk;
  const fmttest::Shelf sh{"top", {{1, "a"}, {2, "b"}}};
  // A pointer to a record prints "&" and the record, and a null one prints "<nil>" without being
  // followed. A verb that suits one field can fail on the next: under %d the ID prints as 7, while
  // the string Name gets the wrong-verb marker inside the same braces.
  Check({
      {"%v", Sprintf("%v", d), "{7 disk}"},
      {"%+v names fields", Sprintf("%+v", d), "{ID:7 Name:disk}"},
      {"verb reaches members", Sprintf("%d", d), "{7 %!d(string=disk)}"},
      {"pointer", Sprintf("%+v", p), "&{ID:7 Name:disk}"},
      {"null pointer", Sprintf("%+v", nullDisk), "<nil>"},
      {"list of records", Sprintf("%v", std::vector<fmttest::Disk>{d}), "[{7 disk}]"},
      {"nested", Sprintf("%+v", sh), "{Label:top Disks:[{ID:1 Name:a} {ID:2 Name:b}]}"},
      {"stringer", Sprintf("%v %q", fmttest::Named{}, fmttest::Named{}), "named-thing \"named-thing\""},
  });
}

TEST(Sprintf, DurationsAsGoPrintsThem) {
  using namespace std::chrono_literals;
  // Below one second a single unit with a fraction is used, so 1500ns is 1.5 microseconds. From a
  // minute up the smaller units are kept even when zero: 180s is "3m0s". The chrono unit of the
  // argument does not show, and %d converts to nanoseconds first, so 2ms gives 2000000.
  Check({
      {"zero", Sprintf("%v", 0s), "0s"},
      {"nanos", Sprintf("%v", 15ns), "15ns"},
      {"micros", Sprintf("%v", 1500ns), "1.5\xC2\xB5s"},
      {"millis", Sprintf("%v", 150ms), "150ms"},
      {"seconds", Sprintf("%v", 3s), "3s"},
      {"fraction", Sprintf("%v", 3500ms), "3.5s"},
      {"hours", Sprintf("%v", 1h + 2min + 3s), "1h2m3s"},
      {"minutes only", Sprintf("%v", 180s), "3m0s"},
      {"negative", Sprintf("%v", -90s), "-1m30s"},
      {"%d is nanoseconds", Sprintf("%d", 2ms), "2000000"},
  });
}

TEST(Sprintf, PointersPrintAddresses) {
  int x = 1;
  const int* p = &x;
  const int* none = nullptr;
  // The address differs from run to run, so the checks cover its shape and that %p, %v and a void
  // pointer agree on it.
  const std::string got = Sprintf("%p", p);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.substr(0, 2), "0x");
  EXPECT_EQ(got, Sprintf("%v", p));
  EXPECT_EQ(Sprintf("%p", static_cast<const void*>(p)), got);
  EXPECT_EQ(Sprintf("%p", std::make_shared<int>(3)).substr(0, 2), "0x");
  // Null depends on the verb: %p still prints a number, while %v prints the nil text.
  EXPECT_EQ(Sprintf("%p", none), "0x0");
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
}

// Faults in a format never throw: they are marked in the text as Go marks them.
TEST(Sprintf, FaultMarkers) {
  const tef::error none;
  // A directive without an argument is marked in place, and unused arguments are listed at the end
  // with their types; a null error has none to show. A bad star argument is used up: after "x"
  // fails as a width, 1 is printed by %d without padding. A width of 9999999 is refused in the
  // same way instead of producing millions of blanks.
  Check({
      {"missing", Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {"missing without args", Sprintf("%v"), "%!v(MISSING)"},
      {"extra", Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)"},
      {"extra nil", Sprintf("x", none), "x%!(EXTRA <nil>)"},
      {"wrong verb string", Sprintf("%d", "x"), "%!d(string=x)"},
      {"wrong verb int", Sprintf("%s", 5), "%!s(int=5)"},
      {"wrong verb bool", Sprintf("%d", true), "%!d(bool=true)"},
      {"wrong verb float", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {"unknown verb", Sprintf("%z", 1), "%!z(int=1)"},
      {"no verb", Sprintf("abc%"), "abc%!(NOVERB)"},
      {"bad width", Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {"bad precision", Sprintf("%.*d", "x", 1), "%!(BADPREC)1"},
      {"huge width", Sprintf("%9999999d", 1), "%!(BADWIDTH)1"},
      {"no directives", Sprintf("plain text"), "plain text"},
  });
}

TEST(Quote, Escapes) {
  // Newline, tab and carriage return have short forms, while 0x07 appears as \x07. That row passes
  // a length of 4 to keep its last NUL. The invalid-byte row splits its literal because a hex
  // escape would take the following "b" as another digit.
  Check({
      {"empty", Quote(""), "\"\""},
      {"quote and backslash", Quote("a\"b\\c"), "\"a\\\"b\\\\c\""},
      {"named escapes", Quote("\n\t\r"), "\"\\n\\t\\r\""},
      {"other controls in hex", Quote(std::string("\x01\x07\x1b\0", 4)), "\"\\x01\\x07\\x1b\\x00\""},
      {"del", Quote("\x7f"), "\"\\x7f\""},
      {"valid utf-8 kept", Quote("h\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80"),
       "\"h\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      {"invalid byte", Quote("a\xff" "b"), "\"a\\xffb\""},
      {"truncated sequence", Quote("\xE4\xB8"), "\"\\xe4\\xb8\""},
      {"overlong", Quote("\xC0\xAF"), "\"\\xc0\\xaf\""},
      {"surrogate", Quote("\xED\xA0\x80"), "\"\\xed\\xa0\\x80\""},
      {"past U+10FFFF", Quote("\xF4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""},
      {"C1 control", Quote("\xC2\x85"), "\"\\u0085\""},
      {"line separator", Quote("\xE2\x80\xA8"), "\"\\u2028\""},
  });
  std::string out = "msg=";
  // Adds to the end of out and leaves the text already there untouched.
  tef::text::AppendQuoted(out, "x\ny");
  EXPECT_EQ(out, "msg=\"x\\ny\"");
}

TEST(SprintList, ArgumentsAsOneValue) {
  const tef::error none;
  // The first argument is a value like the others, so its "%s" stays as written and "pool1"
  // follows after a blank. Each argument prints as %v would print it, so a vector keeps its own
  // brackets inside the outer pair, and no arguments give an empty pair.
  Check({
      {"none", SprintList(), "[]"},
      {"one", SprintList("A"), "[A]"},
      {"format is not filled", SprintList("Started PendingQManager.. %s", "pool1"),
       "[Started PendingQManager.. %s pool1]"},
      {"mixed", SprintList(1, "a", tef::Errorf("boom"), none, true), "[1 a boom <nil> true]"},
      {"list inside", SprintList(std::vector<int>{1, 2}), "[[1 2]]"},
  });
}

}  // namespace
