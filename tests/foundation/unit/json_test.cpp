/*
 * Checks the rules for turning JSON text into bound C++ records and back, with Sample as the main
 * record and Chunk as the small one. Inputs go through DecodeWhole, which wants one value and
 * nothing after it, or DecodeStream, which stops at the end of the first value and returns the
 * bytes used. Tests then compare the target and the error text, because a failed decode must leave
 * the target as it was. ValueScanner is also driven directly, fed in pieces and then closed with
 * Finish. The last tests take the other direction, through EncodeJSON.
 */
#include "foundation/text/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/calmsg/calmsg.h"

namespace tef::text {
namespace {

using calmsg::Chunk;

// One member of every kind the binder handles.
struct Sample {
  // The widths matter: limits are checked against the member's own type, so 256 for this one is an
  // error and does not wrap to 0.
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  bool B = false;
  std::string S;
  std::vector<Chunk> L;
  Chunk Nested;
  Time T;
  // Decoding stores the real text, which Reveal returns, while encoding writes a mask. A record
  // that is encoded and decoded again therefore does not get this value back.
  Secret Sec;
  // Starts as JSON null, as a default nlohmann::json does. It is bound with kJSONObjectOnly, so an
  // array or a string for it is a type error even though the C++ type could hold either.
  nlohmann::json Obj;
  // Bound without a key, so it is neither filled from a key that spells its name nor written out.
  std::string NoKey;

