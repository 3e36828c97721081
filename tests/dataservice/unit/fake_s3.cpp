/*
 * Accepts loopback connections on one thread and gives each a thread of its own, which parses
 * requests, records them and sends back what the handler returns, deliberately broken answers
 * included. The test and these threads share the recorded requests, the handler and the list of
 * open sockets under one mutex, while the stop flag and counters are atomic. Teardown stops
 * accepting first, then wakes and joins the connection threads. The certificate maker at the end
 * produces the PEM pair that switches the server to TLS when passed to the constructor.
 */
#include "fake_s3.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace tef::s3test {
namespace {

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, and a plain char above 0x7F may be negative, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Returns the bytes read, 0 when the peer closed in an orderly way and -1 on an error. Over TLS
  // only a close_notify counts as an orderly end.
  long Read(char* p, std::size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  bool Write(std::string_view s) {
    // A send may take only part of the data, so the view shrinks by what went out until nothing is
    // left. An empty view succeeds without touching the socket.
    while (!s.empty()) {
      long w;
      if (ssl != nullptr) {
        w = SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      } else {
        w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

// Waits until the stop flag is set or the peer has gone.
void Linger(Conn& c, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{c.fd, POLLIN, 0};
    // The 20 ms timeout bounds how long a raised stop flag goes unnoticed while the peer is
    // silent.
    int r = ::poll(&p, 1, 20);
    if (r > 0) {
      char b[512];
      // TLS records or stray bytes: only the end of the stream matters.
      ssize_t n = ::recv(c.fd, b, sizeof b, MSG_PEEK);
      // The peek tells end of stream or an error (0 or less) from pending data. Pending bytes are
      // then consumed, otherwise poll would report them again at once and the loop would spin.
      if (n <= 0) return;
      (void)::recv(c.fd, b, static_cast<std::size_t>(n), 0);
    }
  }
}

}  // namespace

// The pointer refers into this request's own headers, so it lasts only as long as they are
// unchanged. Null means the header is absent; a header with an empty value gives a non-null
// pointer to an empty string.
const std::string* FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return &v;
  }
  return nullptr;
}

// The code is put into the XML unescaped, so it must hold no markup characters. An empty requestId
// leaves the x-amz-request-id header out altogether.
FakeReply FakeReply::Error(int status, std::string_view code, std::string_view requestId) {
  FakeReply r = Xml(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + std::string(code) +
                                "</Code><Message>fake " + std::string(code) + "</Message></Error>");
  if (!requestId.empty()) r.headers.emplace_back("x-amz-request-id", std::string(requestId));
  return r;
}

// Replaces whatever was still queued instead of adding to it, so a new script never starts with
// leftovers of the last one.
void ReplyScript::Set(std::vector<FakeReply> replies) {
  std::lock_guard lk(mu_);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

// An empty result means the script has run out, which lets a handler fall through to its usual
// answer.
std::optional<FakeReply> ReplyScript::Next() {
  std::lock_guard lk(mu_);
  if (replies_.empty()) return std::nullopt;
  FakeReply r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

FakeS3::FakeS3(Handler h, std::string certPem, std::string keyPem) : handler_(std::move(h)) {
  // An empty certPem leaves ssl_ctx_ null, and that null is what Endpoint and Serve later take to
  // mean plain HTTP.
  if (!certPem.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("fake s3: bad certificate");
    }
    // The context holds its own references to the certificate and key, so the local ones can be
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
  // getsockname below reads back the one chosen.
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake s3: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once the socket listens and port_ is set, so a client can connect as soon as the
  // constructor returns.
  acceptor_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "fake-s3-accept");
    AcceptLoop();
  });
}

