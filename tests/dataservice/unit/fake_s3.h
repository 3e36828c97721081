// A small HTTP/1.1 server on loopback that answers like an S3 store as a
// test tells it to, including the ways a real store fails: answers that
// never come, bodies cut short, wrong lengths, 503s. Plain or TLS.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tef::s3test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the whole request as received

  // First value of a header, any letter case.
  const std::string* Header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Header lines sent as they are, right after the status line (a folded
  // line, a line without a colon).
  std::vector<std::string> raw_lines;
  std::string body;
  // Content-Length to declare; the body's size when not set.
  std::optional<std::uint64_t> content_length;
  // No Content-Length at all: the body ends when the connection closes.
  bool no_content_length = false;
  // Send only this many bytes of the body, then close the connection.
  std::optional<std::size_t> cut_after;
  // Never answer (the connection stays open until the client leaves).
  bool hang = false;
  // Send the head and cut_after bytes (or none), then stall.
  bool stall_body = false;

  static FakeReply Xml(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/xml");
    return r;
  }
  static FakeReply Error(int status, std::string_view code, std::string_view requestId = "");
};

// Answers handed out in order, ahead of whatever answers once they run out.
class ReplyScript {
 public:
  void Set(std::vector<FakeReply> replies);
  std::optional<FakeReply> Next();

 private:
  std::mutex mu_;
  std::deque<FakeReply> replies_;
};

class FakeS3 {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // certPem/keyPem: serve TLS with that certificate.
  explicit FakeS3(Handler h, std::string certPem = {}, std::string keyPem = {});
  ~FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  std::string Endpoint() const;
  int Port() const { return port_; }
  std::vector<FakeRequest> Requests() const;
  std::size_t RequestCount() const;
  // TCP connections accepted so far.
  std::size_t Connections() const { return accepted_.load(); }
  // TLS connections that resumed an earlier session.
  std::size_t ResumedSessions() const { return resumed_.load(); }
  void Clear();
  void SetHandler(Handler h);

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> resumed_{0};
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A self-signed certificate for 127.0.0.1 and its key, PEM.
std::pair<std::string, std::string> MakeSelfSignedCert();

}  // namespace tef::s3test