  // Ties each member to its JSON key. The order here is the order in which keys are written, so
  // moving an entry changes the encoded text that KeysInDeclarationOrderAndMaskedSecrets expects.
  // A member left out of the tuple would not be covered by the tests.
  static constexpr auto Fields() {
    return std::make_tuple(Member("U8", &Sample::U8, "u8"), Member("U16", &Sample::U16, "u16"),
                           Member("U32", &Sample::U32, "u32"), Member("U64", &Sample::U64, "u64"),
                           Member("I32", &Sample::I32, "i32"), Member("I64", &Sample::I64, "i64"),
                           Member("B", &Sample::B, "b"), Member("S", &Sample::S, "s"),
                           Member("L", &Sample::L, "list"), Member("Nested", &Sample::Nested, "nested"),
                           Member("T", &Sample::T, "t"), Member("Sec", &Sample::Sec, "sec"),
                           Member("Obj", &Sample::Obj, "obj", kJSONObjectOnly),
                           Member("NoKey", &Sample::NoKey));
  }
};

struct DecodeCase {
  const char* name;
  std::string input;
  // Empty: must succeed and check must hold. Otherwise a part of the error.
  std::string error;
  // Does nothing by default, so rows that expect an error can leave it out; it runs only after a
  // successful decode.
  std::function<void(const Sample&)> check = [](const Sample&) {};
};

// Runs one table through DecodeWhole, good inputs first, then wrong types, integer ranges and
// malformed text. A new rule needs just a row: an empty error string selects the success path,
// anything else is searched for in the message.
TEST(JsonDecode, TableOfCases) {
  // Integers are judged by how they are written as well as by value. 1.0 and 1e3 are refused for
  // u32 though both are whole numbers, and -0 is accepted for i32 as 0 but refused for u32,
  // because the minus sign makes it a signed number. Type errors name the full path, as in
  // nested.chunkid.
  const std::vector<DecodeCase> cases = {
      {"keys ignore letter case", R"({"U8":1,"S":"x","NESTED":{"ChunkId":"c"}})", "",
       [](const Sample& s) {
         EXPECT_EQ(s.U8, 1);
         EXPECT_EQ(s.S, "x");
         // Letter case is ignored inside nested records as well: NESTED finds nested, and ChunkId
         // finds chunkid.
         EXPECT_EQ(s.Nested.ChunkID, "c");
       }},
      {"last of a repeated key wins", R"({"s":"a","s":"b"})", "", [](const Sample& s) { EXPECT_EQ(s.S, "b"); }},
      {"last wins across letter case", R"({"s":"a","S":"b","s":"c","S":"d"})", "",
       [](const Sample& s) { EXPECT_EQ(s.S, "d"); }},
      {"unknown keys of any shape are ignored",
       R"({"zz":{"a":[1,{"b":null}],"c":"d"},"yy":[[[]]],"xx":1.5,"s":"kept"})", "",
       [](const Sample& s) { EXPECT_EQ(s.S, "kept"); }},
      {"member without a key is not read", R"({"NoKey":"x","nokey":"y"})", "",
       [](const Sample& s) { EXPECT_EQ(s.NoKey, ""); }},
      {"null and absent keep the zero value", R"({"u8":null,"s":null,"list":null,"nested":null,"t":null})", "",
       [](const Sample& s) {
         EXPECT_EQ(s.U8, 0);
         EXPECT_TRUE(s.L.empty());
         EXPECT_TRUE(s.T.IsZero());
       }},
      {"integer limits", R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,
          "i32":-2147483648,"i64":-9223372036854775808})",
       "",
       [](const Sample& s) {
         EXPECT_EQ(s.U8, 255);
         EXPECT_EQ(s.U16, 65535);
         EXPECT_EQ(s.U32, 4294967295u);
         // This value fits neither int64_t nor, exactly, a double, so a detour through either type
         // would show up here.
         EXPECT_EQ(s.U64, 18446744073709551615ull);
         EXPECT_EQ(s.I32, INT32_MIN);
         EXPECT_EQ(s.I64, INT64_MIN);
       }},
      {"negative zero is a signed integer", R"({"i32":-0})", "", [](const Sample& s) { EXPECT_EQ(s.I32, 0); }},
      {"lists and nested records", R"({"list":[{"chunkid":"a"},{"CHUNKID":"b"},{}]})", "",
       [](const Sample& s) {
         ASSERT_EQ(s.L.size(), 3u);
         EXPECT_EQ(s.L[0].ChunkID, "a");
         EXPECT_EQ(s.L[1].ChunkID, "b");
         EXPECT_EQ(s.L[2].ChunkID, "");
       }},
      {"time in RFC 3339", R"({"t":"2024-02-29T23:30:00.25+01:00"})", "",
       [](const Sample& s) { EXPECT_EQ(s.T.FormatRFC3339(), "2024-02-29T22:30:00.25Z"); }},
      {"secret from a string", R"({"sec":"s3cr3t"})", "", [](const Sample& s) { EXPECT_EQ(s.Sec.Reveal(), "s3cr3t"); }},
      {"JSON object member", R"({"obj":{"k":[1,"x",{"n":null}],"k2":true,"k2":false}})", "",
       [](const Sample& s) {
         // nlohmann::json keeps keys sorted and unique, so the dump has a fixed order. The
         // repeated k2 ends as false, the same last-wins rule that bound members follow.
         EXPECT_EQ(s.Obj.dump(), R"({"k":[1,"x",{"n":null}],"k2":false})");
       }},
      {"escapes and multi-byte text", R"({"s":"a\u00e9\ud83d\ude00\n\"é"})", "",
       [](const Sample& s) { EXPECT_EQ(s.S, "a\xc3\xa9\xf0\x9f\x98\x80\n\"\xc3\xa9"); }},

      // Wrong JSON types.
      {"string for an integer", R"({"u64":"5"})", "json: cannot unmarshal string into field u64 of type uint64"},
      {"number for a string", R"({"s":5})", "cannot unmarshal number into field s of type string"},
      {"string for a bool", R"({"b":"true"})", "cannot unmarshal string into field b of type bool"},
      {"number for a bool", R"({"b":1})", "cannot unmarshal number into field b of type bool"},
      {"object for a list", R"({"list":{}})", "cannot unmarshal object into field list"},
      {"number in a list of records", R"({"list":[{"chunkid":"a"},5]})", "cannot unmarshal number into field list"},
      {"wrong type inside a nested record", R"({"nested":{"chunkid":true}})",
       "cannot unmarshal bool into field nested.chunkid of type string"},
      {"array at the top", R"([1])", "cannot unmarshal array into value of type"},
      {"string at the top", R"("x")", "cannot unmarshal string into value of type"},
      {"array for an object member", R"({"obj":[1]})", "cannot unmarshal array into field obj"},
      {"string for an object member", R"({"obj":"x"})", "cannot unmarshal string into field obj"},
      {"number for a secret", R"({"sec":1})", "cannot unmarshal number into field sec"},
      {"bad time text", R"({"t":"yesterday"})", "field t of type time"},

      // Integers: plain, within range.
      {"uint8 over range", R"({"u8":256})", "field u8 of type uint8: out of range"},
      {"uint16 over range", R"({"u16":65536})", "field u16 of type uint16"},
      {"uint32 over range", R"({"u32":4294967296})", "field u32 of type uint32"},
      {"uint64 over range", R"({"u64":18446744073709551616})", "field u64 of type uint64"},
      {"negative for unsigned", R"({"u32":-1})", "field u32 of type uint32"},
      {"negative zero for unsigned", R"({"u32":-0})", "field u32 of type uint32"},
      {"int32 over range", R"({"i32":2147483648})", "field i32 of type int32"},
      {"int32 under range", R"({"i32":-2147483649})", "field i32 of type int32"},
      {"int64 under range", R"({"i64":-9223372036854775809})", "field i64 of type int64"},
      {"fraction", R"({"u32":1.0})", "field u32 of type uint32"},
      {"exponent", R"({"u32":1e3})", "field u32 of type uint32"},
      {"exponent on signed", R"({"i64":2E2})", "field i64 of type int64"},

      // Malformed text.
      {"empty", "", "unexpected end of JSON input"},
      {"only white space", " \n\t ", "unexpected end of JSON input"},
      {"unterminated object", R"({"s":"x")", "unexpected end of JSON input"},
      {"missing value", R"({"s":})", "syntax error"},
      {"trailing comma", R"({"list":[1,]})", "syntax error"},
      {"bare word", R"(nul)", "json:"},
      {"single quotes", R"({'s':'x'})", "syntax error"},
      {"comment", R"({"s":"x"/* c */})", "json:"},
      {"leading zero", R"({"u8":01})", "json:"},
      {"raw control character in a string", "{\"s\":\"a\x01\"}", "json:"},
      {"invalid byte outside a string", "{\"s\":\"a\"\xff}", "json:"},
      {"invalid byte as a value", "{\"s\":\xff}", "json:"},
      {"trailing garbage", R"({"s":"x"} x)", "after top-level value"},
      {"second value", R"({"s":"x"}{"s":"y"})", "after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each row; the rows that expect zero values would otherwise see what an
    // earlier row stored.
    Sample s;
    error err = DecodeWhole(c.input, s);
    if (c.error.empty()) {
      // The message after the assertion is built only when it fails, which is when err is not
      // null, so the call through err is valid there.
      ASSERT_EQ(err, nullptr) << err->Error();
      c.check(s);
    } else {
      // Must be an ASSERT, since the next lines call through err. It also ends the whole test, so
      // later rows do not run.
      ASSERT_NE(err, nullptr);
      EXPECT_NE(err->Error().find(c.error), std::string::npos) << err->Error();
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix check: every error in the table must begin with "json: ".
      EXPECT_EQ(err->Error().rfind("json: ", 0), 0u) << err->Error();
    }
  }
}

