// Routing, the adapter chain, the request context and the error answers,
// through the real server and a real HTTP client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "http_harness.h"
#include "rest/rest/adapters.h"
#include "rest/rest/errors.h"
#include "rest/rest/router.h"

namespace tef::rest {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::CallOptions;
using testing::TestServer;

// Debug log lines of this test binary go to one file the tests can read.
class LogToFile : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkstemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a string literal.
    char tmpl[] = "/tmp/rest-unit-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Gone from /tmp at once: a test process that ends early leaves nothing.
    ::unlink(tmpl);
    // The file has no name once it is unlinked, so readers reach it through the descriptor's entry
    // in /proc. Opening that entry gives a separate file position, so reading the log from the
    // start does not move the place where the logger writes next.
    path_ = "/proc/self/fd/" + std::to_string(fd);
    // The stream takes over the descriptor, and fclose in TearDown closes both. path_ names the
    // file only until then.
    file_ = ::fdopen(fd, "w+");
    ASSERT_EQ(clog::ClogInit(clog::Logger{file_, "debug", ""}), nullptr);
  }
  void TearDown() override {
    // This comes before fclose so that the logger is not left holding a stream that has been
    // closed.
    clog::ClogInit(clog::Logger{nullptr, "error", ""});
    std::fclose(file_);
  }
  // Points the log at the file again (other tests may have moved it).
  static void Capture() { ASSERT_EQ(clog::ClogInit(clog::Logger{file_, "debug", ""}), nullptr); }
  // Flushes first, because lines still in the stdio buffer are not in the file yet. The result is
  // everything logged since SetUp by all tests so far, so a test that wants only its own lines has
  // to cut off the earlier length.
  static std::string Contents() {
    std::fflush(file_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static inline std::string path_;
  static inline std::FILE* file_ = nullptr;
};
// Registered while statics are initialized, so it is in place before any test runs. GoogleTest
// owns the object from here on and deletes it, which is why nothing here does.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToFile);

void Reply(ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// The name is captured by value because the handler outlives this call. Its answer is the name
// itself, so the body of a reply tells which route was taken.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) { Reply(w, 200, name); };
}

TEST(Router, ExactPathsRedirectsAndRefusals) {
  // One route ends in a slash and the others do not, so the redirect can be checked both ways:
  // "/api/v1/a/" loses its slash and "/api/v1/dir" gains one.
  auto router = NewRouter(
      {
          {"A", "POST", "/api/v1/a", Named("a")},
          {"B", "POST", "/api/v1/b", Named("b")},
          {"Slash", "POST", "/api/v1/dir/", Named("dir")},
          {"Get", "GET", "/api/v1/g", Named("g")},
      },
      false, "");
  TestServer srv(router->AsHandler());
  // Escapes are decoded before the path is cleaned: "/api/v1/%2e%2e/a" becomes "/api/v1/../a" and
  // then "/api/a". That redirect is sent although no such route exists, so cleaning comes before
  // the route lookup. The method counts before a slash is corrected: GET on "/api/v1/a/" is 405,
  // not 301.
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* location;  // for 301
    const char* body;      // nullptr: not checked
  } cases[] = {
      {"POST", "/api/v1/a", 200, "", "a"},
      {"POST", "/api/v1/b", 200, "", "b"},
      {"GET", "/api/v1/g", 200, "", "g"},
      {"POST", "/api/v1/a/", 301, "/api/v1/a", ""},
      {"POST", "/api/v1/a/?timeout=1s", 301, "/api/v1/a?timeout=1s", ""},
      {"POST", "/api/v1/dir", 301, "/api/v1/dir/", ""},
      {"POST", "//api/v1/a", 301, "/api/v1/a", ""},
      {"POST", "/api/./v1/a", 301, "/api/v1/a", ""},
      {"POST", "/api/v1/x/../a", 301, "/api/v1/a", ""},
      {"POST", "/api/v1/%2e%2e/a", 301, "/api/a", ""},
      {"POST", "/api/v1/a%0d%0aX-Evil:%201/..", 301, "/api/v1", ""},
      {"GET", "/api/v1/a", 405, "", ""},
      {"GET", "/api/v1/a/", 405, "", ""},
      {"POST", "/api/v1/g", 405, "", ""},
      {"POST", "/api/v1/zz", 404, "", "404 page not found\n"},
      {"POST", "/API/V1/A", 404, "", nullptr},
      {"POST", "/api/v1/a%2Fb", 404, "", nullptr},
      {"POST", "/", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    CallOptions o;
    o.method = c.method;
    auto rep = Call(srv.Url(c.path), o);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(rep.code, CURLE_OK) << curl_easy_strerror(rep.code);
    EXPECT_EQ(rep.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(rep.Header("Location"), c.location);
    }
    if (c.body) {
      EXPECT_EQ(rep.body, c.body);
    }
    // Matters for the path with %0d%0a in it: decoded and copied into Location as it stands, the
    // line break would start a header field of its own.
    EXPECT_FALSE(rep.HasHeader("X-Evil"));
  }

  // A redirect for GET carries a small page whose link is escaped.
  CallOptions get;
  get.method = "GET";
  // The quote and the angle bracket stay percent-encoded in both places. A decoded quote would end
  // the href attribute of the page early.
  auto rep = Call(srv.Url("/api/v1/g/?q=%22%3E"), get);
  EXPECT_EQ(rep.status, 301);
  EXPECT_EQ(rep.Header("Location"), "/api/v1/g?q=%22%3E");
  EXPECT_EQ(rep.body, "<a href=\"/api/v1/g?q=%22%3E\">Moved Permanently</a>.\n\n");
}

TEST(Router, CleanPath) {
  // Runs of slashes shrink to one and a final slash survives, so "//a//b//" gives "/a/b/". A ".."
  // at the root stays at the root: "/a/../../b" drops "a", has nothing more to drop, and ends as
  // "/b". Three dots are an ordinary name.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "/"},       {"/", "/"},          {"a/b", "/a/b"},     {"//a//b//", "/a/b/"},
               {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/..", "/"},       {"/a/b/..", "/a"},
               {"/a/b/../", "/a/"}, {"/./", "/"},        {"/a/.../b", "/a/.../b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Gives each test a fresh directory with two files and an empty subdirectory. rmdir removes only
// empty directories, so a file added in SetUp also needs its unlink in TearDown.
class StaticDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rest-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write(dir_ + "/index.html", "<p>index</p>");
    Write(dir_ + "/app.js", "let x = 1;");
    ::mkdir((dir_ + "/sub").c_str(), 0755);
  }
  void TearDown() override {
    ::unlink((dir_ + "/index.html").c_str());
    ::unlink((dir_ + "/app.js").c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the content is on disk when
  // this returns.
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  std::string dir_;
};

TEST_F(StaticDir, ServesFilesWithIndexFallbackAndNeverLeavesTheDirectory) {
  Dir d(dir_);
  EXPECT_EQ(d.Open("app.js").value, "let x = 1;");
  EXPECT_EQ(d.Open("missing.css").value, "<p>index</p>");
  // The climb out of the directory ends like a missing file: the answer is the index, not the
  // content of a file elsewhere.
  EXPECT_EQ(d.Open("../../../../etc/hostname").value, "<p>index</p>");
  EXPECT_EQ(d.Open("/sub/nothing").value, "<p>index</p>");

  auto router = NewRouter({{"A", "POST", "/api/v1/a", Named("a")}}, true, dir_);
  TestServer srv(router->AsHandler());
  CallOptions get;
  get.method = "GET";
  auto rep = Call(srv.Url("/app.js"), get);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "let x = 1;");
  EXPECT_EQ(rep.Header("Content-Type"), "text/javascript; charset=utf-8");
  rep = Call(srv.Url("/no/such/page"), get);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "<p>index</p>");
  EXPECT_EQ(rep.Header("Content-Type"), "text/html; charset=utf-8");
  // Default call options send a POST, so this reaches the API route and shows that serving files
  // does not hide it.
  EXPECT_EQ(Call(srv.Url("/api/v1/a"), {}).body, "a");

  // Without the index, a missing file is 404.
  ::unlink((dir_ + "/index.html").c_str());
  // The same router answered an unknown path with the index a moment ago, so the change to 404
  // shows that it looks at the directory for each request and keeps no copy of the index.
  EXPECT_EQ(Call(srv.Url("/gone"), get).status, 404);
}

// Records the order in which adapters are entered and left.
Adapter Recording(std::vector<std::string>& log, std::string name) {
  // The log is held by reference and must outlive every handler built from this adapter. The name
  // and the next handler are copied, because the call that supplied them is over when a request
  // arrives.
  return [&log, name](Handler next) -> Handler {
    return [&log, name, next](ResponseWriter& w, Request& r) {
      // "name>" is written on the way in and "<name" on the way out, so the nesting can be read
      // from the list. If next throws, the second mark is missing.
      log.push_back(name + ">");
      next(w, r);
      log.push_back("<" + name);
    };
  };
}

TEST(Adapt, FirstAdapterIsInnermostAndTheStoreIsClearedLast) {
  std::vector<std::string> log;
  std::size_t store_in_handler = 0;
  // Each adapter wraps what the list has built up before it, so the last one runs first.
  // WithContext therefore has to come after ContextErrorAdapter: the context then exists when the
  // error adapter and the handler inside it run.
  Handler h = Adapt(
      [&](ResponseWriter& w, Request& r) {
        log.push_back("handler");
        store_in_handler = r.Store().Size();
        Reply(w, 200, "ok");
      },
      {Recording(log, "inner"), Recording(log, "middle"), ContextErrorAdapter(), WithContext(),
       Recording(log, "outer")});
  TestServer srv(h);
  auto rep = Call(srv.Url("/x"), {});
  EXPECT_EQ(rep.body, "ok");
  EXPECT_EQ(log, (std::vector<std::string>{"outer>", "middle>", "inner>", "handler", "<inner", "<middle",
                                           "<outer"}));
  EXPECT_EQ(store_in_handler, 1u);  // the request context, nothing else

  // The store is empty after the request, also when the handler aborts.
  for (bool abort : {false, true}) {
    // Called directly and not through the server, so that the request is still there to inspect
    // afterwards and the exception arrives here.
    Request r("POST", "/x", Headers{});
    // Accepts every write and keeps none of the body. It stands in for the server's writer, which
    // the chain needs as an argument but which plays no part in what is checked.
    struct NullWriter final : ResponseWriter {
      Headers h;
      Headers& Header() override { return h; }
      void WriteHeader(int) override {}
      Result<std::size_t> Write(std::span<const std::byte> d) override { return {d.size(), nullptr}; }
      using ResponseWriter::Write;
      bool Started() const override { return false; }
      void Abort() override {}
    } w;
    // Declared outside the handler so that it outlives the request. Whether the context was
    // cancelled can only be seen after the chain has returned.
    Context seen;
    Handler chain = Adapt(
        [&](ResponseWriter&, Request& req) {
          seen = GetContext(req);
          // A second entry under an unrelated key, so that removing the context alone would not be
          // enough for the size to reach 0.
          req.Store().Set(7, std::string("extra"));
          if (abort) throw Fault("boom");
        },
        {WithContext()});
    if (abort) {
      // The exception has to pass through WithContext unchanged, while the store is still emptied
      // on the way out.
      EXPECT_THROW(chain(w, r), Fault);
    } else {
      chain(w, r);
    }
    EXPECT_EQ(r.Store().Size(), 0u) << "abort=" << abort;
    // The request context is cancelled once the request has ended.
    EXPECT_EQ(seen.Err(), ErrCanceled());
  }
}

TEST(Adapt, MissingContextAbortsTheRequestWithoutAnAnswer) {
  Handler bare = Adapt([](ResponseWriter& w, Request& r) {
    SetRestHandlerError(r, Errorf("never recorded"));
    Reply(w, 200, "unreachable");
  }, {});
  TestServer srv(bare);
  auto rep = Call(srv.Url("/x"), {});
  // curl gives this result when the connection closes without one byte of answer. No WithContext
  // is in the chain, so SetRestHandlerError has to leave the handler by an exception before Reply
  // is reached.
  EXPECT_EQ(rep.code, CURLE_GOT_NOTHING) << curl_easy_strerror(rep.code);
}

struct DeadlineSeen {
  bool has = false;
  // Seconds from the moment the handler looks until the deadline, negative once it has passed.
  double left_s = 0;
  bool done_before = false;
};

TEST(WithContext, DeadlineFromTheTimeoutArgument) {
  // The handler runs on a server thread while the test reads the result on its own, so both take
  // this lock.
  std::mutex mu;
  DeadlineSeen seen;
  Handler h = Adapt(
      [&](ResponseWriter& w, Request& r) {
        Context c = GetContext(r);
        std::lock_guard<std::mutex> lk(mu);
        // Clears what the previous case left, so that a request without a deadline does not show
        // the last one's.
        seen = {};
        seen.done_before = c.Done();
        if (auto d = c.Deadline()) {
          seen.has = true;
          seen.left_s = std::chrono::duration<double>(*d - Clock::now()).count();
        }
        Reply(w, 200, "");
      },
      {WithContext()});
  TestServer srv(h);
  // 2h45m is 2 * 3600 + 45 * 60 = 9900 seconds. With 7s in the query and 3s in the form the form
  // wins. "10" has no unit, is no duration and sets no deadline, while a bare "0" is accepted and,
  // like "-5s", gives a context that is done before the handler starts.
  struct Case {
    const char* query;
    const char* form;  // url-encoded body, or nullptr
    bool has;
    double max_s;  // deadline at most this far ahead (and not much less)
    bool done;
  } cases[] = {
      {"?timeout=30s", nullptr, true, 30, false},
      {"?timeout=1.5s", nullptr, true, 1.5, false},
      {"?timeout=2h45m", nullptr, true, 9900, false},
      {"", "timeout=2s", true, 2, false},
      {"?timeout=7s", "timeout=3s", true, 3, false},
      {"?timeout=abc", nullptr, false, 0, false},
      {"?timeout=", nullptr, false, 0, false},
      {"", nullptr, false, 0, false},
      {"?timeout=10", nullptr, false, 0, false},
      {"?timeout=0", nullptr, true, 0, true},
      {"?timeout=-5s", nullptr, true, -5, true},
  };
  for (const auto& c : cases) {
    CallOptions o;
    if (c.form) {
      o.body = c.form;
      o.headers = {"Content-Type: application/x-www-form-urlencoded"};
    }
    auto rep = Call(srv.Url(std::string("/t") + c.query), o);
    SCOPED_TRACE(std::string(c.query) + " / " + (c.form ? c.form : "-"));
    ASSERT_EQ(rep.status, 200);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen.has, c.has);
    EXPECT_EQ(seen.done_before, c.done);
    if (c.has) {
      EXPECT_LE(seen.left_s, c.max_s);
      // Time passes between setting the deadline and looking at it, so the rest is a little below
      // the argument. Five seconds of slack allow for a slow machine: for "-5s" the value must lie
      // above -10 and at most at -5.
      EXPECT_GT(seen.left_s, c.max_s - 5);
    }
  }
}

// The ends of the duration range: the deadline clamps at the clock's ends
// and both the deadline and its text in the debug line stay sane.
TEST(WithContext, TimeoutsAtTheEndsOfTheDurationRange) {
  LogToFile::Capture();
  std::mutex mu;
  std::optional<Clock::time_point> deadline;
  bool done = false;
  Handler h = Adapt(
      [&](ResponseWriter& w, Request& r) {
        Context c = GetContext(r);
        std::lock_guard<std::mutex> lk(mu);
        deadline = c.Deadline();
        done = c.Done();
        Reply(w, 200, "");
      },
      {WithContext()});
  TestServer srv(h);
  // Durations are signed 64-bit counts of nanoseconds. The largest, 9223372036854775807 ns, is
  // 2562047h47m16.854775807s, and the smallest lies one nanosecond further from zero. So the text
  // ending in 808 is valid only with a minus sign. One step past either end is treated like text
  // that does not parse: no deadline at all. The second case leaves off the last digit, so that
  // 807 and 808 both match.
  struct Case {
    const char* timeout;
    bool has;
    bool done;
    const char* left;  // the time left as the debug line prints it
  } cases[] = {
      {"-2562047h47m16.854775808s", true, true, "[-2562047h47m16.854775808s]"},
      {"-2562047h47m16.854775807s", true, true, "[-2562047h47m16.85477580"},
      // Less the steady clock's own time (the machine's uptime): checked by
      // the hours left below, not by a prefix of the text.
      {"2562047h47m16.854775807s", true, false, "["},
      {"-9223372036854775808ns", true, true, "[-2562047h47m16.854775808s]"},
      {"2562047h47m16.854775808s", false, false, nullptr},  // out of range: no duration
      {"-2562047h47m16.854775809s", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    // The log only grows, so its length before the request marks where this request's lines begin.
    // Both reads go through the same file, and the cut below relies on that.
    std::string log_before = LogToFile::Contents();
    auto rep = Call(srv.Url(std::string("/t?timeout=") + c.timeout), {});
    ASSERT_EQ(rep.status, 200);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(deadline.has_value(), c.has);
    EXPECT_EQ(done, c.done);
    std::string fresh = LogToFile::Contents().substr(log_before.size());
    if (c.has && !c.done) {
      // 24 * 365 * 100 hours is about a century. A sum that wrapped around would land in the past
      // and fail here.
      EXPECT_GT(*deadline, Clock::now() + std::chrono::hours(24 * 365 * 100));
      std::smatch hours;
      // The pattern takes the digits between the bracket and the first "h". It has no room for a
      // minus sign, so a negative time left does not match either.
      ASSERT_TRUE(std::regex_search(fresh, hours, std::regex(R"(WithDeadline\([^\[]*\[([0-9]+)h)"))) << fresh;
      // The full range is 2562047 hours, so this bound leaves 62047 hours, about seven years, for
      // the clock's own reading.
      EXPECT_GT(std::stoll(hours[1].str()), 2500000) << fresh;
    }
    if (c.left) {
      EXPECT_NE(fresh.find(".WithDeadline("), std::string::npos) << fresh;
      EXPECT_NE(fresh.find(c.left), std::string::npos) << fresh;
    } else {
      EXPECT_EQ(fresh.find(".WithDeadline("), std::string::npos) << fresh;
    }
  }
}

// An error that brings its own status and body. The answer must pass on 502 and the JSON text as
// they are, without the usual "error" object around them.
class TestPeerError final : public teferr::PeerServiceError {
 public:
  std::string Error() const override { return "peer failed"; }
  int GetHTTPError() const override { return 502; }
  std::string PeerError() const override { return R"({"from":"peer"})"; }
};

// Builds the error object directly because it needs a list of wrapped errors. In the answer their
// texts are joined without a separator and follow the message after a comma: "M" with "A" and "B"
// gives "M, AB".
error Wrapping(const teferr::ErrorCodeT& code, std::string msg, std::vector<error> wrapped) {
  return std::make_shared<teferr::ErrorT>(code, std::move(msg), std::move(wrapped));
}

// The body is written without the newline that ends each answer; the test adds it. An empty body
// means that only the status, the headers and the one-line shape are checked.
struct ErrorCase {
  const char* name;
  error err;
  long status;
  std::string body;
};

std::vector<ErrorCase> ErrorCases() {
  return {
      {"access denied", teferr::New(teferr::ErrAccessDenied, "Permission denied"), 401,
       R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})"},
      {"token code has no table text", teferr::New(teferr::ErrTokenInvalidOrExpired, "Invalid token type"), 401,
       R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"Invalid token type"}})"},
      {"bad input", teferr::New(teferr::ErrInvalidInputFormat, "No chunkid in the request"), 400, ""},
      {"invalid user", teferr::New(teferr::ErrInvalidUser, "x"), 403, ""},
      {"busy store", teferr::New(teferr::ErrS3ConnectionFailed, "x"), 429, ""},
      {"corrupted", teferr::New(teferr::ErrObjectCorrupted, "x"), 503, ""},
      {"other code", teferr::New(teferr::ErrUnknownClTier, "x"), 500, ""},
      {"wraps two", Wrapping(teferr::ErrInternalError, "M", {Errorf("A"), Errorf("B")}), 500,
       R"({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"M, AB"}})"},
      {"not coded", Errorf("disk <full> & more"), 500,
       R"({"error":{"code":"ErrInternalError","message":"disk \u003cfull\u003e \u0026 more","detail":""}})"},
      {"invalid UTF-8 in a text", teferr::New(teferr::ErrInputError, "bad \xFF byte"), 400,
       R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input request","detail":"bad \ufffd byte"}})"},
      {"peer", std::make_shared<TestPeerError>(), 502, R"({"from":"peer"})"},
  };
}

