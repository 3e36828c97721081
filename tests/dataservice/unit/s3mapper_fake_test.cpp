// The S3 provider against an in-process fake store: what a real store
// cannot be made to do on demand (hang, cut a body, lie about lengths,
// answer 503), and the exact requests the provider sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>
#include <thread>

#include "dataservice/s3mapper/digest.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "fake_s3.h"
#include "foundation/cpool/cpool.h"
#include "foundation/teferr/teferr.h"
#include "common/log_capture.h"
#include "common/wait_for.h"

namespace tef::s3mapper {
namespace {

using namespace std::chrono_literals;
using s3test::FakeReply;
using s3test::FakeRequest;
using s3test::FakeS3;
using testlog::LogCapture;

// The tests search log lines, error texts and raw requests for exactly this text, so it must be
// one that no other output of a test contains.
constexpr std::string_view kSecret = "sEcReT/kEy+never-in-logs";
constexpr std::string_view kRegion = "eu-test-1";

// The key id shows up again in the Authorization check of the signing test, so the two have to
// change together.
Credentials Creds() { return Credentials{"AKIDTEST", tef::Secret(kSecret), {}}; }

// Only the delays are shortened, so a call that uses up its retries ends in milliseconds.
// MaxRetries keeps its default, which RetriesStopAtTheirLimitAndSkipClientErrors pins at three.
SessionOptions Fast() {
  SessionOptions o;
  o.MinRetryDelay = 1ms;
  o.MinThrottleDelay = 2ms;
  return o;
}

FakeReply Status(int s) {
  FakeReply r;
  r.status = s;
  return r;
}

// Just enough of S3 for the calls the provider makes.
class MemoryStore {
 public:
  // Requests are told apart from the outside in: the account root, then a bucket without a key,
  // then an object. The lock covers the whole answer, because connections may be served at the
  // same time. Signatures are not checked here; the signing test looks at the recorded requests
  // instead.
  FakeReply operator()(const FakeRequest& r) {
    std::lock_guard lk(mu_);
    if (r.method == "GET" && r.path == "/") {
      std::string b = "<ListAllMyBucketsResult><Buckets>";
      for (const auto& n : buckets_) b += "<Bucket><Name>" + n + "</Name></Bucket>";
      return FakeReply::Xml(200, b + "</Buckets></ListAllMyBucketsResult>");
    }
    // The search starts at 1 to pass the leading slash. "/bkt/dir/k" has its next slash at 4,
    // giving bucket "bkt" and key "dir/k"; "/bkt" has none, giving an empty key and so a bucket
    // request.
    auto slash = r.path.find('/', 1);
    std::string bucket = r.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string key = slash == std::string::npos ? "" : r.path.substr(slash + 1);
    if (key.empty()) {
      // The query carries the "=" of an empty value, just as the provider sends it; a comparison
      // with plain "location" would let the request fall through to the listing.
      if (r.query == "location=") return FakeReply::Xml(200, "<LocationConstraint>" + location_ + "</LocationConstraint>");
      if (r.method == "PUT") {
        buckets_.push_back(bucket);
        return FakeReply{};
      }
      if (r.method == "DELETE") return Status(204);
      if (r.method == "POST" && r.query == "delete=") {
        return FakeReply::Xml(200, "<DeleteResult></DeleteResult>");
      }
      // What is left for a bucket gets the listing: one page, never truncated, of all stored
      // objects whichever bucket was asked for.
      std::string b = "<ListBucketResult><IsTruncated>false</IsTruncated>";
      for (const auto& [k, v] : objects_) {
        b += "<Contents><Key>" + k + "</Key><LastModified>2024-05-06T07:08:09.250Z</LastModified><Size>" +
             std::to_string(v.body.size()) + "</Size></Contents>";
      }
      return FakeReply::Xml(200, b + "</ListBucketResult>");
    }
    if (r.method == "PUT") {
      // As S3 does: a body whose MD5 differs from Content-MD5 is refused.
      if (const std::string* cm = r.Header("Content-MD5"); cm != nullptr && *cm != Md5Base64(r.body)) {
        return FakeReply::Error(400, "BadDigest", "REQ-BD");
      }
      // The checksum is kept as metadata and given back on a GET, as the download expects it. A
      // put without the header stores an empty text.
      const std::string* md5 = r.Header("x-amz-meta-md5chksum");
      objects_[key] = Obj{r.body, md5 ? *md5 : ""};
      FakeReply ok;
      ok.headers.emplace_back("x-amz-request-id", "REQ-PUT");
      return ok;
    }
    if (r.method == "DELETE") {
      // Erasing a key that is not there changes nothing and still answers 204, so deleting twice
      // succeeds.
      objects_.erase(key);
      return Status(204);
    }
    auto it = objects_.find(key);
    if (it == objects_.end()) return FakeReply::Error(404, "NoSuchKey", "REQ-404");
    FakeReply g;
    g.body = it->second.body;
    g.headers.emplace_back("x-amz-meta-md5chksum", it->second.md5);
    return g;
  }

  // The tests change the location and the buckets while the server runs, so the setters take the
  // same lock as the request handler.
  void SetLocation(std::string l) {
    std::lock_guard lk(mu_);
    location_ = std::move(l);
  }
  void SetBuckets(std::vector<std::string> b) {
    std::lock_guard lk(mu_);
    buckets_ = std::move(b);
  }

 private:
  struct Obj {
    std::string body, md5;
  };
  std::mutex mu_;
  std::vector<std::string> buckets_{"bkt"};
  std::string location_;
  // Objects are keyed by their key alone. The same key put into two buckets is one object here, so
  // a test that uses several buckets needs distinct keys.
  std::map<std::string, Obj> objects_;
};

class S3Fake : public ::testing::Test {
 protected:
  // Both sessions are made against the same fake: acct_ for the account and conn_ for the bucket
  // "bkt". A test with several stores calls this again, which replaces the server and both
  // sessions.
  void Start(FakeS3::Handler h) {
    fake_ = std::make_unique<FakeS3>(std::move(h));
    Credentials c = Creds();
    auto s = Initialize(fake_->Endpoint(), kRegion, &c, Fast());
    ASSERT_EQ(s.err, nullptr) << ErrText(s.err);
    acct_ = s.value;
    auto b = InitializeS3Connector(fake_->Endpoint(), kRegion, "bkt", &c, Fast());
    ASSERT_EQ(b.err, nullptr) << ErrText(b.err);
    conn_ = b.value;
    // With the connector stored, account calls on "bkt" find their bucket session at once. That is
    // why tests can pass any account id, such as 0, without an account source being set.
    acct_->StoreConnector("bkt", conn_);
    // Making the sessions logs lines of its own; the mark leaves them out of the counts a test
    // makes.
    logs_.Mark();
  }
  // The handler holds its own reference, so the store lives as long as the server may call it.
  // store_ is the test's way to change buckets and location later.
  void StartMemory() {
    auto store = std::make_shared<MemoryStore>();
    store_ = store;
    Start([store](const FakeRequest& r) { return (*store)(r); });
  }

