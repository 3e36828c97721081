// The settings read from the environment: time limits, the upload signing,
// the REST listener's bound on unverified memory.
#include "dataservice/entry/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/scoped_env.h"
#include "dataservice/dcal/deps.h"
#include "dataservice/drest/drest.h"
#include "common/log_capture.h"

namespace tef::dataservice {
namespace {

using namespace std::chrono_literals;
using testenv::ScopedEnv;
using ms = std::chrono::milliseconds;

TEST(TimeLimitSettings, PositiveDurationsOverTheDefaults) {
  struct Case {
    const char* value;  // of every variable; null: unset
    ms connect, read, write, pool, task;
    int warnings;
  };
  const Case cases[] = {
      {nullptr, 5s, 10s, 10s, 5s, 20s, 0},
      // The drivers take whole seconds: a fraction rounds up, never to 0.
      {"1500ms", 2s, 2s, 2s, 1500ms, 1500ms, 0},
      {"1m", 60s, 60s, 60s, 60s, 60s, 0},
      {"0", 5s, 10s, 10s, 5s, 20s, 5},
      {"soon", 5s, 10s, 10s, 5s, 20s, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testlog::LogCapture log;
    ScopedEnv e1("TEF_DB_CONNECT_TIMEOUT", c.value), e2("TEF_DB_READ_TIMEOUT", c.value),
        e3("TEF_DB_WRITE_TIMEOUT", c.value), e4("TEF_DB_POOL_WAIT_TIMEOUT", c.value),
        e5("TEF_TASK_WAIT_TIMEOUT", c.value);
    auto o = StorePoolOptions();
    EXPECT_EQ(ms(o.connect_timeout), c.connect);
    EXPECT_EQ(ms(o.read_timeout), c.read);
    EXPECT_EQ(ms(o.write_timeout), c.write);
    EXPECT_EQ(o.pool_wait, c.pool);
    EXPECT_EQ(TaskWait(), c.task);
    EXPECT_EQ(log.Count({"level=warning", "is not a positive duration"}), c.warnings);
  }
  // The default limits fire before the default task wait gives up.
  tefsql::PoolOptions defaults;
  EXPECT_LT(defaults.connect_timeout + defaults.read_timeout, dcal::kDefaultTaskWait);
}

TEST(S3Settings, UploadsAreSignedOnlyWhenAsked) {
  struct Case {
    const char* value;  // null: unset
    bool sign;
    int warnings;
  };
  const Case cases[] = {
      {nullptr, false, 0}, {"", false, 0},   {"1", true, 0},   {"TRUE", true, 0}, {"yes", true, 0},
      {"0", false, 0},     {"no", false, 0}, {"sure", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testlog::LogCapture log;
    ScopedEnv e("TEF_S3_SIGNED_PAYLOAD", c.value);
    EXPECT_EQ(SignPayload(), c.sign);
    EXPECT_EQ(log.Count({"level=warning", "TEF_S3_SIGNED_PAYLOAD"}), c.warnings);
  }
}

TEST(RestSettings, UnverifiedMemoryIsAPositiveSize) {
  constexpr std::size_t kDefault = std::size_t{64} << 20;
  struct Case {
    const char* value;  // null: unset
    std::size_t bytes;
    int warnings;
  };
  const Case cases[] = {
      {nullptr, kDefault, 0},
      {"", kDefault, 0},
      {"1048576", 1u << 20, 0},
      {"512K", 512u << 10, 0},
      {"16MiB", 16u << 20, 0},
      {"2g", std::size_t{2} << 30, 0},
      {"0", kDefault, 1},
      {"-5M", kDefault, 1},
      {"64 MB", kDefault, 1},
      {"M", kDefault, 1},
      {"99999999999999G", kDefault, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testlog::LogCapture log;
    ScopedEnv e("TEF_UNVERIFIED_MEMORY", c.value);
    auto o = drest::ServerOptionsFor(":0");
    EXPECT_EQ(o.unverified_memory, c.bytes);
    EXPECT_EQ(log.Count({"level=warning", "TEF_UNVERIFIED_MEMORY"}), c.warnings);
    // Requests with a good bearer header are let past a spent budget.
    EXPECT_TRUE(o.bearer_check);
  }
  EXPECT_EQ(drest::kDefaultUnverifiedMemory, kDefault);
}

}  // namespace
}  // namespace tef::dataservice
