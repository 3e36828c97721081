/*
 * Serves TLS on a loopback port and passes the decrypted bytes to and from a plain TCP port.
 * Listen builds the TLS context, the stop eventfd and the listening socket, and has to succeed
 * before Start launches the accept thread. That thread gives each admitted connection a detached
 * thread, which runs handshake, backend connect and relay in turn. The sockets are non-blocking
 * and the waits also poll the eventfd, so Stop wakes all threads with one write. mu_ guards the
 * stop flag and the count of live connections.
 */
#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace mockkafka {
namespace {

using Clock = std::chrono::steady_clock;

// A relay buffer per direction; a fetch answer larger than this just takes
// more rounds.
constexpr std::size_t kBuffer = 64 * 1024;

// Empties this thread's OpenSSL error queue, oldest entry first, so nothing stale is left for a
// later SSL_get_error to misread.
std::string SslErrors() {
  std::string out;
  char buf[256];
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail from OpenSSL" : out;
}

void Note(const std::string& line) { std::fprintf(stderr, "mock-kafka: %s\n", line.c_str()); }

std::string PeerName(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// Never negative, because poll takes a negative time-out as "wait forever". Fractions are cut off:
// 2.9 ms left gives 2, and 0.9 ms gives 0, which callers treat as time up.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// EINTR counts as "try again" too: nothing was transferred and the socket is still usable.
bool Retry(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// What a TLS step that could not go on waits for (an SSL_get_error value):
// POLLIN or POLLOUT, or 0 when it failed.
short WantedEvents(int sslError) {
  if (sslError == SSL_ERROR_WANT_READ) return POLLIN;
  if (sslError == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Sends small pieces at once instead of holding them for an acknowledgement. The result is
// ignored, since a failure costs only latency.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TlsFront::~TlsFront() { Stop(); }

// An early return leaves what was opened so far in the members; Stop, which the destructor calls,
// closes it.
std::string TlsFront::Listen(const TlsFrontOptions& opts) {
  opts_ = opts;
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) return "cannot make a TLS context: " + SslErrors();
  SSL_CTX* c = ctx_.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write return after one record (at most 16 KB) instead of holding out
  // for a whole 64 KB buffer, so Relay can count each step as progress.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(c, opts.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    return "cannot load the certificate " + opts.certFile + " with the key " + opts.keyFile + ": " + SslErrors();
  }
  if (SSL_CTX_load_verify_locations(c, opts.caFile.c_str(), nullptr) != 1) {
    return "cannot load the client CA " + opts.caFile + ": " + SslErrors();
  }
  // The CA file is read a second time for its subject names only. They go out in the certificate
  // request, so a client can pick a matching certificate; the verification itself uses the store
  // loaded above.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opts.caFile.c_str());
  if (names == nullptr) return "no certificate in the client CA " + opts.caFile;
  // The context takes ownership of names, so it is not freed here.
  SSL_CTX_set_client_CA_list(c, names);
  // A client without a certificate from the CA is refused in the handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  // The counter is never read back, so a single write keeps it readable for every thread that
  // polls it from then on.
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return std::string("eventfd: ") + std::strerror(errno);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  // A broker started again takes its port back while the last one's
  // connections linger.
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(opts.port);
  // In this program bind is the definition in main.cpp. If a plan were armed there and opts.port
  // were 0, this socket would use it up, so Listen has to run before the plan for the backend is
  // armed.
  if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0) {
    return "cannot listen on 127.0.0.1:" + std::to_string(opts.port) + ": " + std::strerror(errno);
  }
  // With opts.port 0 the chosen port is known only after bind, so it is read back for Port().
  socklen_t len = sizeof a;
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::string("getsockname: ") + std::strerror(errno);
  }
  port_ = ntohs(a.sin_port);
  return "";
}

void TlsFront::Start(int backendPort) {
  // Set before the thread exists, so the connection threads can read it without the lock.
  backendPort_ = backendPort;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: once the acceptor is joined no new connection can be counted, and once the
// count is 0 nobody polls the descriptors closed at the end. A second call, such as the
// destructor's after an explicit Stop, finds nothing left to do.
void TlsFront::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Every wait of a connection watches the stop, so this is quick.
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return active_ == 0; });
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
  listenFd_ = stopFd_ = -1;
}

