// A test server on 127.0.0.1 and two clients for it: libcurl for ordinary
// exchanges, raw sockets for bytes no well-behaved client would send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "rest/rest/server.h"

namespace tef::rest::testing {

// Serves `handler` on an ephemeral port until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions opts = {}) {
    opts.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(opts), std::move(handler));
    error e = server_->Listen();
    EXPECT_EQ(e, nullptr) << ErrText(e);
    port_ = server_->Port();
    thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  ~TestServer() { Stop(); }

  void Stop() {
    if (thread_.joinable()) {
      server_->Shutdown();
      thread_.join();
    }
  }

  Server& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Valid after Stop().
  const error& serve_result() const { return serve_result_; }

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  error serve_result_;
};

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;  // as received, without CRLF

  // The value of the first header of that name (case-insensitive), or "".
  std::string Header(const std::string& name) const {
    for (const auto& l : header_lines) {
      auto colon = l.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (strncasecmp(l.c_str(), name.c_str(), name.size()) != 0) continue;
      std::string v = l.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    return {};
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& l : header_lines) {
      if (l.size() > name.size() && l[name.size()] == ':' &&
          strncasecmp(l.c_str(), name.c_str(), name.size()) == 0) {
        return true;
      }
    }
    return false;
  }
};

struct CallOptions {
  std::string method = "POST";
  std::string body;
  bool has_body = true;
  std::vector<std::string> headers;  // "Name: value"
  bool chunked_upload = false;       // send the body with chunked framing
  long timeout_ms = 20000;
  CURL* reuse = nullptr;  // a handle kept between calls (connection reuse)
};

namespace detail {
inline std::size_t CollectBody(char* p, std::size_t sz, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}
inline std::size_t CollectHeader(char* p, std::size_t sz, std::size_t n, void* ud) {
  std::string line(p, sz * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto* lines = static_cast<std::vector<std::string>*>(ud);
  // A new status line (after 100 Continue) starts the list again.
  if (line.rfind("HTTP/", 0) == 0) lines->clear();
  if (!line.empty()) lines->push_back(line);
  return sz * n;
}
struct Upload {
  const std::string* data;
  std::size_t pos = 0;
};
inline std::size_t ReadUpload(char* buf, std::size_t sz, std::size_t n, void* ud) {
  auto* up = static_cast<Upload*>(ud);
  std::size_t k = std::min(sz * n, up->data->size() - up->pos);
  std::memcpy(buf, up->data->data() + up->pos, k);
  up->pos += k;
  return k;
}
}  // namespace detail

inline Reply Call(const std::string& url, const CallOptions& o = {}) {
  Reply r;
  CURL* h = o.reuse ? o.reuse : curl_easy_init();
  if (o.reuse) curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keep "." and ".." segments and doubled slashes as written.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.header_lines);
  detail::Upload up{&o.body};
  if (o.method == "POST" && o.has_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (o.chunked_upload) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, detail::ReadUpload);
      curl_easy_setopt(h, CURLOPT_READDATA, &up);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
    }
  } else if (o.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (o.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  curl_slist* hdrs = nullptr;
  std::vector<std::string> all = o.headers;
  if (o.chunked_upload) all.push_back("Transfer-Encoding: chunked");
  // No automatic Expect unless a test asks for it.
  bool asks_expect = false;
  for (const auto& l : all) asks_expect = asks_expect || strncasecmp(l.c_str(), "Expect:", 7) == 0;
  if (!asks_expect) all.push_back("Expect:");
  for (const auto& l : all) hdrs = curl_slist_append(hdrs, l.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hdrs);
  if (!o.reuse) curl_easy_cleanup(h);
  return r;
}

// A plain TCP connection for hand-written requests.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until `until` appears in what was read (kept for later calls),
  // the peer closes, or the time runs out. Returns everything read so far.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (until.empty() || got_.find(until) == std::string::npos) {
      if (!ReadSome(end)) break;
    }
    return got_;
  }
  // Reads until the peer closes (true) or the time runs out (false).
  bool ReadToEOF(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (!ReadSome(end)) return eof_;
    }
  }
  // Tells the server no more bytes will come.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  const std::string& got() const { return got_; }
  bool eof() const { return eof_; }
  void Clear() { got_.clear(); }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

// The status code of the first response in `raw`, or 0.
inline int StatusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

}  // namespace tef::rest::testing
