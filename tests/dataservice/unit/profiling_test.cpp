// The profiling listener over real HTTP (libcurl) on a loopback port. This
// build has no CPU profiler (sanitizers); the profile page itself is tested in
// tests/dataservice/profiler, built with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dataservice/profiling/profiling.h"
#include "foundation/cpool/cpool.h"
#include "common/log_lines.h"
#include "common/log_capture.h"
#include "profiling_client.h"
#include "rest/unit/http_harness.h"

namespace tef::profiling {
namespace {

using rest::testing::RawConn;
using testing::Get;
using testing::Loopback;
using testing::Reply;
using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so log_ holds the lines of one test, and the exact
// counts below (one info line, no error line) need no reset between tests.
class ProfilingTest : public ::testing::Test {
 protected:
  // libcurl's global set-up is not thread-safe in every build, so it runs once here, before a test
  // has started a listener's threads or a client.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  testlog::LogCapture log_;
};

TEST_F(ProfilingTest, PagesAnswer) {
  Listener l(Loopback());
  ASSERT_EQ(l.Start(), nullptr);
  std::uint16_t port = l.Port();
  ASSERT_NE(port, 0);

  Reply idx = Get(port, "/debug/pprof/");
  EXPECT_EQ(idx.status, 200);
  EXPECT_NE(idx.body.find("/debug/pprof/profile"), std::string::npos);
  EXPECT_NE(idx.body.find("/debug/pprof/threads"), std::string::npos);
  EXPECT_EQ(idx.content_type, "text/plain; charset=utf-8");

  Reply th = Get(port, "/debug/pprof/threads");
  EXPECT_EQ(th.status, 200);
  // The tab before and the newline after the name make this match a whole last column, so a longer
  // thread name that merely contains "profiling" does not pass.
  EXPECT_NE(th.body.find("\tprofiling\n"), std::string::npos) << th.body;
  EXPECT_NE(th.body.find("\trest-conn\n"), std::string::npos) << th.body;
  // On Linux the main thread's id equals the process id, so this finds the main thread's row as
  // well as the listener's own threads.
  EXPECT_NE(th.body.find(std::to_string(::getpid()) + "\t"), std::string::npos) << th.body;

  // The lease is held across the request so that chunk_buffers_out is at least 1; a page that
  // printed a constant 0 would fail. It must not be put back before cpool::Outstanding() is
  // compared with the page.
  cpool::Buf lease = cpool::GetBufFromPool();
  Reply st = Get(port, "/debug/pprof/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_NE(st.body.find("pid: " + std::to_string(::getpid()) + "\n"), std::string::npos) << st.body;
  EXPECT_NE(st.body.find("chunk_buffers_out: " + std::to_string(cpool::Outstanding()) + "\n"), std::string::npos)
      << st.body;
  EXPECT_NE(st.body.find("rss_bytes: "), std::string::npos);
  EXPECT_EQ(st.body.find("rss_bytes: 0\n"), std::string::npos);
  EXPECT_NE(st.body.find("uptime_seconds: "), std::string::npos);
  cpool::PutBufBackInPool(std::move(lease));

  EXPECT_EQ(Get(port, "/debug/pprof/heap").status, 404);
  EXPECT_EQ(Get(port, "/debug/pprof/status", "POST").status, 405);
  // One value for each way to be wrong: no number, zero, negative, a fraction, empty, and
  // 99999999999, which is past the 32-bit limit of 4294967295. In a build without the profiler the
  // answer is 501 whatever the value is.
  for (const char* bad : {"abc", "0", "-1", "1.5", "", "99999999999"}) {
    Reply r = Get(port, std::string("/debug/pprof/profile?seconds=") + bad);
    EXPECT_EQ(r.status, CpuProfileAvailable() ? 400 : 501) << bad << ": " << r.body;
  }
  if (!CpuProfileAvailable()) {
    Reply r = Get(port, "/debug/pprof/profile?seconds=1");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "profiling not available in this build\n");
    EXPECT_NE(Get(port, "/debug/pprof/status").body.find("cpu_profile: not available in this build\n"),
              std::string::npos);
  }
}

TEST_F(ProfilingTest, PortTakenIsOnlyLogged) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // tells which. The socket stays bound and listening until the end, which keeps the port taken
  // while Start tries it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  Options o;
  o.address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Listener l(o);
  error e = l.Start();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(l.Port(), 0);
  // Start both returns the error and logs its text, once and at info level; the next check makes
  // sure that no error-level line goes with it.
  EXPECT_EQ(testlog::Count(testlog::Parse(log_.All()), "info", ErrText(e)), 1) << log_.All();
  EXPECT_EQ(log_.Count({"error"}), 0) << log_.All();
  l.Stop();  // nothing to stop; must not hang or fail
  ::close(fd);
}

TEST_F(ProfilingTest, StopEndsTheListener) {
  Listener l(Loopback());
  ASSERT_EQ(l.Start(), nullptr);
  std::uint16_t port = l.Port();
  ASSERT_EQ(Get(port, "/debug/pprof/status").status, 200);

  l.Stop();
  EXPECT_EQ(l.Port(), 0);
  // The saved port is needed here, since l.Port() is 0 by now. The check is on curl's result and
  // not on a status, because a refused connection brings no HTTP answer.
  EXPECT_NE(Get(port, "/debug/pprof/").code, CURLE_OK) << "nothing listens after the stop";
  EXPECT_EQ(testlog::Count(testlog::Parse(log_.All()), "info", "http: Server closed"), 1) << log_.All();
  l.Stop();
  EXPECT_NE(l.Start(), nullptr) << "no restart after a stop";
}

// The listener serves its pages without time-outs, but a peer that sends no
// request is reclaimed after the header time-out, the connections are
// limited, and a stop is held neither by a half-sent header nor by a body
// that never comes.
TEST_F(ProfilingTest, PeersThatSendNoRequestAreReclaimedAndNeverHoldTheStop) {
  Options o = Loopback();
  o.header_timeout = 300ms;
  o.max_conns = 3;
  Listener l(o);
  ASSERT_EQ(l.Start(), nullptr);
  const std::uint16_t port = l.Port();

  RawConn silent(port);
  EXPECT_TRUE(silent.ReadToEOF(5s)) << "a silent peer was kept";
  RawConn partial(port);
  partial.Send("GET /debug/pprof/status HTTP/1.1\r\nHo");
  EXPECT_TRUE(partial.ReadToEOF(5s)) << "a half-sent header was kept";

  // More peers than the limit: the oldest goes, and pages are still served.
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<RawConn>(port));
  // The wait of 250 ms is shorter than the 300 ms header time-out, so an end seen here comes from
  // the limit of 3 connections. A longer wait would also pass when only the time-out closed the
  // peer.
  EXPECT_TRUE(crowd.front()->ReadToEOF(250ms)) << "the oldest idle peer was not closed at the limit";
  EXPECT_EQ(Get(port, "/debug/pprof/status").status, 200);
  crowd.clear();

