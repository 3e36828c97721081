/*
 * Accepts loopback connections and carries the bytes of each one over its own TLS link to the
 * target server. Start opens the listener and the accept thread; AcceptLoop turns away foreign
 * connections and gives each remaining one a worker thread, where Serve dials and Pump copies. The
 * threads share the stop eventfd, which is written once and not read, so it stays readable for
 * every poll that watches it. Results of the dials go into the shared DialStats. The destructor
 * signals stop, joins the accept thread, then the workers, and closes the descriptors last.
 */
#include "foundation/czk/relay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/czk/tls.h"

namespace tef::czk::internal {

namespace {

// Compares family, port and address field by field, since the rest of a sockaddr_storage says
// nothing about the endpoint. Families other than IPv4 and IPv6 never match.
bool SameInet(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// A closed peer must not end the process with SIGPIPE; writes report EPIPE.
void RelayThreadStart(const char* name) {
  // Linux allows 15 characters in a thread name; "czk-relay-acc" has 13.
  pthread_setname_np(pthread_self(), name);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // The mask holds for this thread only. Pump's plain side passes MSG_NOSIGNAL, but OpenSSL writes
  // to its socket without it, so the TLS side depends on this line.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void NoteFailure(DialStats& s, const std::string& why) {
  {
    // The lock ends before the notify, so a woken waiter does not run straight into a held mutex.
    std::lock_guard lk(s.mu);
    s.failures++;
    s.lastError = why;
  }
  s.cv.notify_all();
}

// Moves bytes both ways until either side closes or the relay stops.
void Pump(int plainFd, TlsConn& tls, int stopFd) {
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> up(new char[kBuf]);    // client -> server
  std::unique_ptr<char[]> down(new char[kBuf]);  // server -> client
  // Each direction holds one chunk, with the bytes from Off to Len still to be sent. A side is
  // read again only once its Len is back to 0, so a slow receiver holds back the sender and memory
  // stays at two buffers.
  std::size_t upOff = 0, upLen = 0, downOff = 0, downLen = 0;
  SSL* ssl = tls.ssl();

  // Turns a failed SSL call into the events to poll for; false means the link is over. It must run
  // right after that call on the same thread, because SSL_get_error also looks at the thread's
  // error queue. An orderly close by the server does not mark the link broken.
  auto tlsWant = [&](int r, short& ev) {
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      ev |= POLLIN;
      return true;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      ev |= POLLOUT;
      return true;
    }
    if (e != SSL_ERROR_ZERO_RETURN) tls.MarkBroken();
    return false;
  };

  for (;;) {
    bool progress = false;
    short plainEv = 0, tlsEv = 0;

    if (upLen == 0) {
      ssize_t n = ::recv(plainFd, up.get(), kBuf, 0);
      if (n > 0) {
        upLen = static_cast<std::size_t>(n);
        upOff = 0;
        progress = true;
      } else if (n == 0) {
        return;  // the client closed
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        plainEv |= POLLIN;
      } else if (errno != EINTR) {
        return;
      }
    }
    if (upLen > 0) {
      // After a "want" result OpenSSL expects the same bytes again, which holds because upOff
      // moves only on success. InitTLS turns on partial writes, so r may be less than the length
      // asked for.
      int r = SSL_write(ssl, up.get() + upOff, static_cast<int>(upLen - upOff));
      if (r > 0) {
        upOff += static_cast<std::size_t>(r);
        if (upOff == upLen) upOff = upLen = 0;
        progress = true;
      } else if (!tlsWant(r, tlsEv)) {
        return;
      }
    }

    if (downLen == 0) {
      // Tried in each round with an empty buffer, not only after a poll: decrypted bytes can wait
      // inside the SSL object, where poll cannot see them.
      int r = SSL_read(ssl, down.get(), static_cast<int>(kBuf));
      if (r > 0) {
        downLen = static_cast<std::size_t>(r);
        downOff = 0;
        progress = true;
      } else if (!tlsWant(r, tlsEv)) {
        return;  // the server closed or the link broke
      }
    }
    if (downLen > 0) {
      ssize_t n = ::send(plainFd, down.get() + downOff, downLen - downOff, MSG_NOSIGNAL);
      if (n > 0) {
        // If 1000 bytes came down and send took 600, downOff is 600 and the next round sends the
        // other 400.
        downOff += static_cast<std::size_t>(n);
        if (downOff == downLen) downOff = downLen = 0;
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        plainEv |= POLLOUT;
      } else if (n < 0 && errno == EINTR) {
        // try again
      } else {
        return;
      }
    }

    if (progress) continue;
    // A descriptor with nothing asked of it stays out of the poll, so a hang-up
    // there cannot spin this loop.
    pollfd p[3] = {{plainEv ? plainFd : -1, plainEv, 0}, {tlsEv ? tls.fd() : -1, tlsEv, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno != EINTR) return;
    // After an interrupted poll revents is still the 0 set above, so the loop just goes round
    // again.
    if (p[2].revents & POLLIN) return;
  }
}

}  // namespace

bool IsOwnConnection(int acceptedFd) {
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (::getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  if (::getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;

  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* de = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(de->d_name, &end, 10);
    // Skips "." and "..", which are no numbers. Descriptors that are not sockets drop out at
    // getsockname.
    if (end == de->d_name || *end != '\0' || fd == acceptedFd) continue;
    sockaddr_storage a{}, b{};
    socklen_t al = sizeof a, bl = sizeof b;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &al) != 0) continue;
    if (!SameInet(a, peer)) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&b), &bl) != 0) continue;
    if (SameInet(b, local)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// On an early return the destructor of r closes whatever is open, which works because both
// descriptors start at -1. The thread starts last, when the descriptors and the port are set.
tef::Result<std::unique_ptr<Relay>> Relay::Start(ServerAddr target, std::chrono::milliseconds dialTimeout,
                                                 std::shared_ptr<DialStats> stats) {
  std::unique_ptr<Relay> r(new Relay(std::move(target), dialTimeout, std::move(stats)));
  r->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->stopFd_ < 0) return {nullptr, tef::Errorf(std::string("relay: eventfd: ") + std::strerror(errno))};
  r->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (r->listenFd_ < 0) return {nullptr, tef::Errorf(std::string("relay: socket: ") + std::strerror(errno))};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads it back for Port().
  a.sin_port = 0;
  if (::bind(r->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(r->listenFd_, 16) != 0) {
    return {nullptr, tef::Errorf(std::string("relay: listen: ") + std::strerror(errno))};
  }
  socklen_t len = sizeof a;
  ::getsockname(r->listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  r->port_ = ntohs(a.sin_port);
  // Moving the unique_ptr out does not move the Relay itself, so this pointer holds until the
  // destructor, which joins the thread.
  Relay* self = r.get();
  try {
    r->acceptThread_ = std::thread([self] {
      RelayThreadStart("czk-relay-acc");
      try {
        self->AcceptLoop();
      } catch (...) {
        // Out of memory: the tree client sees refused connections.
      }
    });
  } catch (const std::exception& e) {
    return {nullptr, tef::Errorf(std::string("relay: cannot start: ") + e.what())};
  }
  return {std::move(r), nullptr};
}

Relay::~Relay() {
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  // Joined before the workers are taken, so no new worker can be added after the swap.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<Worker> ws;
  {
    std::lock_guard lk(mu_);
    ws.swap(workers_);
  }
  for (auto& w : ws) {
    if (w.thread.joinable()) w.thread.join();
  }
  // Closed only after all joins: the threads still poll these numbers, and a closed number could
  // be reused for something else.
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

// Call with mu_ held. The join is short, since setting done is the last step of a worker's
// function. Without this, each finished connection would keep its thread entry until the
// destructor.
void Relay::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Relay::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) return;
    // Pump needs the non-blocking flag, as it reads and writes without polling first. It also
    // keeps this thread from hanging if the client left between poll and accept.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(50 * 1000);  // let descriptors free up instead of spinning
      }
      continue;
    }
    if (!IsOwnConnection(fd)) {
      {
        std::lock_guard lk(stats_->mu);
        stats_->refused++;
        stats_->lastError = "relay: refused a local connection that is not this process's";
      }
      ::close(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    ReapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers_.push_back({std::thread([this, fd, done] {
                            RelayThreadStart("czk-relay-io");
                            try {
                              Serve(fd);
                            } catch (...) {
                              // Serve closes the socket on every way out.
                            }
                            done->store(true);
                          }),
                          done});
    } catch (...) {
      ::close(fd);
    }
  }
}

void Relay::Serve(int plainFd) {
  // Declared before tls, so it is destroyed after it: the TLS link is shut down first, then the
  // client's socket closes.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{plainFd};
  // The files are chosen and read for each connection, so replaced certificates apply from the
  // next one on.
  auto tls = DialTls(target_, ChooseTlsFiles(), dialTimeout_, stopFd_);
  if (tls.err) {
    NoteFailure(*stats_, tls.err->Error());
    return;
  }
  {
    // Counted before Pump, which returns only when the connection ends; a waiter must learn of the
    // handshake while the link is alive.
    std::lock_guard lk(stats_->mu);
    stats_->established++;
  }
  stats_->cv.notify_all();
  Pump(plainFd, *tls.value, stopFd_);
}

}  // namespace tef::czk::internal