// The time left is worked out afresh on each round, so interrupted polls cannot stretch the
// deadline. A stop wins over a ready fd.
bool TlsFront::WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
    const int n = poll(p, 2, ms);
    if (n < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
    // An error or hang-up on fd also counts as ready; the caller's next call on the socket then
    // reports it.
    if (n > 0 && p[0].revents != 0) return true;
  }
}

void TlsFront::AcceptLoop() {
  pthread_setname_np(pthread_self(), "tls-accept");
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Note(std::string("TLS listener: poll: ") + std::strerror(errno));
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The listener is non-blocking, so a connection that vanished since poll gives EAGAIN instead
    // of blocking the loop past a stop.
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (!Retry(errno) && errno != ECONNABORTED) {
        Note(std::string("TLS listener: accept: ") + std::strerror(errno));
        // Out of descriptors, say: give the connections a moment to end.
        pollfd s{stopFd_, POLLIN, 0};
        // The pending connection keeps the listener readable, so without this pause the loop would
        // spin on the same error.
        if (poll(&s, 1, 100) > 0) return;
      }
      continue;
    }
    const std::string peer = PeerName(a);
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      if (active_ >= opts_.maxConnections) {
        close(fd);
        Note("refused " + peer + ": " + std::to_string(opts_.maxConnections) + " TLS connections already");
        continue;
      }
      // Counted before the thread starts, so Stop cannot see 0 while one is on its way. With a
      // limit of 64, the 65th connection is closed before any handshake.
      ++active_;
    }
    try {
      // Nobody joins this thread; active_ is what Stop waits on instead.
      std::thread([this, fd, peer] { Serve(fd, peer); }).detach();
    } catch (const std::system_error& e) {
      close(fd);
      Note("refused " + peer + ": no thread for it: " + e.what());
      // Serve never ran, so its share of the count is given back here.
      std::lock_guard lk(mu_);
      --active_;
      idle_.notify_all();
    }
  }
}

// Owns client and closes it on every path. SSL_set_fd does not pass ownership, so SSL_free leaves
// the socket open.
void TlsFront::Serve(int client, std::string peer) {
  pthread_setname_np(pthread_self(), "tls-conn");
  NoDelay(client);
  SSL* ssl = SSL_new(ctx_.get());
  int backend = -1;
  if (ssl != nullptr && SSL_set_fd(ssl, client) == 1 && Handshake(ssl, client, peer)) {
    backend = ConnectBackend(peer);
    if (backend >= 0) Relay(ssl, client, backend, peer);
  }
  if (ssl != nullptr) SSL_free(ssl);
  if (backend >= 0) close(backend);
  close(client);
  ERR_clear_error();
  // Notified under the lock: Stop, which may destroy this object once it
  // sees the count at 0, cannot look before this thread is done with it.
  std::lock_guard lk(mu_);
  --active_;
  idle_.notify_all();
}

bool TlsFront::Handshake(SSL* ssl, int fd, const std::string& peer) {
  // One deadline covers the whole handshake, so a client that trickles bytes cannot extend it.
  const auto deadline = Clock::now() + opts_.handshakeTimeout;
  for (;;) {
    // SSL_get_error also looks at the error queue; an old entry would turn a plain "want read"
    // into a failure.
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) return true;
    const short events = WantedEvents(SSL_get_error(ssl, r));
    if (events == 0) {
      std::string why = SslErrors();
      const long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) why += " (client certificate: " + std::string(X509_verify_cert_error_string(v)) + ")";
      Note("TLS handshake with " + peer + " failed: " + why);
      return false;
    }
    if (!WaitFor(fd, events, deadline)) {
      bool stopping;
      {
        // WaitFor returns false for a stop as well as for a time-out; the flag tells them apart,
        // so a stop is not logged as a slow client.
        std::lock_guard lk(mu_);
        stopping = stopping_;
      }
      if (!stopping) Note("TLS handshake with " + peer + " did not complete in time");
      return false;
    }
  }
}