// The order matters. Joining the acceptor first means no connection or thread can be added
// afterwards, so threads_ can be walked without the lock. Shutting the sockets down then wakes
// threads blocked in a read. The joins happen with mu_ released, because Serve takes it on its way
// out and would otherwise deadlock.
FakeS3::~FakeS3() {
  stop_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeS3::Endpoint() const {
  return std::string(ssl_ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeS3::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeS3::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// Forgets the recorded requests only; the connection and resumption counters keep running.
void FakeS3::Clear() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// A request that has already copied the old handler still finishes with it.
void FakeS3::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void FakeS3::AcceptLoop() {
  while (!stop_.load()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The destructor's shutdown makes accept4 fail with the stop flag already set, which ends
      // the loop; other failures are simply tried again.
      if (stop_.load()) return;
      continue;
    }
    accepted_++;
    std::lock_guard lk(mu_);
    conns_.push_back(fd);
    // Threads stay in this list after their connection ends and are joined only by the destructor.
    threads_.emplace_back([this, fd] {
      pthread_setname_np(pthread_self(), "fake-s3-conn");
      // A client that drops the connection (one refusing the certificate)
      // must not end the test process with SIGPIPE: OpenSSL writes to the
      // socket without MSG_NOSIGNAL; with the signal blocked the write
      // reports EPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      Serve(fd);
    });
  }
}

void FakeS3::Serve(int fd) {
  Conn c;
  c.fd = fd;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ssl_ctx_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      SSL_free(c.ssl);
      ::close(fd);
      return;
    }
    if (SSL_session_reused(c.ssl) == 1) resumed_++;
  }
  // Holds bytes received but not yet used. Anything past the current request stays here and
  // becomes the start of the next one on the same connection.
  std::string in;
  char buf[65536];
  bool open = true;
  while (open && !stop_.load()) {
    // Head.
    std::size_t end;
    // The blank line ending the head may arrive over several reads, or already be buffered from an
    // earlier one.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      long n = c.Read(buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (!open) break;
    FakeRequest req;
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // For "GET /b/k?x=1 HTTP/1.1" the first and last spaces give method "GET" and target
    // "/b/k?x=1", which then splits into path "/b/k" and query "x=1".
    std::size_t s1 = first.find(' ');
    std::size_t s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    std::size_t want = 0;
    if (const std::string* cl = req.Header("Content-Length")) want = std::stoul(*cl);
    // A client that sent Expect may hold its body back until it sees this interim answer. It is
    // skipped when the whole body is already buffered.
    if (want > 0 && req.Header("Expect") != nullptr && in.size() < want) {
      if (!c.Write("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    while (in.size() < want) {
      long n = c.Read(buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (!open) break;
    req.body = in.substr(0, want);
    in.erase(0, want);
    req.raw = head + "\r\n\r\n" + req.body;

    Handler h;
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so requests that are never answered still show up in
      // Requests.
      requests_.push_back(req);
      // The handler is copied and then called without the lock, so it may itself call Requests or
      // SetHandler, and a slow one does not hold up other connections.
      h = handler_;
    }
    FakeReply rep = h ? h(req) : FakeReply::Error(500, "InternalError");
    if (rep.hang) {
      Linger(c, stop_);
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
    for (const auto& l : rep.raw_lines) out += l + "\r\n";
    for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
    // In these three cases the client cannot find the end of the body by its length, so the
    // connection cannot carry another request.
    bool closeAfter = rep.no_content_length || rep.cut_after.has_value() || rep.stall_body;
    if (!rep.no_content_length) {
      out += "Content-Length: " + std::to_string(rep.content_length.value_or(rep.body.size())) + "\r\n";
    }
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    // With a 10-byte body and cut_after 4, the head still declares Content-Length 10 unless
    // overridden, but 4 bytes follow before the close. A stall without cut_after sends none of the
    // body.
    std::size_t n = rep.cut_after.value_or(rep.body.size());
    if (rep.stall_body && !rep.cut_after) n = 0;
    out.append(rep.body, 0, std::min(n, rep.body.size()));
    if (!c.Write(out)) break;
    if (rep.stall_body) {
      Linger(c, stop_);
      break;
    }
    if (closeAfter) break;
  }
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  {
    std::lock_guard lk(mu_);
    // The descriptor leaves the list before it is closed. Once closed, its number may be reused,
    // and the destructor could then shut down an unrelated socket.
    std::erase(conns_, fd);
  }
  ::close(fd);
}

std::pair<std::string, std::string> MakeSelfSignedCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  // Valid from an hour ago until a day from now, so a slightly slow clock on the checking side
  // does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equals subject, as a self-signed certificate needs. The CA and keyCertSign extensions
  // below let a client load it as its own trust anchor, and the IP entry matches the host in
  // Endpoint.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                          std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, val);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after all fields and extensions are set, since the signature covers them.
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(cb, &p);
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  std::string cert(p, static_cast<std::size_t>(n));
  n = BIO_get_mem_data(kb, &p);
  std::string pem(p, static_cast<std::size_t>(n));
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, pem};
}

}  // namespace tef::s3test
