// The HTTP server against real clients: framing, limits, malformed input,
// time-outs, streaming bodies both ways and the graceful stop.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/cpool/cpool.h"
#include "http_harness.h"
#include "rest/rest/http.h"
#include "rest/rest/server.h"

namespace tef::rest {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::CallOptions;
using testing::RawConn;
using testing::StatusOf;
using testing::TestServer;

void Reply(ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// Answers with the request's method, path and body.
void Echo(ResponseWriter& w, Request& r) {
  auto body = r.Body().ReadAll(1 << 20);
  if (body.err) {
    Reply(w, 400, "read: " + ErrText(body.err));
    return;
  }
  Reply(w, 200, r.Method() + " " + r.Path() + " " + body.value);
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The Date text is kept per thread for its second: each new second, and a
// step back, must give that second's text.
TEST(Server, DateTextFollowsTheSecond) {
  auto expect = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  const std::time_t t = 1'797'551'999;  // a second before a new day
  EXPECT_EQ(HttpDate(t), "Thu, 17 Dec 2026 23:59:59 GMT");
  for (std::time_t s : {t, t, t + 1, t + 1, t, t + 86400 * 365, std::time_t{0}}) {
    EXPECT_EQ(HttpDate(s), expect(s)) << s;
  }
  // Another thread has its own.
  std::string there;
  std::thread([&] { there = std::string(HttpDate(t + 2)); }).join();
  EXPECT_EQ(there, expect(t + 2));
  EXPECT_EQ(HttpDate(t), expect(t));
}

TEST(Server, KeepsConnectionsAliveAndServesPipelinedRequests) {
  std::mutex mu;
  std::set<std::string> peers;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      peers.insert(r.RemoteAddr());
    }
    Echo(w, r);
  });

  CURL* h = curl_easy_init();
  for (int i = 0; i < 3; ++i) {
    CallOptions o;
    o.body = "n" + std::to_string(i);
    o.reuse = h;
    auto rep = Call(srv.Url("/k"), o);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "POST /k n" + std::to_string(i));
    EXPECT_EQ(rep.Header("Content-Length"), std::to_string(rep.body.size()));
  }
  curl_easy_cleanup(h);
  EXPECT_EQ(peers.size(), 1u) << "the three requests should share one connection";

  // Two requests in one write, one of them chunked: two answers in order.
  RawConn c(srv.port());
  ASSERT_TRUE(c.connected());
  c.Send(
      "POST /one HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nfg");
  std::string got = c.ReadUntil("POST /two fg");
  EXPECT_NE(got.find("POST /one abcde"), std::string::npos) << got;
  EXPECT_LT(got.find("POST /one abcde"), got.find("POST /two fg"));
  EXPECT_FALSE(c.eof());

  // HTTP/1.0 closes after the answer unless asked to keep the connection.
  RawConn old(srv.port());
  old.Send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.ReadToEOF());
  EXPECT_EQ(StatusOf(old.got()), 200);
  EXPECT_NE(old.got().find("Connection: close"), std::string::npos);
}

TEST(Server, LargeArgumentHeaderIsServedAndOversizedHeaderRefused) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    Reply(w, 200, std::to_string(r.Header().Get("tef-arg").size()));
  });
  // An argument of 100 KB, as a long chunk list makes it.
  std::string arg = "{\"chunks\":\"" + Pattern(100 * 1024) + "\"}";
  CallOptions o;
  o.headers = {"TEF-Arg: " + arg};
  auto rep = Call(srv.Url("/big"), o);
  EXPECT_EQ(rep.code, CURLE_OK);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, std::to_string(arg.size()));

  // One over the limit is answered, not dropped, and the server goes on.
  // (curl will not send a header that large, so by hand.)
  RawConn raw(srv.port());
  raw.Send("POST /big HTTP/1.1\r\nHost: x\r\nTEF-Arg: " + Pattern((1u << 20) + 10) +
           "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(raw.ReadToEOF());
  EXPECT_EQ(StatusOf(raw.got()), 431) << raw.got().substr(0, 200);
  EXPECT_NE(raw.got().find("Connection: close"), std::string::npos);

  o.headers = {"TEF-Arg: {}"};
  rep = Call(srv.Url("/big"), o);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "2");
}

