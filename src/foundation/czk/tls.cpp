/*
 * Builds client TLS settings from certificate files and opens verified connections with them.
 * DialTls first calls InitTLS, then connects through ConnectTcp, binds the expected server name to
 * the SSL object and drives the handshake. Connecting and handshaking share one deadline, and both
 * wait in WaitFd, which also watches the stop descriptor. The socket and the SSL object end up in
 * a TlsConn, whose destructor frees both. Error texts come from OpenSSL's per-thread queue, so the
 * queue is cleared before the steps that rely on it.
 */
#include "foundation/czk/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tef::czk::internal {

namespace {

using Clock = std::chrono::steady_clock;

// The first OpenSSL error of this thread, which names the cause (a missing
// file, a bad PEM block); the queue is empty after.
std::string SslErrText() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Never negative, because poll takes a negative time-out as "wait without limit". Past the
// deadline it gives 0, so poll still looks once and then reports a time-out.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd; false on time-out or stop.
tef::error WaitFd(int fd, short events, int stopFd, Clock::time_point deadline, const std::string& what) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // The remaining time is worked out anew in each round, so signals cannot stretch the wait.
    // With a negative stopFd only the first entry is passed.
    int n = ::poll(p, stopFd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tef::Errorf(what + ": poll: " + std::strerror(errno));
    }
    if (n == 0) return tef::Errorf(what + ": timed out");
    // Tested before success is returned, so stop wins when both descriptors are ready. An error or
    // hang-up on fd counts as ready; the caller's next call finds the cause.
    if (stopFd >= 0 && (p[1].revents & POLLIN)) return tef::Errorf(what + ": stopped");
    return nullptr;
  }
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Tries the addresses in the order the resolver gave them, all against the same deadline. The
// caller owns the returned descriptor; when all fail, the error of the last attempt is returned.
tef::Result<int> ConnectTcp(const ServerAddr& addr, int stopFd, Clock::time_point deadline) {
  const std::string where = addr.host + ":" + std::to_string(addr.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(addr.host.c_str(), std::to_string(addr.port).c_str(), &hints, &res);
  if (gai != 0) return {-1, tef::Errorf("dial " + where + ": " + gai_strerror(gai))};
  tef::error lastErr = tef::Errorf("dial " + where + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = tef::Errorf("dial " + where + ": socket: " + std::strerror(errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return {fd, nullptr};
    }
    if (errno == EINPROGRESS) {
      if (auto e = WaitFd(fd, POLLOUT, stopFd, deadline, "dial " + where)) {
        lastErr = e;
        ::close(fd);
        continue;
      }
      // A writable socket only says that the attempt has ended. SO_ERROR says how: 0 means
      // connected, otherwise it holds the errno, such as ECONNREFUSED.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) {
        ::freeaddrinfo(res);
        return {fd, nullptr};
      }
      lastErr = tef::Errorf("dial " + where + ": " + std::strerror(soerr));
    } else {
      lastErr = tef::Errorf("dial " + where + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return {-1, lastErr};
}

}  // namespace

tef::Result<SslCtxPtr> InitTLS(const TlsFiles& files) {
  // SslErrText reports the oldest entry of the queue, so one left by earlier work would be named
  // as the cause here.
  ERR_clear_error();
  std::string roots;
  {
    std::ifstream in(files.roots, std::ios::binary);
    if (!in) return {nullptr, tef::Errorf("reading roots file " + files.roots + ": " + std::strerror(errno))};
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return {nullptr, tef::Errorf("reading roots file " + files.roots + ": read failed")};
    roots = ss.str();
  }

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {nullptr, tef::Errorf("TLS settings: " + SslErrText())};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A chunk of 65536 bytes spans several TLS records of at most 16384; with partial writes
  // SSL_write may return after one of them. The second mode lets a retry pass a different buffer
  // address for the same data.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  // A fresh store holding only the roots file's certificates (no system roots).
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The BIO reads straight from roots without copying, so the string must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size())));
  int added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The store takes its own reference, so cert can release its own at the end of each round.
    if (X509_STORE_add_cert(store, cert.get()) == 1) added++;
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (added == 0) return {nullptr, tef::Errorf("roots file " + files.roots + " holds no certificate")};

  // Reads the client's own certificate first and then any intermediates. The key follows, and the
  // check below compares the two.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1) {
    return {nullptr, tef::Errorf("loading client certificate " + files.cert + ": " + SslErrText())};
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {nullptr, tef::Errorf("loading client key " + files.key + ": " + SslErrText())};
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return {nullptr, tef::Errorf("client key " + files.key + " does not match certificate " + files.cert)};
  }
  return {std::move(ctx), nullptr};
}

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) {
    // Best effort close_notify; the socket is non-blocking, so this cannot hang.
    if (!broken_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    // SSL_set_fd leaves the socket with its owner, so SSL_free does not close it and the close
    // below is the only one.
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

tef::Result<std::unique_ptr<TlsConn>> DialTls(const ServerAddr& addr, const TlsFiles& files,
                                              std::chrono::milliseconds timeout, int stopFd) {
  const std::string where = addr.host + ":" + std::to_string(addr.port);
  // Done before the deadline is set, so reading files costs none of the time-out. The SSL object
  // keeps its own reference to the settings, so ctx may go when this function returns.
  auto ctx = InitTLS(files);
  if (ctx.err) return {nullptr, ctx.err};

  const auto deadline = Clock::now() + timeout;
  auto tcp = ConnectTcp(addr, stopFd, deadline);
  if (tcp.err) return {nullptr, tcp.err};

  SSL* ssl = SSL_new(ctx.value.get());
  if (ssl == nullptr) {
    ::close(tcp.value);
    return {nullptr, tef::Errorf("TLS " + where + ": " + SslErrText())};
  }
  // From here on conn owns the socket and the SSL object, so the error returns below need no
  // clean-up.
  auto conn = std::make_unique<TlsConn>(tcp.value, ssl);
  SSL_set_fd(ssl, tcp.value);

  // A literal address is checked against the certificate's IP entries, and no server name is sent,
  // because that TLS extension carries host names only.
  if (IsIpLiteral(addr.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr.host.c_str());
  } else {
    // A wildcard must fill a whole label: "*.lan" can match, "tr*.lan" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, addr.host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, addr.host.c_str()) != 1) {
      return {nullptr, tef::Errorf("TLS " + where + ": bad server name")};
    }
  }

  // SSL_get_error reads the queue too; a stale entry could turn a plain "want read" into a fatal
  // error.
  ERR_clear_error();
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    // A handshake step may need either direction, whatever the step before needed, so the event is
    // chosen anew each time.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = WaitFd(tcp.value, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stopFd, deadline,
                          "TLS handshake with " + where)) {
        return {nullptr, w};
      }
      continue;
    }
    conn->MarkBroken();
    long vr = SSL_get_verify_result(ssl);
    // The most telling cause comes first: a failed verification, then a peer that hung up without
    // leaving a queue entry, then the queue's text. ERR_peek_error leaves the entry in place for
    // SslErrText.
    std::string why = vr != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr)
                                      : (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                             ? std::string("connection closed by peer")
                                             : SslErrText());
    ERR_clear_error();
    return {nullptr, tef::Errorf("TLS handshake with " + where + ": " + why)};
  }
  return {std::move(conn), nullptr};
}

}  // namespace tef::czk::internal