  // Members are destroyed in reverse order: the sessions first, then the server they talk to, then
  // the store, and the log capture last of all.
  LogCapture logs_;
  std::shared_ptr<MemoryStore> store_;
  std::unique_ptr<FakeS3> fake_;
  std::shared_ptr<S3Object> acct_;
  std::shared_ptr<S3Connecter> conn_;
};

// The default checksum is the same for every body. Downloads that succeed with it show that the
// checksum is handed on as the store gave it and is not compared with the bytes.
FakeReply ObjectReply(std::string body, std::string md5 = "bWQ1bWQ1bWQ1bWQ1bWQ1bQ==") {
  FakeReply r;
  r.body = std::move(body);
  r.headers.emplace_back("x-amz-meta-md5chksum", std::move(md5));
  return r;
}

// --- deadlines -------------------------------------------------------------

TEST_F(S3Fake, HangingStoreEndsEveryMemberWithRequestCanceled) {
  // The store takes the request and gives no answer, so only the client's own deadline can end a
  // call.
  Start([](const FakeRequest&) {
    FakeReply r;
    r.hang = true;
    return r;
  });
  struct Case {
    // The name is also the start of the member's timing line, so it follows the log text and not
    // the method: "CreateBuckets" stands for CreateBucketWithTimeOut.
    std::string name;
    std::function<tef::error()> call;
    std::string errorLine;  // what the member's error line says
  };
  const Duration d = 300ms;
  std::vector<Case> cases = {
      {"Ping", [&] { return acct_->PingWithTimeOut(d).err; }, "Ping request's context canceled, RequestCanceled"},
      {"ListBuckets", [&] { return acct_->ListBucketsWithTimeOut(d).err; },
       "ListBuckets request's context canceled, RequestCanceled"},
      {"CreateBuckets", [&] { return conn_->CreateBucketWithTimeOut(d, "nb", "r"); },
       "CreateBuckets request's context canceled, RequestCanceled"},
      {"DeleteBuckets", [&] { return conn_->DeleteBucketsWithTimeOut(d, "nb"); },
       "DeleteBuckets request's context canceled, RequestCanceled"},
      {"ListObjects", [&] { return conn_->ListObjectsWithTimeOut(d, "bkt").err; },
       "ListObjects request's context canceled, RequestCanceled"},
      {"DeleteObject", [&] { return conn_->DeleteObjectWithTimeOut(d, "bkt", "k"); },
       "DeleteObject request's context canceled, RequestCanceled"},
      {"DeleteObjects", [&] { return conn_->DeleteObjectsWithTimeOut(d, "bkt", {"a", "b"}); },
       "DeleteObjects request's context canceled, RequestCanceled"},
      {"UploadObject", [&] { return conn_->UploadObjectWithTimeOut(d, "bkt", "k", "data"); },
       "S3 error while upload, RequestCanceled"},
      {"DownloadObject", [&] { return conn_->DownloadObjectWithTimeOut(d, "bkt", "k", "c", 4).err; },
       "DownloadObject request's failed, RequestCanceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server and one log, so both are reset before each call; the counts of
    // exactly one request and one line depend on it.
    logs_.Mark();
    fake_->Clear();
    auto t0 = std::chrono::steady_clock::now();
    tef::error err = c.call();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrCode(err), kRequestCanceled);
    // It waited for the deadline rather than failing at once; curl's own
    // clock may end it a hair early.
    EXPECT_GE(took, d - 20ms);
    EXPECT_LT(took, 30s);  // ends by its deadline, not the standard one
    EXPECT_EQ(fake_->RequestCount(), 1u) << "a call cut short by its deadline is not retried";
    EXPECT_EQ(logs_.Count({"level=error", c.errorLine}), 1) << logs_.All();
    // Two spaces stand before "took" because the request id between them is empty: no answer came
    // that could carry one. A call that was answered logs it, as in "UploadObject request REQ-PUT
    // took".
    EXPECT_EQ(logs_.Count({"level=debug", c.name + " request  took "}), 1) << logs_.All();
    // The download may take a pool buffer before it fails; none may be left out after an error.
    EXPECT_EQ(cpool::Outstanding(), 0u);
  }
}

// At a stop the calls held by a store that does not answer end at once,
// not at their deadline, and so does every later call, without a retry.
TEST_F(S3Fake, CanceledTransfersEndHangingAndLaterCalls) {
  Start([](const FakeRequest&) {
    FakeReply r;
    r.hang = true;
    return r;
  });
  // The cancel holds for the whole process, not for one session. The destructor lifts it on every
  // way out, a failed ASSERT included; otherwise the tests that follow would fail with "the
  // service is stopping".
  struct Undo {
    ~Undo() { ResumeTransfersForTest(); }
  } undo;
  std::vector<std::thread> held;
  // The slots exist before the threads start and each thread writes its own, so no lock is needed;
  // they are read after the joins.
  std::vector<tef::error> errs(3);
  held.emplace_back([&] { errs[0] = conn_->UploadObject("bkt", "k", "data"); });
  held.emplace_back([&] { errs[1] = conn_->DownloadObject("bkt", "k", "c", 4).err; });
  held.emplace_back([&] { errs[2] = acct_->DeleteObject(0, "bkt", "k"); });
  // Waits up to 500 x 10 ms = 5 s until all three calls are held by the store. A cancel that came
  // sooner would test calls refused at their start and not calls in flight.
  for (int i = 0; i < 500 && fake_->RequestCount() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake_->RequestCount(), 3u);
  const auto t0 = std::chrono::steady_clock::now();
  CancelTransfers();
  for (auto& t : held) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the calls waited for their deadline (180 s)";
  for (const auto& e : errs) {
    ASSERT_NE(e, nullptr);
    EXPECT_NE(ErrText(e).find("the service is stopping"), std::string::npos) << ErrText(e);
  }
  auto later = conn_->ListObjects("bkt");
  EXPECT_NE(ErrText(later.err).find("the service is stopping"), std::string::npos) << ErrText(later.err);
  EXPECT_EQ(fake_->RequestCount(), 3u) << "a call started after the stop";
  EXPECT_EQ(cpool::Outstanding(), 0u);
}

// A store that answers "come back later" holds no call past what it may:
// a stop ends the pause before the next attempt at once, and a pause the
// call's deadline would cut short is not begun. A short one is still kept.
TEST_F(S3Fake, AStoresRetryAfterHoldsNeitherAStopNorTheDeadline) {
  // The value is atomic because the test changes it while the server's side reads it for each
  // answer.
  std::atomic<int> retryAfter{30};
  Start([&retryAfter](const FakeRequest&) {
    FakeReply r = FakeReply::Error(503, "SlowDown", "REQ-RA");
    r.headers.emplace_back("Retry-After", std::to_string(retryAfter.load()));
    return r;
  });
  struct Undo {
    ~Undo() { ResumeTransfersForTest(); }
  } undo;

  // In its pause when the stop comes, with the standard deadline.
  tef::error stopped;
  std::thread held([&] { stopped = acct_->DeleteObject(0, "bkt", "k"); });
  testenv::WaitFor([&] { return fake_->RequestCount() >= 1; }, 5s);
  ASSERT_EQ(fake_->RequestCount(), 1u);
  std::this_thread::sleep_for(100ms);  // into the pause
  auto t0 = std::chrono::steady_clock::now();
  CancelTransfers();
  held.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the stop waited for the store's Retry-After (30 s)";
  EXPECT_NE(ErrText(stopped).find("the service is stopping"), std::string::npos) << ErrText(stopped);
  EXPECT_EQ(fake_->RequestCount(), 1u) << "an attempt after the stop";
  // The cancel must be lifted before the next part, or its call would fail at once for the wrong
  // reason. Undo still runs at the end and covers an early exit.
  ResumeTransfersForTest();

  // Longer than the deadline leaves: the store's answer at once.
  fake_->Clear();
  t0 = std::chrono::steady_clock::now();
  // A pause of 30 s cannot fit into 8 s, so the call gives back the 503 it already has. The bound
  // of 4 s lies well below the deadline, so sleeping until the deadline would show.
  tef::error late = conn_->DeleteObjectWithTimeOut(8s, "bkt", "k");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "slept to the deadline";
  EXPECT_EQ(ErrCode(late), "SlowDown");
  EXPECT_EQ(fake_->RequestCount(), 1u);

  // A pause that fits is waited out before the next attempt.
  fake_->Clear();
  retryAfter = 1;
  t0 = std::chrono::steady_clock::now();
  // The first answer asks for 1 s, which fits into 1.5 s, so a second attempt follows at about 1
  // s. Its pause would last until about 2 s, past the deadline, and is not begun: two requests in
  // all. The bound is 900 ms to allow for clock differences.
  EXPECT_EQ(ErrCode(conn_->DeleteObjectWithTimeOut(1500ms, "bkt", "k")), "SlowDown");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(fake_->RequestCount(), 2u);
}

TEST_F(S3Fake, DeadlinePassingDuringTheBodyFailsTheCount) {
  Start([](const FakeRequest&) {
    // The head promises 1000 bytes, 100 arrive and then the connection stays open and silent, so
    // it is the deadline that ends the body.
    FakeReply r = ObjectReply(std::string(1000, 'x'));
    r.cut_after = 100;
    r.stall_body = true;
    return r;
  });
  auto res = conn_->DownloadObjectWithTimeOut(300ms, "bkt", "k", "chunk-1", 1000);
  ASSERT_NE(res.err, nullptr);
  // Once the head is in, the deadline shows up as a wrong count of bytes and not as
  // RequestCanceled. Compare the hanging store above, where no head came.
  EXPECT_EQ(res.err->Error(), "Size does not match for chunkid chunk-1 with requested 1000 and received 100");
  EXPECT_FALSE(res.Buf);
  EXPECT_EQ(cpool::Outstanding(), 0u);
  // The call itself had finished at the head.
  EXPECT_EQ(logs_.Count({"DownloadObject request  took"}), 1);
  EXPECT_EQ(logs_.Count({"DownloadObject request's failed"}), 0);
}

// --- the download's own checks -----------------------------------------------

TEST_F(S3Fake, DownloadChecksLengthMetadataAndCount) {
  struct Case {
    std::string name;
    FakeReply reply;
    // The size the caller has on record, which the download checks against both the announced
    // length and the bytes received.
    uint64_t expected;
    std::string wantErr;  // empty: success
    bool errorLine;       // an error-level line is written
    // Requests made: a body cut short is sent for again, as often as the
    // retries allow.
    std::size_t requests = 1;
  };
  // One byte over a pool buffer of 5242880 bytes. The recorded length agrees with the store's, so
  // the case gets past the first check and fails on the count, with 5242880 received.
  const std::string big(cpool::kBufSize + 1, 'b');
  const std::string exact(cpool::kBufSize, 'e');
  auto cut = ObjectReply(std::string(1000, 'c'));
  cut.cut_after = 400;
  // Without a Content-Length the object's size counts as 0, so the message says "received 0"
  // although the store sends five bytes.
  auto noLength = ObjectReply("abcde");
  noLength.no_content_length = true;
  // No checksum header at all is an error, and one that writes no error line. An empty header, as
  // in emptyMeta, is accepted and gives an empty checksum.
  FakeReply noMeta;
  noMeta.body = "abc";
  auto upper = FakeReply{};
  // The header name comes in capitals: HTTP header names do not depend on letter case, and the
  // lookup must not either.
  upper.body = "xyz";
  upper.headers.emplace_back("X-AMZ-META-MD5CHKSUM", "U1VNU1VNU1VNU1VNU1VNUw==");
  auto emptyMeta = ObjectReply("xyz", "");

  // The announced length is checked first and may exceed the recorded size by the 28 bytes of a
  // sealed object: 128 for a recorded 100 is served whole, while 10 for 11 is refused. Each
  // message names the check that failed.
  std::vector<Case> cases = {
      {"cut short", cut, 1000, "Size does not match for chunkid C1 with requested 1000 and received 400", true,
       1u + Fast().MaxRetries},
      {"shorter than recorded", ObjectReply("0123456789"), 11,
       "Size of Object in cloud store does not match for chunkid C1, key K1 with requested 11 and received 10", true},
      {"no content length", noLength, 5,
       "Size of Object in cloud store does not match for chunkid C1, key K1 with requested 5 and received 0", true},
      {"no md5chksum", noMeta, 3, "Error fetching the object with key [ K1 ] from cloud store", false},
      {"empty object", ObjectReply(""), 0,
       "Error fetching the object with key [ K1 ] from cloud store. Read response from cloud store failed.", true},
      {"longer than a buffer", ObjectReply(big), big.size(),
       "Size does not match for chunkid C1 with requested 5242881 and received 5242880", true},
      {"exactly a buffer", ObjectReply(exact), exact.size(), "", false},
      {"sealed: 28 bytes over the recorded size", ObjectReply(std::string(128, 's')), 100, "", false},
      {"metadata in another letter case", upper, 3, "", false},
      {"empty metadata", emptyMeta, 3, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply = c.reply;
    // The old server goes before Start makes the new one. The old sessions still point at its
    // address until Start replaces them, so nothing may be called in between.
    fake_ = nullptr;
    Start([reply](const FakeRequest&) { return reply; });
    auto res = conn_->DownloadObjectWithTimeOut(20s, "bkt", "K1", "C1", c.expected);
    if (c.wantErr.empty()) {
      ASSERT_EQ(res.err, nullptr) << ErrText(res.err);
      ASSERT_TRUE(res.Buf);
      EXPECT_EQ(res.Buf.view(), c.reply.body);
      EXPECT_EQ(res.Checksum, c.name == "metadata in another letter case" ? "U1VNU1VNU1VNU1VNU1VNUw=="
                              : c.name == "empty metadata"                ? ""
                                                                          : "bWQ1bWQ1bWQ1bWQ1bWQ1bQ==");
      // The buffer now belongs to the caller and counts as out. Assigning an empty Buf gives it
      // back, so the check after the branch expects 0 for success and failure alike.
      EXPECT_EQ(cpool::Outstanding(), 1u);
      res.Buf = cpool::Buf{};
    } else {
      ASSERT_NE(res.err, nullptr);
      EXPECT_EQ(res.err->Error(), c.wantErr);
      EXPECT_EQ(ErrCode(res.err), "") << "the download's own errors carry no code";
      EXPECT_FALSE(res.Buf);
      EXPECT_TRUE(res.Checksum.empty());
      // Looks for error lines of any text, so a case marked false also proves that the failure is
      // logged nowhere at that level.
      EXPECT_EQ(logs_.Count({"level=error"}), c.errorLine ? 1 : 0) << logs_.All();
    }
    EXPECT_EQ(cpool::Outstanding(), 0u);
    EXPECT_EQ(fake_->RequestCount(), c.requests);
  }
}

// A body cut short by the connection is fetched again within the call, like
// any failed transfer: the object is served whole and handed on exactly once
// (the part that came before the cut is not taken twice). The answer of the
// retry must be the same object; anything else is refused, never served.
TEST_F(S3Fake, ABodyCutShortIsFetchedAgain) {
  // 3 x 131072 + 7 = 393223 bytes, the number in the expected message below. The odd 7 bytes leave
  // a last piece that fills no round block.
  std::string body(3 * 128 * 1024 + 7, '\0');
  // i * 37 alone would repeat every 256 bytes; the second term changes with every 512, so
  // neighbouring blocks differ and a block handed on twice or left out shows in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 37 + (i >> 9));
  const std::string md5 = Md5Base64(body);
  // The head still announces the full length, so the client can tell that n bytes are too few.
  auto cutAt = [&](std::size_t n) {
    FakeReply r = ObjectReply(body, md5);
    r.cut_after = n;
    return r;
  };
  // Each wrong answer breaks the match with the first head in its own way: other has the same
  // length but another checksum, longer has the same checksum but one more byte, and noMeta has
  // the right bytes without a checksum.
  FakeReply other = ObjectReply(std::string(body.size(), 'o'), Md5Base64(std::string(body.size(), 'o')));
  FakeReply longer = ObjectReply(body + "x", md5);
  FakeReply noMeta;
  noMeta.body = body;
  FakeReply hang;
  hang.hang = true;
  const std::string readFailed =
      "Error fetching the object with key [ K1 ] from cloud store. Read response from cloud store failed.";
  const std::string cutAt200000 = "Size does not match for chunkid C1 with requested 393223 and received 200000";
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;  // the last one answers every later request
    std::string wantErr;             // empty: served whole
    Duration deadline = 20s;
  };
  // In "cut again, earlier" the sink already has 300000 bytes when the retries stop at 1000 and at
  // 0. Nothing may be handed on again until the last attempt gets past byte 300000. It takes four
  // requests, the first and all three retries.
  const std::vector<Case> cases = {
      {"cut once", {cutAt(300000), ObjectReply(body, md5)}, ""},
      {"cut again, earlier", {cutAt(300000), cutAt(1000), cutAt(0), ObjectReply(body, md5)}, ""},
      {"cut every time", {cutAt(200000)}, cutAt200000},
      // A failed attempt after the cut is still the body cut short.
      {"cut, then 503", {cutAt(200000), FakeReply::Error(503, "ServiceUnavailable", "REQ-503")}, cutAt200000},
      {"cut, then 404", {cutAt(200000), FakeReply::Error(404, "NoSuchKey", "REQ-404")}, cutAt200000},
      {"cut, then no answer", {cutAt(200000), hang}, cutAt200000, 1s},
      {"another object after the cut", {cutAt(300000), other}, readFailed},
      {"another length after the cut", {cutAt(300000), longer}, readFailed},
      {"no checksum after the cut", {cutAt(300000), noMeta}, readFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = nullptr;
    // Counts the requests of this case. The counter is shared with the handler and atomic, and
    // std::min keeps the index on the last reply when more requests come than replies are listed.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    Start([replies = c.replies, next](const FakeRequest&) {
      const std::size_t i = next->fetch_add(1);
      return replies[std::min(i, replies.size() - 1)];
    });
    std::string seen;
    auto res = conn_->DownloadObjectWithTimeOut(c.deadline, "bkt", "K1", "C1", body.size(),
                                                [&](std::span<const std::byte> p) {
                                                  seen.append(reinterpret_cast<const char*>(p.data()), p.size());
                                                });
    if (c.wantErr.empty()) {
      ASSERT_EQ(res.err, nullptr) << ErrText(res.err);
      EXPECT_TRUE(res.Buf.view() == body);
      EXPECT_TRUE(seen == body) << seen.size() << " bytes handed on for " << body.size();
      EXPECT_EQ(res.Checksum, md5);
      // In the cases that end well each listed reply is used once, so there is neither a retry too
      // many nor one too few.
      EXPECT_EQ(fake_->RequestCount(), c.replies.size());
      EXPECT_EQ(logs_.Count({"level=error"}), 0) << logs_.All();
    } else {
      ASSERT_NE(res.err, nullptr);
      EXPECT_EQ(res.err->Error(), c.wantErr);
      EXPECT_FALSE(res.Buf);
      EXPECT_EQ(logs_.Count({"level=error", c.wantErr}), 1) << logs_.All();
      // The call counts as answered from the first head on. What fails later is reported by the
      // download's own check, so the line of a failed request must not appear as well.
      EXPECT_EQ(logs_.Count({"DownloadObject request's failed"}), 0) << logs_.All();
    }
    // The call completes once, at the first head.
    EXPECT_EQ(logs_.Count({"DownloadObject request  took"}), 1) << logs_.All();
    res.Buf = cpool::Buf{};
    EXPECT_EQ(cpool::Outstanding(), 0u);
  }
}

// The bytes a download hands on as they arrive are the object's alone: the
// bodies of answers that were retried (a 503's error text) never reach the
// sink, and a retry does not hand the object on twice.
TEST_F(S3Fake, ARetriedDownloadHandsOnTheObjectOnce) {
  std::string body(3 * 128 * 1024 + 7, '\0');
  // The term i >> 11 reaches 191 at most and so never wraps in a char: each block of 2048 bytes
  // differs from all others, and a piece out of place cannot go unseen.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + (i >> 11));
  std::atomic<int> n{0};
  Start([&n, body](const FakeRequest&) {
    // The first two requests get a 503 whose XML body is data too. If it reached the sink, seen
    // would begin with it and differ from the object.
    if (n++ < 2) return FakeReply::Error(503, "SlowDown", "REQ-503");
    return ObjectReply(body);
  });
  std::string seen;
  int pieces = 0;
  auto res = conn_->DownloadObjectWithTimeOut(20s, "bkt", "K1", "C1", body.size(), [&](std::span<const std::byte> p) {
    seen.append(reinterpret_cast<const char*>(p.data()), p.size());
    ++pieces;
  });
  ASSERT_EQ(res.err, nullptr) << ErrText(res.err);
  EXPECT_EQ(fake_->RequestCount(), 3u);
  EXPECT_TRUE(seen == body) << seen.size() << " bytes handed on in " << pieces << " pieces for " << body.size();
  EXPECT_TRUE(res.Buf.view() == body);
}

TEST_F(S3Fake, GetObjectHandsTheBufferToTheCaller) {
  StartMemory();
  const std::string body(4096, 'q');
  ASSERT_EQ(acct_->PutObject(7, "bkt", "obj", body), nullptr);
  auto got = acct_->GetObject(7, "bkt", body.size(), "obj", "chunk");
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  ASSERT_NE(got.Out, nullptr);
  EXPECT_EQ(got.Out->BufPtr.view(), body);
  EXPECT_EQ(got.Out->Checksum, Md5Base64(body));
  EXPECT_EQ(got.Out->Err, nullptr);
  // A download from the store delivers its bytes in BufPtr; Data stays empty, so a caller must not
  // look there.
  EXPECT_TRUE(got.Out->Data.empty());
  EXPECT_EQ(cpool::Outstanding(), 1u);
  // The result owns the lease: dropping it puts the buffer back without a further call.
  got.Out.reset();
  EXPECT_EQ(cpool::Outstanding(), 0u);

  auto missing = acct_->GetObject(7, "bkt", 1, "nope", "chunk");
  ASSERT_NE(missing.err, nullptr);
  EXPECT_EQ(ErrCode(missing.err), "NoSuchKey");
  // When the store refuses, there is no result object. A bucket without a session is different:
  // S3Rebuild shows an Out that is there but has no buffer.
  EXPECT_EQ(missing.Out, nullptr);
  EXPECT_EQ(logs_.Count({"level=error", "DownloadObject request's failed, NoSuchKey"}), 1);
}

// --- retries and request counts ----------------------------------------------

TEST_F(S3Fake, ServiceUnavailableThenSuccessRetriesWithinTheCall) {
  std::atomic<int> n{0};
  auto store = std::make_shared<MemoryStore>();
  Start([&n, store](const FakeRequest& r) {
    // Each odd request is refused. The upload takes requests 1 and 2, the ping 3 and 4, so both
    // calls fail once and succeed on their first retry.
    if (n++ % 2 == 0) return FakeReply::Error(503, "SlowDown", "REQ-503");
    return (*store)(r);
  });
  const std::string body(300000, 'p');
  ASSERT_EQ(conn_->UploadObjectWithTimeOut(20s, "bkt", "k", body), nullptr);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The retry sent the whole body again, with the same checksum.
  EXPECT_EQ(reqs[1].body, body);
  EXPECT_EQ(*reqs[1].Header("Content-MD5"), Md5Base64(body));
  // The logged id is the one of the answer that ended the call, not REQ-503 of the attempt before
  // it, and one line covers both attempts.
  EXPECT_EQ(logs_.Count({"UploadObject request REQ-PUT took"}), 1) << logs_.All();
  EXPECT_EQ(logs_.Count({"level=error"}), 0);

  auto ping = acct_->PingWithTimeOut(20s);
  EXPECT_TRUE(ping.value);
  EXPECT_EQ(ping.err, nullptr);
  EXPECT_EQ(fake_->RequestCount(), 4u);
}

TEST_F(S3Fake, RetriesStopAtTheirLimitAndSkipClientErrors) {
  // The status decides about retrying: a 503 is tried again until the limit, a 404 is final at
  // once. The method only serves to give both from one store.
  Start([](const FakeRequest& r) {
    if (r.method == "DELETE") return FakeReply::Error(404, "NoSuchBucket", "REQ-NSB");
    return FakeReply::Error(503, "SlowDown", "REQ-SD");
  });
  auto ping = acct_->PingWithTimeOut(20s);
  EXPECT_FALSE(ping.value);
  auto* e = AsS3Error(ping.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "SlowDown");
  EXPECT_EQ(e->StatusCode(), 503);
  EXPECT_EQ(e->RequestID(), "REQ-SD");
  EXPECT_EQ(fake_->RequestCount(), 4u);  // one call, three retries
  EXPECT_EQ(logs_.Count({"level=error"}), 0) << "only a cancelled call writes the error line";

  fake_->Clear();
  logs_.Mark();
  tef::error err = conn_->DeleteBucketsWithTimeOut(20s, "gone");
  EXPECT_EQ(ErrCode(err), "NoSuchBucket");
  EXPECT_EQ(fake_->RequestCount(), 1u);
  // An answer with an error status is still an answer, so the timing line carries its request id.
  EXPECT_EQ(logs_.Count({"DeleteBuckets request REQ-NSB took"}), 1) << logs_.All();
  EXPECT_EQ(logs_.Count({"level=error"}), 0);
}

// A store that refuses a put as soon as its head arrives and closes the
// connection without reading the body (as stores do to a request that asked
// to continue). The refusal is the call's answer: the body must not be
// pushed ahead of the store's go-ahead into a connection the store drops.
class EarlyRefusal {
 public:
  // The port in the zeroed address is 0, so the kernel chooses one and getsockname reads it back.
  // The thread starts last, when fd_ and port_ are set, because Loop uses the socket at once.
  EarlyRefusal() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor has no result to return; gtest turns the exception into a failure of the
      // test.
      throw std::runtime_error("listen");
    }
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Loop(); });
  }
  ~EarlyRefusal() {
    // The order matters: the flag is set first, then shutdown wakes the blocked accept, and the
    // loop finds the flag and ends. The socket is closed only after the join, so its number cannot
    // be reused while the thread still has it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Heads() const { return heads_.load(); }
  int WithExpect() const { return expect_.load(); }

 private:
  // Serves one connection at a time: reads up to the blank line that ends the head, counts it,
  // answers 403 and closes. The body is never waited for, which is the point of this store.
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept goes back to the loop condition; this is the way out after the
      // destructor's shutdown.
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      // A head may arrive in several pieces, so the end mark is searched in all that has come so
      // far and not in the last piece.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, in.find("\r\n\r\n"));
      ++heads_;
      // Counts the requests that asked for a go-ahead. The test wants this equal to the number of
      // heads, so that no upload went out without asking.
      if (head.find("100-continue") != std::string::npos) ++expect_;
      const std::string body =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
          "<Message>Access Denied</Message><RequestId>REQ-AD</RequestId></Error>";
      const std::string out = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nx-amz-request-id: REQ-AD\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // The counters and the flag are atomic because the server's thread and the test's thread both
  // use them while the store runs.
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> heads_{0};
  std::atomic<int> expect_{0};
  std::thread th_;
};