// Decoding is all or nothing. Members read before the failure must not reach the target, whether
// the failure is a type error or text that breaks off.
TEST(JsonDecode, FailureLeavesTheTargetUnchanged) {
  Sample s;
  // Values other than zero, so that a target reset to its defaults is caught as well as one that
  // was partly overwritten.
  s.S = "before";
  s.U32 = 7;
  s.L = {Chunk{"old"}};
  // The first members are fine, a later one is not; a syntax error comes even
  // later. Nothing of it may land.
  for (std::string in : {R"({"s":"after","list":[{"chunkid":"new"}],"u32":"bad"})",
                         R"({"s":"after","list":[],"u32":1,)"}) {
    SCOPED_TRACE(in);
    ASSERT_NE(DecodeWhole(in, s), nullptr);
    EXPECT_EQ(s.S, "before");
    EXPECT_EQ(s.U32, 7u);
    ASSERT_EQ(s.L.size(), 1u);
    EXPECT_EQ(s.L[0].ChunkID, "old");
  }
  // Null and absent members keep what the target held; a present list is
  // replaced, not appended to.
  ASSERT_EQ(DecodeWhole(R"({"s":null,"list":[{"chunkid":"n"}]})", s), nullptr);
  EXPECT_EQ(s.S, "before");
  EXPECT_EQ(s.U32, 7u);
  // One element, not two: the decoded list took the place of the old one.
  ASSERT_EQ(s.L.size(), 1u);
  EXPECT_EQ(s.L[0].ChunkID, "n");
}

