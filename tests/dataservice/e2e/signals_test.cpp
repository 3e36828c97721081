// The stop signals in the real process: blocked in every thread, however
// early the first thread starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/stack_env.h"
#include "harness.h"

namespace tef::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TaskMask {
  std::string name;
  unsigned long long blocked = 0;
};

// Name and blocked-signal mask of every thread of the process.
std::vector<TaskMask> Masks(pid_t pid) {
  std::vector<TaskMask> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    TaskMask m;
    std::getline(std::ifstream(task.path() / "comm"), m.name);
    std::ifstream status(task.path() / "status");
    bool seen = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) {
        m.blocked = std::stoull(line.substr(7), nullptr, 16);
        seen = true;
      }
    }
    if (seen) out.push_back(m);  // else the thread has just ended
  }
  return out;
}

class StopSignalsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : {"db", "zk", "kafka", "kafka-tls", "s3"}) TEF_REQUIRE_SERVICE(s);
    ASSERT_NO_THROW((void)TheWorld());
  }
};

// An unusable sweep interval is logged while the process's parts are put
// together: that first log call connects to the tree and starts its
// threads, which must already have the stop signals blocked.
TEST_F(StopSignalsE2E, BlockedInEveryThreadWhenASettingIsLoggedFirst) {
  ServiceOptions opts;
  opts.env["TEF_SWEEP_INTERVAL"] = "now and then";
  Service svc(opts);
  ASSERT_EQ(svc.Start(), "");
  EXPECT_NE(svc.Log().find("TEF_SWEEP_INTERVAL"), std::string::npos) << svc.Log();

  const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  const auto masks = Masks(svc.Pid());
  ASSERT_GT(masks.size(), 5u);
  std::string open;
  for (const auto& m : masks) {
    // The signal thread opens them only while it waits for one.
    if (m.name == "signals") continue;
    if ((m.blocked & stop) != stop) open += "'" + m.name + "' ";
  }
  EXPECT_EQ(open, "") << "threads that a stop signal can end the process through";

  // A stop ends the process in order.
  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << svc.Log();
  EXPECT_EQ(*status, 0) << svc.Log();
  EXPECT_NE(svc.Log().find("Vantaglide Data Service going down..."), std::string::npos) << svc.Log();
}

}  // namespace
}  // namespace tef::e2e