TEST(S3EarlyRefusal, ARefusalBeforeTheBodyIsTheAnswerOfTheCall) {
  EarlyRefusal store;
  Credentials c = Creds();
  // No retries: a lost refusal would otherwise be hidden by the next try.
  SessionOptions opts = Fast();
  opts.MaxRetries = 0;
  auto b = InitializeS3Connector(store.Endpoint(), kRegion, "bkt", &c, opts);
  ASSERT_EQ(b.err, nullptr) << ErrText(b.err);
  const std::string body(4 << 20, 'r');
  // Whether a refusal gets lost depends on timing between the two sides, so one call proves
  // little; all 100 must come back as AccessDenied.
  constexpr int kCalls = 100;
  int refused = 0;
  std::string other;
  for (int i = 0; i < kCalls; ++i) {
    tef::error err = b.value->UploadObjectWithTimeOut(20s, "bkt", "k" + std::to_string(i), body);
    if (ErrCode(err) == "AccessDenied") {
      ++refused;
    } else if (other.empty()) {
      // Keeps the first answer that was not the refusal, so that the failure message tells what
      // came in its place.
      other = ErrText(err);
    }
  }
  EXPECT_EQ(refused, kCalls) << "first other answer: " << other;
  EXPECT_EQ(store.Heads(), kCalls);
  EXPECT_EQ(store.WithExpect(), store.Heads());
}

