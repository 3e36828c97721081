// The service's REST API driven through a real HTTP client against the
// service's own listener, with a cloud layer that answers as each test
// scripts it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataservice/drest/drest.h"
#include "common/log_lines.h"
#include "dataservice/unit/fake_layer.h"
#include "common/log_capture.h"
#include "common/pool_settle.h"
#include "foundation/cpool/cpool.h"
#include "foundation/teferr/teferr.h"
#include "rest/cjwt/token.h"
#include "rest/unit/cjwt_tokens.h"
#include "rest/unit/http_harness.h"

namespace tef::drest {
namespace {

using drestest::FakeLayer;
using rest::testing::Call;
using rest::testing::CallOptions;
using rest::testing::Reply;

constexpr char kChunkA[] = "0b5e3f7c-2a41-4d8e-9c6b-1f2e3d4c5b6a";
constexpr char kChunkB[] = "7d9a1c3e-5b7f-4e2d-8a6c-9b0d1e2f3a4b";

// The "error" member of an error answer.
nlohmann::json ErrorOf(const Reply& r) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value. The null
  // returned then makes a test's comparison of "code" fail as an ordinary mismatch instead of
  // throwing out of the helper.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.contains("error")) return {};
  return j["error"];
}

// Leases out once the handlers have ended: a download's buffer goes back
// after its body is out, which the client can see a moment earlier.
class DrestTest : public ::testing::Test {
 protected:
  // Starts a real listener for the test. The key source is in place before the server runs, and
  // the callbacks handed over in Services write to the fixture, so the fixture has to outlive the
  // serving thread that TearDown joins.
  void SetUp() override {
    key_ = cjwt::testing::RandomKey();
    // The lambda holds its own copy of the key, so it does not depend on the fixture's lifetime.
    // The same key signs the tokens made in Token(), which is why the server accepts them.
    cjwt::cjwtclient::SetKeySource([k = key_] { return Secret(k); });
    layer_ = std::make_shared<FakeLayer>();
    Services svc;
    svc.processGatewayInfo = [this](std::string_view uri) {
      std::lock_guard lk(mu_);
      // The view is copied into a string of its own, since the record is read after the request
      // that carried the text has ended.
      gateways_.emplace_back(uri);
      return gateway_err_;
    };
    svc.storeFini = [this] {
      // The two store callbacks write to one list, so a test can check the order in which closing
      // and opening happened.
      std::lock_guard lk(mu_);
      db_calls_.push_back("fini");
    };
    svc.storeInit = [this] {
      std::lock_guard lk(mu_);
      db_calls_.push_back("init");
      return init_err_;
    };
    rest_ = NewHTTPRest(layer_, svc);
    // Port 0 lets the system pick a free port, so runs side by side do not collide. Serve blocks
    // until shutdown and therefore needs its own thread.
    serving_ = std::thread([this] { serve_err_ = rest_->Serve(ServerOptionsFor("127.0.0.1:0")); });
    // The chosen port is known once the listener is bound; until then Port() is 0. The wait is 500
    // rounds of 2 ms, about one second. If the assertion below fails, gtest skips the test body
    // but still runs TearDown, so the thread is joined.
    for (int i = 0; i < 500 && rest_->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(rest_->Port(), 0);
    // Taken after the listener is up and before the first request, so a later difference can be
    // put down to the requests of this test.
    baseline_ = cpool::Outstanding();
  }

  void TearDown() override {
    // Shutdown makes Serve return, and the join must come before serve_err_ is read, because the
    // serving thread writes it without a lock. The key source goes last, when that thread has
    // ended.
    rest_->Shutdown();
    serving_.join();
    EXPECT_EQ(serve_err_, rest::ErrServerClosed());
    cjwt::cjwtclient::SetKeySource(nullptr);
  }

  std::string Token(const std::string& roles) {
    // Starts from claims that pass as a server token and replaces the roles alone, so a refusal in
    // a role test cannot come from another claim.
    auto claims = cjwt::testing::ServerClaims();
    claims["roles"] = roles;
    return cjwt::testing::MakeToken(key_, claims);
  }

  // POST with a bearer token of the given roles ("" for none).
  Reply Post(const std::string& path, std::vector<std::string> headers, std::string body = {},
             const std::string& roles = "server") {
    CallOptions o;
    o.body = std::move(body);
    o.headers = std::move(headers);
    // Not curl's form type: a form body is read by the argument parsing.
    o.headers.push_back("Content-Type: application/octet-stream");
    if (!roles.empty()) o.headers.push_back("Authorization: Bearer " + Token(roles));
    return Call("http://127.0.0.1:" + std::to_string(rest_->Port()) + path, o);
  }

  // The text goes into the header line unchecked and unescaped, so a test can also send an
  // argument that is not JSON.
  static std::string Arg(const std::string& json) { return "TEF-Arg: " + json; }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testlog::LogCapture log_;
  std::string key_;
  std::shared_ptr<FakeLayer> layer_;
  std::shared_ptr<HTTPRest> rest_;
  std::thread serving_;
  // Written by the serving thread; read it after joining serving_.
  error serve_err_;
  std::size_t baseline_ = 0;

  // The callbacks set up in SetUp run during requests, not on the test's own thread. They take
  // this lock around the four members below, and a test takes it to read the recorded lists.
  std::mutex mu_;
  std::vector<std::string> gateways_;
  error gateway_err_;
  std::vector<std::string> db_calls_;
  error init_err_;
};

// ---- Download ---------------------------------------------------------------

TEST_F(DrestTest, DownloadServesTheChunkWithItsChecksum) {
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end: 1 zero + 6 letters + 1 byte 0xff + 6 characters = 14. The zero and the 0xff show
  // that the chunk is not treated as text on its way out.
  layer_->chunk = std::string("\0binary\xff chunk", 14);
  Reply r = Post("/api/v1/objects/download_chunk", {Arg(std::string("{\"chunkid\":\"") + kChunkA + "\"}")});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, layer_->chunk);
  // The download answers with the SHA-256 of the served bytes in hex, while the upload test sends
  // an MD5 in base64. The two checksums are not interchangeable.
  EXPECT_EQ(r.Header("TEF-Arg"), "{\"checksum\":\"" + s3mapper::Sha256Hex(layer_->chunk) + "\"}");
  EXPECT_EQ(r.Header("Content-Type"), "binary/octet-stream");
  EXPECT_EQ(layer_->Calls(), std::vector<std::string>{std::string("download:") + kChunkA});
  EXPECT_EQ(testenv::SettledOutstanding(baseline_, std::chrono::seconds(2)), baseline_);
}

TEST_F(DrestTest, DownloadArgumentDecoding) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string code, detail_part;  // empty code: served
  };
  const std::string a = kChunkA;
  // To curl, "TEF-Arg;" means a header with an empty value, whereas "TEF-Arg:" would leave the
  // header out. Absent and empty must give the same answer. Decoding ends with the first object,
  // so the unbalanced "trailing {" does no harm on this route.
  const std::vector<Case> cases = {
      {"key in another letter case", {Arg("{\"ChunkId\":\"" + a + "\"}")}, 200, "", ""},
      {"text after the object is ignored", {Arg("{\"chunkid\":\"" + a + "\"} trailing {")}, 200, "", ""},
      {"header absent", {}, 400, "ErrInvalidInputFormat", "No argument header in the request"},
      {"header empty", {"TEF-Arg;"}, 400, "ErrInvalidInputFormat", "No argument header in the request"},
      {"chunk id as a number", {Arg("{\"chunkid\":5}")}, 400, "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"not JSON", {Arg("chunk")}, 400, "ErrInvalidInputFormat", "Error decoding the input json"},
      {"empty object", {Arg("{}")}, 400, "ErrInvalidInputFormat", "No chunkid in the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two rows are served and do reach the layer, so a refused row is checked against
    // the count just before it and not against zero.
    const int before = layer_->Count("download");
    Reply r = Post("/api/v1/objects/download_chunk", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.code.empty()) {
      EXPECT_EQ(r.body, layer_->chunk);
      EXPECT_EQ(layer_->Calls().back(), "download:" + a);
    } else {
      EXPECT_EQ(ErrorOf(r)["code"], c.code);
      EXPECT_NE(ErrorOf(r)["detail"].get<std::string>().find(c.detail_part), std::string::npos) << r.body;
      EXPECT_EQ(layer_->Count("download"), before);
    }
  }
  EXPECT_EQ(testenv::SettledOutstanding(baseline_, std::chrono::seconds(2)), baseline_);
}

TEST_F(DrestTest, DownloadRelaysTheLayersErrorWithItsStatus) {
  layer_->onDownload = [](const calmsg::DownloadObjectInput&) {
    calmsg::DownloadObjectOutput out;
    // The layer reports failure inside its output rather than as a return value of its own. The
    // handler has to look at Err before it sends a status, or the client would get a 200.
    out.Err = teferr::New(teferr::ErrObjectCorrupted, "checksum mismatch");
    return out;
  };
  Reply r = Post("/api/v1/objects/download_chunk", {Arg(std::string("{\"chunkid\":\"") + kChunkA + "\"}")});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorOf(r)["code"], "ErrObjectCorrupted");
  EXPECT_EQ(ErrorOf(r)["detail"], "checksum mismatch");
  // The checksum header belongs to a served chunk, so an error answer must not carry one.
  EXPECT_FALSE(r.HasHeader("TEF-Arg"));
}