  Options slow = Loopback();
  Listener held(slow);  // the default header time-out, far longer than this test waits
  ASSERT_EQ(held.Start(), nullptr);
  RawConn half_header(held.Port());
  half_header.Send("GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n");
  RawConn half_body(held.Port());
  // The head announces 100 bytes and 2 are sent, so the listener has a complete header and a
  // request that still lacks 98 bytes.
  half_body.Send("POST /debug/pprof/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  std::this_thread::sleep_for(200ms);
  // Stop runs on a thread of its own so that the test can bound its time and report a peer that
  // holds it.
  auto stopped = std::async(std::launch::async, [&] { held.Stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "a peer held the stop";
  EXPECT_TRUE(half_header.ReadToEOF(1s));
  EXPECT_TRUE(half_body.ReadToEOF(1s));
  l.Stop();
}

// The CPU profile tests judge a profile by this reader, so it must pass a
// whole profile only, and read nothing outside a damaged one.
TEST(CpuProfileReader, CountsSamplesAndRejectsDamagedProfiles) {
  using W = std::uintptr_t;
  auto words = [](std::initializer_list<W> ws) {
    return std::string(reinterpret_cast<const char*>(ws.begin()), ws.size() * sizeof(W));
  };
  const std::string header = words({0, 3, 0, 10000, 0});
  // A record is a count, a depth and that many addresses: 3 samples at depth 2, then 2 samples at
  // depth 1. That gives the 2 records and 3 + 2 = 5 samples expected below.
  const std::string records = words({3, 2, 0x1000, 0x2000}) + words({2, 1, 0x1000});
  const std::string trailer = words({0, 1, 0});
  const std::string maps = "00400000-00500000 r-xp 00000000 08:01 42 " + testing::SelfExe() + "\n";
  const std::string whole = header + records + trailer + maps;

  const testing::CpuProfile p = testing::ParseCpuProfile(whole);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.period_us, 10000u);
  EXPECT_EQ(p.records, 2u);
  EXPECT_EQ(p.samples, 5u);
  EXPECT_EQ(p.maps, maps);
  EXPECT_TRUE(testing::IsSampledCpuProfile(whole));
  // A profile without records is still whole, so IsCpuProfile accepts it, while
  // IsSampledCpuProfile also asks for samples.
  const std::string idle = header + trailer + maps;
  EXPECT_TRUE(testing::IsCpuProfile(idle));
  EXPECT_FALSE(testing::IsSampledCpuProfile(idle));

  const W huge = ~W{0};
  struct Case {
    const char* name;
    std::string body;
    // A part of the message the reader must give, so that a case cannot pass by failing for
    // another reason. In "a depth past the end" the words left after count and depth are 0x1000
    // and the 3 of the trailer, hence "depth 9 with 4 words left".
    const char* why;
  } cases[] = {
      {"empty", "", "no room for the header"},
      {"another header", words({0, 3, 1, 10000, 0}) + trailer + maps, "not a CPU profile header"},
      {"no period", words({0, 3, 0, 0, 0}) + trailer + maps, "sampling period of 0"},
      {"a depth past the end", header + words({1, 9, 0x1000}) + trailer, "depth 9 with 4 words left"},
      {"a depth that overflows", header + words({1, huge, 0x1000}) + trailer + maps, "of depth"},
      {"a depth of 0", header + words({1, 0}) + trailer + maps, "depth 0"},
      {"a count of 0", header + words({0, 2, 0x1000, 0x2000}) + trailer + maps, "not the trailer"},
      {"counts that overflow", header + words({huge, 1, 0x1000, 2, 1, 0x1000}) + trailer + maps, "overflow"},
      {"no trailer", header + records, "no trailer after 2 sample records"},
      {"maps of another program", header + records + trailer + "00400000-00500000 r-xp 0 0:0 1 /bin/true\n",
       "do not name this program"},
      {"no maps", header + records + trailer, "do not name this program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::AssertionResult r = testing::IsCpuProfile(c.body);
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find(c.why), std::string::npos) << r.message();
  }

  // Every cut short of the trailer's end fails, read from a buffer of
  // exactly its size so that a read past it is caught.
  for (std::size_t n = 0; n < header.size() + records.size() + trailer.size(); ++n) {
    auto cut = std::make_unique<char[]>(n);
    std::memcpy(cut.get(), whole.data(), n);
    EXPECT_NE(testing::ParseCpuProfile(std::string_view(cut.get(), n)).error, "") << "cut at " << n;
  }
}

}  // namespace
}  // namespace tef::profiling
