// The local ZooKeeper speaks only TLS with client certificates. Its C client
// has no TLS, so this talks the protocol directly over an OpenSSL connection:
// a ConnectRequest opens a session, a closeSession ends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/stack_env.h"

namespace {

struct Endpoint {
  std::string host;
  int port = 0;
};

std::optional<Endpoint> ParseUri(const std::string& uri) {
  const auto colon = uri.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Endpoint e{uri.substr(0, colon), 0};
  try {
    e.port = std::stoi(uri.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
  return e;
}

std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "(no OpenSSL error)" : out;
}

// Big-endian jute encoding.
void PutInt(std::vector<uint8_t>& b, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(u >> s));
}
void PutLong(std::vector<uint8_t>& b, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(u >> s));
}
int64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return n == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

// A length-prefixed frame.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f;
  PutInt(f, static_cast<int32_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::vector<uint8_t> ConnectRequest(int32_t timeout_ms) {
  std::vector<uint8_t> b;
  PutInt(b, 0);    // protocolVersion
  PutLong(b, 0);   // lastZxidSeen
  PutInt(b, timeout_ms);
  PutLong(b, 0);   // sessionId: a new session
  PutInt(b, 16);   // passwd
  b.insert(b.end(), 16, 0);
  b.push_back(0);  // readOnly
  return Frame(b);
}

class Conn {
 public:
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  // TCP only; Handshake adds TLS on top.
  std::string Dial(const Endpoint& ep) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return "socket failed";
    // Bounded waits: a server that stays silent fails the test, not hangs it.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ep.port));
    if (inet_pton(AF_INET, ep.host.c_str(), &sa.sin_addr) != 1) return "not an IPv4 address: " + ep.host;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return "connect failed: " + std::string(std::strerror(errno));
    }
    return "";
  }

  // Verifies the server against the CA and its address; presents the client
  // certificate when given one.
  std::string Handshake(const Endpoint& ep, const std::string& ca, const std::string& cert,
                        const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return SslErrors();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1) return "CA: " + SslErrors();
    if (!cert.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1) return "cert: " + SslErrors();
      if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) return "key: " + SslErrors();
    }
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ep.host.c_str());
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return "handshake: " + SslErrors();
    return "";
  }

  bool Write(const std::vector<uint8_t>& b) {
    if (ssl_ != nullptr) return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

  // One frame's body, or nullopt when the server closes or refuses.
  std::optional<std::vector<uint8_t>> ReadFrame() {
    uint8_t len[4];
    if (!ReadFull(len, 4)) return std::nullopt;
    const int64_t n = GetBE(len, 4);
    if (n < 0 || n > (1 << 20)) return std::nullopt;
    std::vector<uint8_t> body(static_cast<size_t>(n));
    if (!ReadFull(body.data(), body.size())) return std::nullopt;
    return body;
  }

 private:
  bool ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      const int got = ssl_ != nullptr ? SSL_read(ssl_, p, static_cast<int>(n))
                                      : static_cast<int>(recv(fd_, p, n, 0));
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

class ZkTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("zk");
    using tef::testenv::Var;
    auto ep = ParseUri(Var("TEF_ZK_URI").value());
    ASSERT_TRUE(ep) << "TEF_ZK_URI is not host:port";
    ep_ = *ep;
    ca_ = Var("TEF_ZK_CA").value();
    cert_ = Var("TEF_ZK_CERT").value();
    key_ = Var("TEF_ZK_KEY").value();
  }

  Endpoint ep_;
  std::string ca_, cert_, key_;
};

TEST_F(ZkTlsTest, ClientCertificateOpensAndClosesASession) {
  Conn c;
  ASSERT_EQ(c.Dial(ep_), "");
  ASSERT_EQ(c.Handshake(ep_, ca_, cert_, key_), "");
  ASSERT_TRUE(c.Write(ConnectRequest(10000)));

  const auto resp = c.ReadFrame();
  ASSERT_TRUE(resp) << "no ConnectResponse";
  // protocolVersion, timeOut, sessionId, passwd (length-prefixed), [readOnly]
  ASSERT_GE(resp->size(), 4u + 4 + 8 + 4);
  const uint8_t* p = resp->data();
  EXPECT_EQ(GetBE(p, 4), 0);
  const int64_t timeout = GetBE(p + 4, 4);
  EXPECT_GT(timeout, 0) << "a zero timeout means the session was refused";
  EXPECT_LE(timeout, 10000);
  EXPECT_NE(GetBE(p + 8, 8), 0) << "no session id";
  const int64_t pwlen = GetBE(p + 16, 4);
  ASSERT_EQ(pwlen, 16);
  ASSERT_GE(resp->size(), static_cast<size_t>(20 + pwlen));

  // closeSession (xid 1, type -11): the reply header carries xid and error.
  std::vector<uint8_t> close_req;
  PutInt(close_req, 1);
  PutInt(close_req, -11);
  ASSERT_TRUE(c.Write(Frame(close_req)));
  const auto reply = c.ReadFrame();
  ASSERT_TRUE(reply) << "no reply to closeSession";
  ASSERT_GE(reply->size(), 16u);
  EXPECT_EQ(GetBE(reply->data(), 4), 1);
  EXPECT_EQ(GetBE(reply->data() + 12, 4), 0) << "closeSession failed";
}

// Nothing reaches a session without TLS and a client certificate.
TEST_F(ZkTlsTest, ClientsWithoutCertificateOrTlsGetNoSession) {
  const struct {
    const char* name;
    bool tls;
  } cases[] = {{"TLS without a client certificate", true}, {"plain TCP", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c;
    ASSERT_EQ(c.Dial(ep_), "");
    // Under TLS 1.3 the server judges the certificate after the client's
    // handshake has finished, so the refusal shows on the first read.
    if (tc.tls && !c.Handshake(ep_, ca_, "", "").empty()) continue;
    c.Write(ConnectRequest(10000));
    EXPECT_FALSE(c.ReadFrame()) << "the server opened a session";
    ERR_clear_error();
  }
}

}  // namespace