// The body copy fails after part of the chunk is out: the exchange is cut,
// no error answer follows the 200, and the buffer still goes back.
TEST_F(DrestTest, DownloadThatFailsWhileStreamingIsAbortedNotAnsweredTwice) {
  // Stands in for a client connection that breaks. It takes at most 1000 bytes of a write and
  // reports a broken pipe for the rest, and it records status, writes and abort for the checks
  // below.
  class BreakingWriter final : public rest::ResponseWriter {
   public:
    rest::Headers& Header() override { return headers; }
    void WriteHeader(int s) override {
      // The first status wins, as on a real connection where the status line is already out. A
      // second WriteHeader would therefore not show in status; a second answer would show in the
      // count of writes.
      if (status == 0) status = s;
    }
    Result<std::size_t> Write(std::span<const std::byte> data) override {
      // A write without a prior WriteHeader implies 200.
      if (status == 0) status = 200;
      started = true;
      // For the 4096-byte chunk written in one piece, n is min(4096, 1000) = 1000, less than the
      // data, so the very first write fails with part of the body out.
      std::size_t n = std::min<std::size_t>(data.size(), 1000);
      sent += n;
      writes++;
      if (n < data.size()) return {n, Errorf("write: broken pipe")};
      return {n, nullptr};
    }
    bool Started() const override { return started; }
    void Abort() override { aborted = true; }
    rest::Headers headers;
    int status = 0;
    bool started = false;
    bool aborted = false;
    std::size_t sent = 0;
    int writes = 0;
  };
  layer_->chunk = std::string(4096, 'x');
  // The handler is called directly, without the listener. Just the error handler and the context
  // step are wrapped around it, so this request needs no bearer token.
  auto handler = rest::Adapt(rest::ErrorHandler(rest_->DownloadObject), {rest::WithContext()});
  BreakingWriter w;
  rest::Headers h;
  h.Set("TEF-Arg", std::string("{\"chunkid\":\"") + kChunkA + "\"}");
  rest::Request req("POST", "/api/v1/objects/download_chunk", h, std::make_unique<rest::StringBody>(""));
  handler(w, req);
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.writes, 1) << "nothing is written after the failed copy";
  EXPECT_EQ(w.headers.Get("Content-Type"), "binary/octet-stream");
  EXPECT_EQ(testenv::SettledOutstanding(baseline_, std::chrono::seconds(2)), baseline_);
}