// The bad type for u8 comes first in the text, yet the broken syntax after it is what gets
// reported. A caller can thus rely on a type error meaning that the text itself was well formed.
TEST(JsonDecode, SyntaxErrorIsReportedEvenAfterATypeError) {
  Sample s;
  error err = DecodeWhole(R"({"u8":"x","s":})", s);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("syntax error"), std::string::npos) << err->Error();
}

// Error text may end up in logs, so it must not carry any of the input, whichever way the decode
// fails.
TEST(JsonDecode, ErrorsNeverQuoteTheInput) {
  const std::string secret = "AKIAverysecretvalue";
  // The marker is put in different places: a value of the wrong type, unfinished text, text after
  // the value, object keys, a bare word and an unreadable time. Each takes its own way to an error
  // message.
  const std::vector<std::string> inputs = {
      R"({"u64":")" + secret + R"("})",
      R"({"sec":")" + secret + R"(",)",
      R"({"sec":")" + secret + "\xff\",",
      R"({"sec":")" + secret + R"("} )" + secret,
      R"({")" + secret + R"(":1,"s":)" + secret + "}",
      R"({"obj":{")" + secret + R"(":1},"u8":)" + secret + "}",
      R"({"t":")" + secret + R"("})",
      secret,
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    Sample s;
    error err = DecodeWhole(in, s);
    ASSERT_NE(err, nullptr);
    // Looks for the first four letters only, so a message that quotes a shortened piece of the
    // value fails too.
    EXPECT_EQ(err->Error().find("AKIA"), std::string::npos) << err->Error();
    // (Stream mode accepts the one with text after the value.)
    Result<std::size_t> r = DecodeStream(in, s);
    if (r.err) {
      EXPECT_EQ(r.err->Error().find("AKIA"), std::string::npos) << r.err->Error();
    }
  }
}

TEST(JsonDecode, StreamReadsTheFirstValueOnly) {
  struct StreamCase {
    std::string input;
    // Counts from the start of the input through the last byte of the value. Leading space is
    // included, so two spaces and a 15-byte object give 17; whatever follows, even a newline, is
    // not.
    std::size_t consumed;
    std::string chunk;
  };
  const std::vector<StreamCase> cases = {
      {R"({"chunkid":"a"})", 15, "a"},
      {R"({"chunkid":"a"} trailing garbage)", 15, "a"},
      {R"(  {"chunkid":"a"}{"chunkid":"b"})", 17, "a"},
      {"{\"chunkid\":\"}{\\\"\"}\n", 18, "}{\""},
      {R"({"chunkid":"a","x":[{"y":"]"}]}])", 31, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Chunk ch;
    Result<std::size_t> r = DecodeStream(c.input, ch);
    ASSERT_EQ(r.err, nullptr) << r.err->Error();
    EXPECT_EQ(r.value, c.consumed);
    EXPECT_EQ(ch.ChunkID, c.chunk);
  }
  // The same rules as whole-text decoding apply to the value itself.
  for (std::string bad : {R"({"chunkid":5} x)", R"({"chunkid":"a")", "", "  ", R"({"chunkid":"a",} x)",
                          "{\"chunkid\":\"a\"\xff}"}) {
    SCOPED_TRACE(bad);
    // Set anew for each input, so the check below shows that this very failure left the target
    // alone.
    Chunk ch{"kept"};
    Result<std::size_t> r = DecodeStream(bad, ch);
    EXPECT_NE(r.err, nullptr);
    EXPECT_EQ(ch.ChunkID, "kept");
  }
}