TEST(Server, MalformedRequestsGetAClearAnswerAndHarmNothing) {
  std::atomic<int> handled{0};
  ServerOptions opts;
  opts.body_limit = 1000;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        handled++;
        Echo(w, r);
      },
      opts);
  struct Case {
    const char* name;
    std::string request;
    int want;  // status of the answer
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n", 35), 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\n", 400},
      {"huge length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding under chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"broken escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.connected()) << c.name;
    conn.Send(c.request);
    EXPECT_TRUE(conn.ReadToEOF()) << c.name << ": connection left open";
    EXPECT_EQ(StatusOf(conn.got()), c.want) << c.name << ": " << conn.got();
    EXPECT_NE(conn.got().find("Connection: close"), std::string::npos) << c.name;
  }
  EXPECT_EQ(handled.load(), 0);

  // Broken chunked framing reaches the handler as a read error.
  {
    RawConn conn(srv.port());
    conn.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
    conn.ReadToEOF();
    EXPECT_EQ(StatusOf(conn.got()), 400);
    EXPECT_NE(conn.got().find("malformed chunked encoding"), std::string::npos) << conn.got();
  }
  {
    // A chunk line that never ends is cut off (past 64 KiB).
    RawConn conn(srv.port());
    conn.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2u << 20, 'e'));
    conn.ReadToEOF();
    EXPECT_EQ(StatusOf(conn.got()), 400);
    EXPECT_NE(conn.got().find("malformed chunked encoding"), std::string::npos) << conn.got().substr(0, 200);
  }
  auto rep = Call(srv.Url("/still"), {});
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "POST /still ");
}

TEST(Server, MangledRequestsNeverTakeTheServerDown) {
  ServerOptions opts;
  opts.read_timeout = 2s;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        (void)r.FormValue("timeout");
        Echo(w, r);
      },
      opts);
  const std::string base =
      "POST /api/v1/objects/upload_chunk?timeout=3s HTTP/1.1\r\nHost: h\r\nTEF-Arg: {\"runid\":1}\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\na=1&b\r\n3\r\n=%2\r\n0\r\nTrailer: x\r\n\r\n"
      "POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nxyz";
  const char noise[] = {'\r', '\n', ':', ' ', '%', ';', '0', 'f', '\0', '\x80', '\xff', '"', '/', '.'};
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 300; ++round) {
    std::string req = base;
    for (std::uint32_t k = 0, edits = 1 + next(4); k < edits; ++k) {
      std::size_t at = next(static_cast<std::uint32_t>(req.size()));
      switch (next(3)) {
        case 0: req[at] = noise[next(sizeof noise)]; break;
        case 1: req.insert(at, 1, noise[next(sizeof noise)]); break;
        default: req.erase(at, 1 + next(8)); break;
      }
    }
    RawConn c(srv.port());
    ASSERT_TRUE(c.connected()) << "round " << round;
    c.Send(req);
    c.CloseWrite();
    EXPECT_TRUE(c.ReadToEOF(5s)) << "round " << round << " left the connection hanging";
  }
  auto rep = Call(srv.Url("/after"), {});
  EXPECT_EQ(rep.status, 200);
}

TEST(Server, ShortBodyFromAClosingClientIsAReadError) {
  std::promise<std::string> seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto body = r.Body().ReadAll(1 << 20);
    seen.set_value(ErrText(body.err));
    Reply(w, 400, "x");
  });
  {
    RawConn conn(srv.port());
    conn.Send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  }  // closed with 7 bytes missing
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "unexpected EOF");
}

TEST(Server, HandlerFaultEndsOnlyItsExchange) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/fault") throw Fault("wiring fault");
    if (r.Path() == "/std") throw std::runtime_error("library fault");
    Reply(w, 200, "fine");
  });
  for (const char* path : {"/fault", "/std"}) {
    auto rep = Call(srv.Url(path), {});
    EXPECT_EQ(rep.code, CURLE_GOT_NOTHING) << path << " " << curl_easy_strerror(rep.code);
  }
  auto rep = Call(srv.Url("/ok"), {});
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "fine");
}