TEST_F(DrestTest, ExternalRoutesNeedAServerTokenAndPost) {
  const std::string arg = Arg(std::string("{\"chunkid\":\"") + kChunkA + "\"}");
  Reply none = Post("/api/v1/objects/download_chunk", {arg}, "", "");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(ErrorOf(none)["code"], "ErrTokenInvalidOrExpired");
  // The body is a well-formed list and the token is validly signed, which leaves the role as the
  // reason for the refusal. A wrong role is also answered with 401; the error code is what tells
  // it from a missing token.
  Reply wrongRole = Post("/api/v1/objects/delete_chunk", {}, "{\"chunkids\":[{\"chunkid\":\"a\"}]}", "readadmin");
  EXPECT_EQ(wrongRole.status, 401);
  EXPECT_EQ(ErrorOf(wrongRole)["code"], "ErrAccessDenied");

  // Token and argument are good here, so the method is the one thing wrong. Call is used directly
  // because Post() adds a fixed content type and is meant for POST.
  CallOptions get;
  get.method = "GET";
  get.headers = {arg, "Authorization: Bearer " + Token("server")};
  Reply g = Call("http://127.0.0.1:" + std::to_string(rest_->Port()) + "/api/v1/objects/download_chunk", get);
  EXPECT_EQ(g.status, 405);
  EXPECT_TRUE(layer_->Calls().empty());
}

// ---- Upload -----------------------------------------------------------------

TEST_F(DrestTest, UploadStoresTheBodyAndAnswersTheChunkId) {
  Reply r = Post("/api/v1/objects/upload_chunk",
                 {Arg("{\"runid\":42,\"tierid\":7,\"checksum\":\"" + s3mapper::Md5Base64("A") + "\"}")}, "A");
  EXPECT_EQ(r.status, 200);
  // The JSON answer ends with a newline, which a byte-for-byte comparison has to include.
  EXPECT_EQ(r.body, "{\"chunkid\":\"3f1c2e9a-58b4-4a6e-9d21-6c0b7f4e8a15\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(layer_->Uploaded(), "A");
  EXPECT_TRUE(layer_->UploadFromPool()) << "the body is read into a pooled buffer";
  EXPECT_EQ(layer_->UploadTier(), 7u);
  EXPECT_EQ(layer_->UploadRun(), 42u);
  // The checksum reaches the layer as the client sent it. The handler does not compare it with the
  // body: the chunked upload test below sends "x" and is still served.
  EXPECT_EQ(layer_->UploadChecksum(), s3mapper::Md5Base64("A"));
  EXPECT_EQ(testenv::SettledOutstanding(baseline_, std::chrono::seconds(2)), baseline_);
}

TEST_F(DrestTest, UploadRefusesBadArgumentsBeforeTakingABuffer) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    std::string code, detail_part;
  };
  // An absent run id reads as 0, so both rows get the same message, while a value of the wrong
  // type fails earlier, in decoding. The tier id 4294967296 is 2^32, one more than 32 bits can
  // hold, and must be refused rather than wrap round to 0. In the last row the arguments are good
  // and the error comes from reading the body.
  const std::vector<Case> cases = {
      {"no argument", {}, "A", "ErrInvalidInputFormat", "No Run id in the request"},
      {"run id 0", {Arg("{\"runid\":0,\"checksum\":\"x\"}")}, "A", "ErrInputError", "Invalid run id in the request"},
      {"run id absent", {Arg("{\"checksum\":\"x\"}")}, "A", "ErrInputError", "Invalid run id in the request"},
      {"run id as text", {Arg("{\"runid\":\"1\",\"checksum\":\"x\"}")}, "A", "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"run id with a fraction", {Arg("{\"runid\":1.5,\"checksum\":\"x\"}")}, "A", "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"tier id out of range", {Arg("{\"runid\":1,\"tierid\":4294967296,\"checksum\":\"x\"}")}, "A",
       "ErrInvalidInputFormat", "Error decoding the input json"},
      {"empty checksum", {Arg("{\"runid\":1}")}, "A", "ErrInputError", "Invalid checksum in the request"},
      {"empty body", {Arg("{\"runid\":1,\"checksum\":\"x\"}")}, "", "ErrUnmarshallingFailed", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post("/api/v1/objects/upload_chunk", c.headers, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r)["code"], c.code);
    EXPECT_NE(ErrorOf(r)["detail"].get<std::string>().find(c.detail_part), std::string::npos) << r.body;
    // Checked inside the loop, so that a buffer that is not given back is reported under the row
    // that kept it.
    EXPECT_EQ(testenv::SettledOutstanding(baseline_, std::chrono::seconds(2)), baseline_);
  }
  EXPECT_EQ(layer_->Count("upload"), 0);
}

// A body over the buffer is cut at 5 MiB; the layer refuses it as too large,
// and the buffer goes back also on that way out.
TEST_F(DrestTest, UploadOfSixMebibytesHandsOnTheFirstFive) {
  layer_->onUpload = [](calmsg::UploadStartObjectInput& in, uint32_t, uint64_t) {
    calmsg::UploadStartObjectOutput out;
    // This refusal needs the pooled buffer to be larger than kMaxChunkSize. A body cut at the
    // buffer's end is then still over the limit, so a shortened chunk is refused instead of being
    // stored as if it were whole.
    if (in.BufPtr.size() > dcal::kMaxChunkSize) {
      out.Err = teferr::New(teferr::ErrInputError, "Chunk Size is bigger than the size supported by server");
    }
    return out;
  };
  std::string body(6u << 20, 'z');
  // Marks the last byte that fits into the buffer. Finding 'L' at the end of what the layer got
  // shows that the cut falls exactly there and that the bytes start at the beginning of the body.
  body[cpool::kBufSize - 1] = 'L';
  Reply r = Post("/api/v1/objects/upload_chunk", {Arg("{\"runid\":1,\"tierid\":2,\"checksum\":\"x\"}")}, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r)["message"].is_string(), true);
  EXPECT_EQ(ErrorOf(r)["detail"], "Chunk Size is bigger than the size supported by server");
  const std::string got = layer_->Uploaded();
  EXPECT_EQ(got.size(), cpool::kBufSize);
  EXPECT_EQ(got.back(), 'L');
  EXPECT_EQ(testenv::SettledOutstanding(baseline_, std::chrono::seconds(2)), baseline_);
}