TEST(ErrorAnswers, ByteForByteForEachStatusClassBothWays) {
  auto cases = ErrorCases();
  std::mutex mu;
  std::size_t pick = 0;
  // The handlers are built once and ask here for the error on each request, so one server serves
  // every case while the test moves pick.
  auto current = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return cases[pick].err;
  };
  // A handler that returns its error, and one that records it.
  Handler returned = Adapt(ErrorHandler([&](ResponseWriter&, Request&) { return current(); }),
                           {ContextErrorAdapter(), Logger(), WithContext()});
  Handler recorded = Adapt([&](ResponseWriter&, Request& r) { SetRestHandlerError(r, current()); },
                           {ContextErrorAdapter(), WithContext()});
  auto router = NewRouter({{"R", "POST", "/returned", returned}, {"S", "POST", "/recorded", recorded}}, false, "");
  TestServer srv(router->AsHandler());
  LogToFile::Capture();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    {
      // The lock ends with this block, before the call below. The handler takes the same mutex
      // through current(), so a request sent with the lock held would wait for ever.
      std::lock_guard<std::mutex> lk(mu);
      pick = i;
    }
    const auto& c = cases[i];
    for (const char* path : {"/returned", "/recorded"}) {
      SCOPED_TRACE(std::string(c.name) + " via " + path);
      auto rep = Call(srv.Url(path), {});
      EXPECT_EQ(rep.status, c.status);
      EXPECT_EQ(rep.Header("Content-Type"), "application/json; charset=UTF-8");
      EXPECT_EQ(rep.Header("X-Content-Type-Options"), "nosniff");
      if (!c.body.empty()) {
        EXPECT_EQ(rep.body, c.body + "\n");
      }
      ASSERT_FALSE(rep.body.empty());
      EXPECT_EQ(rep.body.back(), '\n');
      // The first newline is also the last byte, so the JSON is exactly one line and a text inside
      // it cannot break it.
      EXPECT_EQ(rep.body.find('\n'), rep.body.size() - 1);
    }
  }
  // The log carries the text as it is, without the JSON escapes, and names the error ErrUnknown
  // where the answer says ErrInternalError.
  EXPECT_NE(LogToFile::Contents().find("ErrorHandler: default - ErrUnknown: disk <full> & more"), std::string::npos);
}

