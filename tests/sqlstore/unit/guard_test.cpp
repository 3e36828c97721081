/*
 * Checks that WithFailureLog runs the step it is given, returns the step's error as it is, and
 * logs a line at the chosen level only when the step fails. One capture collects the output of
 * three calls in turn, so the silent success has to be checked before the two failures write to
 * it.
 */
#include "sqlstore/tefsql/guard.h"

#include <gtest/gtest.h>

#include "common/log_lines.h"
#include "foundation/teferr/teferr.h"
#include "common/log_capture.h"

namespace tef::tefsql {
namespace {

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(FailureLog, WritesItsLineOnlyOnFailureAndKeepsTheError) {
  testlog::LogCapture logs;
  EXPECT_EQ(WithFailureLog(FailureLevel::Debug, clog::mname::POLICY, clog::op::INIT,
                           "Agent table Initialization failed", []() -> error { return nullptr; }),
            nullptr);
  EXPECT_EQ(logs.All().find("Initialization failed"), std::string::npos);

  auto cause = teferr::New(teferr::ErrInitDBFailed, "Error creating policy agent triggers");
  EXPECT_EQ(WithFailureLog(FailureLevel::Debug, clog::mname::POLICY, clog::op::INIT,
                           "Agent table Initialization failed", [&]() -> error { return cause; }),
            cause);
  EXPECT_EQ(WithFailureLog(FailureLevel::Error, clog::mname::DATA, clog::op::INIT,
                           "Metadata journal Initialization failed", [&]() -> error { return cause; }),
            cause);
  std::string text = logs.All();
  // Counts in the raw text, where a second copy would show on whatever line it stood. The parsed
  // entries then tie each message to its level.
  EXPECT_EQ(Occurrences(text, "Agent table Initialization failed"), 1u) << text;
  // The message as it stands, not in brackets.
  const auto entries = testlog::Parse(text);
  EXPECT_EQ(testlog::Count(entries, "debug", "Agent table Initialization failed"), 1) << text;
  EXPECT_EQ(testlog::Count(entries, "error", "Metadata journal Initialization failed"), 1) << text;
}

}  // namespace
}  // namespace tef::tefsql