TEST_F(DrestTest, UploadWithChunkedBodyReadsAllOfIt) {
  CallOptions o;
  o.body = std::string(300000, 'q');
  // A chunked body comes without a Content-Length, so the handler has to read until the body ends.
  // The argument also leaves out the tier id, which, unlike run id and checksum, may be absent.
  o.chunked_upload = true;
  o.headers = {Arg("{\"runid\":9,\"checksum\":\"x\"}"), "Authorization: Bearer " + Token("server"),
               "Content-Type: application/octet-stream"};
  Reply r = Call("http://127.0.0.1:" + std::to_string(rest_->Port()) + "/api/v1/objects/upload_chunk", o);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(layer_->Uploaded(), o.body);
  EXPECT_EQ(testenv::SettledOutstanding(baseline_, std::chrono::seconds(2)), baseline_);
}

// ---- Deletes ----------------------------------------------------------------

TEST_F(DrestTest, DeleteChunkObjectsChecksTheListBeforeReleasing) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code, detail_part;
  };
  const std::string a = kChunkA;
  // In the third row the first id is good and the second empty. The list is checked as a whole
  // before the layer is called, so the good id is not released either. The run id is unsigned, so
  // -1 is already a decoding error.
  const std::vector<Case> cases = {
      {"empty list", "{\"runid\":3,\"chunkids\":[]}", 400, "ErrInvalidInputFormat", "No chunk details in the request"},
      {"no list", "{\"runid\":3}", 400, "ErrInvalidInputFormat", "No chunk details in the request"},
      {"second id empty", "{\"runid\":3,\"chunkids\":[{\"chunkid\":\"" + a + "\"},{\"chunkid\":\"\"}]}", 400,
       "ErrInputError", "Invalid chunk details in the request"},
      {"empty body", "", 400, "ErrInvalidInputFormat", "EOF"},
      {"run id negative", "{\"runid\":-1,\"chunkids\":[{\"chunkid\":\"" + a + "\"}]}", 400, "ErrInvalidInputFormat",
       "Error decoding the input json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post("/api/v1/objects/delete_chunk", {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r)["code"], c.code);
    EXPECT_NE(ErrorOf(r)["detail"].get<std::string>().find(c.detail_part), std::string::npos) << r.body;
  }
  EXPECT_EQ(layer_->Count("release"), 0) << "a refused request releases nothing";
}