TEST(ErrorAnswers, SuccessIsUntouchedAndStaleErrorsAreNotAnswered) {
  Handler ok = Adapt(ErrorHandler([](ResponseWriter& w, Request&) -> error {
                       w.Header().Set("Content-Type", "text/plain");
                       Reply(w, 202, "fine");
                       return nullptr;
                     }),
                     {ContextErrorAdapter(), WithContext()});
  // An error recorded outside the error adapter is cleared before the
  // handler runs, so it is never answered.
  Adapter stale = [](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) {
      SetRestHandlerError(r, Errorf("stale"));
      next(w, r);
    };
  };
  // The stale adapter sits inside WithContext, since recording an error needs the context, and
  // outside ContextErrorAdapter, so that the error is there before that adapter starts.
  Handler cleared = Adapt([](ResponseWriter& w, Request&) { Reply(w, 200, "clean"); },
                          {ContextErrorAdapter(), stale, WithContext()});
  // An error after the answer has started does not get appended to it.
  Handler late = Adapt(ErrorHandler([](ResponseWriter& w, Request&) -> error {
                         // Once the status and some bytes are written, the answer can no longer
                         // turn into an error answer. What is left is to break it off, and curl
                         // has to notice that.
                         w.WriteHeader(200);
                         w.Write(std::string_view("partial"));
                         return teferr::New(teferr::ErrMarshallingFailed, "Error copying the buffer to response");
                       }),
                       {ContextErrorAdapter(), WithContext()});
  auto router = NewRouter({{"ok", "POST", "/ok", ok}, {"c", "POST", "/cleared", cleared}, {"l", "POST", "/late", late}},
                          false, "");
  TestServer srv(router->AsHandler());

  auto rep = Call(srv.Url("/ok"), {});
  EXPECT_EQ(rep.status, 202);
  EXPECT_EQ(rep.body, "fine");
  EXPECT_EQ(rep.Header("Content-Type"), "text/plain");
  // The error answers carry this header, so its absence shows that the success did not pass
  // through that path.
  EXPECT_FALSE(rep.HasHeader("X-Content-Type-Options"));

  rep = Call(srv.Url("/cleared"), {});
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "clean");

  rep = Call(srv.Url("/late"), {});
  EXPECT_NE(rep.code, CURLE_OK) << "a broken answer must not arrive as a whole one";
  EXPECT_EQ(rep.body.find("ErrMarshallingFailed"), std::string::npos);
}

