#include "rest/rest/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "foundation/clog/clog.h"
#include "rest/rest/context.h"
#include "rest/rest/errors.h"
#include "rest/rest/strutil.h"

namespace tef::rest {

namespace http = boost::beast::http;
using boost::beast::error_code;

const error& ErrServerClosed() {
  static const error e = Errorf("http: Server closed");
  return e;
}

namespace {

const clog::LogFields kLog{clog::mname::REST, clog::op::HANDLER};

const error& ErrTimeout() {
  static const error e = Errorf("i/o timeout");
  return e;
}
const error& ErrUnexpectedEOF() {
  static const error e = Errorf("unexpected EOF");
  return e;
}
const error& ErrAborted() {
  static const error e = Errorf("http: response aborted");
  return e;
}
const error& ErrStopping() {
  static const error e = Errorf("http: server stopping");
  return e;
}
const error& ErrUnverifiedBusy() {
  static const error e = Errorf("http: too much held by requests without a verified token");
  return e;
}

// A connection's read buffer holds this much without taking from the
// budget of unverified requests; it is also what one read asks for.
constexpr std::size_t kReadStep = 64 * 1024;
// A header still arriving is read into the room the buffer has left; only
// below this much room does the buffer grow (and take from the budget), so
// a small header that comes in several reads costs nothing more.
constexpr std::size_t kMinHeaderRoom = 4 * 1024;
// A chunk line or trailer section longer than this is malformed: real ones
// are a few bytes, and until it ends it sits in the read buffer unverified.
constexpr std::size_t kMaxChunkLine = kReadStep;

// The value of the first complete "Authorization" line of a header still
// arriving, or nullopt. The parser takes the request line, and the fields
// that came whole with the first bytes, before the header is complete: the
// text left may begin with a field (a method never holds a colon).
std::optional<std::string_view> FindAuthorization(std::string_view head) {
  static constexpr std::string_view kName = "authorization:";
  std::size_t line = 0;
  while (true) {
    std::string_view rest = head.substr(line);
    std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    if (eol >= kName.size() && EqualFold(rest.substr(0, kName.size()), kName)) {
      return Trim(rest.substr(kName.size(), eol - kName.size()));
    }
    line += eol + 2;
  }
}

using Deadline = std::optional<Clock::time_point>;

Deadline After(std::chrono::milliseconds d, Clock::time_point from = Clock::now()) {
  if (d.count() <= 0) return std::nullopt;
  return AddSat(from, d);
}

Deadline Earliest(const Deadline& a, const Deadline& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Milliseconds for poll(): -1 without a deadline, 0 once it has passed.
int PollMillis(const Deadline& d) {
  if (!d) return -1;
  auto left = SubSat(*d, Clock::now());
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::string ErrnoText(int e) {
  char buf[256];
  return std::string(strerror_r(e, buf, sizeof buf));
}

}  // namespace

// Formatted at most once a second per thread: every answer carries one.
std::string_view HttpDate(std::time_t t) {
  thread_local std::time_t cached_at = -1;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  if (t != cached_at) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = len > 0 ? t : -1;
  }
  return std::string_view(buf, len);
}

namespace {

bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!tchar || c == 0) return false;
  }
  return true;
}

// A value never splits the header: line breaks and NULs become blanks.
void AppendSafeFieldValue(std::string& out, std::string_view v) {
  const std::size_t from = out.size();
  out.append(v);
  for (std::size_t i = from; i < out.size(); ++i) {
    char& c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
}

bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr || c >= 0x80;
    if (!ok || c == 0) return false;
  }
  return true;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Beast's parser with our own field storage: the stock fields container
// throws on a field over 64 KiB.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  bool header_done = false;

  // Room for a usual request's fields from the start.
  RequestParser() { headers.Reserve(16); }
  bool finished = false;
  // Where body bytes go while a read is under way.
  std::span<std::byte> dst;
  std::size_t used = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method_str,
                       boost::beast::string_view target_str, int ver, error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = ver;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // Trailer fields of a chunked body are not request headers.
    if (header_done) return;
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { header_done = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t Take(boost::beast::string_view body) {
    std::size_t n = std::min(body.size(), dst.size() - used);
    if (n > 0) std::memcpy(dst.data() + used, body.data(), n);
    used += n;
    return n;
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return Take(body);
  }
  void on_finish_impl(error_code&) override { finished = true; }
};

}  // namespace

