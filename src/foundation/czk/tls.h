// The TLS side of a tree connection: settings built from the certificate
// files, and a dial that connects and completes the handshake.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>

#include "foundation/base/error.h"
#include "foundation/czk/internal.h"

namespace tef::czk::internal {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Roots only from the roots file, the client certificate and key, TLS 1.2 to
// 1.3, peer verification on. Read anew at every call.
tef::Result<SslCtxPtr> InitTLS(const TlsFiles& files);

// An established TLS connection over a non-blocking socket.
class TlsConn {
 public:
  TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn();

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // After a fatal TLS error no close_notify may be sent.
  void MarkBroken() { broken_ = true; }

 private:
  int fd_;
  SSL* ssl_;
  bool broken_ = false;
};

// TCP connect and TLS handshake within `timeout`, checking the chain against
// the roots and the certificate's name against addr.host. Gives up early
// when stopFd becomes readable.
tef::Result<std::unique_ptr<TlsConn>> DialTls(const ServerAddr& addr, const TlsFiles& files,
                                              std::chrono::milliseconds timeout, int stopFd);

}  // namespace tef::czk::internal