TEST(Logger, LogsEachRequestWithoutTokens) {
  Handler h = Adapt(
      [](ResponseWriter&, Request& r) {
        SetRestHandlerError(r, teferr::New(teferr::ErrAccessDenied, "Permission denied"));
      },
      {ContextErrorAdapter(), Logger(), WithContext()});
  TestServer srv(h);
  LogToFile::Capture();
  CallOptions o;
  o.headers = {"Authorization: Bearer SECRET-HEADER-TOKEN", "Content-Type: application/x-www-form-urlencoded"};
  // Each argument list pairs a token with a harmless value. The harmless ones must appear in the
  // log, which shows that the tokens are missing because they were cut out and not because nothing
  // was logged.
  o.body = "access_token=SECRET-FORM-TOKEN&keep=visible-form";
  auto rep = Call(srv.Url("/logged?access_token=SECRET-QUERY-TOKEN&x=visible-query"), o);
  EXPECT_EQ(rep.status, 401);

  std::string log = LogToFile::Contents();
  for (const char* secret : {"SECRET-HEADER-TOKEN", "SECRET-FORM-TOKEN", "SECRET-QUERY-TOKEN"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " leaked into the log";
  }
  for (const char* want : {"tef::rest::Handler::ServeHTTP: Start", "tef::rest::Handler::ServeHTTP: End",
                           "URL=/logged URI=/logged?access_token=&x=visible-query", "visible-form",
                           "http status=401(Unauthorized)", "WithContext: r="}) {
    EXPECT_NE(log.find(want), std::string::npos) << "missing: " << want;
  }
}

TEST(RequestText, RedactionAndEscapes) {
  // Names are compared after decoding, but the query keeps its own spelling: "access%5Ftoken=xyz"
  // is recognized and becomes "access%5Ftoken=". A bare name gains an equals sign, and a pair that
  // does not decode passes through without stopping the search.
  EXPECT_EQ(RedactQuery("a=1&access_token=xyz&b=2", "access_token"), "a=1&access_token=&b=2");
  EXPECT_EQ(RedactQuery("access%5Ftoken=xyz", "access_token"), "access%5Ftoken=");
  EXPECT_EQ(RedactQuery("access_token", "access_token"), "access_token=");
  EXPECT_EQ(RedactQuery("x=%zz&access_token=t", "access_token"), "x=%zz&access_token=");
  EXPECT_EQ(EscapePath("/a b/\r\n<x>"), "/a%20b/%0D%0A%3Cx%3E");

  Request r("POST", "/p%20q/r?access_token=t&z=1", Headers{});
  // Only Path() is decoded; the texts made for URLs and logs keep the escapes. The token's value
  // is cut from the two loggable forms and stays in URLText().
  EXPECT_EQ(r.Path(), "/p q/r");
  EXPECT_EQ(r.URLText(), "/p%20q/r?access_token=t&z=1");
  EXPECT_EQ(r.LoggableURL(), "/p%20q/r?access_token=&z=1");
  EXPECT_EQ(r.LoggableRequestURI(), "/p%20q/r?access_token=&z=1");
  EXPECT_EQ(r.FormValue("z"), "1");

  Headers h;
  h.Add("TEF-Arg", "first");
  h.Add("tef-arg", "second");
  // Field names match whatever their case. Get gives the first of several values, while Values
  // gives them all.
  EXPECT_EQ(h.Get("Tef-ARG"), "first");
  EXPECT_EQ(h.Values("TEF-ARG").size(), 2u);
  EXPECT_FALSE(h.Find("Missing").has_value());
}

// ---- Form arguments

struct FormCase {
  std::string target;
  std::string type;  // Content-Type; empty: none
  std::string body;
};

// Declares the body either by its length or as chunked; in the second case the request cannot know
// the size beforehand. The body object hands out the plain content, without chunk lines, in both
// cases.
std::unique_ptr<Request> MakeRequest(const FormCase& c, bool chunked = false) {
  Headers h;
  if (!c.type.empty()) h.Add("Content-Type", c.type);
  if (chunked) {
    h.Add("Transfer-Encoding", "chunked");
  } else {
    h.Add("Content-Length", std::to_string(c.body.size()));
  }
  return std::make_unique<Request>("POST", c.target, std::move(h), std::make_unique<StringBody>(c.body));
}

constexpr const char* kURLForm = "application/x-www-form-urlencoded";

// One value looked up alone gives what the whole form gives for it.
TEST(FormArguments, ALookupAgreesWithTheWholeForm) {
  const std::string mp = "multipart/form-data; boundary=B";
  // A plus sign means a space, and names must match whole: "timeouts" and "timeou" do not count as
  // "timeout". A pair with a semicolon is dropped entirely, so "timeout=1s;x=2" leaves the query's
  // value. A URL-encoded body goes before the query, but a multipart field comes after it: with
  // "b" in both, the query's "q" wins. A multipart body without its closing boundary gives no
  // fields.
  struct Case {
    FormCase c;
    const char* name;
    const char* want;
  } cases[] = {
      {{"/p", kURLForm, "timeout=1s&timeout=2s"}, "timeout", "1s"},
      {{"/p", kURLForm, "%74imeout=3s"}, "timeout", "3s"},
      {{"/p", kURLForm, "timeout=%zz&timeout=4s"}, "timeout", "4s"},  // a pair that does not decode is skipped
      {{"/p", kURLForm, "time+out=5s&x"}, "time out", "5s"},
      {{"/p", kURLForm, "timeouts=6s&timeou=7s"}, "timeout", ""},
      {{"/p?timeout=q", kURLForm, "timeout=1s;x=2&a=1"}, "timeout", "q"},  // body pairs come first, if any
      {{"/p?timeout=q", kURLForm, "timeout=body"}, "timeout", "body"},
      {{"/p?timeout=q", "text/plain", "timeout=body"}, "timeout", "q"},
      {{"/p", kURLForm, "access_token=t%2Bk+v&&"}, "access_token", "t+k v"},
      {{"/p?b=q", mp, "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\npart\r\n--B--\r\n"}, "b", "q"},
      {{"/p", mp, "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\npart\r\n--B--\r\n"}, "b", "part"},
      {{"/p", mp, "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\npart\r\n--B"}, "b", ""},  // cut
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.c.target + " " + k.c.body);
    auto one = MakeRequest(k.c);
    // Asking for the parsed form does not start any parsing; it stays null until an argument has
    // been looked up.
    EXPECT_EQ(one->ParsedForm(), nullptr);
    EXPECT_EQ(one->FormValue(k.name), k.want);
    ASSERT_NE(one->ParsedForm(), nullptr);  // the log's view, built from what was read
    EXPECT_EQ(one->ParsedForm()->Get(k.name), k.want);
    // This one parses the whole form first, so the lookup after it is answered from a form already
    // read. The request above goes the other way round, and both must agree.
    auto whole = MakeRequest(k.c, true);
    EXPECT_EQ(whole->Form().Get(k.name), k.want);
    EXPECT_EQ(whole->FormValue(k.name), k.want);
  }
}