// ---- The server state shared by the connections.

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  int lfd = -1;
  int stopfd = -1;

  // What the accept loop knows of a connection, to choose one to close at
  // the limit.
  struct ConnState {
    int fd = -1;
    bool in_request = false;  // a request header has been read and not yet answered
    bool evicted = false;
    Clock::time_point waiting_since;  // for a request header
  };

  std::mutex mu;
  std::condition_variable cv;
  bool shutting = false;
  bool serving = false;
  Clock::time_point stop_at;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> conns;
  std::map<std::uint64_t, ConnState> states;
  std::size_t live = 0;  // states not evicted
  std::vector<std::uint64_t> finished;
  std::optional<Clock::time_point> limit_logged;

  // What requests without a verified token hold, across the connections.
  UnverifiedBudget unverified;

  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), unverified(opts.unverified_memory, opts.bearer_check) {
    stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  Clock::time_point StopAt() {
    std::lock_guard<std::mutex> lk(mu);
    return stop_at;
  }

  // The connection has read a request header; false when it was chosen to
  // be closed meanwhile.
  bool EnterRequest(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = states.find(id);
    if (it == states.end() || it->second.evicted) return false;
    it->second.in_request = true;
    return true;
  }
  void LeaveRequest(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = states.find(id);
    if (it == states.end()) return;
    it->second.in_request = false;
    it->second.waiting_since = Clock::now();
  }
  // Before the connection closes its socket, so the accept loop never shuts
  // down a descriptor that has been reused.
  void Forget(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = states.find(id);
    if (it == states.end()) return;
    if (!it->second.evicted) --live;
    states.erase(it);
  }

  // At the limit: closes the connection that has waited longest for a
  // request header. False when every connection has a request in progress.
  bool EvictOneLocked();
  // True when the limit should be logged now (at most once a minute).
  bool LimitLogDueLocked();
  ~Impl() {
    if (lfd >= 0) ::close(lfd);
    if (stopfd >= 0) ::close(stopfd);
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lk(mu);
    return shutting;
  }

  void JoinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto id : finished) {
        auto it = conns.find(id);
        if (it != conns.end()) {
          done.push_back(std::move(it->second));
          conns.erase(it);
        }
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  error Listen();
  void StartConn(int fd, std::string remote);
};

bool Server::Impl::EvictOneLocked() {
  ConnState* victim = nullptr;
  for (auto& [id, st] : states) {
    if (st.in_request || st.evicted) continue;
    if (victim == nullptr || st.waiting_since < victim->waiting_since) victim = &st;
  }
  if (victim == nullptr) return false;
  victim->evicted = true;
  --live;
  // Wakes its thread, which then ends; the descriptor stays its to close.
  ::shutdown(victim->fd, SHUT_RDWR);
  return true;
}

bool Server::Impl::LimitLogDueLocked() {
  auto now = Clock::now();
  if (limit_logged && now - *limit_logged < std::chrono::minutes(1)) return false;
  limit_logged = now;
  return true;
}

namespace {

class ConnBody;
class ConnResponse;

// One connection, served on its own thread.
class Conn {
 public:
  Conn(Server::Impl& srv, std::uint64_t id, int fd, std::string remote)
      : srv_(srv), opts_(srv.opts), id_(id), fd_(fd), remote_(std::move(remote)), accepted_(Clock::now()),
        buf_hold_(&srv.unverified) {}
  ~Conn() {
    srv_.Forget(id_);
    ::close(fd_);
  }

  void Run();

  // Reads more bytes into the buffer. nullptr on data; ErrEOF() when the
  // peer closed; else the failure. While a request header arrives
  // (`header`), room past the first kReadStep is taken from the budget of
  // unverified requests; ErrUnverifiedBusy() when it is spent.
  error Fill(const Deadline& d, bool header = false);
  // Reads straight into `dst` (used when the buffer is empty).
  Result<std::size_t> RecvInto(std::span<std::byte> dst, const Deadline& d);
  // Sends every piece; `iov` is used up (its entries are advanced).
  error SendAll(std::span<iovec> iov, const Deadline& d);
  error Send(std::string_view s, const Deadline& d) {
    iovec one{const_cast<char*>(s.data()), s.size()};
    return SendAll(std::span<iovec>(&one, 1), d);
  }

  std::string_view Pending() const { return std::string_view(rbuf_.get() + rpos_, rlen_ - rpos_); }
  void Consume(std::size_t n) { rpos_ += n; }

  const Deadline& read_deadline() const { return read_deadline_; }
  void CapReadDeadline(const Deadline& d) { read_deadline_ = Earliest(read_deadline_, d); }
  const Deadline& write_deadline() const { return write_deadline_; }
  const ServerOptions& opts() const { return opts_; }
  bool Stopping() { return srv_.Stopping(); }

 private:
  enum class Wait { kReady, kTimeout, kStop, kError };
  // Waits for the peer (`events` on the socket) until the deadline. A stop
  // of the server ends the wait at once while no request is in progress;
  // during one it leaves the peer the stop grace. Lingering does not watch
  // the stop.
  Wait WaitPeer(short events, const Deadline& d, bool watch_stop = true);
  bool ServeOne(Clock::time_point waiting_since);
  void ReplyError(int status, std::string_view detail);
  void ReplyBusy();
  // Whether the header arriving carries, in a complete "Authorization"
  // line, a token that verifies: for one that met a spent budget.
  bool HeaderBearerVerifies();
  // Back to kReadStep of room (or what is still unread) once a large header
  // has been parsed, giving back what the room past that took from the
  // budget.
  void ShrinkBuffer();
  void LogBusy(std::string_view what);
  void LingeringClose();

