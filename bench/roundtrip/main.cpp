// The CPU a small request/answer exchange over loopback TCP costs on this
// machine, both ends together: a send, a wait in poll, a receive and a
// thread wake-up on each side. Every round trip a request makes (to its
// client, the object store, the database) costs the service at least its
// half of this, whatever the service does around it: the floor under the
// CPU per small chunk.
//
//   bench-roundtrip [--benchmark_min_time=2] [--benchmark_repetitions=3]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Blocking socket helpers: a benchmark tool, so any failure ends the run.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    Check(w > 0, "send");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Waits in poll first, as an event loop does, then reads all n bytes.
bool RecvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    Check(poll(&pf, 1, 10000) == 1, "poll");
    const ssize_t r = recv(fd, p, n, 0);
    if (r == 0) return false;
    Check(r > 0, "recv");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// state.range(0) bytes each way, echoed by a thread at the other end.
void RoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  Check(l >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  Check(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &al) == 0,
        "listen");
  std::thread echo([l, size] {
    const int c = accept(l, nullptr, nullptr);
    if (c < 0) return;
    NoDelay(c);
    std::vector<char> buf(size);
    try {
      while (RecvAll(c, buf.data(), size)) SendAll(c, buf.data(), size);
    } catch (const std::exception&) {
    }
    close(c);
  });
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  Check(s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  NoDelay(s);
  std::vector<char> buf(size, 'x');
  for (auto _ : state) {
    SendAll(s, buf.data(), size);
    Check(RecvAll(s, buf.data(), size), "echo ended");
  }
  close(s);
  echo.join();
  close(l);
  state.SetLabel("both ends");
}

}  // namespace

BENCHMARK(RoundTrip)->Arg(100)->Arg(4096)->Arg(4 << 20)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
