// The logging set-up against a configuration tree that accepts connections
// and never answers: log calls must not wait for it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_env.h"
#include "common/wait_for.h"
#include "common/test_certs.h"
#include "foundation/clog/clog.h"
#include "foundation/clog/internal.h"
#include "foundation/czk/internal.h"

namespace tef::clog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testenv::ScopedEnv;

using testenv::WaitFor;

// Accepts on loopback and holds every connection open without a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~SilentServer() { Close(); }

  int Port() const { return port_; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return static_cast<int>(conns_.size());
  }
  // Every held connection ends and the port refuses from now on.
  void Close() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    std::lock_guard lk(mu_);
    for (int c : conns_) ::close(c);
    conns_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

class ClogSilentTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/clog-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    // Certificate files that load, so every dial reaches the server and
    // waits in the TLS handshake.
    auto key = testenv::MakeEcKey();
    fs::create_directories("certs/rootCAs");
    std::ofstream("certs/rootCAs/SSCert.pem") << testenv::SelfSignedCertPem(key.get());
    std::ofstream("certs/servercert.pem") << testenv::SelfSignedCertPem(key.get());
    std::ofstream("certs/serverkey.pem") << testenv::PrivateKeyPem(key.get());

    czk::internal::Reset();
    czk::internal::Timing t;
    t.attempts = 1;
    t.attemptPause = 0ms;
    t.dialTimeout = kAttemptWait;
    t.connectWait = kAttemptWait;
    czk::internal::SetTiming(t);

    internal::Reset();
    out_ = ::memfd_create("clog-setup", 0);
    ASSERT_GE(out_, 0);
    internal::SetStdoutFd(out_);
  }
  void TearDown() override {
    server_.Close();  // ends an attempt still waiting for it
    internal::Reset();
    internal::SetStdoutFd(-1);
    czk::internal::Reset();
    czk::internal::SetTiming({});
    if (out_ >= 0) ::close(out_);
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }

  std::string Output() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(out_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // How long one set-up attempt waits for the silent server by itself.
  static constexpr std::chrono::milliseconds kAttemptWait{60000};

  SilentServer server_;
  fs::path dir_, oldCwd_;
  int out_ = -1;
  ScopedEnv pass_{"ZK_PASS", "unit-test-password"};
  ScopedEnv uri_{"ZK_URI", nullptr};
};

const LogFields kFields{mname::DREST, op::HANDLER};

TEST_F(ClogSilentTree, LogCallsNeverWaitForTheSetUp) {
  ASSERT_GT(server_.Port(), 0);
  internal::SetSetUpBackoff(0ms, 0ms);

  // The process's first call, with no tree named: its set-up fails at once.
  kFields.Infof("before the tree");
  ASSERT_FALSE(IsSetUp());
  ASSERT_EQ(internal::SetUpAttempts(), 1);

  // Now the tree is a server that never answers. One call starts an attempt,
  // which sits in the TLS handshake.
  ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(server_.Port())).c_str(), 1);
  auto first = std::async(std::launch::async, [] { kFields.Infof("starts an attempt"); });
  const bool returned = first.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the log call waited for the set-up";
  ASSERT_TRUE(WaitFor([&] { return server_.Accepted() >= 1; })) << "no attempt reached the tree";

  // Meanwhile, requests log from several threads.
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<int> threadsDone{0};
  std::atomic<long long> slowestUs{0};
  std::vector<std::future<void>> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; !stop; i++) {
        if (i == kEach) threadsDone++;
        const auto t0 = std::chrono::steady_clock::now();
        kFields.Infof("thread %d call %d", t, i);
        const long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        long long seen = slowestUs.load();
        while (us > seen && !slowestUs.compare_exchange_weak(seen, us)) {
        }
        calls++;
        if (i >= kEach) std::this_thread::sleep_for(1ms);
      }
    }));
  }
  // Until every thread has logged kEach lines: on a loaded machine that
  // takes longer, but a call that waits for the set-up never gets there.
  const bool allLogged = WaitFor([&] { return threadsDone.load() == kThreads; }, 20s);
  stop = true;
  EXPECT_TRUE(allLogged) << "only " << calls.load() << " calls in 20 s";
  bool allReturned = true;
  for (auto& f : ts) allReturned = f.wait_for(20s) == std::future_status::ready && allReturned;
  EXPECT_TRUE(allReturned) << "log calls waited for the set-up";
  server_.Close();  // lets a stuck attempt (and so a stuck call) end
  for (auto& f : ts) f.wait();
  if (!returned) first.wait();

  // The attempt's own wait is a minute; no call came near it.
  EXPECT_LT(slowestUs.load(), std::chrono::duration_cast<std::chrono::microseconds>(kAttemptWait / 12).count());
  EXPECT_GE(calls.load(), kThreads * kEach);
  // One attempt at a time: the one still waiting for the tree.
  EXPECT_EQ(internal::SetUpAttempts(), 2);

  // Every line was written, at the default level, while the tree was out.
  const std::string out = Output();
  const auto lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_EQ(lines, calls.load() + 2);
  EXPECT_NE(out.find("level=\"info\" msg=\"thread 0 call 0\" source="), std::string::npos);
  EXPECT_FALSE(IsSetUp());
}

TEST_F(ClogSilentTree, FailedAttemptsArePutOffByTheBackoff) {
  ASSERT_GT(server_.Port(), 0);
  internal::SetSetUpBackoff(3600000ms, 3600000ms);
  ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(server_.Port())).c_str(), 1);
  server_.Close();  // refused at once: each attempt fails fast

  kFields.Infof("first");
  ASSERT_EQ(internal::SetUpAttempts(), 1);
  ASSERT_FALSE(IsSetUp());
  for (int i = 0; i < 200; i++) kFields.Infof("later %d", i);
  EXPECT_FALSE(internal::SetUpRunning());
  EXPECT_EQ(internal::SetUpAttempts(), 1) << "a call tried again before the pause was over";

  // With no pause, the next call starts the next attempt, on a thread of
  // its own.
  internal::Reset();
  internal::SetSetUpBackoff(0ms, 0ms);
  kFields.Infof("first again");
  kFields.Infof("retries");
  ASSERT_TRUE(WaitFor([] { return internal::SetUpAttempts() == 2 && !internal::SetUpRunning(); }));
  EXPECT_FALSE(IsSetUp());
}

}  // namespace
}  // namespace tef::clog