  Server::Impl& srv_;
  const ServerOptions& opts_;
  std::uint64_t id_;
  int fd_;
  std::string remote_;
  Clock::time_point accepted_;
  // Bytes read ahead: [rpos_, rlen_) of rbuf_ are not consumed yet. Not a
  // string: growing one zero-fills what the next read overwrites anyway.
  std::unique_ptr<char[]> rbuf_;
  std::size_t rcap_ = 0;
  std::size_t rlen_ = 0;
  std::size_t rpos_ = 0;
  // What the buffer's room past kReadStep took from the budget.
  BudgetHold buf_hold_;
  // The fields of the request header arriving that the parser has taken
  // already (those that came whole with its first bytes).
  const Headers* parsed_ = nullptr;
  // The request header arriving carries a token that verifies.
  bool auth_ok_ = false;
  Deadline read_deadline_;
  Deadline write_deadline_;
  bool in_request_ = false;
  bool stop_seen_ = false;
  Deadline grace_deadline_;
};

// The request body on the wire: a declared length is read straight into
// the caller's buffer; a chunked body goes through the parser.
class ConnBody final : public BodyReader {
 public:
  ConnBody(Conn& c, RequestParser& p, bool expect_continue)
      : c_(c), p_(p), expect_continue_(expect_continue) {
    if (p.chunked()) {
      mode_ = Mode::kChunked;
    } else if (auto n = p.content_length(); n && *n > 0) {
      mode_ = Mode::kLength;
      remaining_ = *n;
    } else {
      mode_ = Mode::kNone;
    }
    done_ = mode_ == Mode::kNone;
  }

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (failed_) return {0, failed_};
    if (done_) return {0, ErrEOF()};
    if (buf.empty()) return {0, nullptr};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (error e = c_.Send("HTTP/1.1 100 Continue\r\n\r\n", c_.write_deadline())) return Fail(e);
    }
    return mode_ == Mode::kLength ? ReadLength(buf) : ReadChunked(buf);
  }
  bool AtEnd() const override { return done_; }

  bool failed() const { return failed_ != nullptr; }
  // The client waits for our go-ahead and has sent no body.
  bool AwaitingContinue() const { return expect_continue_ && !continue_sent_ && !done_; }

  // Reads and drops what the handler left, up to `max` bytes; true when the
  // body was read to its end.
  bool Drain(std::uint64_t max) {
    if (done_) return true;
    if (failed_ || AwaitingContinue()) return false;
    // A body the handler left is not being served: its peer gets no longer
    // to send it than a header (the only bound where reads have no limit).
    c_.CapReadDeadline(After(c_.opts().header_timeout));
    std::vector<std::byte> scratch(64 * 1024);
    std::uint64_t total = 0;
    while (!done_) {
      if (total > max) return false;
      auto r = Read(scratch);
      if (r.err) return r.err == ErrEOF();
      total += r.value;
    }
    return true;
  }

 private:
  enum class Mode { kNone, kLength, kChunked };

  Result<std::size_t> Fail(const error& e) {
    failed_ = e;
    return {0, e};
  }

  Result<std::size_t> ReadLength(std::span<std::byte> buf) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
    std::size_t got = 0;
    std::string_view pend = c_.Pending();
    if (!pend.empty()) {
      got = std::min(want, pend.size());
      std::memcpy(buf.data(), pend.data(), got);
      c_.Consume(got);
    } else {
      auto r = c_.RecvInto(buf.first(want), c_.read_deadline());
      if (r.err) return Fail(r.err == ErrEOF() ? ErrUnexpectedEOF() : r.err);
      got = r.value;
    }
    remaining_ -= got;
    if (remaining_ == 0) done_ = true;
    return {got, nullptr};
  }

  Result<std::size_t> ReadChunked(std::span<std::byte> buf) {
    p_.dst = buf;
    p_.used = 0;
    while (p_.used == 0 && !p_.is_done()) {
      std::string_view pend = c_.Pending();
      if (pend.empty()) {
        if (error e = c_.Fill(c_.read_deadline())) return Fail(e == ErrEOF() ? ErrUnexpectedEOF() : e);
        continue;
      }
      error_code ec;
      std::size_t n = p_.put(boost::asio::const_buffer(pend.data(), pend.size()), ec);
      c_.Consume(n);
      if (ec == http::error::need_more) {
        // The parser bounds no chunk line or trailer: we do, or one endless
        // line would grow the buffer until the read time-out.
        if (c_.Pending().size() >= kMaxChunkLine) return Fail(Errorf("malformed chunked encoding"));
        if (error e = c_.Fill(c_.read_deadline())) return Fail(e == ErrEOF() ? ErrUnexpectedEOF() : e);
        continue;
      }
      if (ec == http::error::body_limit) return Fail(ErrBodyTooLarge());
      if (ec) return Fail(Errorf("malformed chunked encoding"));
    }
    std::size_t got = p_.used;
    p_.dst = {};
    p_.used = 0;
    if (p_.is_done()) done_ = true;
    if (got == 0 && done_) return {0, ErrEOF()};
    return {got, nullptr};
  }

  Conn& c_;
  RequestParser& p_;
  Mode mode_;
  std::uint64_t remaining_ = 0;
  bool done_ = false;
  error failed_;
  bool expect_continue_;
  bool continue_sent_ = false;
};