// Nesting that is too deep must come back as an error. A parser that calls itself for each level
// could run out of stack here and end the process, which no assertion could report.
TEST(JsonDecode, DeepNestingIsRefusedWithoutCrashing) {
  for (std::size_t depth : {std::size_t{20000}, std::size_t{1} << 20}) {
    // The lists sit under an unknown key, so the depth limit has to hold for ignored members too.
    std::string deep = R"({"zz":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    Sample s;
    error err = DecodeWhole(deep, s);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find("max depth"), std::string::npos) << err->Error();
    std::string objs;
    // Repeats the opening of an object under obj, a key Sample does bind, so the nesting also runs
    // through the member that keeps arbitrary JSON.
    for (std::size_t i = 0; i < depth; ++i) objs += R"({"obj":)";
    objs += "1";
    objs += std::string(depth, '}');
    EXPECT_NE(DecodeWhole(objs, s), nullptr);
    EXPECT_NE(DecodeStream(deep, s).err, nullptr);
  }
  // Moderate nesting in an unknown member or the JSON object member is fine.
  std::string ok = R"({"zz":)" + std::string(500, '[') + std::string(500, ']') + R"(,"obj":{"a":)" +
                   std::string(500, '[') + std::string(500, ']') + "}}";
  Sample s;
  EXPECT_EQ(DecodeWhole(ok, s), nullptr);
  EXPECT_TRUE(s.Obj.is_object());
}

