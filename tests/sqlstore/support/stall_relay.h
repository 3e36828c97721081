// A TCP relay on 127.0.0.1 in front of a server that can stop forwarding in
// both directions, as a database that stops answering looks to its clients
// (the connections stay open, nothing comes back). Safer than stopping the
// shared server: other tests keep theirs, and the relay forwards again when
// it is resumed or destroyed.
//
// In front of MySQL/MariaDB it can also lose the answer to a COMMIT: the
// client's connection is cut right after its COMMIT is forwarded, while the
// server still gets the COMMIT (and the end of the stream only after it), so
// the transaction takes effect and its client never learns so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tef::sqltest {

class StallRelay {
 public:
  StallRelay(const std::string& host, uint16_t port) : target_host_(host), target_port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~StallRelay() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lk(mu_);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  StallRelay(const StallRelay&) = delete;
  StallRelay& operator=(const StallRelay&) = delete;

  // 0 when the relay could not listen.
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }
  // The next COMMIT a client sends (on any connection) loses its answer.
  // With `thenStall`, the relay stops forwarding right at the cut (as
  // Pause), so that nothing reaches the database after the COMMIT.
  void CutNextCommit(bool thenStall = false) {
    stall_after_cut_ = thenStall;
    cut_armed_ = true;
  }
  // Connections cut that way so far.
  int CommitsCut() const { return commits_cut_; }

  // Resumes on every way out of a scope, a failed assertion included.
  struct Stalled {
    StallRelay& r;
    explicit Stalled(StallRelay& relay) : r(relay) { r.Pause(); }
    ~Stalled() { r.Resume(); }
  };

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_port_);
      ::inet_pton(AF_INET, target_host_.c_str(), &a.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { Pump(server, client, false); });
    }
  }
  // Follows the client's packets (3-byte length, sequence number, payload)
  // and says whether the bytes just forwarded ended a COMMIT.
  struct Packets {
    std::string head;     // of the packet under way, until its 4 bytes are in
    std::size_t left = 0;  // payload bytes still to come
    std::string payload;   // its first bytes, enough to recognise a COMMIT
    bool EndsCommit(const char* p, std::size_t n) {
      bool commit = false;
      while (n > 0) {
        if (head.size() < 4) {
          std::size_t k = std::min<std::size_t>(4 - head.size(), n);
          head.append(p, k);
          p += k;
          n -= k;
          if (head.size() < 4) break;
          left = static_cast<unsigned char>(head[0]) | static_cast<unsigned char>(head[1]) << 8 |
                 static_cast<unsigned char>(head[2]) << 16;
          payload.clear();
        }
        std::size_t k = std::min(left, n);
        if (payload.size() < 16) payload.append(p, std::min<std::size_t>(k, 16 - payload.size()));
        p += k;
        n -= k;
        left -= k;
        if (left == 0) {
          commit = IsCommit() || commit;
          head.clear();
        }
      }
      return commit;
    }
    bool IsCommit() const {
      if (payload.empty() || payload[0] != 0x03) return false;  // COM_QUERY
      std::string q;
      for (char c : payload.substr(1)) {
        if (c != ' ' && c != ';' && c != '\0') q += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return q == "COMMIT";
    }
  };

  // Copies from one side to the other; while paused nothing is read.
  void Pump(int from, int to, bool fromClient) {
    Packets packets;
    char buf[16384];
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{from, POLLIN, 0};
      // Asked again after the wait: bytes sent after Pause stay unread.
      if (::poll(&p, 1, 50) <= 0 || paused_) continue;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
      if (fromClient && packets.EndsCommit(buf, static_cast<std::size_t>(n)) && cut_armed_.exchange(false)) {
        // The client is cut off at once; the server reads the COMMIT, then
        // the end of the stream (this pump forwards the client's end next),
        // and its answer has nowhere to go.
        if (stall_after_cut_.exchange(false)) paused_ = true;
        ::shutdown(from, SHUT_RDWR);
        commits_cut_++;
      }
    }
  }

  std::string target_host_;
  uint16_t target_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> cut_armed_{false};
  std::atomic<bool> stall_after_cut_{false};
  std::atomic<int> commits_cut_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

}  // namespace tef::sqltest