// Body bytes gathered before the header goes out, so a short answer is
// sent with its length in one piece.
constexpr std::size_t kSmallBody = 4096;

class ConnResponse final : public ResponseWriter {
 public:
  ConnResponse(Conn& c, Request& req, ConnBody& body, bool keep_alive, int version)
      : c_(c), req_(req), body_(body), keep_alive_(keep_alive), version_(version),
        head_(req.Method() == "HEAD") {}

  Headers& Header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (aborted_) return;
    if (status_ != 0) {
      kLog.Debugf("http: superfluous WriteHeader call with %d", status);
      return;
    }
    if (status < 200 || status > 999) {
      // Informational answers are not offered to handlers.
      kLog.Errorf("http: invalid status %d written; answering 500", status);
      status = 500;
    }
    status_ = status;
    if (auto cl = hdr_.Find("Content-Length")) {
      if (auto n = ParseUint(Trim(*cl))) {
        declared_ = *n;
      } else {
        hdr_.Del("Content-Length");
      }
    }
  }

  Result<std::size_t> Write(std::span<const std::byte> data) override {
    if (aborted_) return {0, ErrAborted()};
    if (werr_) return {0, werr_};
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return {0, Errorf("http: request method or response status code does not allow body")};
    if (head_) return {data.size(), nullptr};
    if (declared_ && written_ + data.size() > *declared_) {
      return {0, Errorf("http: wrote more than the declared Content-Length")};
    }
    if (data.empty()) return {0, nullptr};
    // The first write carries the header and the small body held so far.
    std::string head, small;
    Pieces iov;
    if (!header_sent_) {
      if (!declared_ && small_.size() + data.size() <= kSmallBody) {
        small_.append(reinterpret_cast<const char*>(data.data()), data.size());
        written_ += data.size();
        return {data.size(), nullptr};
      }
      if (!declared_) {
        if (version_ >= 11) {
          chunked_ = true;
        } else {
          close_ = true;  // the end of the body is the end of the connection
        }
      }
      head = HeaderText();
      small = std::move(small_);
      small_.clear();
      header_sent_ = true;
      iov.Add(head.data(), head.size());
    }
    ChunkHeadText chunk_head;
    if (chunked_) {
      chunk_head = ChunkHead(small.size() + data.size());
      iov.Add(chunk_head.text, chunk_head.len);
    }
    if (!small.empty()) iov.Add(small.data(), small.size());
    iov.Add(data.data(), data.size());
    if (chunked_) iov.Add("\r\n", 2);
    if (error e = Send(iov)) return {0, e};
    written_ += data.size();
    return {data.size(), nullptr};
  }
  using ResponseWriter::Write;

  bool Started() const override { return status_ != 0 || header_sent_; }
  void Abort() override { aborted_ = true; }

  // After the handler: completes the answer. True when the connection may
  // serve another request.
  bool Finish() {
    if (aborted_ || werr_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!header_sent_) {
      if (!declared_ && BodyAllowed(status_) && !head_) {
        declared_ = small_.size();
        hdr_.Set("Content-Length", std::to_string(small_.size()));
      }
      std::string head = HeaderText();
      header_sent_ = true;
      Pieces iov;
      iov.Add(head.data(), head.size());
      if (!small_.empty()) iov.Add(small_.data(), small_.size());
      if (Send(iov)) return false;
    } else if (chunked_) {
      Pieces iov;
      iov.Add("0\r\n\r\n", 5);
      if (Send(iov)) return false;
    }
    // A body cut short of its declared length ends the connection.
    if (declared_ && !head_ && BodyAllowed(status_) && written_ < *declared_) return false;
    return !close_;
  }

 private:
  // The pieces of one send; at most five make up any answer's write.
  struct Pieces {
    std::array<iovec, 5> v{};
    std::size_t n = 0;
    void Add(const void* p, std::size_t len) { v[n++] = iovec{const_cast<void*>(p), len}; }
  };
  struct ChunkHeadText {
    char text[32];
    std::size_t len = 0;
  };
  static ChunkHeadText ChunkHead(std::size_t n) {
    ChunkHeadText h;
    int w = std::snprintf(h.text, sizeof h.text, "%zx\r\n", n);
    h.len = w > 0 ? static_cast<std::size_t>(w) : 0;
    return h;
  }

  error Send(Pieces& iov) {
    error e = c_.SendAll(std::span<iovec>(iov.v.data(), iov.n), c_.write_deadline());
    if (e) {
      werr_ = e;
      kLog.Debugf("http: write to %s failed: %v", req_.RemoteAddr(), e);
    }
    return e;
  }

  // Decides whether the connection stays open, then renders the header.
  std::string HeaderText() {
    if (!keep_alive_ || c_.Stopping()) close_ = true;
    hdr_.ForEach("Connection", [&](const std::string& v) {
      for (const auto& tok : SplitList(v)) {
        if (EqualFold(tok, "close")) close_ = true;
      }
    });
    // Whatever of the request body the handler left is read now, before
    // the client waits on our answer; a large rest closes the connection.
    if (!close_ && !body_.Drain(c_.opts().max_drain)) close_ = true;

    std::size_t need = 128;
    for (const auto& f : hdr_.Fields()) need += f.name.size() + f.value.size() + 4;
    std::string out;
    out.reserve(need);
    char status[16];
    std::snprintf(status, sizeof status, "%d", status_);
    out += "HTTP/1.1 ";
    out += status;
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    bool has_date = false;
    for (const auto& f : hdr_.Fields()) {
      if (!ValidFieldName(f.name)) continue;
      if (EqualFold(f.name, "Transfer-Encoding") || EqualFold(f.name, "Connection")) continue;
      if (EqualFold(f.name, "Content-Length") && (chunked_ || !BodyAllowed(status_))) continue;
      if (EqualFold(f.name, "Date")) has_date = true;
      out += f.name;
      out += ": ";
      AppendSafeFieldValue(out, f.value);
      out += "\r\n";
    }
    if (!has_date) {
      out += "Date: ";
      out += HttpDate(std::time(nullptr));
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (close_) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  Conn& c_;
  Request& req_;
  ConnBody& body_;
  bool keep_alive_;
  int version_;
  bool head_;
  Headers hdr_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool aborted_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string small_;
  error werr_;
};

Conn::Wait Conn::WaitPeer(short events, const Deadline& d, bool watch_stop) {
  while (true) {
    Deadline until = d;
    bool watching = watch_stop && !stop_seen_;
    if (watch_stop && stop_seen_) {
      if (!in_request_) return Wait::kStop;
      until = Earliest(d, grace_deadline_);
    }
    pollfd fds[2] = {{fd_, events, 0}, {srv_.stopfd, POLLIN, 0}};
    int n = ::poll(fds, watching ? 2 : 1, PollMillis(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (watching && (fds[1].revents & POLLIN)) {
      // The stop stays signalled; from now on only the grace is waited.
      stop_seen_ = true;
      grace_deadline_ = AddSat(srv_.StopAt(), opts_.stop_grace);
      continue;
    }
    if (n == 0) {
      if (until && Clock::now() >= *until) {
        return d && Clock::now() >= *d ? Wait::kTimeout : Wait::kStop;
      }
      continue;
    }
    return Wait::kReady;
  }
}

Result<std::size_t> Conn::RecvInto(std::span<std::byte> dst, const Deadline& d) {
  while (true) {
    ssize_t n = ::recv(fd_, dst.data(), dst.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), nullptr};
    if (n == 0) return {0, ErrEOF()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Errorf("read: " + ErrnoText(errno))};
    Wait w = WaitPeer(POLLIN, d);
    if (w == Wait::kTimeout) return {0, ErrTimeout()};
    if (w == Wait::kStop) return {0, ErrStopping()};
    if (w == Wait::kError) return {0, Errorf("poll: " + ErrnoText(errno))};
  }
}

error Conn::Fill(const Deadline& d, bool header) {
  constexpr std::size_t kStep = kReadStep;
  const std::size_t want = header ? kMinHeaderRoom : kStep;
  if (rpos_ > 0 && (rpos_ == rlen_ || rpos_ > kStep || rcap_ - rlen_ < want)) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rlen_ - rpos_);
    rlen_ -= rpos_;
    rpos_ = 0;
  }
  if (rcap_ - rlen_ < want) {
    // Doubling, but no further than a header can use.
    const std::size_t cap = std::max(rlen_ + kStep, std::min(rcap_ * 2, std::size_t{opts_.header_limit} + kStep));
    const std::size_t due = cap - kStep;
    if (header && due > buf_hold_.held() && !buf_hold_.Take(due - buf_hold_.held()) && !HeaderBearerVerifies()) {
      return ErrUnverifiedBusy();
    }
    std::unique_ptr<char[]> grown(new char[cap]);
    if (rlen_ > 0) std::memcpy(grown.get(), rbuf_.get(), rlen_);
    rbuf_ = std::move(grown);
    rcap_ = cap;
  }
  auto r = RecvInto(std::as_writable_bytes(std::span<char>(rbuf_.get() + rlen_, std::min(kStep, rcap_ - rlen_))), d);
  rlen_ += r.value;
  return r.err;
}