TEST_F(S3Fake, EachMemberSendsTheRequestsItShould) {
  StartMemory();
  const std::string body = "hello";
  ASSERT_EQ(conn_->UploadObject("bkt", "k1", body), nullptr);
  struct Case {
    std::string name;
    std::function<tef::error()> call;
    std::size_t requests;
  };
  // The order of the cases is part of the test: k2 is uploaded before it is read and deleted, and
  // k4 is put before GetObject asks for it. ValidateBucket takes two requests, the bucket list and
  // then the bucket's location.
  std::vector<Case> cases = {
      {"Ping", [&] { return acct_->Ping().err; }, 1},
      {"ListBuckets", [&] { return acct_->ListBuckets().err; }, 1},
      {"CreateBucket", [&] { return acct_->CreateBucket("b2", kRegion); }, 1},
      {"DeleteBuckets", [&] { return acct_->DeleteBuckets("b2"); }, 1},
      {"ListObjects", [&] { return conn_->ListObjects("bkt").err; }, 1},
      {"UploadObject", [&] { return conn_->UploadObject("bkt", "k2", body); }, 1},
      {"DownloadObject", [&] { return conn_->DownloadObject("bkt", "k2", "c", body.size()).err; }, 1},
      {"DeleteObject", [&] { return conn_->DeleteObject("bkt", "k2"); }, 1},
      {"DeleteObjects", [&] { return conn_->DeleteObjects("bkt", {"k1", "k2", "k3"}); }, 1},
      {"ValidateBucket", [&] { return acct_->ValidateBucket("bkt", kRegion).err; }, 2},
      {"PutObject", [&] { return acct_->PutObject(1, "bkt", "k4", body); }, 1},
      {"GetObject", [&] { return acct_->GetObject(1, "bkt", body.size(), "k4", "c").err; }, 1},
      {"account DeleteObject", [&] { return acct_->DeleteObject(1, "bkt", "k4"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Clear();
    EXPECT_EQ(c.call(), nullptr);
    EXPECT_EQ(fake_->RequestCount(), c.requests);
  }

  // An empty batch sends nothing and writes no timing line.
  fake_->Clear();
  logs_.Mark();
  EXPECT_EQ(conn_->DeleteObjectsWithTimeOut(1ms, "bkt", {}), nullptr);
  EXPECT_EQ(fake_->RequestCount(), 0u);
  EXPECT_EQ(logs_.Count({"DeleteObjects request"}), 0);
}

TEST_F(S3Fake, ASessionReusesItsConnections) {
  StartMemory();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(acct_->Ping().value);
    ASSERT_EQ(conn_->UploadObject("bkt", "k" + std::to_string(i), "v"), nullptr);
  }
  // Two sessions (account and bucket), one connection each.
  EXPECT_EQ(fake_->RequestCount(), 10u);
  EXPECT_EQ(fake_->Connections(), 2u);
}

TEST_F(S3Fake, CallsReuseConnectionsAcrossRetriesAndThreads) {
  std::atomic<int> n{0};
  auto store = std::make_shared<MemoryStore>();
  Start([&n, store](const FakeRequest& r) {
    // Only the very first request is refused: the upload takes two requests and the five downloads
    // one each, which makes the 7 below.
    if (n++ == 0) return FakeReply::Error(503, "SlowDown");
    return (*store)(r);
  });
  // A retried call and the calls after it, one after another.
  ASSERT_EQ(conn_->UploadObject("bkt", "first", "v"), nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(conn_->DownloadObject("bkt", "first", "c", 1).err, nullptr);
  EXPECT_EQ(fake_->RequestCount(), 7u);
  // Everything so far went through conn_ one call at a time, so a single connection must have
  // served the failed attempt, the retry and the downloads.
  EXPECT_EQ(fake_->Connections(), 1u);

  // Calls at once from several threads: no more connections than calls in
  // flight, however many calls are made.
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (conn_->UploadObject("bkt", "k" + std::to_string(t) + "-" + std::to_string(i), "v") != nullptr) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 7 from the first part and 4 x 10 uploads make 47 requests, none of them retried.
  EXPECT_EQ(fake_->RequestCount(), 7u + kThreads * kCalls);
  EXPECT_LE(fake_->Connections(), std::size_t{kThreads});
}

// An answer whose first header line is folded, after an earlier answer on
// the same session: libcurl 7.88.1 unfolds it into the earlier transfer's
// freed headers when the handle is used again. Only the call fails; the
// session goes on.
TEST_F(S3Fake, AFoldedFirstHeaderLineAfterAnEarlierAnswerFailsOnlyItsCall) {
  // The colon takes the line past libcurl's own header check to the unfolding.
  FakeReply folded = ObjectReply("v");
  folded.raw_lines.push_back(" x-folded: v");
  FakeReply answered;
  answered.headers.emplace_back("x-amz-request-id", "REQ-1");
  struct Case {
    std::string name;
    std::vector<FakeReply> script;
    std::function<void()> before;  // a call that takes the first answer
    std::function<tef::error()> call;
  };
  // Each case uses up two scripted answers, the second of them the folded one. In the retry cases
  // one call takes both; in the last case the upload takes the first and the download the second.
  std::vector<Case> cases = {
      {"ping: 500, then folded on the retry", {FakeReply::Error(500, "InternalError"), folded}, [] {},
       [&] { return acct_->PingWithTimeOut(20s).err; }},
      {"upload: 500, then folded on the retry", {FakeReply::Error(500, "InternalError"), folded}, [] {},
       [&] { return conn_->UploadObjectWithTimeOut(20s, "bkt", "k", "data"); }},
      {"download after an answered upload", {answered, folded},
       [&] { EXPECT_EQ(conn_->UploadObjectWithTimeOut(20s, "bkt", "k", "v"), nullptr); },
       [&] { return conn_->DownloadObjectWithTimeOut(20s, "bkt", "k", "c", 1).err; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryStore>();
    auto script = std::make_shared<s3test::ReplyScript>();
    script->Set(c.script);
    fake_ = nullptr;
    Start([store, script](const FakeRequest& r) {
      // The script is used up first; after that the memory store answers, so the calls that follow
      // the failure reach a working store.
      if (auto rep = script->Next()) return *rep;
      return (*store)(r);
    });
    c.before();
    EXPECT_NE(c.call(), nullptr);
    // Two requests mean that the folded answer was not tried again, although retries were left.
    EXPECT_EQ(fake_->RequestCount(), 2u);
    EXPECT_EQ(cpool::Outstanding(), 0u);

    // Both sessions are used once more, the one that failed and the other; neither may be left
    // unusable.
    EXPECT_TRUE(acct_->PingWithTimeOut(20s).value);
    EXPECT_EQ(conn_->UploadObjectWithTimeOut(20s, "bkt", "k2", "v"), nullptr);
  }
}

// --- what goes on the wire ---------------------------------------------------

TEST_F(S3Fake, RequestsAreSignedPathStyleWithTheirChecksums) {
  StartMemory();
  const std::string body(70000, 'z');
  ASSERT_EQ(conn_->UploadObject("bkt", "dir/a b+c", body), nullptr);
  ASSERT_EQ(conn_->DeleteObjects("bkt", {"k&1", "k2"}), nullptr);
  ASSERT_EQ(acct_->ValidateBucket("bkt", kRegion).err, nullptr);
  // An empty region goes out as an empty LocationConstraint element, checked at reqs[4]; the
  // element is not dropped.
  ASSERT_EQ(acct_->CreateBucket("nb", ""), nullptr);

  auto reqs = fake_->Requests();
  // One upload, one batch delete, two requests of the bucket check (the list and the location) and
  // one bucket creation. The indexes below rely on this order.
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method + " " + r.target);
    const std::string* auth = r.Header("Authorization");
    ASSERT_NE(auth, nullptr);
    EXPECT_TRUE(auth->starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/")) << *auth;
    EXPECT_NE(auth->find("/eu-test-1/s3/aws4_request"), std::string::npos) << *auth;
    for (std::string_view h : {"host", "x-amz-content-sha256", "x-amz-date"}) {
      EXPECT_NE(auth->find(h), std::string::npos) << h << " not signed: " << *auth;
    }
    ASSERT_NE(r.Header("x-amz-content-sha256"), nullptr);
    // The object's body goes unsigned (its Content-MD5 guards it); every
    // other body is signed with its SHA-256.
    const bool object = r.method == "PUT" && r.target.starts_with("/bkt/");
    EXPECT_EQ(*r.Header("x-amz-content-sha256"), object ? "UNSIGNED-PAYLOAD" : Sha256Hex(r.body));
    ASSERT_NE(r.Header("x-amz-date"), nullptr);
    EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
  }

  const auto& put = reqs[0];
  EXPECT_EQ(put.method, "PUT");
  // The key "dir/a b+c" keeps its slash, while the space becomes %20 and the plus %2B. A plain
  // plus could be read as a space.
  EXPECT_EQ(put.target, "/bkt/dir/a%20b%2Bc");
  EXPECT_EQ(put.body, body);
  ASSERT_NE(put.Header("Content-MD5"), nullptr);
  EXPECT_EQ(*put.Header("Content-MD5"), Md5Base64(body));
  EXPECT_EQ(*put.Header("x-amz-meta-md5chksum"), Md5Base64(body));
  // An MD5 has 16 bytes, and base64 writes each started group of 3 as 4 characters: 6 x 4 = 24.
  // The header holds this form and not the 32 hex digits.
  EXPECT_EQ(Md5Base64(body).size(), 24u);
  // The upload's body is not part of the signature, so the checksum headers have to be: they tie
  // the signed head to the bytes.
  EXPECT_NE(put.Header("Authorization")->find("content-md5"), std::string::npos);
  EXPECT_NE(put.Header("Authorization")->find("x-amz-meta-md5chksum"), std::string::npos);

  const auto& del = reqs[1];
  EXPECT_EQ(del.method, "POST");
  EXPECT_EQ(del.target, "/bkt?delete=");
  EXPECT_EQ(*del.Header("Content-MD5"), Md5Base64(del.body));
  // The ampersand of the key must be escaped, or the body would not be well-formed XML. The keys
  // keep the order in which they were given.
  EXPECT_NE(del.body.find("<Object><Key>k&amp;1</Key></Object><Object><Key>k2</Key></Object><Quiet>false</Quiet>"),
            std::string::npos)
      << del.body;

  EXPECT_EQ(reqs[2].target, "/");
  EXPECT_EQ(reqs[3].target, "/bkt?location=");

  EXPECT_EQ(reqs[4].method, "PUT");
  EXPECT_EQ(reqs[4].target, "/nb");
  EXPECT_NE(reqs[4].body.find("<LocationConstraint></LocationConstraint>"), std::string::npos) << reqs[4].body;

  // A session told to sign its uploads' bodies does so.
  fake_->Clear();
  // The option belongs to the session, so a new connector is made for it. Content-MD5 is sent in
  // this mode too.
  SessionOptions opts = Fast();
  opts.SignPayload = true;
  Credentials c = Creds();
  auto sign = InitializeS3Connector(fake_->Endpoint(), kRegion, "bkt", &c, opts);
  ASSERT_EQ(sign.err, nullptr) << ErrText(sign.err);
  ASSERT_EQ(sign.value->UploadObject("bkt", "signed", body), nullptr);
  reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(*reqs[0].Header("x-amz-content-sha256"), Sha256Hex(body));
  EXPECT_EQ(*reqs[0].Header("Content-MD5"), Md5Base64(body));
}

TEST_F(S3Fake, AnMd5GivenByTheCallerIsSentAsIsAndADamagedBodyIsRefused) {
  StartMemory();
  // The upload task hands over the MD5 it already computed for these bytes.
  ASSERT_EQ(conn_->UploadObject("bkt", "k", "bytes", Md5Base64("bytes")), nullptr);
  auto r = fake_->Requests().at(0);
  EXPECT_EQ(*r.Header("Content-MD5"), Md5Base64("bytes"));
  EXPECT_EQ(*r.Header("x-amz-meta-md5chksum"), Md5Base64("bytes"));

  // Bytes that do not match their checksum: the store's error comes back as it is.
  fake_->Clear();
  // The wrong checksum goes out unchanged and is not computed anew, which is why the store can
  // find the damage. The 400 is final: one request, no retry.
  tef::error err = conn_->UploadObject("bkt", "k2", "bytes", Md5Base64("other bytes"));
  auto* e = AsS3Error(err);
  ASSERT_NE(e, nullptr) << ErrText(err);
  EXPECT_EQ(e->Code(), "BadDigest");
  EXPECT_EQ(e->StatusCode(), 400);
  EXPECT_EQ(e->RequestID(), "REQ-BD");
  EXPECT_EQ(fake_->RequestCount(), 1u);
  EXPECT_EQ(logs_.Count({"level=error", "S3 error while upload, BadDigest"}), 1) << logs_.All();
  EXPECT_EQ(logs_.Count({"UploadObject request REQ-BD took"}), 1) << logs_.All();
}

TEST_F(S3Fake, RegionMustBeGivenAndSignable) {
  StartMemory();
  Credentials c = Creds();
  // The region is a field of the signature's credential scope. An empty one is reported as
  // missing, and one with a colon or a line break as invalid. Both are found at the first call,
  // before anything is sent.
  for (auto [region, code] : {std::pair{"", kMissingRegion}, std::pair{"us:east-1", kInvalidRegion},
                              std::pair{"x\ny", kInvalidRegion}}) {
    SCOPED_TRACE(region);
    auto s = Initialize(fake_->Endpoint(), region, &c, Fast());
    ASSERT_EQ(s.err, nullptr) << "making a session contacts no store";
    fake_->Clear();
    auto ping = s.value->PingWithTimeOut(5s);
    EXPECT_FALSE(ping.value);
    EXPECT_EQ(ErrCode(ping.err), code);
    EXPECT_EQ(fake_->RequestCount(), 0u);
  }
}

TEST_F(S3Fake, EmptyBucketOrKeyIsRefusedBeforeSending) {
  StartMemory();
  // Each name is left empty in turn, the bucket or the key. The check comes before sending, so the
  // request count stays 0 for all five calls.
  EXPECT_EQ(ErrCode(conn_->UploadObject("bkt", "", "x")), kInvalidParameter);
  EXPECT_EQ(ErrCode(conn_->UploadObject("", "k", "x")), kInvalidParameter);
  EXPECT_EQ(ErrCode(conn_->DeleteObject("bkt", "")), kInvalidParameter);
  EXPECT_EQ(ErrCode(conn_->DownloadObject("bkt", "", "c", 1).err), kInvalidParameter);
  EXPECT_EQ(ErrCode(conn_->CreateBucket("", "r")), kInvalidParameter);
  EXPECT_EQ(fake_->RequestCount(), 0u);
  EXPECT_EQ(cpool::Outstanding(), 0u);
}

TEST_F(S3Fake, ProxyVariablesOfTheEnvironmentAreIgnored) {
  StartMemory();
  // All spellings are set, since libcurl reads these variables from the environment by itself.
  // They point to loopback port 1, where a ping sent through a proxy would find no store.
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) ::setenv(v, "http://127.0.0.1:1", 1);
  auto ping = acct_->PingWithTimeOut(10s);
  // The variables are removed right after the call and before the checks, so a failed ASSERT
  // cannot leave them set for later tests.
  for (const char* v : vars) ::unsetenv(v);
  EXPECT_TRUE(ping.value) << ErrText(ping.err);
  ASSERT_EQ(fake_->RequestCount(), 1u);
  // A plain path shows a direct request; a request sent through an HTTP proxy would carry the
  // whole URL as its target.
  EXPECT_EQ(fake_->Requests()[0].target, "/");
}

TEST_F(S3Fake, ListObjectsReadsTheFirstPageOnly) {
  // The page says that more follows and names the next marker, so a member that read further would
  // send a second request.
  Start([](const FakeRequest&) {
    return FakeReply::Xml(200,
                          "<ListBucketResult><IsTruncated>true</IsTruncated>"
                          "<Contents><Key>a</Key><LastModified>2024-05-06T07:08:09.250Z</LastModified>"
                          "<Size>12</Size></Contents>"
                          "<Contents></Contents>"
                          "<NextMarker>b</NextMarker></ListBucketResult>");
  });
  auto got = conn_->ListObjectsWithTimeOut(10s, "bkt");
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].Key, "a");
  EXPECT_EQ(got.value[0].Size, 12);
  // Trailing zeros of the fraction are dropped when the time is written: .250 comes back as .25.
  EXPECT_EQ(got.value[0].LastModified.FormatRFC3339(), "2024-05-06T07:08:09.25Z");
  // The empty Contents element still counts as an entry, with an empty key, the zero time and size
  // 0, and is not skipped.
  EXPECT_EQ(got.value[1].Key, "");
  EXPECT_TRUE(got.value[1].LastModified.IsZero());
  EXPECT_EQ(got.value[1].Size, 0);
  EXPECT_EQ(fake_->RequestCount(), 1u);
  EXPECT_EQ(fake_->Requests()[0].target, "/bkt");
}

// A store that says "more" but sends the listing back to a marker it had
// already given (at once, or after one or two others) ends the listing with
// an error on its first return, instead of a listing that runs and grows for
// ever. (The store here gives up after 40 pages, so a listing that loops
// still ends.)
TEST_F(S3Fake, AListingSentBackToAnEarlierMarkerFails) {
  struct Case {
    const char* what;
    std::vector<std::string> markers;  // NextMarker of page 1, 2, ... in a cycle
    // One more than the length of the cycle. With m1 and m2 the pages give m1, m2, m1, and the
    // third brings back a marker already seen, so the listing ends after 3 pages.
    std::size_t pages;                 // pages asked for before the refusal
  };
  const Case cases[] = {
      {"the same marker again", {"m1"}, 2},
      {"two markers in turn", {"m1", "m2"}, 3},
      {"a cycle of three", {"m1", "m2", "m3"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    fake_ = nullptr;
    Start([markers = c.markers, served](const FakeRequest&) {
      const std::size_t n = (*served)++;
      const bool more = n < 40;
      return FakeReply::Xml(200, "<ListBucketResult><IsTruncated>" + std::string(more ? "true" : "false") +
                                     "</IsTruncated><Contents><Key>k" + std::to_string(n) +
                                     "</Key></Contents><NextMarker>" + markers[n % markers.size()] +
                                     "</NextMarker></ListBucketResult>");
    });
    auto all = conn_->ListAllObjects("bkt", 10s, 10);
    EXPECT_EQ(ErrCode(all.err), kSerializationError) << ErrText(all.err);
    // The entries read before the refusal are not handed out, so a caller cannot take a part for
    // the whole listing.
    EXPECT_TRUE(all.value.empty());
    EXPECT_EQ(served->load(), c.pages);
  }
}

TEST_F(S3Fake, BucketCheckAnswers) {
  StartMemory();
  struct Case {
    std::string name;
    std::vector<std::string> buckets;
    std::string location;
    std::string asked;
    bool valid;
    std::string wantErr;  // error text; empty for none
  };
  // A bucket whose location comes back empty is valid for every region asked for. A differing
  // region is a plain "no" without an error, while a missing bucket gives "no" with one.
  std::vector<Case> cases = {
      {"no location: any region", {"bkt"}, "", "anything", true, ""},
      {"same region", {"bkt"}, "eu-west-1", "eu-west-1", true, ""},
      {"other region", {"bkt"}, "eu-west-1", "us-east-1", false, ""},
      {"no buckets at all", {}, "", "r", false,
       "ErrInternalError: Cloud server returned empty bucket list, Cloud server returned empty bucket list"},
      {"bucket absent", {"other"}, "", "r", false, "ErrInvalidBucketName: Bucket is not found, Bucket is not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->SetBuckets(c.buckets);
    store_->SetLocation(c.location);
    auto r = acct_->ValidateBucketWithTimeOut(10s, "bkt", c.asked);
    EXPECT_EQ(r.value, c.valid);
    // ErrText writes "<nil>" for a null error, so the table's empty text has to be translated.
    EXPECT_EQ(ErrText(r.err), c.wantErr.empty() ? "<nil>" : c.wantErr);
    // The connector's form of the check returns only the bool, so it must agree with the account's
    // form although the reason is lost.
    EXPECT_EQ(conn_->ValidateBucketWithTimeOut(10s, "bkt", c.asked), c.valid);
  }

  // A location that cannot be read.
  fake_->SetHandler([](const FakeRequest& r) {
    // The bucket is in the list, so the check goes on to the location and is refused there. The
    // caller gets a general validation error, and the store's own code appears only in the log
    // line.
    if (r.query == "location=") return FakeReply::Error(403, "AccessDenied");
    return FakeReply::Xml(200, "<ListAllMyBucketsResult><Buckets><Bucket><Name>bkt</Name></Bucket></Buckets>"
                               "</ListAllMyBucketsResult>");
  });
  logs_.Mark();
  auto r = acct_->ValidateBucketWithTimeOut(10s, "bkt", "r");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(ErrText(r.err), "ErrInvalidBucketName: Bucket Validation failed, Bucket Validation failed");
  EXPECT_EQ(logs_.Count({"level=error", "ValidateBucket request failed, AccessDenied"}), 1) << logs_.All();
  EXPECT_EQ(logs_.Count({"ValidateBucket request  took"}), 1) << logs_.All();
}

// --- sessions ----------------------------------------------------------------

TEST(S3Sessions, EndpointsAreHttpOrHttpsOnly) {
  LogCapture quiet;
  struct Case {
    std::string uri, region, want;  // want empty: refused
  };
  // What the accepted rows show: a missing scheme becomes https, the scheme is written in lower
  // case, a slash at the end is dropped and a base path is kept. An empty endpoint is built from
  // the region, where us-east-1 gives the host without a region.
  std::vector<Case> cases = {
      {"http://127.0.0.1:9000", "r", "http://127.0.0.1:9000"},
      {"HTTPS://s3.example.com/", "r", "https://s3.example.com"},
      {"127.0.0.1:9000", "r", "https://127.0.0.1:9000"},
      {"s3.example.com", "r", "https://s3.example.com"},
      {"http://store.example/base/", "r", "http://store.example/base"},
      {"", "eu-west-1", "https://s3.eu-west-1.amazonaws.com"},
      {"", "us-east-1", "https://s3.amazonaws.com"},
      {"file:///etc/passwd", "r", ""},
      {"ftp://h/x", "r", ""},
      {"gopher://h:70/", "r", ""},
      {"dict://h:2628/d", "r", ""},
      {"scp://h/x", "r", ""},
      {"ldap://h/", "r", ""},
      {"http://h/?x=1", "r", ""},
      {"http://h/#f", "r", ""},
      {"http://h x/", "r", ""},
      {"http://", "r", ""},
  };
  Credentials c = Creds();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uri);
    // The function and the session are checked against the same table, so making a session must
    // refuse exactly what NormalizeEndpoint refuses. No request is sent.
    auto ep = NormalizeEndpoint(tc.uri, tc.region);
    auto s = Initialize(tc.uri, tc.region, &c);
    if (tc.want.empty()) {
      EXPECT_EQ(ErrCode(ep.err), kInvalidEndpointURL);
      EXPECT_EQ(ErrCode(s.err), kInvalidEndpointURL);
      EXPECT_EQ(s.value, nullptr);
    } else {
      EXPECT_EQ(ep.err, nullptr) << ErrText(ep.err);
      EXPECT_EQ(ep.value, tc.want);
      ASSERT_EQ(s.err, nullptr);
      EXPECT_EQ(s.value->S3->Endpoint(), tc.want);
    }
  }
}

TEST(S3Sessions, EndpointWithoutSchemeIsReachedOverTls) {
  LogCapture quiet;
  FakeS3 plain([](const FakeRequest&) { return FakeReply{}; });
  Credentials c = Creds();
  // The address has no scheme, so the client opens with a TLS handshake. The server speaks plain
  // HTTP and finds no request in it, which keeps its count at 0.
  auto s = Initialize("127.0.0.1:" + std::to_string(plain.Port()), kRegion, &c, Fast());
  ASSERT_EQ(s.err, nullptr);
  auto ping = s.value->PingWithTimeOut(1s);
  EXPECT_FALSE(ping.value);
  EXPECT_NE(ping.err, nullptr);
  EXPECT_EQ(plain.RequestCount(), 0u) << "no plain HTTP request reached the server";
}

TEST(S3Sessions, CredentialsMustBeComplete) {
  LogCapture logs;
  Credentials noId{"", tef::Secret(kSecret), {}};
  Credentials noSecret{"AKID", tef::Secret(), {}};
  // No key id, no secret and no credentials at all must give the same error.
  const Credentials* all[] = {&noId, &noSecret, nullptr};
  for (const Credentials* c : all) {
    logs.Mark();
    auto a = Initialize("http://127.0.0.1:9", kRegion, c);
    EXPECT_EQ(a.err, ErrInvalidCredentials());
    EXPECT_EQ(a.value, nullptr);
    auto b = InitializeS3Connector("http://127.0.0.1:9", kRegion, "bkt", c);
    EXPECT_EQ(b.err, ErrInvalidCredentials());
    // Each round makes one account and one bucket session, and both log this line before they look
    // at the credentials; the next check allows no other line.
    EXPECT_EQ(logs.Count({"Initializing S3 session for http://127.0.0.1:9 @ region eu-test-1."}), 2);
    EXPECT_EQ(logs.Lines().size(), 2u) << logs.All();
  }
  EXPECT_EQ(ErrText(ErrInvalidCredentials()),
            "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL or Empty");
}

TEST_F(S3Fake, TheSecretKeyReachesNoLogLineAndNoErrorText) {
  std::atomic<int> n{0};
  auto store = std::make_shared<MemoryStore>();
  Start([&n, store](const FakeRequest& r) {
    // The first ping gets a refused signature, the second a store that hangs until its 200 ms are
    // over, and the calls after them a working store. This sends the secret's session through
    // several kinds of error text.
    switch (n++) {
      case 0: return FakeReply::Error(403, "SignatureDoesNotMatch");
      case 1: {
        FakeReply h;
        h.hang = true;
        return h;
      }
      default: return (*store)(r);
    }
  });
  std::vector<tef::error> errs;
  errs.push_back(acct_->PingWithTimeOut(10s).err);
  errs.push_back(acct_->PingWithTimeOut(200ms).err);
  errs.push_back(conn_->UploadObject("bkt", "k", "v"));
  errs.push_back(conn_->DownloadObject("bkt", "k", "c", 1).err);
  errs.push_back(conn_->DownloadObject("bkt", "missing", "c", 1).err);
  Credentials bad{"AKID", tef::Secret(kSecret), {}};
  errs.push_back(Initialize("gopher://x", kRegion, &bad).err);
  EXPECT_EQ(ErrCode(errs[0]), "SignatureDoesNotMatch");
  EXPECT_EQ(ErrCode(errs[1]), kRequestCanceled);
  // A guard for the search below: an empty log would contain no secret either and would prove
  // nothing.
  EXPECT_GT(logs_.Lines().size(), 5u);
  for (const auto& e : errs) {
    // Some of the calls succeed, such as the upload and the download of "k", so the list holds
    // null errors as well.
    if (e) {
      EXPECT_EQ(e->Error().find(kSecret), std::string::npos) << e->Error();
    }
  }
  EXPECT_EQ(logs_.All().find(kSecret), std::string::npos);
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
}

// Extra trusted roots come from the installation's roots file.
class S3Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side out of each other's
    // directories.
    root_ = std::filesystem::temp_directory_path() / ("s3roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "certs/rootCAs");
    const char* old = std::getenv("TEF_FS_ROOT");
    // The old value is copied at once, because setenv may make the text that getenv returned
    // invalid.
    if (old != nullptr) old_ = old;
    ::setenv("TEF_FS_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The optional tells "not set" from "set to an empty text", so the environment is put back as
    // it was in both cases.
    if (old_) {
      ::setenv("TEF_FS_ROOT", old_->c_str(), 1);
    } else {
      ::unsetenv("TEF_FS_ROOT");
    }
    std::filesystem::remove_all(root_);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next session is made. An earlier file is overwritten.
  void WriteRoots(const std::string& text) { std::ofstream(root_ / "certs/rootCAs/SSCert.pem") << text; }

  std::filesystem::path root_;
  std::optional<std::string> old_;
};

TEST_F(S3Roots, StoreCertificateIsTrustedOnlyThroughTheRootsFile) {
  auto [cert, key] = s3test::MakeSelfSignedCert();
  FakeS3 tls([](const FakeRequest&) { return FakeReply::Xml(200, "<ListAllMyBucketsResult/>"); }, cert, key);
  Credentials c = Creds();
  LogCapture logs;

  // No roots file: logged, and the store's certificate is refused.
  auto s = Initialize(tls.Endpoint(), kRegion, &c, Fast());
  ASSERT_EQ(s.err, nullptr);
  EXPECT_EQ(logs.Count({"level=error", "Failed to append", "SSCert.pem", "to RootCAs: open",
                        "no such file or directory"}),
            1)
      << logs.All();
  auto ping = s.value->PingWithTimeOut(10s);
  EXPECT_FALSE(ping.value);
  EXPECT_EQ(ErrCode(ping.err), kRequestError);
  // The handshake fails on the certificate, so no HTTP request gets as far as the store.
  EXPECT_EQ(tls.RequestCount(), 0u);

  // A roots file without certificates.
  WriteRoots("not a certificate\n");
  logs.Mark();
  // The roots are read when a session is made; a changed file has no effect on one that exists, so
  // each step makes its own.
  s = Initialize(tls.Endpoint(), kRegion, &c, Fast());
  EXPECT_EQ(logs.Count({"level=debug", "No RootCA certificates found to be appended."}), 1) << logs.All();
  EXPECT_FALSE(s.value->PingWithTimeOut(10s).value);

  // With the certificate in the roots file.
  WriteRoots(cert);
  s = Initialize(tls.Endpoint(), kRegion, &c, Fast());
  ping = s.value->PingWithTimeOut(10s);
  EXPECT_TRUE(ping.value) << ErrText(ping.err);
  // The count covers the whole test: only the last ping, the one with the certificate in the roots
  // file, got through.
  EXPECT_EQ(tls.RequestCount(), 1u);
}

TEST_F(S3Roots, TheSystemBundleThatStartUpExtendsIsTrusted) {
  auto [cert, key] = s3test::MakeSelfSignedCert();
  FakeS3 tls([](const FakeRequest&) { return FakeReply::Xml(200, "<ListAllMyBucketsResult/>"); }, cert, key);
  Credentials c = Creds();
  LogCapture quiet;
  std::filesystem::create_directories(root_ / "etc/ssl");
  // The path lies below the root set in SetUp, not in the real /etc. There is no SSCert.pem in
  // this test, so the trust can only come from this bundle.
  std::ofstream(root_ / "etc/ssl/ca-bundle.pem") << cert;
  auto s = Initialize(tls.Endpoint(), kRegion, &c, Fast());
  auto ping = s.value->PingWithTimeOut(10s);
  EXPECT_TRUE(ping.value) << ErrText(ping.err);
}

TEST_F(S3Roots, TlsConnectionsAreKeptAndSessionsResumed) {
  auto [cert, key] = s3test::MakeSelfSignedCert();
  std::atomic<bool> close{false};
  FakeS3 tls(
      [&close](const FakeRequest&) {
        FakeReply r = FakeReply::Xml(200, "<ListAllMyBucketsResult/>");
        r.no_content_length = close.load();  // the answer ends with the connection
        return r;
      },
      cert, key);
  WriteRoots(cert);
  Credentials c = Creds();
  LogCapture quiet;
  auto s = Initialize(tls.Endpoint(), kRegion, &c, Fast());
  ASSERT_EQ(s.err, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.value->PingWithTimeOut(10s).value);
  EXPECT_EQ(tls.Connections(), 1u);

  // A store that closes each connection after its answer: the connections
  // that follow resume the TLS session.
  close = true;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.value->PingWithTimeOut(10s).value);
  // The first of these pings still uses the kept connection, which the store closes after its
  // answer. The second and third open one each: 1 + 2 = 3 connections, of which the 2 new ones
  // resume.
  EXPECT_EQ(tls.Connections(), 3u);
  EXPECT_EQ(tls.ResumedSessions(), 2u);

  // The same from several threads at once, all through the one session cache.
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!s.value->PingWithTimeOut(10s).value) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The last connection was closed too, so each of the 4 x 5 = 20 pings opens its own: 3 + 20 = 23
  // connections. All 20 resume, hence 2 + 20 = 22.
  EXPECT_EQ(tls.Connections(), 23u);
  EXPECT_EQ(tls.ResumedSessions(), 22u);
}

// --- rebuilding bucket sessions from the journals --------------------------------

class FakeSource : public AccountSource {
 public:
  tef::Result<std::vector<TierBucket>> FindByCloudIDInTiersJournal(calmsg::CloudAccountIDT id) override {
    // Reads are counted before anything can fail, so the tests see failed look-ups too. The
    // counters are atomic because several threads may miss a bucket at once.
    tierReads++;
    std::this_thread::sleep_for(5ms);  // widens the window for racing misses
    // Account 7 is the only one with tiers; the other ids serve as accounts for which no bucket
    // session can be made.
    if (id != 7) return {{}, tef::Errorf("no tiers")};
    return {tiers, nullptr};
  }
  tef::Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(calmsg::CloudAccountIDT id) override {
    accountReads++;
    if (failAccount) return {{}, tef::Errorf("ErrUnknownClAccount: no such account")};
    calmsg::DbCloudAccount a;
    a.ID = id;
    a.URI = uri;
    a.Region = "account-region";
    a.SecKeyID = "AKIDTEST";
    a.SecKey = tef::Secret("sealed");
    return {a, nullptr};
  }
  tef::Result<tef::Secret> DecryptWithKELEncKeyStr(const tef::Secret& stored) override {
    // Only the stored form "sealed" is accepted, so a caller that passed any other text would get
    // an error and no session.
    if (failDecrypt || stored.View() != "sealed") return {{}, tef::Errorf("cannot unseal")};
    return {tef::Secret(kSecret), nullptr};
  }

  std::string uri;
  std::vector<TierBucket> tiers;
  bool failDecrypt = false;
  bool failAccount = false;
  std::atomic<int> tierReads{0};
  std::atomic<int> accountReads{0};
};

class S3Rebuild : public S3Fake {
 protected:
  void SetUp() override {
    // The server must run first, since the account's URI is its address. The mark at the end
    // leaves the lines of this set-up out of the counts.
    StartMemory();
    src_ = std::make_shared<FakeSource>();
    src_->uri = fake_->Endpoint();
    // "wanted" is listed twice with different regions, and "other" stands between them, so the
    // tests can tell the first tier from the last one.
    src_->tiers = {{"wanted", "region-a"}, {"other", "region-b"}, {"wanted", "region-c"}};
    // The account source is shared state outside the fixture, so TearDown takes it away again
    // before another test runs.
    SetAccountSource(src_);
    Credentials c = Creds();
    fresh_ = Initialize(fake_->Endpoint(), kRegion, &c, Fast()).value;  // no bucket sessions yet
    logs_.Mark();
  }
  void TearDown() override { SetAccountSource(nullptr); }

  std::shared_ptr<FakeSource> src_;
  std::shared_ptr<S3Object> fresh_;
};

TEST_F(S3Rebuild, AMissingBucketSessionIsBuiltWithTheRegionOfItsLastTier) {
  ASSERT_EQ(fresh_->PutObject(7, "wanted", "k", "data"), nullptr);
  EXPECT_EQ(src_->tierReads.load(), 1);
  // Two reads match the two tiers named "wanted". The tier of "other" leads to no session, as the
  // bucket count of 1 shows.
  EXPECT_EQ(src_->accountReads.load(), 2);
  EXPECT_EQ(fresh_->BucketCount(), 1u);
  auto put = fake_->Requests().back();
  EXPECT_EQ(put.target, "/wanted/k");
  // Of region-a and region-c the later one in the list signs the request; neither the account's
  // region nor that of the account session is used.
  EXPECT_NE(put.Header("Authorization")->find("/region-c/s3/aws4_request"), std::string::npos);
  EXPECT_EQ(logs_.Count({"level=error", "BucketName wanted not found in BucketMap. Re-creating the Map now."}), 1);

  // Found from now on: no more journal reads.
  ASSERT_EQ(fresh_->DeleteObject(7, "wanted", "k"), nullptr);
  EXPECT_EQ(src_->tierReads.load(), 1);
}

TEST_F(S3Rebuild, ABucketNoTierSuppliesFailsEveryTimeWithoutSending) {
  // Three ways to end without a session: "nobody" has no tier, "wanted" has tiers whose key cannot
  // be decrypted, and account 99 has no tiers at all.
  src_->failDecrypt = true;  // the tiers of "wanted" cannot give a session either
  for (int i = 1; i <= 2; ++i) {
    tef::error put = fresh_->PutObject(7, "nobody", "k", "data");
    auto coded = teferr::AsCoded(put);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code(), teferr::ErrInvalidBucketName);
    EXPECT_EQ(put->Error(), "ErrInvalidBucketName: Error validating Bucket information with cloud account.");
    auto get = fresh_->GetObject(7, "wanted", 4, "k", "c");
    EXPECT_EQ(teferr::AsCoded(get.err)->Code(), teferr::ErrInvalidBucketName);
    // This failure returns a result object with an empty buffer, unlike a refusal by the store, so
    // a caller must check err and not only Out.
    ASSERT_NE(get.Out, nullptr);
    EXPECT_FALSE(get.Out->BufPtr);
    EXPECT_EQ(teferr::AsCoded(fresh_->DeleteObject(99, "wanted", "k"))->Code(), teferr::ErrInvalidBucketName);
    // A failure is not remembered: each of the three calls in a round reads the tiers again, 3
    // after the first round and 6 after the second. A tier added later can therefore be found.
    EXPECT_EQ(src_->tierReads.load(), 3 * i);
    EXPECT_EQ(logs_.Count({"not found in BucketMap. Re-creating the Map now."}), 3 * i);
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
  EXPECT_EQ(fresh_->BucketCount(), 0u);
  EXPECT_EQ(cpool::Outstanding(), 0u);
}

TEST_F(S3Rebuild, ConcurrentMissesOfOneBucketRebuildItOnce) {
  std::vector<std::thread> ts;
  // The vector has its 8 slots before the threads start, so each thread can write its own without
  // a lock.
  std::vector<std::shared_ptr<S3Connecter>> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { got[i] = fresh_->InitializeAndGetS3Connector(7, "wanted"); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(src_->tierReads.load(), 1);
  EXPECT_EQ(fresh_->BucketCount(), 1u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Needed besides the comparison above, because eight null pointers would also be equal to one
  // another.
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0]->BucketName, "wanted");
}

}  // namespace
}  // namespace tef::s3mapper

