// The memory that requests without a verified token hold, bounded across
// connections: their form bodies and large headers take from one budget as
// the bytes arrive and give it back when the token is verified or the
// request ends. Past the budget such a request is answered 503, never as
// one without a token, and a request whose header carries a good token is
// let through. Real clients on real sockets, the service's adapter chain,
// the real token check.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/wait_for.h"
#include "cjwt_tokens.h"
#include "foundation/clog/clog.h"
#include "http_harness.h"
#include "rest/cjwt/auth_adapter.h"
#include "rest/cjwt/token.h"
#include "rest/rest/adapters.h"
#include "rest/rest/router.h"
#include "rest/rest/server.h"

namespace tef::rest {
namespace {

using namespace std::chrono_literals;
using testenv::WaitFor;
using testing::Call;
using testing::CallOptions;
using testing::RawConn;
using testing::StatusOf;
using testing::TestServer;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr const char* kExternal = "/api/v1/objects/download_chunk";
constexpr const char* kInternal = "/api/v1/data/isalive";

std::string FormHead(const std::string& path, std::size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

std::string Form(std::size_t n) { return "x=" + std::string(n - 2, 'a'); }

class UnverifiedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::fopen("/dev/null", "w");
    ASSERT_NE(log_, nullptr);
    ASSERT_EQ(clog::ClogInit(clog::Logger{log_, "error", ""}), nullptr);
    key_ = cjwt::testing::RandomKey();
    cjwt::cjwtclient::SetKeySource([k = key_] { return Secret(k); });
    token_ = cjwt::testing::MakeToken(key_, cjwt::testing::ServerClaims());
  }
  void TearDown() override {
    srv_.reset();
    cjwt::cjwtclient::SetKeySource(nullptr);
    clog::ClogInit(clog::Logger{nullptr, "error", ""});
    std::fclose(log_);
  }

  // The service's chains: the external one checks the token, the internal
  // one has no token to check.
  void Start(std::size_t limit) {
    Handler seen = [this](ResponseWriter& w, Request& r) {
      held_in_handler_ = r.UnverifiedHeld();
      budget_in_handler_ = srv_->server().UnverifiedBytes();
      w.WriteHeader(200);
      w.Write(std::string_view("ok"));
    };
    Handler external = Adapt(ErrorHandler([seen](ResponseWriter& w, Request& r) -> error {
                               seen(w, r);
                               return nullptr;
                             }),
                             {ValidateAuthToken(), ContextErrorAdapter(), Logger(), WithContext()});
    Handler internal = Adapt(seen, {ContextErrorAdapter(), WithContext()});
    router_ = NewRouter({{"external", "POST", kExternal, external}, {"internal", "POST", kInternal, internal}},
                        false, "");
    ServerOptions opts;
    opts.unverified_memory = limit;
    opts.bearer_check = cjwt::cjwtclient::BearerHeaderVerifies;
    srv_ = std::make_unique<TestServer>(router_->AsHandler(), opts);
  }
  std::size_t Budget() { return srv_->server().UnverifiedBytes(); }

  // A refusal for want of memory: 503 with the JSON error, the connection
  // closed; nothing that reads as a missing token.
  static void ExpectBusy(RawConn& c, const char* what) {
    EXPECT_TRUE(c.ReadToEOF()) << "connection left open";
    const std::string& got = c.got();
    EXPECT_EQ(StatusOf(got), 503) << got.substr(0, 300);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    EXPECT_NE(got.find("application/json"), std::string::npos);
    EXPECT_NE(got.find(R"({"error":{"code":"ErrServerBusy","message":"The server is busy, try again later",)"
                       R"("detail":"the server is holding too many unverified request )" +
                       std::string(what) + "\"}}"),
              std::string::npos)
        << got.substr(0, 300);
    EXPECT_EQ(got.find("token"), std::string::npos) << got.substr(0, 300);
  }

  // Five connections that each send `request` and stall: each either
  // takes at least `share` from a budget of 1 MiB or is refused busy
  // (`what`) at once. Those held are returned, still open.
  std::vector<std::unique_ptr<RawConn>> StallFive(const std::string& request, std::size_t share, const char* what) {
    std::vector<std::unique_ptr<RawConn>> stalled;
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      auto c = std::make_unique<RawConn>(srv_->port());
      EXPECT_TRUE(c->connected());
      const std::size_t before = Budget();
      c->Send(request);
      bool answered = false;
      EXPECT_TRUE(WaitFor([&] {
        answered = !c->ReadUntil("\r\n\r\n", 20ms).empty();
        return answered || Budget() >= before + share;
      }, 10s));
      EXPECT_LE(Budget(), 1 * kMiB);
      if (answered) {
        ExpectBusy(*c, what);
      } else {
        stalled.push_back(std::move(c));
      }
    }
    return stalled;
  }

  std::FILE* log_ = nullptr;
  std::string key_;
  std::string token_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<TestServer> srv_;
  std::atomic<std::size_t> held_in_handler_{0};
  std::atomic<std::size_t> budget_in_handler_{0};
};