error Conn::SendAll(std::span<iovec> iov, const Deadline& d) {
  std::size_t i = 0;
  while (i < iov.size()) {
    // Past the deadline nothing more goes out, even when the socket would
    // take it: the answer is late and the connection is given up.
    if (d && Clock::now() >= *d) return ErrTimeout();
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + i;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - i, IOV_MAX);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("write: " + ErrnoText(errno));
      Wait w = WaitPeer(POLLOUT, d);
      if (w == Wait::kTimeout) return ErrTimeout();
      if (w == Wait::kStop) return ErrStopping();
      if (w == Wait::kError) return Errorf("poll: " + ErrnoText(errno));
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && i < iov.size()) {
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        ++i;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return nullptr;
}

bool Conn::HeaderBearerVerifies() {
  // Without one the request is refused, so this looks at most once per
  // request unless the token verified.
  if (!auth_ok_) {
    const std::string* taken = parsed_ != nullptr ? parsed_->FindPtr("Authorization") : nullptr;
    auto v = taken != nullptr ? std::optional<std::string_view>(*taken) : FindAuthorization(Pending());
    auth_ok_ = v && srv_.unverified.BearerVerifies(*v);
  }
  return auth_ok_;
}

void Conn::ShrinkBuffer() {
  const std::size_t pend = rlen_ - rpos_;
  const std::size_t cap = std::max(kReadStep, pend);
  if (rcap_ > cap) {
    std::unique_ptr<char[]> small(new char[cap]);
    if (pend > 0) std::memcpy(small.get(), rbuf_.get() + rpos_, pend);
    rbuf_ = std::move(small);
    rcap_ = cap;
    rlen_ = pend;
    rpos_ = 0;
  }
  const std::size_t due = rcap_ - std::min(rcap_, kReadStep);
  if (buf_hold_.held() > due) buf_hold_.Give(buf_hold_.held() - due);
}