// Strings are read leniently: each byte that is not part of a valid UTF-8
// sequence, and each escaped unpaired surrogate, becomes U+FFFD; only what
// JSON itself refuses is refused.
TEST(JsonDecode, InvalidUTF8ReadsAsReplacementCharacters) {
  // U+FFFD in UTF-8. It takes three bytes, so replaced text can be longer than the input.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string input;  // the string value's text between the quotes
    std::string want;
  } cases[] = {
      {"stray byte", "a\xff", "a" + R},
      {"continuation byte alone", "\x80z", R + "z"},
      {"truncated sequence", "\xe2\x82", R + R},
      {"truncated sequence before ASCII", "\xe2\x82" "A", R + R + "A"},
      {"overlong form", "\xc0\xaf", R + R},
      {"encoded surrogate", "\xed\xa0\x80", R + R + R},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"valid sequences kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"lone high surrogate escape", "\\ud800", R},
      {"high surrogate escape before a letter", "\\uD800\\u0041", R + "A"},
      {"lone low surrogate escape", "\\udc00x", R + "x"},
      {"escaped pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"high escape before a pair", "\\ud800\\ud800\\udc00", R + "\xf0\x90\x80\x80"},
      {"escaped quote and backslash untouched", "\\\"\\\\\xff", "\"\\" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    error err = DecodeWhole("{\"s\":\"" + c.input + "\"}", s);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(s.S, c.want);
    // Stream mode must give the same text; the extra word after the object shows that decoding
    // stopped at its end.
    Chunk ch;
    ASSERT_EQ(DecodeStream("{\"chunkid\":\"" + c.input + "\"} rest", ch).err, nullptr);
    EXPECT_EQ(ch.ChunkID, c.want);
  }

  // In keys and in ignored members too: an ignored member never fails the
  // text, and a key with an invalid byte matches no member.
  Sample s;
  ASSERT_EQ(DecodeWhole("{\"zz\":\"\xff\",\"\xff\":[\"\xc0\"],\"s\xff\":\"no\",\"sec\":\"k\xfe\",\"s\":\"ok\"}", s),
            nullptr);
  EXPECT_EQ(s.S, "ok");
  EXPECT_EQ(s.Sec.Reveal(), "k" + R);
  // The JSON object member keeps the replacement too.
  ASSERT_EQ(DecodeWhole("{\"obj\":{\"k\xff\":\"v\xff\"}}", s), nullptr);
  // By default dump throws on invalid UTF-8, so this passes only if the key and the value were
  // already repaired when they were stored.
  EXPECT_EQ(s.Obj.dump(), "{\"k" + R + "\":\"v" + R + "\"}");
}

// What decoding builds is bounded: a text over the budget is refused by the
// scan before the parser runs (a syntax error at its end is never reached),
// and a real list of thousands of chunk ids stays well inside it.
TEST(JsonDecode, DecodingBudget) {
  // 4201 chunk ids: about 200 KB, as a real release of a large file.
  std::string ids = R"({"list":[)";
  // Starting at 100000000000 keeps the number at twelve digits, which makes each id 36 characters.
  // Counted as objects, lists and commas, the text holds 4202 + 1 + 4200 = 8403 items, so the
  // default item budget cannot be set below that.
  for (int i = 0; i < 4201; ++i) {
    if (i > 0) ids += ",";
    ids += R"({"chunkid":"0f8b3c1e-6a57-4c2b-9d0e-)" + std::to_string(100000000000 + i) + R"("})";
  }
  ids += "]}";
  ASSERT_GT(ids.size(), 200000u);
  Sample s;
  ASSERT_EQ(DecodeWhole(ids, s), nullptr);
  EXPECT_EQ(s.L.size(), 4201u);
  ASSERT_EQ(DecodeStream(ids, s).err, nullptr);

  std::string many = R"({"list":[{})";
  // The list already has one element, so these commas alone use up the whole item budget and the
  // objects and the list go past it.
  for (std::size_t i = 0; i < kMaxJSONItems; ++i) many += ",{}";
  std::string big_string = R"({"zz":")" + std::string(kMaxJSONTokenBytes, 'x') + R"(","s":"a"})";
  std::string big_number = R"({"zz":)" + std::string(kMaxJSONTokenBytes + 1, '1') + "}";
  struct Over {
    const char* name;
    std::string input;
    const char* error;
  } over[] = {
      {"items in a list", many + "]}", "items"},
      {"items, then a syntax error", many + ",]}", "items"},
      {"items in an ignored member", R"({"zz":[)" + many.substr(9) + "]}", "items"},
      {"one long string", big_string, "bytes of strings"},
      {"one long number", big_number, "bytes of strings"},
      // Each such byte reads as three: what decoding builds stays in budget.
      {"bytes that read as U+FFFD", R"({"zz":")" + std::string(kMaxJSONTokenBytes / 3 + 1, '\xff') + R"("})",
       "bytes of strings"},
  };
  // Each text must fail with the budget message and not another one, even where broken syntax
  // follows. The target keeps its value, although one of the texts sets s after the long string.
  for (const auto& c : over) {
    SCOPED_TRACE(c.name);
    Sample kept;
    kept.S = "before";
    error err = DecodeWhole(c.input, kept);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find("over the decoding budget"), std::string::npos) << err->Error();
    EXPECT_NE(err->Error().find(c.error), std::string::npos) << err->Error();
    EXPECT_EQ(kept.S, "before");
    EXPECT_NE(DecodeStream(c.input, kept).err, nullptr);
  }

  // Only the first value counts in stream decoding.
  Chunk ch;
  ASSERT_EQ(DecodeStream(R"({"chunkid":"a"} )" + many, ch).err, nullptr);
  EXPECT_EQ(ch.ChunkID, "a");

  // The budget is the caller's to set: at it passes, one over fails.
  DecodeOptions small;
  small.max_items = 5;         // three objects, the list and one comma
  small.max_token_bytes = 16;  // the key's byte and the value's
  EXPECT_EQ(DecodeWhole(R"({"list":[{},{}]})", s, small), nullptr);
  // The third element adds an object and a comma, which takes the count from 5 to 7.
  EXPECT_NE(DecodeWhole(R"({"list":[{},{},{}]})", s, small), nullptr);
  EXPECT_EQ(DecodeWhole(R"({"s":"012345678901234"})", s, small), nullptr);
  // Sixteen bytes of value and one of key make 17, one over.
  EXPECT_NE(DecodeWhole(R"({"s":"0123456789012345"})", s, small), nullptr);
}