TEST_F(UnverifiedMemory, RequestsTakeAsBytesArriveUntilTheTokenIsVerifiedOrTheyEnd) {
  Start(8 * kMiB);
  const std::string form = Form(300 * kKiB);

  // A verified token gives the form's share back before the handler runs.
  CallOptions good;
  good.headers = {"Authorization: Bearer " + token_};
  good.body = form;
  auto rep = Call(srv_->Url(kExternal), good);
  EXPECT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(held_in_handler_.load(), 0u);
  EXPECT_EQ(budget_in_handler_.load(), 0u);

  // A route that checks no token holds it to the request's end.
  CallOptions plain;
  plain.body = form;
  rep = Call(srv_->Url(kInternal), plain);
  EXPECT_EQ(rep.status, 200) << rep.body;
  EXPECT_GE(held_in_handler_.load(), form.size() - kFormAllowance);
  EXPECT_LE(held_in_handler_.load(), 2 * form.size());
  EXPECT_EQ(budget_in_handler_.load(), held_in_handler_.load());
  EXPECT_TRUE(WaitFor([&] { return Budget() == 0; }, 10s)) << Budget();

  // So does a large header, once parsed: the request holds its fields, and
  // the read buffer that took them in has given the rest back.
  CallOptions wide;
  wide.headers = {"X-Wide: " + std::string(300 * kKiB, 'w')};
  wide.body = "";
  rep = Call(srv_->Url(kInternal), wide);
  EXPECT_EQ(rep.status, 200) << rep.body;
  EXPECT_GE(held_in_handler_.load(), 300 * kKiB - 64 * kKiB);
  EXPECT_LE(held_in_handler_.load(), 300 * kKiB);
  EXPECT_EQ(budget_in_handler_.load(), held_in_handler_.load());
  EXPECT_TRUE(WaitFor([&] { return Budget() == 0; }, 10s)) << Budget();

  // A stalled body takes for the bytes it sent, not for the length it
  // claims; its end (the client gone) gives them back.
  {
    RawConn c(srv_->port());
    ASSERT_TRUE(c.connected());
    c.Send(FormHead(kExternal, kMaxFormBytes) + Form(100 * kKiB));
    EXPECT_TRUE(WaitFor([&] { return Budget() >= 100 * kKiB - kFormAllowance; }, 10s)) << Budget();
    EXPECT_LE(Budget(), 2 * 100 * kKiB);
  }
  EXPECT_TRUE(WaitFor([&] { return Budget() == 0; }, 10s)) << Budget();

  // Nor does a small header that takes more than one read.
  {
    RawConn c(srv_->port());
    ASSERT_TRUE(c.connected());
    c.Send(std::string("POST ") + kInternal + " HTTP/1.1\r\nHost: t\r\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Budget(), 0u);
  }

  // A small form never meets the budget: without a token it is the usual 401.
  CallOptions anon;
  anon.body = "timeout=5s";
  rep = Call(srv_->Url(kExternal), anon);
  EXPECT_EQ(rep.status, 401);
  EXPECT_NE(rep.body.find("no token present"), std::string::npos) << rep.body;
  EXPECT_EQ(Budget(), 0u);
}

TEST_F(UnverifiedMemory, PastTheBudgetFormsAreRefusedBusyAndGoodTokensPass) {
  // Room for two stalled 300 KiB forms (their strings grow to 512 KiB).
  Start(1 * kMiB);
  const std::string part = Form(300 * kKiB);
  auto stalled = StallFive(FormHead(kExternal, kMaxFormBytes) + part, part.size() - kFormAllowance, "bodies");
  EXPECT_EQ(stalled.size(), 2u);

  // While it is spent: a good bearer header passes; no token, a token signed
  // with another key, or a good one only in the form, are held back.
  const std::string big = Form(300 * kKiB);
  const std::string other = cjwt::testing::MakeToken(cjwt::testing::RandomKey(), cjwt::testing::ServerClaims());
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    int want;
  } cases[] = {
      {"good header", "Authorization: Bearer " + token_ + "\r\n", big, 200},
      {"no token", "", big, 503},
      {"another key's token", "Authorization: Bearer " + other + "\r\n", big, 503},
      {"token in the form", "", "access_token=" + token_ + "&" + big, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(srv_->port());
    conn.Send(FormHead(kExternal, c.body.size(), c.head) + c.body);
    if (c.want == 200) {
      conn.ReadUntil("ok");
      EXPECT_EQ(StatusOf(conn.got()), 200) << conn.got().substr(0, 300);
      EXPECT_EQ(held_in_handler_.load(), 0u);
    } else {
      ExpectBusy(conn, "bodies");
    }
  }
  EXPECT_LE(Budget(), 1 * kMiB);

  // Once the stalled ones are gone the budget is whole again.
  stalled.clear();
  EXPECT_TRUE(WaitFor([&] { return Budget() == 0; }, 10s)) << Budget();
  CallOptions anon;
  anon.body = big;
  auto rep = Call(srv_->Url(kExternal), anon);
  EXPECT_EQ(rep.status, 401) << rep.body;
  EXPECT_TRUE(WaitFor([&] { return Budget() == 0; }, 10s)) << Budget();
}

TEST_F(UnverifiedMemory, PastTheBudgetHeadersAreRefusedBusyAndGoodTokensPass) {
  // A connection's read buffer holds 64 KiB on its own; a stalled header of
  // 400 KiB takes 448 KiB past that (its buffer doubles to 512 KiB).
  Start(1 * kMiB);
  const std::string pad = "X-Pad: " + std::string(400 * kKiB, 'p');
  auto stalled =
      StallFive(std::string("POST ") + kExternal + " HTTP/1.1\r\nHost: t\r\n" + pad, 400 * kKiB - 64 * kKiB, "headers");
  EXPECT_EQ(stalled.size(), 2u);

  // While it is spent, a large header with a good token ahead of it passes
  // (whether the parser took that line with the first bytes or it still
  // waits in the buffer behind a long field); with another key's token it
  // is refused.
  const std::string other = cjwt::testing::MakeToken(cjwt::testing::RandomKey(), cjwt::testing::ServerClaims());
  const std::string before = "X-Long: " + std::string(70 * kKiB, 'l') + "\r\n";
  struct Case {
    const char* what;
    std::string ahead;
    std::string token;
    int want;
  } cases[] = {
      {"good token first", "", token_, 200},
      {"good token behind a long field", before, token_, 200},
      {"another key's token", "", other, 503},
      {"another key's token behind a long field", before, other, 503},
  };
  for (const auto& [what, ahead, token, want] : cases) {
    SCOPED_TRACE(what);
    RawConn conn(srv_->port());
    conn.Send(std::string("POST ") + kExternal + " HTTP/1.1\r\nHost: t\r\n" + ahead + "authorization: bearer " +
              token + "\r\n" + pad + "\r\nContent-Length: 0\r\n\r\n");
    if (want == 200) {
      conn.ReadUntil("ok");
      EXPECT_EQ(StatusOf(conn.got()), 200) << conn.got().substr(0, 300);
    } else {
      ExpectBusy(conn, "headers");
    }
  }

  // A small header that arrives in two reads takes nothing either: with a
  // good token in its second part it passes, without one it is refused for
  // its token, as always.
  struct Split {
    const char* what;
    std::string rest;
    int want;
  } splits[] = {
      {"good token in the second part", "authorization: bearer " + token_ + "\r\n", 200},
      {"no token", "", 401},
  };
  for (const auto& [what, rest, want] : splits) {
    SCOPED_TRACE(what);
    RawConn conn(srv_->port());
    conn.Send(std::string("POST ") + kExternal + " HTTP/1.1\r\nHost: t\r\nX-Arg: " + std::string(2 * kKiB, 'a') +
              "\r\n");
    // Read by the server before the rest comes, as across network segments.
    std::this_thread::sleep_for(200ms);
    conn.Send(rest + "Content-Length: 0\r\n\r\n");
    conn.ReadUntil(want == 200 ? "ok" : "}}");
    EXPECT_EQ(StatusOf(conn.got()), want) << conn.got().substr(0, 300);
  }

  stalled.clear();
  EXPECT_TRUE(WaitFor([&] { return Budget() == 0; }, 10s)) << Budget();
  // The same header without a token, whole, is now read and refused as usual.
  RawConn conn(srv_->port());
  conn.Send(std::string("POST ") + kExternal + " HTTP/1.1\r\nHost: t\r\n" + pad + "\r\nContent-Length: 0\r\n\r\n");
  conn.ReadUntil("}}");
  EXPECT_EQ(StatusOf(conn.got()), 401) << conn.got().substr(0, 300);
  EXPECT_TRUE(WaitFor([&] { return Budget() == 0; }, 10s)) << Budget();
}

// A chunk line (or trailer) sits whole in the read buffer until it ends,
// before any token is checked: one that runs past 64 KiB is refused at
// once, not held until the read time-out.
TEST_F(UnverifiedMemory, AnEndlessChunkLineIsCutOffEarly) {
  Start(64 * kMiB);
  RawConn conn(srv_->port());
  conn.Send(std::string("POST ") + kExternal +
            " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Transfer-Encoding: chunked\r\n\r\n1;" +
            std::string(100 * kKiB, 'e'));
  EXPECT_TRUE(conn.ReadToEOF(10s)) << "the stalled chunk line was held";
  // The broken body gave no form, and so no token.
  EXPECT_EQ(StatusOf(conn.got()), 401) << conn.got().substr(0, 300);
}

}  // namespace
}  // namespace tef::rest
