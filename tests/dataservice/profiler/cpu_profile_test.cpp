// The CPU profile page of the profiling listener, in a build that has the
// profiler (the sanitizer builds leave it out), over real HTTP on loopback.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_env.h"
#include "common/stack_env.h"
#include "dataservice/profiling/profiling.h"
#include "common/log_capture.h"
#include "dataservice/unit/profiling_client.h"

namespace tef::profiling {
namespace {

namespace fs = std::filesystem;
using testing::Get;
using testing::IsCpuProfile;
using testing::IsSampledCpuProfile;
using testing::Loopback;
using testing::Reply;
using testing::WaitProfileRunning;

// Keeps one thread on real work until dropped. The profiler's timer counts
// the CPU time of the process, so a process that waits for its profile
// gets no sample at all. Held only while a profile is being taken.
class BusyCpu {
 public:
  BusyCpu() : worker_([this] { Spin(); }) {}
  ~BusyCpu() {
    stop_ = true;
    worker_.join();
  }
  BusyCpu(const BusyCpu&) = delete;
  BusyCpu& operator=(const BusyCpu&) = delete;

 private:
  void Spin() {
    pthread_setname_np(pthread_self(), "busy-cpu");
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 100000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
      }
      out_.store(x, std::memory_order_relaxed);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> out_{0};
  std::thread worker_;
};

// Whether the profiler running now has taken a sample yet.
bool WaitFirstSample() {
  return testenv::WaitFor(
      [] {
        ProfilerState st{};
        ProfilerGetCurrentState(&st);
        return st.enabled != 0 && st.samples_gathered > 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
}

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
  testlog::LogCapture log_;
};

TEST_F(CpuProfileTest, ProfileIsStreamedBackAndNothingIsWrittenToDisk) {
  Listener l(Loopback());
  ASSERT_EQ(l.Start(), nullptr);
  Reply r;
  {
    BusyCpu busy;
    r = Get(l.Port(), "/debug/pprof/profile?seconds=1");
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_TRUE(IsSampledCpuProfile(r.body));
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
  std::optional<BusyCpu> busy(std::in_place);  // an early return stops it before waiting for the answer
  ASSERT_TRUE(WaitProfileRunning(port));
  // A second listener shares the one profiler of the process.
  Listener other(Loopback());
  ASSERT_EQ(other.Start(), nullptr);
  Reply refused = Get(other.Port(), "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("already"), std::string::npos) << refused.body;

  Reply done = first.get();
  busy.reset();
  EXPECT_EQ(done.code, CURLE_OK) << curl_easy_strerror(done.code);
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(IsSampledCpuProfile(done.body));
  // Free again afterwards. Taken idle, as it only shows the profiler free:
  // it may hold no sample.
  Reply again = Get(port, "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(IsCpuProfile(again.body));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(CpuProfileTest, StopEndsAProfileInProgress) {
  Listener l(Loopback());
  ASSERT_EQ(l.Start(), nullptr);
  std::uint16_t port = l.Port();
  auto running = std::async(std::launch::async, [port] { return Get(port, "/debug/pprof/profile?seconds=60"); });
  std::optional<BusyCpu> busy(std::in_place);  // an early return stops it before waiting for the answer
  ASSERT_TRUE(WaitProfileRunning(port));
  // Stopped once it holds a sample, which the answer must then carry.
  EXPECT_TRUE(WaitFirstSample()) << "the profiler took no sample in 10 s of a busy process";

  auto t0 = std::chrono::steady_clock::now();
  l.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the stop waited for the profile";
  Reply r = running.get();
  busy.reset();
  EXPECT_EQ(r.status, 200) << "the page in progress is answered";
  EXPECT_TRUE(IsSampledCpuProfile(r.body));
  EXPECT_EQ(l.Port(), 0);
  EXPECT_TRUE(TmpEmpty());
}

// TMPDIR as the profile would meet it on a troubled machine: a small tmpfs,
// mounted in a mount namespace of the calling process alone.
enum class Disk { Full, NearlyFull, ReadOnly };

const char* DiskName(Disk d) {
  switch (d) {
    case Disk::Full:
      return "full";
    case Disk::NearlyFull:
      return "nearly full";
    case Disk::ReadOnly:
      return "read-only";
  }
  return "?";
}

bool WriteSmall(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of the calling process's own, inside a new user
// namespace where this user is root.
std::string UnshareAsUser() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare(user, mount): ") + std::strerror(errno);
  if (!WriteSmall("/proc/self/setgroups", "deny") ||
      !WriteSmall("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteSmall("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string("user namespace maps: ") + std::strerror(errno);
  }
  return "";
}

// Empty when done, else why not. Changes the namespaces of the calling
// process, so it runs in a child. Root without the right to mount (a
// container without CAP_SYS_ADMIN) tries a user namespace too, as anyone
// else does, where the kernel allows it.
std::string MountTmpfs(const std::string& dir, Disk disk) {
  if (::geteuid() != 0) {
    if (std::string why = UnshareAsUser(); !why.empty()) return why;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    const int err = errno;
    if (err != EPERM) return std::string("unshare(mount): ") + std::strerror(err);
    if (std::string why = UnshareAsUser(); !why.empty()) {
      return std::string("unshare(mount): ") + std::strerror(err) + "; " + why;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const unsigned long flags = disk == Disk::ReadOnly ? MS_RDONLY : 0;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=64k,mode=0777") != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  if (disk == Disk::ReadOnly) return "";
  // Fill it; nearly full leaves one page, less than a profile takes.
  const std::string fill = dir + "/fill";
  int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("create the filler: ") + std::strerror(errno);
  char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  const int full_errno = errno;
  if (disk == Disk::NearlyFull && ::ftruncate(fd, ::lseek(fd, 0, SEEK_CUR) - 4096) != 0) {
    ::close(fd);
    return std::string("leave room: ") + std::strerror(errno);
  }
  ::close(fd);
  if (full_errno != ENOSPC) return std::string("filling stopped with: ") + std::strerror(full_errno);
  return "";
}

// Whether this machine lets the test mount its tmpfs, asked of a child.
std::string CanMountTmpfs(const std::string& dir) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    ::close(p[0]);
    std::string why = MountTmpfs(dir, Disk::ReadOnly);
    (void)!::write(p[1], why.data(), why.size());
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(p[1]);
  std::string why;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  return why.empty() ? "the probe ended abnormally" : why;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// In a child process: a profile with TMPDIR on `disk`, then the status page.
// The child ends with status 0 only when both were served and nothing was
// left in TMPDIR.
[[noreturn]] void ProfileOnTroubledDisk(const std::string& dir, Disk disk) {
  if (std::string why = MountTmpfs(dir, disk); !why.empty()) Fail("set-up: " + why);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::vector<std::string> before = Names(dir);

  Listener l(Loopback());
  if (l.Start() != nullptr) Fail("the listener did not start");
  Reply prof;
  {
    BusyCpu busy;  // started here: the namespaces above need a single thread
    prof = Get(l.Port(), "/debug/pprof/profile?seconds=1");
  }
  if (prof.status != 200) Fail("profile: HTTP " + std::to_string(prof.status) + "\n" + prof.body);
  if (::testing::AssertionResult whole = IsSampledCpuProfile(prof.body); !whole) {
    Fail(std::string("profile: ") + whole.message());
  }
  Reply st = Get(l.Port(), "/debug/pprof/status");
  if (st.status != 200 || st.body.find("cpu_profile: idle\n") == std::string::npos) {
    Fail("status page after the profile: HTTP " + std::to_string(st.status) + "\n" + st.body);
  }
  if (Names(dir) != before) Fail("the profile left files in TMPDIR");
  l.Stop();
  std::fprintf(stderr, "profile and status page served\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// A full, filling or read-only TMPDIR costs neither the profile nor the
// process (the profiler ends the process when it cannot write its file).
TEST_F(CpuProfileTest, ATroubledTmpdirCostsNeitherTheProfileNorTheProcess) {
  const std::string probe = (tmp_ / "probe").string();
  fs::create_directories(probe);
  if (std::string why = CanMountTmpfs(probe); !why.empty()) {
    if (testenv::InCI()) FAIL() << "cannot mount a tmpfs in a namespace of its own (needed in CI): " << why;
    GTEST_SKIP() << "cannot mount a tmpfs in a namespace of its own: " << why;
  }
  for (Disk disk : {Disk::Full, Disk::NearlyFull, Disk::ReadOnly}) {
    SCOPED_TRACE(DiskName(disk));
    const std::string dir = (tmp_ / "tmp").string();
    fs::create_directories(dir);
    EXPECT_EXIT(ProfileOnTroubledDisk(dir, disk), ::testing::ExitedWithCode(0), "profile and status page served");
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
}  // namespace tef::profiling