// Over the budget (pairs or bytes) a form gives no arguments and the query
// still counts; the body is consumed as far as it always was.
TEST(FormArguments, BudgetOfPairsAndBytes) {
  // Every pair ends in "&", so another can be appended directly: pairs(n) + last holds n + 1
  // pairs.
  auto pairs = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "n" + std::to_string(i) + "=v&";
    return out;
  };
  auto fields = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += "--B\r\nContent-Disposition: form-data; name=\"n" + std::to_string(i) + "\"\r\n\r\nv\r\n";
    }
    return out + "--B--\r\n";
  };
  const std::string last = "timeout=1s";
  // Leaves room for one "&" and the 10 bytes of last, so that fill separators, the "&" and last
  // make exactly kMaxFormBytes. With fill + 1 the body is one byte over.
  const std::size_t fill = kMaxFormBytes - last.size() - 1;
  // The query and the body are counted apart: a query with too many pairs does not stop
  // "timeout=b" in the body. A body over kMaxFormBytes is still read, up to kMaxFormBody + 1
  // bytes. A body of kMaxFormBody + 10 bytes therefore leaves 9, which is last.size() - 1.
  struct Case {
    FormCase c;
    const char* name;
    const char* want;
    std::size_t left;  // body bytes a handler still finds
  } cases[] = {
      {{"/p?timeout=q", kURLForm, pairs(kMaxFormPairs - 1) + last}, "timeout", "1s", 0},
      {{"/p?timeout=q", kURLForm, pairs(kMaxFormPairs) + last}, "timeout", "q", 0},
      {{"/p?timeout=q", kURLForm, std::string(fill, '&') + "&" + last}, "timeout", "1s", 0},
      {{"/p?timeout=q", kURLForm, std::string(fill + 1, '&') + "&" + last}, "timeout", "q", 0},
      {{"/p?timeout=q", kURLForm, last + std::string(kMaxFormBody - last.size(), '&')}, "timeout", "q", 0},
      {{"/p?timeout=q", kURLForm, last + std::string(kMaxFormBody, '&')}, "timeout", "q", last.size() - 1},
      {{"/p?n5=q", "multipart/form-data; boundary=B", fields(kMaxFormPairs)}, "n999", "v", 0},
      {{"/p?n5=q", "multipart/form-data; boundary=B", fields(kMaxFormPairs + 1)}, "n999", "", 0},
      {{"/p?n5=q", "multipart/form-data; boundary=B", fields(kMaxFormPairs + 1)}, "n5", "q", 0},
      {{"/p?" + pairs(kMaxFormPairs - 1) + last, "", ""}, "timeout", "1s", 0},
      {{"/p?" + pairs(kMaxFormPairs) + last, "", ""}, "timeout", "", 0},
      {{"/p?" + pairs(kMaxFormPairs) + last, kURLForm, "timeout=b"}, "timeout", "b", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.c.target.substr(0, 20) + " " + k.c.type + ", " + std::to_string(k.c.body.size()) + " bytes");
    for (bool chunked : {false, true}) {
      auto r = MakeRequest(k.c, chunked);
      EXPECT_EQ(r->FormValue(k.name), k.want);
      EXPECT_EQ(r->Form().Get(k.name), k.want);
      // Read only after the lookups, because it measures what they left behind. Running out of the
      // form budget must not turn into a read error for the handler.
      auto rest = r->Body().ReadAll(kMaxFormBody);
      EXPECT_EQ(rest.err, nullptr);
      EXPECT_EQ(rest.value.size(), k.left);
    }
  }
  // Parsed directly, the excess shows up as an error with no values kept. FormValue returns only a
  // string, so there the same excess looks like a missing argument.
  auto over = Values::ParseQuery(pairs(kMaxFormPairs + 1));
  EXPECT_TRUE(over.value.empty());
  EXPECT_EQ(ErrText(over.err), "too many arguments in query");
}

}  // namespace
}  // namespace tef::rest