TEST(Server, TimeOutsCloseStalledConnections) {
  ServerOptions opts;
  opts.read_timeout = 300ms;
  opts.write_timeout = 700ms;
  opts.idle_timeout = 200ms;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/slow") std::this_thread::sleep_for(1200ms);
        auto body = r.Body().ReadAll(1 << 20);
        Reply(w, body.err ? 400 : 200, body.err ? ErrText(body.err) : "done");
      },
      opts);

  // A header that never ends.
  RawConn stalled(srv.port());
  stalled.Send("POST /x HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(stalled.ReadToEOF(5s));
  EXPECT_EQ(stalled.got(), "");

  // A body that stops coming: the handler's read fails with the time-out.
  RawConn slow_body(srv.port());
  slow_body.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(slow_body.ReadToEOF(5s));
  EXPECT_NE(slow_body.got().find("i/o timeout"), std::string::npos) << slow_body.got();

  // A handler past the write time-out: its answer is lost, the connection closed.
  auto rep = Call(srv.Url("/slow"), {});
  EXPECT_EQ(rep.code, CURLE_GOT_NOTHING) << curl_easy_strerror(rep.code);

  // An idle kept-alive connection is closed after the idle time-out.
  RawConn idle(srv.port());
  idle.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  idle.ReadUntil("done");
  EXPECT_EQ(StatusOf(idle.got()), 200);
  EXPECT_TRUE(idle.ReadToEOF(5s));
}

TEST(Server, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") {
      Reply(w, 403, "no");
      return;
    }
    Echo(w, r);
  });
  RawConn c(srv.port());
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string got = c.ReadUntil("\r\n\r\n", 5s);
  ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Clear();
  c.Send("hello");
  got = c.ReadUntil("POST /up hello", 5s);
  EXPECT_EQ(StatusOf(got), 200) << got;

  // Not reading the body: no go-ahead, the answer, and the connection ends
  // (the client's body never came, so the stream cannot be reused).
  RawConn d(srv.port());
  d.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(d.ReadToEOF(5s));
  EXPECT_EQ(StatusOf(d.got()), 403);
  EXPECT_EQ(d.got().find("100 Continue"), std::string::npos);
  EXPECT_NE(d.got().find("Connection: close"), std::string::npos);

  // curl's own handshake.
  CallOptions o;
  o.body = Pattern(300000);
  o.headers = {"Expect: 100-continue"};
  auto rep = Call(srv.Url("/curl"), o);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "POST /curl " + o.body);
}

// Also what the reader hands on as it reads: every byte that lands in the
// buffer once, in order, nothing else.
TEST(Server, BodyStreamsIntoAPooledBufferUpToItsSize) {
  std::mutex mu;
  std::string last;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    cpool::Buf buf = cpool::GetBufFromPool();
    std::string seen;
    auto got = r.Body().ReadFull(buf.span(), [&](std::span<const std::byte> piece) {
      if (piece.data() != buf.data() + seen.size()) ADD_FAILURE() << "a piece not where it landed";
      seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    if (got.err) {
      Reply(w, 400, ErrText(got.err));
      return;
    }
    buf.resize(got.value);
    if (seen != buf.view()) ADD_FAILURE() << "handed on " << seen.size() << " bytes for " << got.value;
    {
      std::lock_guard<std::mutex> lk(mu);
      last.assign(buf.view());
    }
    Reply(w, 200, std::to_string(got.value));
  });

  // 6 MiB: the first 5 MiB fill the buffer; the rest is not read, so the
  // connection is not reused.
  std::string six = Pattern(6u << 20);
  CallOptions o;
  o.body = six;
  auto rep = Call(srv.Url("/up"), o);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, std::to_string(cpool::kBufSize));
  EXPECT_EQ(rep.Header("Connection"), "close");
  EXPECT_TRUE(last == six.substr(0, cpool::kBufSize));

  o.body = "x";
  rep = Call(srv.Url("/up"), o);
  EXPECT_EQ(rep.body, "1");
  EXPECT_EQ(last, "x");

  // A chunked body of 3 MiB arrives whole.
  o.body = Pattern(3u << 20);
  o.chunked_upload = true;
  rep = Call(srv.Url("/up"), o);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, std::to_string(o.body.size()));
  EXPECT_TRUE(last == o.body);

  o.body.clear();
  o.chunked_upload = false;
  rep = Call(srv.Url("/up"), o);
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.body, "EOF");

  srv.Stop();
  EXPECT_EQ(cpool::Outstanding(), 0u);
}

TEST(Server, ReadAllCapsTheBody) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.Body().ReadAll(1000);
    Reply(w, body.err ? 413 : 200, body.err ? ErrText(body.err) : std::to_string(body.value.size()));
  });
  CallOptions o;
  o.body = Pattern(1000);
  EXPECT_EQ(Call(srv.Url("/j"), o).body, "1000");
  o.body = Pattern(1001);
  auto rep = Call(srv.Url("/j"), o);
  EXPECT_EQ(rep.status, 413);
  EXPECT_EQ(rep.body, ErrText(ErrBodyTooLarge()));
  o.chunked_upload = true;
  o.body = Pattern(5000);
  EXPECT_EQ(Call(srv.Url("/j"), o).status, 413);
}

