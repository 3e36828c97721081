// The TLS listener of the mock broker: librdkafka's mock cluster speaks plain
// TCP only, so each connection to the TLS port is handshaken here (TLS 1.2
// or 1.3, a client certificate from the given CA required) and then relayed
// byte for byte to the cluster's own listener on loopback.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mockkafka {

struct TlsFrontOptions {
  std::string certFile;  // the broker's certificate chain (PEM)
  std::string keyFile;   // its key
  std::string caFile;    // the roots a client certificate must chain to
  int port = 0;          // 0: a port of the system's choice
  int maxConnections = 64;
  std::chrono::milliseconds handshakeTimeout{10000};
  // A connection that moves no byte either way for this long is closed, as
  // a broker closes idle connections.
  std::chrono::milliseconds idleTimeout{600000};
};

class TlsFront {
 public:
  TlsFront() = default;
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Loads the certificates and binds 127.0.0.1:port. Empty on success,
  // otherwise why not.
  std::string Listen(const TlsFrontOptions& opts);
  int Port() const { return port_; }

  // Serves connections, relaying each to 127.0.0.1:backendPort.
  void Start(int backendPort);

  // Ends every connection at once and waits for their threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int client, std::string peer);
  bool Handshake(SSL* ssl, int fd, const std::string& peer);
  int ConnectBackend(const std::string& peer);
  void Relay(SSL* ssl, int client, int backend, const std::string& peer);
  // Waits for fd (events) or the stop; false on stop, time-out or error.
  bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);

  TlsFrontOptions opts_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
  int listenFd_ = -1;
  int port_ = 0;
  int backendPort_ = 0;
  int stopFd_ = -1;  // an eventfd every wait watches
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // connection threads running
  bool stopping_ = false;
};

}  // namespace mockkafka