void Conn::LogBusy(std::string_view what) {
  if (!srv_.unverified.RefusalLogDue()) return;
  kLog.Warnf("http: requests without a verified token hold %d bytes, the limit %d: answering 503 to %s from %s",
             srv_.unverified.Used(), srv_.unverified.Limit(), what, remote_);
}

void Conn::ReplyBusy() {
  const std::string body = UnverifiedBusyBody(Unverified::kHeader);
  std::string out =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=UTF-8\r\n"
      "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  Send(out, After(std::chrono::seconds(5)));
}

void Conn::ReplyError(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  Send(out, After(std::chrono::seconds(5)));
}

// Half-closes and reads what the client still sends for a moment, so the
// kernel does not reset the connection over unread bytes before the client
// has read our answer.
void Conn::LingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  Deadline d = Clock::now() + std::chrono::milliseconds(500);
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (WaitPeer(POLLIN, d, false) != Wait::kReady) return;
    }
  }
}

void Conn::Run() {
  bool first = true;
  Clock::time_point since = accepted_;
  while (true) {
    if (Pending().empty()) {
      // Idle: wait for the next request, or for the server's stop.
      Deadline idle = first ? After(opts_.read_timeout, accepted_)
                            : After(opts_.idle_timeout.count() > 0 ? opts_.idle_timeout : opts_.read_timeout);
      if (WaitPeer(POLLIN, Earliest(idle, After(opts_.header_timeout, since))) != Wait::kReady) return;
      if (Stopping()) return;
    }
    read_deadline_ = After(opts_.read_timeout, first ? accepted_ : Clock::now());
    write_deadline_.reset();
    bool keep = ServeOne(since);
    first = false;
    since = Clock::now();
    if (!keep || Stopping()) {
      LingeringClose();
      return;
    }
  }
}