TEST(Server, ResponseBodiesAreFramedByLengthOrChunks) {
  static const std::string big = Pattern(3u << 20);
  TestServer srv([](ResponseWriter& w, Request& r) {
    const std::string& p = r.Path();
    if (p == "/buffer") {
      // Straight from the caller's bytes, with their length.
      w.Header().Set("Content-Type", "binary/octet-stream");
      auto res = w.WriteBody(std::as_bytes(std::span<const char>(big.data(), big.size())));
      if (res.err || res.value != big.size()) ADD_FAILURE() << ErrText(res.err);
    } else if (p == "/pieces") {
      for (int i = 0; i < 10; ++i) w.Write(std::string(1000, static_cast<char>('0' + i)));
    } else if (p == "/small") {
      w.Write(std::string_view("tiny"));
    } else if (p == "/over") {
      w.Header().Set("Content-Length", "3");
      auto a = w.Write(std::string_view("abc"));
      auto b = w.Write(std::string_view("d"));
      if (a.err || !b.err) ADD_FAILURE() << "writing past the declared length must fail";
    } else if (p == "/short") {
      w.Header().Set("Content-Length", "10");
      w.Write(std::string_view("abc"));
    } else if (p == "/nocontent") {
      w.WriteHeader(204);
      if (!w.Write(std::string_view("x")).err) ADD_FAILURE() << "204 takes no body";
    } else if (p == "/injected") {
      w.Header().Set("X-Test", "a\r\nSet-Cookie: evil=1");
      w.Header().Set("Bad Name", "x");
      w.Write(std::string_view("ok"));
    }
  });

  auto rep = Call(srv.Url("/buffer"), {});
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(rep.HasHeader("Transfer-Encoding"));
  EXPECT_TRUE(rep.body == big);

  rep = Call(srv.Url("/pieces"), {});
  EXPECT_EQ(rep.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(rep.body.size(), 10000u);
  EXPECT_EQ(rep.body.substr(9000), std::string(1000, '9'));

  rep = Call(srv.Url("/small"), {});
  EXPECT_EQ(rep.Header("Content-Length"), "4");
  EXPECT_EQ(rep.body, "tiny");

  rep = Call(srv.Url("/over"), {});
  EXPECT_EQ(rep.body, "abc");

  rep = Call(srv.Url("/short"), {});
  EXPECT_EQ(rep.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(rep.code);

  rep = Call(srv.Url("/nocontent"), {});
  EXPECT_EQ(rep.status, 204);
  EXPECT_EQ(rep.body, "");

  CallOptions head;
  head.method = "HEAD";
  rep = Call(srv.Url("/buffer"), head);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.Header("Content-Length"), std::to_string(big.size()));

  rep = Call(srv.Url("/injected"), {});
  EXPECT_EQ(rep.status, 200);
  EXPECT_FALSE(rep.HasHeader("Set-Cookie"));
  EXPECT_FALSE(rep.HasHeader("Bad Name"));
  EXPECT_EQ(rep.Header("X-Test"), "a  Set-Cookie: evil=1");
}

TEST(Server, QueryAndFormArguments) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string out;
    for (const char* n : {"a", "b", "sp", "missing"}) out += std::string(n) + "=" + r.FormValue(n) + ";";
    Reply(w, 200, out);
  });
  auto rep = Call(srv.Url("/q?a=1&a=2&b=x%20y&sp=p+q"), {});
  EXPECT_EQ(rep.body, "a=1;b=x y;sp=p q;missing=;");

  // A form body comes before the query.
  CallOptions o;
  o.body = "a=body&b=%3Cb%3E";
  o.headers = {"Content-Type: application/x-www-form-urlencoded"};
  rep = Call(srv.Url("/q?a=query&sp=s"), o);
  EXPECT_EQ(rep.body, "a=body;b=<b>;sp=s;missing=;");

  // Multipart fields count; files do not.
  o.headers = {"Content-Type: multipart/form-data; boundary=XyZ"};
  o.body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nfrom part\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"sp\"; filename=\"f.txt\"\r\n\r\nfile\r\n"
      "--XyZ--\r\n";
  rep = Call(srv.Url("/q?a=1"), o);
  EXPECT_EQ(rep.body, "a=1;b=from part;sp=;missing=;");

  // A body that is not a form is left alone for the handler.
  o.headers = {"Content-Type: application/json"};
  o.body = "a=nope";
  rep = Call(srv.Url("/q?a=1"), o);
  EXPECT_EQ(rep.body, "a=1;b=;sp=;missing=;");
}

TEST(Server, GracefulStopAnswersTheRequestInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hold") {
      std::unique_lock<std::mutex> lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    Reply(w, 200, "answered " + r.Path());
  });
  std::uint16_t port = srv->port();

  // An idle kept-alive connection, closed by the stop.
  RawConn idle(port);
  idle.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("answered /warm");

  auto held = std::async(std::launch::async, [&] { return Call(srv->Url("/hold"), {}); });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { srv->Stop(); });

  EXPECT_TRUE(idle.ReadToEOF(5s)) << "idle connection not closed by the stop";
  // No new connection is served once the stop has begun.
  for (int i = 0; i < 100; ++i) {
    RawConn probe(port);
    if (!probe.connected()) break;
    probe.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    if (probe.ReadToEOF(2s) && probe.got().empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "stop did not wait for the request";

  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  auto rep = held.get();
  EXPECT_EQ(rep.code, CURLE_OK);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "answered /hold");
  EXPECT_EQ(rep.Header("Connection"), "close");
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(srv->serve_result(), ErrServerClosed());
}

// A stop closes every connection that waits for its peer (a header or a body
// that stops coming, an answer the peer does not read, a peer that sends
// nothing) and waits only for the handler that runs; with the REST
// listener's time-outs and with none at all, as the profiling listener has.
TEST(Server, StopIsNotHeldByPeersOnlyByRunningHandlers) {
  struct Setting {
    const char* name;
    std::chrono::milliseconds read, write;
  } settings[] = {{"REST time-outs", 30s, 60s}, {"no time-outs", 0ms, 0ms}};
  for (const auto& set : settings) {
    SCOPED_TRACE(set.name);
    ServerOptions opts;
    opts.read_timeout = set.read;
    opts.write_timeout = set.write;
    opts.stop_grace = 300ms;
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::string body_err;
    auto srv = std::make_unique<TestServer>(
        [&](ResponseWriter& w, Request& r) {
          if (r.Path() == "/hold") {
            std::unique_lock<std::mutex> lk(mu);
            held = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            lk.unlock();
            Reply(w, 200, "held and answered");
            return;
          }
          if (r.Path() == "/big") {
            std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 256; ++i) {
              if (w.Write(chunk).err) return;
            }
            return;
          }
          auto b = r.Body().ReadAll(1 << 20);
          std::lock_guard<std::mutex> lk(mu);
          body_err = ErrText(b.err);
          Reply(w, 200, "read");
        },
        opts);
    const std::uint16_t port = srv->port();

    RawConn silent(port);
    RawConn half_header(port);
    half_header.Send("POST /x HTTP/1.1\r\nHost: x\r\n");
    RawConn half_body(port);
    half_body.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    RawConn unread(port);
    unread.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto running = std::async(std::launch::async, [&] { return Call(srv->Url("/hold"), {}); });
    {
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held; }));
    }
    std::this_thread::sleep_for(200ms);  // the other peers are in place

    auto stopped = std::async(std::launch::async, [&] { srv->Stop(); });
    EXPECT_TRUE(silent.ReadToEOF(5s)) << "a silent peer held the stop";
    EXPECT_TRUE(half_header.ReadToEOF(5s)) << "a half-sent header held the stop";
    EXPECT_EQ(half_header.got(), "");
    EXPECT_TRUE(half_body.ReadToEOF(5s)) << "a half-sent body held the stop";
    EXPECT_EQ(stopped.wait_for(1s), std::future_status::timeout) << "the stop did not wait for the running handler";
    {
      std::lock_guard<std::mutex> lk(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop was held";
    auto rep = running.get();
    EXPECT_EQ(rep.body, "held and answered");
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(body_err, "http: server stopping") << "the body read ends with the stop";
  }
}

