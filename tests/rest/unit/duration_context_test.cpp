/*
 * Checks durations as text in both directions, then the cancellation, deadlines and values of
 * contexts. The duration tests run tables that reach both ends of the signed 64-bit nanosecond
 * range. The context tests derive chains of contexts and check that an end travels from parent to
 * child but not back, and that the first reason stays. Limits on successful waits are much longer
 * than the event they wait for, so a slow machine does not fail them.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "rest/rest/context.h"
#include "rest/rest/duration.h"

namespace tef::rest {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptedForms) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"30s", 30s},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {"2h45m", 2h + 45min},
      {"1.5h", 90min},
      {"-5s", -5s},
      {"+1s", 1s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"10ns", 10ns},
      {"7us", 7us},
      {"7\xC2\xB5s", 7us},  // micro sign
      {"7\xCE\xBCs", 7us},  // Greek mu
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      // Digits beyond what the value can hold only lengthen the fraction.
      {"1.50000000000000000000000s", 1500ms},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(r.err, nullptr) << c.text << ": " << ErrText(r.err);
    EXPECT_EQ(r.value, c.want) << c.text;
  }
}

// A unit is required except for zero, units are case-sensitive, and no spaces or exponents are
// taken. 3000000h has the right form but exceeds the range, which ends a little past 2562047h.
TEST(ParseDuration, RefusedForms) {
  for (const char* text : {"", "abc", "1", "s", ".s", ".", "-", "+", "1x", "1S", "1 s", " 1s", "1s ",
                           "1.5.5s", "3000000h", "9223372036854775808ns", "1e3s", "--1s", "0x10s"}) {
    auto r = ParseDuration(text);
    EXPECT_NE(r.err, nullptr) << "'" << text << "' parsed as " << r.value.count();
  }
}

// Parts that are each in range but whose sum is not: the running sum must
// not wrap round to a small (or zero) duration.
TEST(ParseDuration, SumsBeyondTheRangeAreRefused) {
  // 9223372036854775808 is 2^63, so two such parts make 2^64, which is 0 in 64 bits, and a further
  // 1ms would pass as a plain 1ms. Three make 2^63 again, which under a minus sign would look like
  // a proper INT64_MIN.
  for (const char* text : {"9223372036854775808ns9223372036854775808ns",
                           "9223372036854775808ns9223372036854775808ns1ms",
                           "-9223372036854775808ns9223372036854775808ns",
                           "-9223372036854775808ns9223372036854775808ns9223372036854775808ns",
                           "2562047h47m16.854775808s9223372036854775808ns",
                           "9223372036854775807ns1ns",
                           "2562047h47m16.854775808s"}) {
    auto r = ParseDuration(text);
    EXPECT_NE(r.err, nullptr) << "'" << text << "' parsed as " << r.value.count();
    if (r.err) {
      // The message quotes the whole input, not just the part that overflowed.
      EXPECT_EQ(ErrText(r.err), std::string("time: invalid duration \"") + text + "\"");
    }
  }
  // The ends of the range are still reached by a sum.
  struct Case {
    // The negative side reaches one nanosecond further: 9223372036854775807 + 1 is accepted only
    // under a leading minus.
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"9223372036854775806ns1ns", INT64_MAX},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-9223372036854775807ns1ns", INT64_MIN},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(r.err, nullptr) << c.text << ": " << ErrText(r.err);
    EXPECT_EQ(r.value.count(), c.want) << c.text;
  }
}

// Below a second one unit carries a fraction (1204us is 1.204ms); from a minute up, lower units
// stay even when zero, as in 2h45m0s. INT64_MIN has no positive counterpart, so its sign can't be
// dropped by plain negation.
TEST(FormatDuration, ShortForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1204us, "1.204ms"},
      {1500ms, "1.5s"},
      {2h + 45min, "2h45m0s"},
      {90s + 500ms, "1m30.5s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_FALSE(bg.Deadline().has_value());
  // False means the time ran out with the context still not done.
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, DeadlinePassesAndCancelReasonsStick) {
  auto [c, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_EQ(c.Err(), ErrDeadlineExceeded());
  // Cancelling after expiry keeps the first reason.
  cancel();
  EXPECT_EQ(c.Err(), ErrDeadlineExceeded());

  // A negative timeout puts the deadline in the past, so the context is done at once, without a
  // wait.
  auto [past, cancel2] = WithTimeout(Context::Background(), -5s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded());
  cancel2();
}

TEST(Context, CancelReachesDerivedContextsAndWakesWaiters) {
  auto parent = WithCancel(Context::Background());
  Context valued = parent.ctx.WithValue(ContextKey("test", "k"), std::string("v"));
  auto child = WithTimeout(valued, 1h);
  // A child's deadline never extends its parent's.
  auto tight = WithTimeout(Context::Background(), 1s);
  auto loose = WithTimeout(tight.ctx, 1h);
  // The child asked for an hour but reports the parent's one-second deadline exactly.
  EXPECT_EQ(loose.ctx.Deadline(), tight.ctx.Deadline());

  // The delay lets the main thread normally enter WaitFor first, so the cancel has to wake a
  // waiter.
  std::thread t([cancel = parent.cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The child's own deadline is an hour away, so true within ten seconds comes from the parent's
  // cancel. This stays an EXPECT because returning before join() would destroy a joinable thread
  // and terminate the program.
  EXPECT_TRUE(child.ctx.WaitFor(10s));
  t.join();
  EXPECT_EQ(child.ctx.Err(), ErrCanceled());
  EXPECT_EQ(valued.Err(), ErrCanceled());
  // A context made from a done parent starts done.
  auto late = WithCancel(valued);
  EXPECT_EQ(late.ctx.Err(), ErrCanceled());
  // Cancelling the child leaves the parent alone.
  auto p2 = WithCancel(Context::Background());
  auto c2 = WithCancel(p2.ctx);
  c2.cancel();
  EXPECT_TRUE(c2.ctx.Done());
  EXPECT_FALSE(p2.ctx.Done());
  tight.cancel();
  loose.cancel();
  child.cancel();
  late.cancel();
  p2.cancel();
}

// A key matches on kind and name together. WithValue returns a new context, so shadow sees "bob"
// while c still sees "alice".
TEST(Context, ValuesByKeyKindAndName) {
  ContextKey user("rest.keystr", "user");
  ContextKey same_name_other_kind("cal.key", "user");
  ContextKey num("cal.key", 2);
  Context c = Context::Background().WithValue(user, std::string("alice")).WithValue(num, 42);
  Context shadow = c.WithValue(user, std::string("bob"));
  // Value returns a pointer, null when absent, so this must stop the test before the dereference
  // below.
  ASSERT_NE(c.Value<std::string>(user), nullptr);
  EXPECT_EQ(*c.Value<std::string>(user), "alice");
  EXPECT_EQ(*shadow.Value<std::string>(user), "bob");
  EXPECT_EQ(c.Value<std::string>(same_name_other_kind), nullptr);
  EXPECT_EQ(*c.Value<int>(num), 42);
  // The wrong type reads as absent rather than failing.
  EXPECT_EQ(c.Value<std::string>(num), nullptr);
  // A numeric key carries its number as decimal text.
  EXPECT_EQ(num.name, "2");
  EXPECT_NE(shadow.String().find("bob"), std::string::npos);
}

}  // namespace
}  // namespace tef::rest