TEST_F(DrestTest, DeleteChunkObjectsReleasesTheListAsGiven) {
  // The second object after the list is there to show that this route reads one JSON value and
  // leaves the rest. The ids must reach the layer in the order given.
  const std::string body = std::string("{\"chunkids\":[{\"chunkid\":\"") + kChunkA + "\"},{\"chunkid\":\"" + kChunkB +
                           "\"}]} {\"ignored\":true}";
  Reply r = Post("/api/v1/objects/delete_chunk", {}, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(layer_->Calls().back(), std::string("release:") + kChunkA + "," + kChunkB);
  EXPECT_EQ(layer_->LastDelete().RunID, 0u) << "an absent run id is passed on as 0";

  // Here the layer's own detail and status are relayed, 429 for this error; the route under /data
  // hides the same error behind a 500. The id "x" gets as far as the layer, so the handler asks
  // for a non-empty id and does not check its form.
  layer_->onRelease = [](const calmsg::DeleteChunkObjectsInput&) {
    return teferr::New(teferr::ErrDBAccessFailed, "release failed");
  };
  Reply failed = Post("/api/v1/objects/delete_chunk", {}, "{\"runid\":5,\"chunkids\":[{\"chunkid\":\"x\"}]}");
  EXPECT_EQ(failed.status, 429);
  EXPECT_EQ(ErrorOf(failed)["detail"], "release failed");
}

TEST_F(DrestTest, DeleteChunkObjectsImmediatePassesEvenAnEmptyList) {
  // Unlike delete_chunk, this route does not check the list. The layer is called with no ids and
  // the answer is 200.
  Reply r = Post("/api/v1/objects/delete_chunk_immediate", {}, "{\"runid\":4,\"chunkids\":[]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(layer_->Calls(), std::vector<std::string>{"deleteNow"});

  // Valid JSON, but not an object, is refused as a decoding error.
  Reply bad = Post("/api/v1/objects/delete_chunk_immediate", {}, "[1,2]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad)["code"], "ErrInvalidInputFormat");

  layer_->onDeleteNow = [](const calmsg::DeleteChunkObjectsInput&) {
    return teferr::New(teferr::ErrDBDeleteFailed, "", Errorf("failed to delete chunk(s) [x]"));
  };
  Reply failed = Post("/api/v1/objects/delete_chunk_immediate", {}, "{\"chunkids\":[{\"chunkid\":\"x\"}]}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorOf(failed)["code"], "ErrDBDeleteFailed");
}

// What decoding a request may build is bounded: a body of hundreds of
// thousands of list elements, or one huge string under an ignored key, is
// refused with the route's decoding error before anything is built, while a
// real list of thousands of chunk ids is served in a body and in "TEF-Arg".
TEST_F(DrestTest, DecodingIsBoundedButRealListsAreServed) {
  // Makes 300001 empty objects from about 900 kB of text. The body itself is modest; it is the
  // number of values to build that goes over the bound.
  std::string many = "{\"runid\":3,\"chunkids\":[{}";
  for (int i = 0; i < 300000; ++i) many += ",{}";
  many += "]}";
  for (const char* path : {"/api/v1/objects/delete_chunk", "/api/v1/objects/delete_chunk_immediate"}) {
    SCOPED_TRACE(path);
    Reply r = Post(path, {}, many);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r)["code"], "ErrInvalidInputFormat");
    const std::string detail = ErrorOf(r)["detail"];
    // rfind with position 0 looks at the start alone, so this tests that the detail begins with
    // the text.
    EXPECT_EQ(detail.rfind("Error decoding the input json, ", 0), 0u) << detail;
    EXPECT_NE(detail.find("decoding budget"), std::string::npos) << detail;
  }
  EXPECT_EQ(layer_->Count("release") + layer_->Count("deleteNow"), 0);

  // The long string is 9437184 bytes under a key the route ignores, and a usable gatewayuri
  // follows it. If the bound did not hold, the update would run and leave an entry in gateways_,
  // which is checked below. The route takes no token.
  Reply gw = Post("/api/v1/config/dataserver/update", {},
                  "{\"zz\":\"" + std::string(9u << 20, 'a') + "\",\"gatewayuri\":\"https://gw.example:443\"}", "");
  EXPECT_EQ(gw.status, 400);
  EXPECT_EQ(ErrorOf(gw)["code"], "ErrInvalidInputFormat");
  EXPECT_NE(ErrorOf(gw)["detail"].get<std::string>().find("decoding budget"), std::string::npos) << gw.body;
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(gateways_.empty()) << "the gateway update ran";
  }

  std::string list;
  for (int i = 0; i < 4201; ++i) {
    // 100000000000 + i keeps twelve digits for i up to 4200, so the ids are distinct and have the
    // 36 characters of a UUID. An entry is 50 characters plus a comma, which makes the list 4201 *
    // 51 - 1 = 214250 characters.
    list += std::string(i ? "," : "") + "{\"chunkid\":\"0b5e3f7c-2a41-4d8e-9c6b-" + std::to_string(100000000000 + i) + "\"}";
  }
  Reply body = Post("/api/v1/objects/delete_chunk", {}, "{\"runid\":3,\"chunkids\":[" + list + "]}");
  EXPECT_EQ(body.status, 200) << body.body;
  EXPECT_EQ(layer_->LastDelete().Chunks.size(), 4201u);
  const std::string arg = "{\"Chunks\":[" + list + "],\"runid\":3}";
  // Guards the purpose of the next request: if the list were shortened, a header this large would
  // no longer be tried.
  ASSERT_GT(arg.size(), 200000u);
  Reply header = Post("/api/v1/data/delete_chunk", {Arg(arg)}, "", "executeadmin");
  EXPECT_EQ(header.status, 200) << header.body;
  EXPECT_EQ(layer_->LastDelete().Chunks.size(), 4201u);
}

// A string with bytes that are not UTF-8 reads with U+FFFD in their place;
// an ignored member never fails the request, and an id that holds one is
// handed on as read, for the checks of the layer to judge.
TEST_F(DrestTest, InvalidUTF8InArgumentsIsReadLeniently) {
  const std::string a = kChunkA;
  Reply ignored = Post("/api/v1/objects/delete_chunk", {},
                       "{\"note\":\"caf\xe9\",\"chunkids\":[{\"chunkid\":\"" + a + "\"}]}");
  EXPECT_EQ(ignored.status, 200) << ignored.body;
  EXPECT_EQ(layer_->Calls().back(), "release:" + a);

  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, so the layer sees
  // "ab" followed by those three.
  Reply id = Post("/api/v1/objects/delete_chunk_immediate", {}, "{\"chunkids\":[{\"chunkid\":\"ab\xff\"}]}");
  EXPECT_EQ(id.status, 200) << id.body;
  EXPECT_EQ(layer_->Calls().back(), "deleteNow:ab\xEF\xBF\xBD");

  // 0xC0 0xAF is an overlong form, which is not valid UTF-8. It sits in a member the route does
  // not use, so the delete goes ahead.
  Reply header = Post("/api/v1/data/delete_chunk",
                      {Arg("{\"x\":\"\xc0\xaf\",\"Chunks\":[{\"chunkid\":\"" + a + "\"}]}")}, "", "executeadmin");
  EXPECT_EQ(header.status, 200) << header.body;
}

// The delete routes' log lines, word for word.
TEST_F(DrestTest, DeleteRoutesWriteTheirLinesExactly) {
  const std::string a = kChunkA, b = kChunkB;
  // The log writes a chunk list as [{id} {id}], with braces around an id and a space between
  // entries.
  const std::string list = "[{" + a + "} {" + b + "}]";
  const std::string two = "{\"runid\":3,\"chunkids\":[{\"chunkid\":\"" + a + "\"},{\"chunkid\":\"" + b + "\"}]}";
  // Messages are compared whole, so trailing spaces and the newline inside a message count.
  // Changing either in a handler breaks a row here.
  struct Case {
    const char* name;
    std::string path, body;
    std::vector<testlog::Entry> lines;  // in this order, among the others
  } cases[] = {
      {"release",
       "/api/v1/objects/delete_chunk",
       two,
       {{"info", "Received delete chunk request for 2 chunks. " + list},
        {"debug", "DeleteChunkObjects Len: 2 "},
        {"debug", "DeleteChunkObjects ChunkID: " + a + "\n"},
        {"debug", "DeleteChunkObjects ChunkID: " + b + "\n"},
        {"info", "Delete chunk request succeeded for 2 chunks. " + list}}},
      {"release of an empty list",
       "/api/v1/objects/delete_chunk",
       "{\"chunkids\":[]}",
       {{"debug", "DeleteChunkObjects No chunk details in the request\n"}}},
      {"release of an empty id",
       "/api/v1/objects/delete_chunk",
       "{\"chunkids\":[{\"chunkid\":\"\"}]}",
       {{"debug", "DeleteChunkObjects ChunkID: \n"}, {"debug", "DeleteChunkObjects Invalid chunk details in the request\n"}}},
      {"release not decodable", "/api/v1/objects/delete_chunk", "[", {{"error", "DeleteChunkObjects Error decoding the input json\n"}}},
      {"delete now",
       "/api/v1/objects/delete_chunk_immediate",
       two,
       {{"debug", "DeleteChunkObjectsImmediateHandler chunks " + list},
        {"info", "Delete chunk now request succeeded for 2 chunks. " + list}}},
      {"delete now not decodable",
       "/api/v1/objects/delete_chunk_immediate",
       "",
       {{"error", "DeleteChunkObjectsImmediateHandler Error decoding the input json\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks the log afresh for this row, so that lines of earlier rows do not satisfy it.
    log_.Mark();
    (void)Post(c.path, {}, c.body);
    const auto got = testlog::Parse(log_.All());
    // The index moves forward only, so other lines may stand between the wanted ones but their
    // order must hold. A missing line drives it to the end of the log, and the wanted lines after
    // it then fail as well.
    std::size_t at = 0;
    for (const auto& want : c.lines) {
      while (at < got.size() && !(got[at] == want)) ++at;
      EXPECT_LT(at, got.size()) << "no line " << want.level << " \"" << want.msg << "\" in order in\n" << log_.All();
    }
  }

  layer_->onDeleteNow = [](const calmsg::DeleteChunkObjectsInput&) {
    return teferr::New(teferr::ErrDBDeleteFailed, "", Errorf("failed to delete chunk(s) [x]"));
  };
  log_.Mark();
  (void)Post("/api/v1/objects/delete_chunk_immediate", {}, two);
  // The error is made with an empty detail and a cause, so its text has nothing between the colon
  // and the comma: "ErrDBDeleteFailed: , failed to delete chunk(s) [x]".
  EXPECT_EQ(testlog::Count(testlog::Parse(log_.All()), "debug", "Resp.Err: ErrDBDeleteFailed: , failed to delete chunk(s) [x]\n"), 1)
      << log_.All();
  log_.Mark();
  (void)Post("/api/v1/data/delete_chunk", {Arg("{\"Chunks\":5}")}, "", "executeadmin");
  EXPECT_EQ(testlog::Count(testlog::Parse(log_.All()), "error", "Error decoding(JSON) delete chunk request"), 1)
      << log_.All();
}

TEST_F(DrestTest, DeleteChunksForModifiedFiles) {
  const std::string path = "/api/v1/data/delete_chunk";
  const std::string a = kChunkA;
  // Keys match "Chunks" in any letter case.
  Reply ok = Post(path, {Arg("{\"chunks\":[{\"chunkid\":\"" + a + "\"}],\"runid\":8}")}, "", "executeadmin");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(layer_->Calls().back(), "release:" + a);
  EXPECT_EQ(layer_->LastDelete().RunID, 8u);

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string roles;
    int status;
    std::string code, detail_part;
  };
  // This route is stricter than those under /objects: text after the object is refused, and a
  // missing argument is ErrInputError. The rootadmin row gets as far as decoding, so that role is
  // let in like executeadmin, while the server role is not.
  const std::vector<Case> cases = {
      {"no token", {Arg("{\"Chunks\":[{\"chunkid\":\"" + a + "\"}]}")}, "", 401, "ErrTokenInvalidOrExpired", ""},
      {"server role only", {Arg("{\"Chunks\":[{\"chunkid\":\"" + a + "\"}]}")}, "server", 401, "ErrAccessDenied", ""},
      {"no argument", {}, "executeadmin", 400, "ErrInputError", "No argument header in the request"},
      {"text after the object", {Arg("{\"Chunks\":[{\"chunkid\":\"" + a + "\"}]} x")}, "rootadmin", 400,
       "ErrInvalidInputFormat", "Error decoding(JSON) delete chunk request"},
      {"empty list", {Arg("{\"Chunks\":[]}")}, "executeadmin", 400, "ErrInvalidInputFormat",
       "No chunk details in the request"},
      {"empty id", {Arg("{\"Chunks\":[{\"chunkid\":\"\"}]}")}, "executeadmin", 400, "ErrInputError",
       "Invalid chunk details in the request"},
  };
  // The request above has already released once, so the refused rows are compared with this count.
  const int released = layer_->Count("release");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post(path, c.headers, "", c.roles);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r)["code"], c.code);
    // In the rows with an empty detail_part, find("") returns 0, so they just require that the
    // answer has a detail string.
    EXPECT_NE(ErrorOf(r)["detail"].get<std::string>().find(c.detail_part), std::string::npos) << r.body;
  }
  EXPECT_EQ(layer_->Count("release"), released);

  // The layer's failure is not passed on to the caller.
  layer_->onRelease = [](const calmsg::DeleteChunkObjectsInput&) {
    return teferr::New(teferr::ErrDBAccessFailed, "db secret detail");
  };
  // Comparing the whole detail, not a part of it, shows that nothing of the layer's text leaks
  // into the answer.
  Reply failed = Post(path, {Arg("{\"Chunks\":[{\"chunkid\":\"" + a + "\"}]}")}, "", "executeadmin");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorOf(failed)["code"], "ErrInternalError");
  EXPECT_EQ(ErrorOf(failed)["detail"], "Error deleting chunks");
}