// Without any read time-out (the profiling listener's case) a peer still
// has only the header time-out to send its request; a request once read is
// served as long as it takes.
TEST(Server, HeaderTimeOutReclaimsPeersThatSendNoRequest) {
  ServerOptions opts;
  opts.read_timeout = 0ms;
  opts.write_timeout = 0ms;
  opts.header_timeout = 300ms;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/slow") std::this_thread::sleep_for(800ms);
        Reply(w, 200, "page " + r.Path());
      },
      opts);
  RawConn silent(srv.port());
  EXPECT_TRUE(silent.ReadToEOF(5s));
  RawConn partial(srv.port());
  partial.Send("GET /x HTTP/1.1\r\nHo");
  EXPECT_TRUE(partial.ReadToEOF(5s));
  EXPECT_EQ(partial.got(), "");

  // A page that takes longer than the header time-out is still answered;
  // the kept-alive connection then has the header time-out again.
  RawConn kept(srv.port());
  kept.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.ReadUntil("page /slow", 5s).find("page /slow"), std::string::npos);
  EXPECT_TRUE(kept.ReadToEOF(5s));
  EXPECT_EQ(Call(srv.Url("/y"), {}).body, "page /y");
}

// A peer whose page is ready but who holds back a body the page did not
// read is not being served either: without read time-outs it gets the header
// time-out to send it, then its answer and a close, so such peers cannot hold
// the connection limit for ever.
TEST(Server, ABodyHeldBackAfterThePageIsWaitedForNoLongerThanAHeader) {
  ServerOptions opts;
  opts.read_timeout = 0ms;
  opts.write_timeout = 0ms;
  opts.header_timeout = 300ms;
  opts.max_conns = 2;
  TestServer srv([](ResponseWriter& w, Request& r) { Reply(w, 200, "page " + r.Path()); }, opts);
  std::vector<std::unique_ptr<RawConn>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<RawConn>(srv.port()));
    holders.back()->Send("GET /h HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  }
  for (auto& h : holders) {
    EXPECT_NE(h->ReadUntil("page /h", 5s).find("page /h"), std::string::npos) << "the answer waited for the body";
    EXPECT_TRUE(h->ReadToEOF(5s));
  }
  EXPECT_EQ(Call(srv.Url("/y"), {}).body, "page /y");
}

// At the limit a new connection takes the place of the one that waited
// longest for a request, so idle peers never keep requests out; when every
// connection has a request in progress a new one is answered 503 at once.
TEST(Server, ConnectionLimitKeepsServingAndBoundsTheConnections) {
  ServerOptions opts;
  opts.max_conns = 4;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold") {
          std::unique_lock<std::mutex> lk(mu);
          ++holding;
          cv.notify_all();
          cv.wait(lk, [&] { return release; });
        }
        Reply(w, 200, "served " + r.Path());
      },
      opts);
  auto settled = [&] {
    for (int i = 0; i < 500 && srv.server().Connections() > opts.max_conns; ++i) std::this_thread::sleep_for(10ms);
    return srv.server().Connections();
  };

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConn>(srv.port()));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(settled(), opts.max_conns);
  auto rep = Call(srv.Url("/a"), {});
  EXPECT_EQ(rep.status, 200) << curl_easy_strerror(rep.code);
  EXPECT_EQ(rep.body, "served /a");
  EXPECT_TRUE(idle.front()->ReadToEOF(5s)) << "the oldest idle peer was not closed";

  std::vector<std::future<testing::Reply>> held;
  for (std::size_t i = 0; i < opts.max_conns; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return Call(srv.Url("/hold"), {}); }));
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return holding == static_cast<int>(opts.max_conns); }));
  }
  RawConn busy(srv.port());
  busy.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(busy.ReadToEOF(5s));
  EXPECT_EQ(StatusOf(busy.got()), 503) << busy.got();
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& h : held) EXPECT_EQ(h.get().body, "served /hold");
  EXPECT_EQ(Call(srv.Url("/c"), {}).body, "served /c");
  EXPECT_LE(settled(), opts.max_conns);
}

TEST(Server, ListenFailuresAreErrors) {
  TestServer first([](ResponseWriter& w, Request&) { Reply(w, 200, ""); });
  ServerOptions taken;
  taken.address = "127.0.0.1:" + std::to_string(first.port());
  Server second(taken, [](ResponseWriter&, Request&) {});
  EXPECT_NE(second.Serve(), nullptr);

  for (const char* bad : {"127.0.0.1:notaport", "127.0.0.1", "127.0.0.1:99999", "[::1"}) {
    ServerOptions o;
    o.address = bad;
    Server s(o, [](ResponseWriter&, Request&) {});
    error e = s.Listen();
    EXPECT_NE(e, nullptr) << bad;
  }
  // Serve after a stop does not start.
  Server late(ServerOptions{}, [](ResponseWriter&, Request&) {});
  late.Shutdown();
  EXPECT_EQ(late.Serve(), ErrServerClosed());
}

}  // namespace
}  // namespace tef::rest