bool Conn::ServeOne(Clock::time_point waiting_since) {
  RequestParser p;
  p.header_limit(opts_.header_limit);
  if (opts_.body_limit) {
    p.body_limit(*opts_.body_limit);
  } else {
    p.body_limit(boost::none);
  }
  p.eager(false);

  const Deadline header_deadline = Earliest(read_deadline_, After(opts_.header_timeout, waiting_since));
  auth_ok_ = false;
  parsed_ = &p.headers;
  struct Unparsed {
    Conn& c;
    ~Unparsed() { c.parsed_ = nullptr; }
  } unparsed{*this};
  while (!p.is_header_done()) {
    std::string_view pend = Pending();
    if (pend.empty()) {
      error e = Fill(header_deadline, true);
      if (e) {
        if (e != ErrEOF() || p.got_some()) kLog.Debugf("http: reading request from %s: %v", remote_, e);
        return false;
      }
      continue;
    }
    error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(pend.data(), pend.size()), ec);
    Consume(n);
    if (ec == http::error::need_more) {
      error e = Fill(header_deadline, true);
      if (e == ErrUnverifiedBusy()) {
        LogBusy("a request header");
        ReplyBusy();
        return false;
      }
      if (e) {
        kLog.Debugf("http: reading request from %s: %v", remote_, e);
        return false;
      }
      continue;
    }
    if (ec == http::error::header_limit) {
      ReplyError(431, "");
      return false;
    }
    if (ec == http::error::body_limit) {
      ReplyError(413, "");
      return false;
    }
    if (ec) {
      ReplyError(400, ec.message());
      return false;
    }
  }
  write_deadline_ = After(opts_.write_timeout);
  // From here on the connection has a request in progress: a stop waits for
  // it (within the grace for its peer) and the limit does not close it.
  if (!srv_.EnterRequest(id_)) return false;
  in_request_ = true;
  struct LeaveRequest {
    Conn& c;
    ~LeaveRequest() {
      c.in_request_ = false;
      c.srv_.LeaveRequest(c.id_);
    }
  } leave{*this};

  if (p.version < 10 || p.version >= 20) {
    ReplyError(505, "unsupported protocol version");
    return false;
  }
  const std::size_t hosts = p.headers.Count("Host");
  if (hosts > 1) {
    ReplyError(400, "too many Host headers");
    return false;
  }
  if (p.version >= 11 && hosts == 0) {
    ReplyError(400, "missing required Host header");
    return false;
  }
  if (hosts == 1 && !ValidHost(*p.headers.FindPtr("Host"))) {
    ReplyError(400, "malformed Host header");
    return false;
  }
  bool has_coding = false;
  std::vector<std::string> codings;
  p.headers.ForEach("Transfer-Encoding", [&](const std::string& v) {
    has_coding = true;
    for (auto& t : SplitList(v)) codings.push_back(std::move(t));
  });
  // Only plain chunked framing; anything else would leave the body's end
  // in doubt.
  if (has_coding && (codings.size() != 1 || !EqualFold(codings[0], "chunked"))) {
    ReplyError(501, "unsupported transfer encoding");
    return false;
  }
  bool expect_continue = false;
  if (const std::string* ex = p.headers.FindPtr("Expect")) {
    if (EqualFold(Trim(*ex), "100-continue") && p.version >= 11) {
      expect_continue = true;
    } else if (!ex->empty()) {
      ReplyError(417, "");
      return false;
    }
  }
  const std::string& t = p.target;
  bool target_ok = false;
  if (!t.empty() && t[0] == '/') {
    std::size_t q = t.find('?');
    target_ok = Unescape(std::string_view(t).substr(0, q), false).has_value();
  } else if (t == "*") {
    target_ok = p.method == "OPTIONS";
  } else if (EqualFold(t.substr(0, std::min<std::size_t>(t.size(), 7)), "http://") ||
             EqualFold(t.substr(0, std::min<std::size_t>(t.size(), 8)), "https://")) {
    std::size_t start = t.find("://") + 3;
    std::size_t slash = t.find_first_of("/?", start);
    std::string path = slash == std::string::npos ? std::string() : t.substr(slash, t.find('?', slash) - slash);
    target_ok = start < t.size() && Unescape(path, false).has_value();
  } else if (p.method == "CONNECT") {
    target_ok = false;
  }
  if (!target_ok) {
    ReplyError(400, "malformed request target");
    return false;
  }

  // The fields now live in the request: the buffer goes back to its usual
  // size, and what it took from the budget for them passes to the request,
  // which holds it until its token is verified or it ends.
  std::size_t header_bytes = p.target.size();
  for (const auto& f : p.headers.Fields()) header_bytes += f.name.size() + f.value.size();
  BudgetHold header_hold = buf_hold_.Split(header_bytes > kReadStep ? header_bytes - kReadStep : 0);
  ShrinkBuffer();

  auto body_owner = std::make_unique<ConnBody>(*this, p, expect_continue);
  ConnBody& body = *body_owner;
  // The parser's texts are not looked at again: the request takes them over.
  Request req(std::move(p.method), std::move(p.target), std::move(p.headers), std::move(body_owner));
  req.SetRemoteAddr(remote_);
  req.SetAnswerDeadline(write_deadline_);
  req.SetUnverifiedHold(std::move(header_hold), auth_ok_);
  req.SetProto(p.version >= 11 ? "HTTP/1.1" : "HTTP/1.0");
  if (p.chunked()) {
    req.SetContentLength(std::nullopt);
  } else {
    auto cl = p.content_length();
    req.SetContentLength(cl ? *cl : 0);
  }

  ConnResponse w(*this, req, body, p.keep_alive(), p.version);
  try {
    srv_.handler(w, req);
  } catch (const std::exception& ex) {
    kLog.Errorf("http: panic serving %s: %s", remote_, ex.what());
    w.Abort();
  } catch (...) {
    kLog.Errorf("http: panic serving %s: unknown fault", remote_);
    w.Abort();
  }
  if (req.OverUnverifiedBudget()) LogBusy("a request body");
  bool keep = false;
  try {
    keep = w.Finish();
  } catch (...) {
    keep = false;
  }
  // A body the handler did not read to its end (and that the answer did
  // not drain) leaves the stream mid-request.
  if (keep && !body.AtEnd()) keep = false;
  return keep;
}

}  // namespace

// ---- Server