// ---- Internal routes ----------------------------------------------------------

TEST_F(DrestTest, ValidateCloudAccount) {
  const std::string path = "/api/v1/data/cloudaccounts/validate";
  const std::string secret = "wJalrXUtnFEMI-K7MDENG-bPxRfiCY";
  const std::string arg = "{\"name\":\"acc\",\"type\":\"s3\",\"uri\":\"http://127.0.0.1:9\",\"region\":\"r1\","
                          "\"secKeyId\":\"AKID\",\"secKey\":\"" + secret + "\"}";
  Reply ok = Post(path, {Arg(arg)}, "", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(layer_->Calls().back(), "validateAccount:http://127.0.0.1:9");
  EXPECT_EQ(layer_->AccountSecret(), secret);

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string code;
  };
  // The last two rows hold the full account, secret key included, in a form that fails decoding.
  // They also feed the log check at the end of the test.
  const std::vector<Case> cases = {
      {"empty header", {"TEF-Arg;"}, 400, "ErrInputError"},
      {"array", {Arg("[" + arg + "]")}, 400, "ErrInvalidInputFormat"},
      {"text after the object", {Arg(arg + " {}")}, 400, "ErrInvalidInputFormat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post(path, c.headers, "", "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r)["code"], c.code);
  }
  layer_->onValidateAccount = [](const calmsg::ValidateCloudAccountInput&) {
    return teferr::New(teferr::ErrInvalidCred, "Invalid credentials");
  };
  Reply refused = Post(path, {Arg(arg)}, "", "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ErrorOf(refused)["code"], "ErrInvalidCred");
  // Comes last, so it covers the accepted, the undecodable and the layer-refused request. An error
  // line that quoted the argument would fail here.
  EXPECT_EQ(log_.All().find(secret), std::string::npos) << "the secret key reached the log";
}

