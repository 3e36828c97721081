// The CPU profile page of the profiling listener, in a build that has the
// profiler (the sanitizer builds leave it out), over real HTTP on loopback.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "common/scoped_env.h"
#include "dataservice/profiling/profiling.h"
#include "dataservice/unit/log_capture.h"
#include "dataservice/unit/profiling_client.h"

namespace tef::profiling {
namespace {

namespace fs = std::filesystem;
using testing::Get;
using testing::IsCpuProfile;
using testing::Loopback;
using testing::Reply;
using testing::WaitProfileRunning;

// A fresh, empty TMPDIR for each test: the profile must never be written
// there (nor anywhere else on disk).
class CpuProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void SetUp() override {
    ASSERT_TRUE(CpuProfileAvailable()) << "this build must have the CPU profiler";
    char tmpl[] = "/tmp/tef-prof-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    tmpdir_.emplace("TMPDIR", tmp_.c_str());
  }
  void TearDown() override {
    tmpdir_.reset();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }

  fs::path tmp_;
  std::optional<testenv::ScopedEnv> tmpdir_;
  s3test::LogCapture log_;
};

TEST_F(CpuProfileTest, ProfileIsStreamedBackAndNothingIsWrittenToDisk) {
  Listener l(Loopback());
  ASSERT_EQ(l.Start(), nullptr);
  Reply r = Get(l.Port(), "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_TRUE(IsCpuProfile(r.body)) << r.body.size() << " bytes";
  EXPECT_TRUE(TmpEmpty());
  EXPECT_NE(Get(l.Port(), "/debug/pprof/status").body.find("cpu_profile: idle\n"), std::string::npos);
}

TEST_F(CpuProfileTest, OneProfileAtATimeAndTheLengthIsCapped) {
  Options o = Loopback();
  o.max_profile_seconds = 1;
  Listener l(o);
  ASSERT_EQ(l.Start(), nullptr);
  std::uint16_t port = l.Port();

  // Asked for an hour; the cap makes it a second.
  auto first = std::async(std::launch::async, [port] { return Get(port, "/debug/pprof/profile?seconds=3600"); });
  ASSERT_TRUE(WaitProfileRunning(port));
  // A second listener shares the one profiler of the process.
  Listener other(Loopback());
  ASSERT_EQ(other.Start(), nullptr);
  Reply refused = Get(other.Port(), "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("already"), std::string::npos) << refused.body;

  Reply done = first.get();
  EXPECT_EQ(done.code, CURLE_OK) << curl_easy_strerror(done.code);
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(IsCpuProfile(done.body));
  // Free again afterwards.
  EXPECT_EQ(Get(port, "/debug/pprof/profile?seconds=1").status, 200);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(CpuProfileTest, StopEndsAProfileInProgress) {
  Listener l(Loopback());
  ASSERT_EQ(l.Start(), nullptr);
  std::uint16_t port = l.Port();
  auto running = std::async(std::launch::async, [port] { return Get(port, "/debug/pprof/profile?seconds=60"); });
  ASSERT_TRUE(WaitProfileRunning(port));

  auto t0 = std::chrono::steady_clock::now();
  l.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the stop waited for the profile";
  Reply r = running.get();
  EXPECT_EQ(r.status, 200) << "the page in progress is answered";
  EXPECT_TRUE(IsCpuProfile(r.body));
  EXPECT_EQ(l.Port(), 0);
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
}  // namespace tef::profiling