// The scanner finds the same end of the first value whatever pieces the text
// arrives in, which is how a request body is read.
TEST(JsonDecode, ScannerFindsTheValueEndAcrossPieces) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {R"({"chunkid":"a"} trailing)", 15},
      {"  {\"chunkid\":\"}{\\\"\"}\n", 20},
      {R"({"a":[{"y":"]"}]}])", 17},
      {R"("text" x)", 6},
      {"12 x", 2},
      {"] x", 1},
  };
  for (const auto& [text, end] : cases) {
    SCOPED_TRACE(text);
    // A step of 1 parts a backslash from the quote it escapes, so the scanner has to remember its
    // state between calls. The last step hands over the whole text at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
      ValueScanner sc;
      std::size_t taken = 0;
      for (std::size_t i = 0; i < text.size() && !sc.done(); i += step) {
        // Feed returns how much of the piece belongs to the value. With a step of 7 the first text
        // gives 7 + 7 + 1 = 15, and the rest of the third piece is left for the caller.
        taken += sc.Feed(std::string_view(text).substr(i, step));
      }
      sc.Finish();
      EXPECT_TRUE(sc.done());
      // No error even for the lone closing bracket: the scanner finds where a value ends and
      // leaves the grammar to the decoder.
      EXPECT_EQ(sc.err(), nullptr);
      EXPECT_EQ(taken, end) << "step " << step;
      EXPECT_EQ(sc.consumed(), end);
    }
  }
  ValueScanner unfinished;
  unfinished.Feed(R"({"a":"b)");
  // The string and the object are still open, and Finish cannot close them, so callers have to
  // check done afterwards.
  unfinished.Finish();
  EXPECT_FALSE(unfinished.done());
  ValueScanner bare;
  bare.Feed("1234");
  // A number has no closing character, so when the input stops right after its digits it is Finish
  // that settles the end.
  bare.Finish();
  EXPECT_TRUE(bare.done());
  EXPECT_EQ(bare.consumed(), 4u);
}

TEST(JsonDecode, OversizedInputIsRefused) {
  // Just over the request body cap, in both modes, before any parsing.
  std::string big(kMaxJSONBody + 1, ' ');
  big.front() = '{';
  big.back() = '}';
  Chunk ch{"kept"};
  error err = DecodeWhole(big, ch);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("over the limit"), std::string::npos) << err->Error();
  EXPECT_NE(DecodeStream(big, ch).err, nullptr);
  EXPECT_EQ(ch.ChunkID, "kept");

  // The limit is the caller's to set.
  DecodeOptions small;
  small.max_bytes = 16;
  EXPECT_EQ(DecodeWhole(R"({"chunkid":"a"})", ch, small), nullptr);  // 15 bytes
  EXPECT_EQ(DecodeWhole(R"({"chunkid":"ab"})", ch, small), nullptr);  // 16 bytes: at the limit
  // 17 bytes, one over the limit.
  EXPECT_NE(DecodeWhole(R"({"chunkid":"abc"})", ch, small), nullptr);
}

// Compares the whole output, so key order, escaping and number format are all fixed. Members with
// zero values are written, not skipped, and <, & and > stay as they are.
TEST(JsonEncode, KeysInDeclarationOrderAndMaskedSecrets) {
  Sample s;
  s.U8 = 255;
  s.I64 = -5;
  s.B = true;
  s.S = "q\"\n<&>";
  s.L = {Chunk{"a"}};
  s.Nested.ChunkID = "n";
  // The second argument is in microseconds: 120000 is 0.12 s, written as .12 without trailing
  // zeros.
  s.T = Time::FromUnix(1700000000, 120000);
  s.Sec = Secret(std::string("hunter2"));
  // Its keys come out as a, then z: the declaration order applies to the record's members, while
  // nlohmann::json sorts its own.
  s.Obj = nlohmann::json::parse(R"({"z":1,"a":[true]})");
  s.NoKey = "not written";
  Result<std::string> r = EncodeJSON(s);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value,
            R"({"u8":255,"u16":0,"u32":0,"u64":0,"i32":0,"i64":-5,"b":true,"s":"q\"\n<&>",)"
            R"("list":[{"chunkid":"a"}],"nested":{"chunkid":"n"},"t":"2023-11-14T22:13:20.12Z",)"
            R"("sec":"[REDACTED]","obj":{"a":[true],"z":1}})");
}

TEST(JsonEncode, InvalidUTF8IsReplacedNotThrown) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  Chunk c{"a\xff" "b"};
  Result<std::string> r = EncodeJSON(c);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value, "{\"chunkid\":\"a\xef\xbf\xbd" "b\"}");
}

}  // namespace
}  // namespace tef::text