TEST_F(DrestTest, ValidateBucketName) {
  const std::string path = "/api/v1/data/cloudaccounts/validate_bucket_name";
  Reply ok = Post(path, {Arg("{\"cloudAccountName\":\"a\",\"cloudAccountId\":3,\"bucketName\":\"b1\",\"region\":\"r\"}")},
                  "", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(layer_->Calls().back(), "validateBucket:3/b1");

  log_.Mark();
  // The account id is a string instead of a number, which is refused and not converted.
  const std::string bad = "{\"cloudAccountId\":\"3\",\"bucketName\":\"b1\"}";
  Reply r = Post(path, {Arg(bad)}, "", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r)["code"], "ErrInvalidInputFormat");
  // This route does log the data it could not decode, so the member name has to appear in the
  // line. The account route must not do the same, since its argument carries a secret key.
  EXPECT_EQ(log_.Count({"level=error", "Error decoding(JSON) validate bucket name request, data:", "bucketName"}), 1)
      << log_.All();

  layer_->onValidateBucket = [](const calmsg::ValidateBucketNameInput&) {
    return teferr::New(teferr::ErrInvalidBucketName, "no such bucket");
  };
  Reply missing = Post(path, {Arg("{\"cloudAccountId\":3,\"bucketName\":\"nope\"}")}, "", "");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(ErrorOf(missing)["code"], "ErrInvalidBucketName");
}