namespace tef::s3mapper {
namespace {

TEST_F(S3Rebuild, BucketCheckOfAStoredAccount) {
  calmsg::ValidateBucketNameInput in;
  in.ClAcID = 7;
  in.BucketName = "bkt";
  in.Region = "us-east-1";
  // The store reports no location yet, so any region passes; the refusal below comes only after a
  // location is set.
  EXPECT_EQ(ValidateBucketName(in), nullptr);

  store_->SetLocation("eu-west-1");
  EXPECT_EQ(ErrText(ValidateBucketName(in)),
            "ErrInvalidBucketName: Error validating Bucket information with cloud account.");
  in.Region = "eu-west-1";
  EXPECT_EQ(ValidateBucketName(in), nullptr);

  // The cause is added to the general text after a comma, so the caller learns why the stored key
  // could not be used.
  src_->failDecrypt = true;
  EXPECT_EQ(ErrText(ValidateBucketName(in)),
            "ErrInvalidBucketName: Error validating Bucket information with cloud account., cannot unseal");
  // Both failures are switched on now, and the account's is the one reported: the account is read
  // before its key is decrypted. The check ends there, without a request to the store.
  src_->failAccount = true;
  fake_->Clear();
  EXPECT_EQ(ErrText(ValidateBucketName(in)),
            "ErrInvalidBucketName: Error validating Bucket information with cloud account., "
            "ErrUnknownClAccount: no such account");
  EXPECT_EQ(fake_->RequestCount(), 0u);
  EXPECT_EQ(logs_.Count({"level=error", "Failed to fetch Cloud Account information. Err:ErrUnknownClAccount"}), 1);
}

}  // namespace
}  // namespace tef::s3mapper