error Server::Impl::Listen() {
  if (lfd >= 0) return nullptr;
  std::string host, port;
  const std::string& a = opts.address;
  if (!a.empty() && a[0] == '[') {
    std::size_t close = a.find(']');
    if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return Errorf("listen tcp " + a + ": address " + a + ": missing port in address");
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    std::size_t colon = a.rfind(':');
    if (colon == std::string::npos) return Errorf("listen tcp " + a + ": address " + a + ": missing port in address");
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return Errorf("listen tcp " + a + ": address " + a + ": too many colons in address");
    }
  }
  if (port.empty()) port = "0";
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto n = ParseUint(port);
    if (!n || *n > 65535) return Errorf("listen tcp " + a + ": address " + port + ": invalid port");
  }

  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) {
    // No IPv6 here: every IPv4 interface then.
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return Errorf("listen tcp " + a + ": " + ::gai_strerror(gai));
  error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("listen tcp " + a + ": socket: " + ErrnoText(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = Errorf("listen tcp " + a + ": bind: " + ErrnoText(errno));
      ::close(fd);
      continue;
    }
    lfd = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (lfd < 0) return last ? last : Errorf("listen tcp " + a + ": no usable address");
  return nullptr;
}

namespace {

// Written without waiting to a connection the server has no room for.
void RefuseBusy(int fd) {
  static const std::string kBusy = [] {
    const std::string body = "503 Service Unavailable: too many connections";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  ssize_t w = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)w;
  ::shutdown(fd, SHUT_WR);
  // What the peer has sent already is read, so closing does not reset the
  // connection before it can read the answer.
  char buf[4096];
  for (int i = 0; i < 64 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

void Server::Impl::StartConn(int fd, std::string remote) {
  std::unique_lock<std::mutex> lk(mu);
  if (shutting) {
    ::close(fd);
    return;
  }
  if (opts.max_conns > 0 && live >= opts.max_conns) {
    const bool evicted = EvictOneLocked();
    if (LimitLogDueLocked()) {
      // Not under the lock: a log call may take its time.
      lk.unlock();
      kLog.Warnf("http: %d connections at once, the limit: %s", opts.max_conns,
                 evicted ? "closing the one that waited longest for a request"
                         : "answering 503 (every connection has a request in progress)");
      lk.lock();
      if (shutting) {
        ::close(fd);
        return;
      }
    }
    if (!evicted) {
      lk.unlock();
      RefuseBusy(fd);
      return;
    }
  }
  std::uint64_t id = ++next_id;
  try {
    states.emplace(id, ConnState{fd, false, false, Clock::now()});
    ++live;
    conns.emplace(id, std::thread([this, id, fd, remote = std::move(remote)]() mutable {
      pthread_setname_np(pthread_self(), "rest-conn");
      try {
        Conn c(*this, id, fd, std::move(remote));
        c.Run();
      } catch (...) {
        // Conn catches handler faults itself; this guards allocation failures.
      }
      std::lock_guard<std::mutex> g(mu);
      finished.push_back(id);
      cv.notify_all();
    }));
  } catch (const std::exception& ex) {
    if (states.erase(id) > 0) --live;
    lk.unlock();
    ::close(fd);
    kLog.Errorf("http: cannot start a connection thread: %s", ex.what());
  }
}

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { Shutdown(); }

error Server::Listen() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->shutting) return ErrServerClosed();
  return impl_->Listen();
}

std::size_t Server::Connections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->states.size();
}

std::size_t Server::UnverifiedBytes() const { return impl_->unverified.Used(); }

std::uint16_t Server::Port() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->lfd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(impl_->lfd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

namespace {

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(s->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const std::uint8_t*>(&s->sin6_addr) + 12, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(s->sin6_port));
    }
    ::inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s->sin6_port));
  }
  return "unknown";
}

}  // namespace

error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.shutting) return ErrServerClosed();
    if (s.serving) return Errorf("http: Serve called twice");
    if (error e = s.Listen()) return e;
    if (s.stopfd < 0) return Errorf("http: eventfd: " + ErrnoText(errno));
    s.serving = true;
  }
  error result;
  int backoff_ms = 0;
  while (true) {
    pollfd fds[2] = {{s.lfd, POLLIN, 0}, {s.stopfd, POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    s.JoinFinished();
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Errorf("http: poll: " + ErrnoText(errno));
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (n == 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(s.lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: back off and try again.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        kLog.Errorf("http: Accept error: %s; retrying in %dms", ErrnoText(e), backoff_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      result = Errorf("http: accept: " + ErrnoText(e));
      break;
    }
    backoff_ms = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s.StartConn(fd, PeerText(ss));
  }
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.lfd >= 0) {
      ::close(s.lfd);
      s.lfd = -1;
    }
    s.serving = false;
    s.cv.notify_all();
    if (!result || s.shutting) result = ErrServerClosed();
  }
  return result;
}

void Server::Shutdown() {
  Impl& s = *impl_;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    if (!s.shutting) {
      s.shutting = true;
      s.stop_at = Clock::now();
      std::uint64_t one = 1;
      if (s.stopfd >= 0) {
        ssize_t w = ::write(s.stopfd, &one, sizeof one);
        (void)w;
      }
    }
    // The accept loop ends first, so no connection starts after this.
    s.cv.wait(lk, [&] { return !s.serving; });
    if (s.lfd >= 0) {
      ::close(s.lfd);
      s.lfd = -1;
    }
  }
  while (true) {
    std::vector<std::thread> all;
    {
      std::unique_lock<std::mutex> lk(s.mu);
      if (s.conns.empty()) break;
      for (auto& [id, t] : s.conns) all.push_back(std::move(t));
      s.conns.clear();
      s.finished.clear();
    }
    for (auto& t : all) t.join();
  }
}

}  // namespace tef::rest