int TlsFront::ConnectBackend(const std::string& peer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Note(std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  const sockaddr_in a = Loopback(backendPort_);
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // Stands unless the socket turns writable in time. Writable means only that the attempt has
      // ended, so SO_ERROR then replaces this with 0 or the real error.
      err = ETIMEDOUT;
      if (WaitFor(fd, POLLOUT, Clock::now() + opts_.handshakeTimeout)) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (err != 0) {
    Note("cannot reach the broker for " + peer + ": " + std::strerror(err));
    close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// Each buffer is refilled only when empty, so a slow receiver holds back its sender. If 100 bytes
// are read and send takes 60, upOff is 60 and upLen 100; after the other 40 both return to 0.
void TlsFront::Relay(SSL* ssl, int client, int backend, const std::string& peer) {
  std::vector<char> up(kBuffer), down(kBuffer);  // client to broker, broker to client
  std::size_t upLen = 0, upOff = 0, downLen = 0, downOff = 0;
  bool clientEof = false, backendEof = false;
  auto lastMove = Clock::now();
  for (;;) {
    // Move what can be moved without waiting; then wait for what each
    // stalled step needs.
    short tlsEvents = 0, beEvents = 0;
    bool moved = false;
    // Repeats until a pass moves nothing. That also drains bytes OpenSSL has already taken off the
    // socket, which poll could not show.
    for (bool progress = true; progress;) {
      progress = false;
      // Reset on each pass, so poll waits only for what stalled in the last one.
      tlsEvents = beEvents = 0;
      if (!clientEof && upLen == 0) {
        ERR_clear_error();
        const int n = SSL_read(ssl, up.data(), static_cast<int>(up.size()));
        if (n > 0) {
          upLen = static_cast<std::size_t>(n);
          upOff = 0;
          progress = true;
        } else if (const int e = SSL_get_error(ssl, n); e == SSL_ERROR_ZERO_RETURN) {
          clientEof = true;
        } else if (const short w = WantedEvents(e)) {
          // SSL_read can need to write and SSL_write to read, so both add to one mask for the
          // client socket.
          tlsEvents |= w;
        } else {
          return;  // reset, or a record that does not decrypt
        }
      }
      if (upOff < upLen) {
        const ssize_t n = send(backend, up.data() + upOff, upLen - upOff, MSG_NOSIGNAL);
        if (n > 0) {
          upOff += static_cast<std::size_t>(n);
          if (upOff == upLen) upOff = upLen = 0;
          progress = true;
        } else if (n < 0 && Retry(errno)) {
          beEvents |= POLLOUT;
        } else {
          return;
        }
      }
      if (!backendEof && downLen == 0) {
        const ssize_t n = recv(backend, down.data(), down.size(), 0);
        if (n > 0) {
          downLen = static_cast<std::size_t>(n);
          downOff = 0;
          progress = true;
        } else if (n == 0) {
          backendEof = true;
        } else if (Retry(errno)) {
          beEvents |= POLLIN;
        } else {
          return;
        }
      }
      if (downOff < downLen) {
        // After a WANT_* this repeats the same write, as OpenSSL requires.
        ERR_clear_error();
        const int n = SSL_write(ssl, down.data() + downOff, static_cast<int>(downLen - downOff));
        if (n > 0) {
          downOff += static_cast<std::size_t>(n);
          if (downOff == downLen) downOff = downLen = 0;
          progress = true;
        } else if (const short w = WantedEvents(SSL_get_error(ssl, n))) {
          tlsEvents |= w;
        } else {
          return;
        }
      }
      moved = moved || progress;
    }
    // A side that has closed and whose bytes are passed on ends the
    // connection (Kafka has no use for half-closed ones).
    if ((clientEof && upLen == 0) || (backendEof && downLen == 0)) return;

    if (moved) lastMove = Clock::now();
    const int ms = RemainingMs(lastMove + opts_.idleTimeout);
    if (ms == 0) {
      Note("closing the idle TLS connection of " + peer);
      return;
    }
    // poll skips a negative fd. With a real fd and no events it would still report a hang-up, and
    // the loop would spin on a side it is not waiting for.
    pollfd p[3] = {
        {tlsEvents != 0 ? client : -1, tlsEvents, 0},
        {beEvents != 0 ? backend : -1, beEvents, 0},
        {stopFd_, POLLIN, 0}};
    // Which socket woke is not checked, as the next round tries every step again; a time-out is
    // caught there by the idle check.
    if (poll(p, 3, ms) < 0 && errno != EINTR) return;
    if (p[2].revents != 0) return;
  }
}

}  // namespace mockkafka