TEST_F(DrestTest, AddModifyCloudAccountReloadsTheNamedAccount) {
  const std::string path = "/api/v1/data/cloudaccounts/add";
  // Leaving isAdd out and setting it to false lead to the same call on the layer, which gets the
  // account id.
  EXPECT_EQ(Post(path, {Arg("{\"cloudAccountId\":4}")}, "", "").status, 200);
  EXPECT_EQ(Post(path, {Arg("{\"isAdd\":false,\"cloudAccountId\":5,\"tierId\":9}")}, "", "").status, 200);
  // The outer parentheses keep the macro from taking the comma in the list as the end of its
  // argument.
  EXPECT_EQ(layer_->Calls(), (std::vector<std::string>{"addAccount:4", "addAccount:5"}));

  Reply neg = Post(path, {Arg("{\"cloudAccountId\":-1}")}, "", "");
  EXPECT_EQ(neg.status, 400);
  EXPECT_EQ(ErrorOf(neg)["code"], "ErrInvalidInputFormat");
  Reply none = Post(path, {}, "", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(ErrorOf(none)["code"], "ErrInputError");
  EXPECT_EQ(layer_->Count("addAccount"), 2);
}

TEST_F(DrestTest, UpdateDataServerGateway) {
  const std::string path = "/api/v1/config/dataserver/update";
  // The address is passed on as sent, without a scheme, and the text after the object is left
  // unread.
  Reply ok = Post(path, {}, "{\"gatewayuri\":\"gw.example:8443\"} rest is not read", "");
  EXPECT_EQ(ok.status, 200);

  Reply empty = Post(path, {}, "", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(ErrorOf(empty)["code"], "ErrInvalidInputFormat");
  EXPECT_NE(ErrorOf(empty)["detail"].get<std::string>().find("EOF"), std::string::npos);

  // The callback records the address before it returns this error, so "gw2" is in the list checked
  // below although the request fails. The route answers with its own code, ErrConfigWriteFailed,
  // and keeps the cause in the detail.
  gateway_err_ = teferr::New(teferr::ErrInternalError, "restart script failed");
  Reply failed = Post(path, {}, "{\"gatewayuri\":\"gw2\"}", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorOf(failed)["code"], "ErrConfigWriteFailed");
  EXPECT_NE(ErrorOf(failed)["detail"].get<std::string>().find("restart script failed"), std::string::npos);
  // Released when the test body ends, before TearDown shuts the server down. The empty request
  // left no entry in the list.
  std::lock_guard lk(mu_);
  EXPECT_EQ(gateways_, (std::vector<std::string>{"gw.example:8443", "gw2"}));
}

TEST_F(DrestTest, IsAliveAnswersAnything) {
  // The argument header is broken JSON and there is no token; the route must look at neither, nor
  // call the layer.
  Reply r = Post("/api/v1/data/isalive", {"TEF-Arg: [not json", "X-Whatever: 1"}, "any body at all", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(layer_->Calls().empty());
}

TEST_F(DrestTest, InitDBReopensTheStoreAndAnswersItsFailure) {
  const std::string path = "/api/v1/data/initdb";
  EXPECT_EQ(Post(path, {}, "", "").status, 200);

  init_err_ = teferr::New(teferr::ErrInitDBFailed, "Failed to get DB details");
  log_.Mark();
  Reply failed = Post(path, {}, "", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorOf(failed)["code"], "ErrInitDBFailed");
  EXPECT_EQ(log_.Count({"level=error", "Error initializing DB before beginning Data migration, exiting, err:"}), 1)
      << log_.All();
  std::lock_guard lk(mu_);
  // The store is closed before it is opened again, in both requests. A failed init does not lead
  // to a second attempt within the request.
  EXPECT_EQ(db_calls_, (std::vector<std::string>{"fini", "init", "fini", "init"}));
}

// ---- Listener -----------------------------------------------------------------

TEST(DrestListener, PortFromTheEnvironment) {
  const char* old = std::getenv("DATA_SERVER_PORT");
  // The value is copied because the pointer from getenv may stop being valid once the variable is
  // changed. The old pointer is used later just to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  unsetenv("DATA_SERVER_PORT");
  EXPECT_EQ(ListenAddress(), ":8080");
  // A variable that is set but empty counts as unset and gives the default port.
  setenv("DATA_SERVER_PORT", "", 1);
  EXPECT_EQ(ListenAddress(), ":8080");
  setenv("DATA_SERVER_PORT", "9000", 1);
  EXPECT_EQ(ListenAddress(), ":9000");
  if (old) {
    setenv("DATA_SERVER_PORT", saved.c_str(), 1);
  } else {
    unsetenv("DATA_SERVER_PORT");
  }
}

TEST(DrestListener, PortTakenEndsDoWithTheListenError) {
  testlog::LogCapture log;
  auto first = NewHTTPRest(std::make_shared<FakeLayer>());
  std::thread t([&] { (void)first->Serve(ServerOptionsFor("127.0.0.1:0")); });
  for (int i = 0; i < 500 && first->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(first->Port(), 0);

  auto second = NewHTTPRest(std::make_shared<FakeLayer>());
  // Runs on the test's own thread, because a failed listen returns at once. If the port were free,
  // this call would block.
  error err = second->Serve(ServerOptionsFor("127.0.0.1:" + std::to_string(first->Port())));
  EXPECT_NE(err, nullptr);
  // A caller must be able to tell a failed listen from an ordinary shutdown, which ends in
  // ErrServerClosed.
  EXPECT_NE(err, rest::ErrServerClosed());
  EXPECT_EQ(log.Count({"level=error", "Error while starting data listener "}), 1) << log.All();

  error bad = second->Serve(ServerOptionsFor("127.0.0.1:no-port"));
  EXPECT_NE(bad, nullptr);
  EXPECT_NE(bad, rest::ErrServerClosed());
  first->Shutdown();
  t.join();
}

TEST(DrestListener, ShutdownBeforeDoMeansNoServing) {
  auto h = NewHTTPRest(std::make_shared<FakeLayer>());
  // The shutdown has to be remembered by an object that is not serving yet. Otherwise the Serve
  // below would block the test, with nothing left to stop it.
  h->Shutdown();
  EXPECT_EQ(h->Serve(ServerOptionsFor("127.0.0.1:0")), rest::ErrServerClosed());
  EXPECT_EQ(h->Port(), 0);
}

// Shutdown answers the request in progress before Do returns.
TEST(DrestListener, GracefulShutdownAnswersTheRequestInProgress) {
  auto layer = std::make_shared<FakeLayer>();
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and share one condition variable: inside says that the request
  // has reached the layer, release lets it go on.
  bool inside = false, release = false;
  layer->onDeleteNow = [&](const calmsg::DeleteChunkObjectsInput&) -> error {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    // The wait gives up mu, so the test can take it to see inside and later to set release. The
    // predicate matters because the notification just above goes through the same condition
    // variable.
    cv.wait(lk, [&] { return release; });
    return nullptr;
  };
  auto key = cjwt::testing::RandomKey();
  cjwt::cjwtclient::SetKeySource([key] { return Secret(key); });
  auto h = NewHTTPRest(layer);
  error served;
  std::thread t([&] { served = h->Serve(ServerOptionsFor("127.0.0.1:0")); });
  for (int i = 0; i < 500 && h->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Reply reply;
  std::thread client([&] {
    CallOptions o;
    // The immediate route accepts an empty list, so this smallest body is enough to get into the
    // layer.
    o.body = "{\"chunkids\":[]}";
    o.headers = {"Content-Type: application/json", "Authorization: Bearer " + cjwt::testing::MakeToken(key, cjwt::testing::ServerClaims())};
    reply = Call("http://127.0.0.1:" + std::to_string(h->Port()) + "/api/v1/objects/delete_chunk_immediate", o);
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside; });
  }
  std::thread stopper([&] { h->Shutdown(); });
  // Gives Shutdown time to begin while the request is still held in the layer. Without the pause,
  // the request could be finished first and the test would pass without having had one in
  // progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The threads hold references to locals of this test, so they are joined before it ends, and
  // reply and served are read after the joins.
  client.join();
  stopper.join();
  t.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(served, rest::ErrServerClosed());
  cjwt::cjwtclient::SetKeySource(nullptr);
}

}  // namespace
}  // namespace tef::drest
