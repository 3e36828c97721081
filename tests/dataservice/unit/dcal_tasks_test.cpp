// Uploads, downloads, deletes and validations through the layer's entry
// points, against the in-memory store and the fake S3 server (which can
// fail any call).
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "dataservice/cal/context.h"
#include "dataservice/drest/drest.h"
#include "dataservice/dcal/tasks.h"
#include "dcal_fixture.h"
#include "served_layer.h"
#include "foundation/pool/pool.h"
#include "common/files.h"
#include "common/log_lines.h"
#include "common/pool_settle.h"
#include "common/wait_for.h"
#include "common/log_capture.h"
#include "rest/unit/http_harness.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestKelKey();
    s3->AddBucket("bkt");
    fake = std::make_unique<s3test::FakeS3>([s3 = s3](const FakeRequest& r) { return (*s3)(r); });
    store->PutAccount(Account(1, fake->Endpoint(), "r0", "AKID", "secret-1"));
    store->PutTier(Tier(10, 1, "bkt", "r1", 0));
    store->PutTier(Tier(11, 1, "bkt", "r1", 1));
    store->SetPolicy(CryptPolicy{1, 1, 256, 0});
    dcal::Deps d;
    d.store = store;
    d.kafka = kafka.Clients();
    d.sleep = [this](std::chrono::milliseconds ms) {
      {
        std::lock_guard lk(mu);
        sleeps.push_back(ms);
        clock += ms;
      }
      if (real_sleeps) std::this_thread::sleep_for(ms);
    };
    d.now = [this] {
      std::lock_guard lk(mu);
      return real_sleeps ? std::chrono::steady_clock::now() : clock;
    };
    d.pingDeadline = 5s;
    auto r = dcal::NewCAL(d);
    ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
    cal = r.cal;
  }

  void TearDown() override {
    if (cal) cal->Stop();
    EXPECT_EQ(cpool::Outstanding(), 0u) << "a pooled buffer stayed taken";
  }

  // The layer again, on real time, with what `set` changes of its settings.
  void Remake(const std::function<void(dcal::Deps&)>& set = {}) {
    cal->Stop();
    dcal::Deps d;
    d.store = store;
    d.kafka = kafka.Clients();
    if (set) set(d);
    auto r = dcal::NewCAL(d);
    ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
    cal = r.cal;
  }

  calmsg::UploadStartObjectOutput Upload(const std::string& data, uint32_t tier, std::string checksum = "") {
    calmsg::UploadStartObjectInput in;
    in.BufPtr = cpool::GetBufFromPool();
    std::memcpy(in.BufPtr.data(), data.data(), data.size());
    in.BufPtr.resize(data.size());
    in.CheckSum = checksum.empty() ? s3mapper::Md5Base64(data) : checksum;
    auto out = cal->ProcessUploadStartObject(rest::Context{}, in, tier, 77);
    last_upload_buf = std::string(in.BufPtr.view());
    return out;
  }

  calmsg::DownloadObjectOutput Download(const std::string& chunk) {
    calmsg::DownloadObjectInput in;
    in.Chunk.ChunkID = chunk;
    return cal->ProcessDownloadObject(rest::Context{}, in);
  }

  // Uploads and returns the chunk id and object row.
  std::pair<std::string, ObjectRow> Stored(const std::string& data, uint32_t tier) {
    auto up = Upload(data, tier);
    EXPECT_EQ(up.Err, nullptr) << ErrText(up.Err);
    auto oid = store->ObjectOfChunk(up.Chunk.ChunkID);
    EXPECT_TRUE(oid.has_value());
    return {up.Chunk.ChunkID, oid ? *store->Object(*oid) : ObjectRow{}};
  }

  std::size_t Puts() {
    std::size_t n = 0;
    for (const auto& r : fake->Requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  }

  std::shared_ptr<MemoryS3> s3 = std::make_shared<MemoryS3>();
  std::unique_ptr<s3test::FakeS3> fake;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeKafka kafka;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  // The layer's clock: moved on by its sleeps only, unless they are real.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::atomic<bool> real_sleeps{false};
  std::shared_ptr<dcal::CAL> cal;
  std::string last_upload_buf;
  ScopedEnv threads{"DATA_THREADS", "2"};
};

// ---- upload and download ------------------------------------------------

TEST_F(Tasks, ChunksRoundTripPlainAndEncrypted) {
  const std::string data = Data(100000);
  for (uint32_t tier : {10u, 11u}) {
    SCOPED_TRACE(tier);
    const bool enc = tier == 11;
    auto [chunk, row] = Stored(data, tier);
    EXPECT_EQ(row.size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(row.hash, s3mapper::Md5Base64(data)) << "the journal keeps the plaintext's MD5";
    EXPECT_EQ(row.usecount, 1);
    EXPECT_EQ(row.source, tier);
    EXPECT_EQ(row.target, 1u);
    EXPECT_EQ(row.bucket, "bkt");
    auto obj = s3->Get("bkt", row.objectid);
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ(obj->md5, s3mapper::Md5Base64(obj->body)) << "md5chksum is the MD5 of the stored bytes";
    if (enc) {
      EXPECT_LT(row.enckey, 0);
      ASSERT_EQ(obj->body.size(), data.size() + 28);
      // Opens with the journal's key: ciphertext, tag, then the nonce last.
      Bytes sealed = obj->body;
      ASSERT_EQ(crypt::DecryptGCM(sealed, store->JournalKeys().at(row.enckey)), nullptr);
      EXPECT_TRUE(sealed == data);
      EXPECT_EQ(last_upload_buf, obj->body) << "sealed in the upload's own buffer";
    } else {
      EXPECT_EQ(row.enckey, 0);
      EXPECT_TRUE(obj->body == data);
    }

    auto down = Download(chunk);
    ASSERT_EQ(down.Err, nullptr) << ErrText(down.Err);
    EXPECT_TRUE(down.Data == data);
    EXPECT_EQ(down.Checksum, s3mapper::Sha256Hex(data));
    EXPECT_EQ(down.Data.data(), down.BufPtr.chars()) << "the data lies in the handed-over buffer";
    EXPECT_EQ(cpool::Outstanding(), 1u) << "only the caller's buffer is out";
  }
  // The same bytes twice: two objects, two chunks.
  auto a = Upload(data, 10), b = Upload(data, 10);
  EXPECT_NE(a.Chunk.ChunkID, b.Chunk.ChunkID);
  EXPECT_NE(*store->ObjectOfChunk(a.Chunk.ChunkID), *store->ObjectOfChunk(b.Chunk.ChunkID));
  EXPECT_EQ(s3->Count("bkt"), 4u);
}

TEST_F(Tasks, TheSizeLimitIsFourMebibytes) {
  auto over = Upload(Data(4194305), 10);
  EXPECT_EQ(ErrText(over.Err),
            "ErrInputError: Chunk Size is bigger than the size supported by server, MaxChunkSize 4194304 byteCnt "
            "4194305");
  EXPECT_EQ(Puts(), 0u);
  EXPECT_EQ(store->ObjectCount(), 0u);
  auto at = Upload(Data(4194304), 11);
  ASSERT_EQ(at.Err, nullptr) << ErrText(at.Err);
  auto down = Download(at.Chunk.ChunkID);
  ASSERT_EQ(down.Err, nullptr) << ErrText(down.Err);
  EXPECT_EQ(down.Data.size(), 4194304u);
}

TEST_F(Tasks, OnlyTheExactBase64ChecksumIsAccepted) {
  const std::string data = Data(1000);
  std::string good = s3mapper::Md5Base64(data);
  std::string urlSafe = good, unpadded = good.substr(0, 22), lower = good, upper = good;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& sum : {urlSafe, unpadded, lower, upper, good + " "}) {
    if (sum == good) continue;
    SCOPED_TRACE(sum);
    auto out = Upload(data, 10, sum);
    EXPECT_EQ(ErrText(out.Err), "ErrInputError: Chunk checksum mismatch at server upload, CheckSum " + sum +
                                    " HashStr " + good + " ");
  }
  EXPECT_EQ(Puts(), 0u);
  EXPECT_EQ(Upload(data, 10, good).Err, nullptr);
}

TEST_F(Tasks, UploadFailuresNameTheirCause) {
  const std::string data = Data(5000);

  auto noTier = Upload(data, 7);
  EXPECT_EQ(ErrText(noTier.Err), "ErrInputError: tierid: 7 seem to be invalid");

  store->PutTier(Tier(12, 9, "bkt", "r1", 0));  // an account that does not exist
  EXPECT_EQ(ErrText(Upload(data, 12).Err),
            "ErrInvalidBucketName: Error validating Bucket information with cloud account.");

  // The tier asks for encryption but no policy exists: nothing is sent and
  // the buffer still holds the plaintext.
  store->SetPolicy(std::nullopt);
  cal->keys().changedCryptPol({});
  auto noKey = Upload(data, 11);
  EXPECT_EQ(Code(noKey.Err), "ErrS3ConnectionFailed");
  EXPECT_NE(ErrText(noKey.Err).find("No encryption policy found"), std::string::npos);
  EXPECT_EQ(last_upload_buf, data);
  EXPECT_EQ(Puts(), 0u);

  // The store refuses the put.
  fake->SetHandler([](const FakeRequest&) { return FakeReply::Error(403, "AccessDenied"); });
  auto refused = Upload(data, 10);
  EXPECT_EQ(Code(refused.Err), "ErrS3ConnectionFailed");
  EXPECT_EQ(teferr::AsCoded(refused.Err)->Message(), "Error sending data to target");
  EXPECT_EQ(store->ObjectCount(), 0u);
  fake->SetHandler([s3 = s3](const FakeRequest& r) { return (*s3)(r); });

  // No bucket session can be had for the tier's bucket.
  store->PutTier(Tier(13, 1, "fresh", "r1", 0));
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "FindByCloudIDInTiersJournal" ? Errorf("tiers down") : nullptr;
  });
  auto noBucket = Upload(data, 13);
  EXPECT_EQ(teferr::AsCoded(noBucket.Err)->Message(),
            "Error sending data to target because target bucket could not be found ");
  EXPECT_EQ(Code(noBucket.Err), "ErrInvalidBucketName");

  // The journal fails after the put: the object stays in the bucket.
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "AddtoObjectandChunkJournal" ? teferr::New(teferr::ErrDBAccessFailed, "insert failed") : nullptr;
  });
  const std::size_t before = s3->Count("bkt");
  auto noRow = Upload(data, 10);
  EXPECT_EQ(ErrText(noRow.Err),
            "ErrDBUpdateFailed: Error updating DB with chunk details, ErrDBAccessFailed: insert failed");
  EXPECT_TRUE(noRow.Chunk.ChunkID.empty());
  EXPECT_EQ(s3->Count("bkt"), before + 1);
}

// A commit whose answer is lost may have taken effect: the upload answers
// its error, so its rows and object are taken back. A failure before the
// commit went out leaves the rows rolled back and the object as an orphan,
// as before.
TEST_F(Tasks, AnUploadWhoseCommitAnswerIsLostIsTakenBack) {
  const std::string data = Data(3000);
  struct Case {
    const char* name;
    const char* failing;  // the store operation that fails
    uint32_t tier;
    std::size_t objectsLeft;  // in the bucket
    int takeBacks;            // row deletions asked for
  };
  const std::vector<Case> cases = {
      {"answer lost, plain", "AddtoObjectandChunkJournal.answer", 10, 0, 1},
      {"answer lost, encrypted", "AddtoObjectandChunkJournal.answer", 11, 0, 1},
      {"commit refused", "AddtoObjectandChunkJournal.commit", 10, 0, 1},
      {"insert refused", "AddtoObjectandChunkJournal", 10, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failing = c.failing;
    store->SetHook([failing](std::string_view op, std::string_view) -> error {
      return op == failing ? Errorf("Lost connection to server during query") : nullptr;
    });
    const std::size_t before = s3->Count("bkt");
    const int deletes = store->Calls("TakeBackObjectandChunkJournal");
    const auto keys = store->JournalKeys().size();
    auto out = Upload(data, c.tier);
    EXPECT_EQ(Code(out.Err), "ErrDBUpdateFailed") << ErrText(out.Err);
    EXPECT_TRUE(out.Chunk.ChunkID.empty());
    EXPECT_TRUE(testenv::WaitFor([&] { return cal->PendingTakeBacks() == 0; }, 10s));
    EXPECT_EQ(store->ObjectCount(), 0u) << "a chunk nobody knows stays in use";
    EXPECT_EQ(s3->Count("bkt"), before + c.objectsLeft);
    EXPECT_EQ(store->Calls("TakeBackObjectandChunkJournal") - deletes, c.takeBacks);
    // An encrypted upload's data key was stored on its own before the put,
    // as for any upload that fails after it; it is left alone.
    EXPECT_EQ(store->JournalKeys().size(), keys + (c.tier == 11 ? 1 : 0));
  }
  store->SetHook(nullptr);
  EXPECT_EQ(Upload(data, 10).Err, nullptr);
}

// The error answer does not wait for the take-back: a rows delete that the
// database holds (it waits for the cut transaction, or the database does
// not answer) holds only the background, which finishes the take-back after
// the answer. Its first try runs at once, also while an earlier one that
// failed waits for its pause.
TEST_F(Tasks, AnUploadAnswersBeforeItsTakeBackEnds) {
  // A pause longer than the test: only first tries run.
  ASSERT_NO_FATAL_FAILURE(Remake([](dcal::Deps& d) { d.takeBackPause = 1h; }));

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false, timedOut = false;
  };
  auto gate = std::make_shared<Gate>();
  auto deletes = std::make_shared<std::atomic<int>>(0);
  store->SetHook([gate, deletes](std::string_view op, std::string_view) -> error {
    if (op == "AddtoObjectandChunkJournal.answer") return Errorf("Lost connection to server during query");
    if (op != "TakeBackObjectandChunkJournal") return nullptr;
    if (++*deletes == 1) return Errorf("Can't connect to server");
    std::unique_lock lk(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->timedOut = !gate->cv.wait_for(lk, 5s, [&] { return gate->open; });
    return nullptr;
  });
  const std::size_t before = s3->Count("bkt");
  EXPECT_EQ(Code(Upload(Data(2000), 10).Err), "ErrDBUpdateFailed");
  EXPECT_TRUE(testenv::WaitFor([&] { return *deletes == 1; }, 10s)) << "not taken back";

  auto out = Upload(Data(2000, 5), 10);
  EXPECT_EQ(Code(out.Err), "ErrDBUpdateFailed") << ErrText(out.Err);
  {
    std::unique_lock lk(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(lk, 10s, [&] { return gate->entered; })) << "not tried at once";
    EXPECT_FALSE(gate->timedOut) << "the answer waited for the take-back";
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(testenv::WaitFor([&] { return cal->PendingTakeBacks() == 1; }, 10s));
  EXPECT_EQ(store->ObjectCount(), 1u) << "only the first upload's rows wait for the database";
  EXPECT_EQ(s3->Count("bkt"), before + 1);
}

// While the database stays out of reach, the upload still gets its error at
// once (never a chunk id it cannot vouch for) and the take-back is tried
// again in the background until the database answers: the rows go first,
// then the object, through the upload's own session (no account look-up,
// which could ping a store for minutes). One still waiting at the stop is
// named in the log.
TEST_F(Tasks, ATakeBackTheDatabaseRefusesIsTriedAgainUntilItWorks) {
  ASSERT_NO_FATAL_FAILURE(Remake([](dcal::Deps& d) { d.takeBackPause = 20ms; }));

  auto down = std::make_shared<std::atomic<bool>>(true);
  auto noAccount = std::make_shared<std::atomic<bool>>(false);
  store->SetHook([down, noAccount](std::string_view op, std::string_view) -> error {
    if (op == "AddtoObjectandChunkJournal.answer") return Errorf("Lost connection to server during query");
    if (op == "TakeBackObjectandChunkJournal" && *down) return Errorf("Can't connect to server");
    if (op == "FindByIDInCloudAccountJournal" && *noAccount) return Errorf("Can't connect to server");
    return nullptr;
  });
  const std::size_t before = s3->Count("bkt");
  auto out = Upload(Data(2000), 10);
  EXPECT_EQ(Code(out.Err), "ErrDBUpdateFailed");
  EXPECT_EQ(cal->PendingTakeBacks(), 1u);
  EXPECT_EQ(store->ObjectCount(), 1u);
  EXPECT_EQ(s3->Count("bkt"), before + 1) << "the object went while its rows may remain";
  EXPECT_TRUE(testenv::WaitFor([&] { return store->Calls("TakeBackObjectandChunkJournal") >= 2; }, 10s))
      << "not tried again";
  EXPECT_EQ(store->ObjectCount(), 1u);

  // Meanwhile the account leaves the cache and cannot be read again.
  *noAccount = true;
  cal->AddUpdateCloudAccount(1);
  ASSERT_EQ(cal->CachedAccount(1), nullptr);
  *down = false;
  EXPECT_TRUE(testenv::WaitFor([&] { return cal->PendingTakeBacks() == 0; }, 10s));
  EXPECT_EQ(store->ObjectCount(), 0u);
  EXPECT_EQ(s3->Count("bkt"), before) << "the object was not deleted through the upload's session";
  *noAccount = false;

  // Out of reach until the stop: the stop is not held, and the ids are logged.
  *down = true;
  testlog::LogCapture logs;
  auto late = Upload(Data(2000, 5), 10);
  EXPECT_EQ(Code(late.Err), "ErrDBUpdateFailed");
  EXPECT_EQ(cal->PendingTakeBacks(), 1u);
  const auto stop = std::chrono::steady_clock::now();
  cal->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
  EXPECT_EQ(logs.Count({"level=error", "may remain in the journals", "not taken back"}), 1) << logs.All();
}

// A take-back is recorded on disk before the upload answers, and its
// record goes once it is done. One still waiting at a stop (or a crash)
// keeps its record, and the next start takes it back from there, through
// the account's session as the upload's own is gone; a file beside it that
// is not a whole record is moved aside. A successful upload writes nothing.
TEST_F(Tasks, ATakeBackLeftAtAStopIsDoneAtTheNextStart) {
  char tmpl[] = "/tmp/tef-tbtasks-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string records = std::string(tmpl) + "/takeback";
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{tmpl};
  const auto set = [&](dcal::Deps& d) {
    d.takeBackPause = 20ms;
    d.takeBackDir = records;
  };
  const auto files = [&] { return testenv::FileNames(records); };
  ASSERT_NO_FATAL_FAILURE(Remake(set));
  const std::size_t before = s3->Count("bkt");
  EXPECT_EQ(Upload(Data(1000), 10).Err, nullptr);
  EXPECT_FALSE(std::filesystem::exists(records)) << "a successful upload wrote to disk";

  auto down = std::make_shared<std::atomic<bool>>(false);
  auto recordedFirst = std::make_shared<std::atomic<bool>>(false);
  auto chunk = std::make_shared<std::string>();
  store->SetHook([=](std::string_view op, std::string_view arg) -> error {
    if (op == "AddtoObjectandChunkJournal.answer") {
      *chunk = arg;
      return Errorf("Lost connection to server during query");
    }
    if (op == "TakeBackObjectandChunkJournal") {
      // The take-back runs after the answer, and so after the record.
      *recordedFirst = std::filesystem::exists(records + "/" + *chunk + ".json");
      if (*down) return Errorf("Can't connect to server");
    }
    return nullptr;
  });
  EXPECT_EQ(Code(Upload(Data(2000), 10).Err), "ErrDBUpdateFailed");
  EXPECT_TRUE(testenv::WaitFor([&] { return cal->PendingTakeBacks() == 0; }, 10s));
  EXPECT_TRUE(*recordedFirst) << "taken back without a record";
  EXPECT_TRUE(files().empty()) << "the record of a finished take-back stays";
  EXPECT_EQ(store->ObjectCount(), 1u);

  *down = true;
  EXPECT_EQ(Code(Upload(Data(2000, 5), 10).Err), "ErrDBUpdateFailed");
  const std::string record = *chunk + ".json";
  EXPECT_EQ(files(), std::vector<std::string>{record}) << "not recorded before the answer";
  EXPECT_EQ(store->ObjectCount(), 2u);
  EXPECT_EQ(s3->Count("bkt"), before + 2);
  {
    testlog::LogCapture logs;
    cal->Stop();
    EXPECT_EQ(logs.Count({"level=error", *chunk, "not taken back yet", "taken back at the next start"}), 1)
        << logs.All();
  }
  EXPECT_EQ(files(), std::vector<std::string>{record}) << "the stop lost the record";

  // The next start, with the database back.
  *down = false;
  {
    std::ofstream bad(records + "/6ba7b810-9dad-41d1-80b4-00c04fd430c8.json");
    bad << "{\"chunkid\":";
  }
  ASSERT_NO_FATAL_FAILURE(Remake(set));
  EXPECT_TRUE(testenv::WaitFor([&] { return store->ObjectCount() == 1u && s3->Count("bkt") == before + 1; }, 10s))
      << "not taken back at the next start";
  EXPECT_TRUE(testenv::WaitFor(
      [&] { return files() == std::vector<std::string>{"6ba7b810-9dad-41d1-80b4-00c04fd430c8.json.bad"}; }, 10s));
  EXPECT_EQ(cal->PendingTakeBacks(), 0u);
}

// A take-back that cannot be recorded (here a file stands where the folder
// should be) is named at error level with its ids, the upload's answer is
// the one it gets without records, and the take-back still runs.
TEST_F(Tasks, ATakeBackThatCannotBeRecordedIsNamedAndStillTakenBack) {
  char tmpl[] = "/tmp/tef-tbtasks-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{tmpl};
  const std::string notAFolder = std::string(tmpl) + "/takeback";
  std::ofstream(notAFolder) << "x";

  auto ids = std::make_shared<std::pair<std::string, std::string>>();  // chunk, object
  store->SetHook([ids](std::string_view op, std::string_view arg) -> error {
    if (op == "AddtoObjectandChunkJournal.answer") {
      ids->first = arg;
      return Errorf("Lost connection to server during query");
    }
    if (op == "TakeBackObjectandChunkJournal") ids->second = arg;
    return nullptr;
  });
  std::string plainAnswer;
  for (const std::string& dir : {std::string(), notAFolder}) {
    SCOPED_TRACE(dir.empty() ? "no records" : "unwritable records");
    ASSERT_NO_FATAL_FAILURE(Remake([&](dcal::Deps& d) { d.takeBackDir = dir; }));
    const std::size_t before = s3->Count("bkt");
    testlog::LogCapture logs;
    auto out = Upload(Data(2000), 10);
    EXPECT_EQ(Code(out.Err), "ErrDBUpdateFailed");
    if (dir.empty()) {
      plainAnswer = ErrText(out.Err);
    } else {
      EXPECT_EQ(ErrText(out.Err), plainAnswer);
    }
    EXPECT_TRUE(testenv::WaitFor([&] { return cal->PendingTakeBacks() == 0; }, 10s));
    EXPECT_EQ(store->ObjectCount(), 0u);
    EXPECT_EQ(s3->Count("bkt"), before);
    EXPECT_EQ(logs.Count({"level=error", "could not be recorded", ids->first, ids->second}), dir.empty() ? 0 : 1)
        << logs.All();
  }
  std::ifstream in(notAFolder);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
}

TEST_F(Tasks, DownloadFailuresHandBackNoBuffer) {
  const std::string data = Data(3000);
  auto [plainChunk, plainRow] = Stored(data, 10);
  auto [encChunk, encRow] = Stored(data, 11);

  // Not a UUID: no store query.
  auto bad = Download("not-a-chunk-id");
  EXPECT_EQ(Code(bad.Err), "ErrInputError");
  EXPECT_EQ(teferr::AsCoded(bad.Err)->Message(), "Error decoding chunkid");
  EXPECT_EQ(store->Calls("RetrieveObjectfromChunk"), 0);

  auto none = Download("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_EQ(Code(none.Err), "ErrDBAccessFailed");
  EXPECT_EQ(teferr::AsCoded(none.Err)->Message(), "Error obtaining target details");

  // The client's letter case is kept in messages; the object key is lower case.
  std::string upper = encChunk;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ok = Download(upper);
  ASSERT_EQ(ok.Err, nullptr) << ErrText(ok.Err);
  EXPECT_TRUE(ok.Data == data);
  ok = {};

  // A wrong data key.
  store->PutJournalKey(encRow.enckey, std::string(32, 'w'));
  auto wrongKey = Download(upper);
  EXPECT_EQ(ErrText(wrongKey.Err).rfind(
                "ErrObjectCorrupted: Error while decoding the data with chunk id: " + upper + ", ", 0),
            0u)
      << ErrText(wrongKey.Err);

  // The data key is gone.
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "GetKeyfromEncryptJournal" ? Errorf("no such key") : nullptr;
  });
  auto noKey = Download(encChunk);
  EXPECT_EQ(Code(noKey.Err), "ErrS3ConnectionFailed");
  EXPECT_EQ(teferr::AsCoded(noKey.Err)->Message(), "Error downloading data from target");
  store->SetHook(nullptr);

  // Bytes altered in the bucket, the metadata left as it was.
  auto obj = *s3->Get("bkt", plainRow.objectid);
  const std::string stored = obj.md5;
  obj.body[10] ^= 1;
  const std::string altered = s3mapper::Md5Base64(obj.body);
  s3->Set("bkt", plainRow.objectid, obj);
  auto corrupt = Download(plainChunk);
  EXPECT_EQ(ErrText(corrupt.Err), "ErrObjectCorrupted: Error checksum mismatches for chunk id " + plainChunk +
                                      " with result checksum " + stored + " and buffer checksum " + altered +
                                      " with count 3000\n");

  // An encrypted object whose plaintext is empty.
  s3->Set("bkt", encRow.objectid, MemoryS3::Obj{});
  Bytes sealed;
  ASSERT_EQ(crypt::EncryptGCM(sealed, store->JournalKeys().begin()->second), nullptr);
  store->PutJournalKey(encRow.enckey, store->JournalKeys().begin()->second);
  s3->Set("bkt", encRow.objectid, MemoryS3::Obj{sealed, s3mapper::Md5Base64(sealed)});
  store->PutObject(encChunk, ObjectRow{encRow.objectid, 11, 1, "bkt", 0, "", encRow.enckey, 1});
  auto empty = Download(encChunk);
  EXPECT_EQ(ErrText(empty.Err), "ErrS3ConnectionFailed: Error reading the data from object store, EOF");

  // The object is gone from the bucket; a bucket no tier names.
  s3->Set("bkt", plainRow.objectid, MemoryS3::Obj{});
  store->PutObject("6ba7b810-9dad-41d1-80b4-00c04fd430c9",
                   ObjectRow{"6ba7b810-9dad-41d1-80b4-00c04fd430ca", 10, 1, "bkt", 1, "", 0, 1});
  EXPECT_EQ(Code(Download("6ba7b810-9dad-41d1-80b4-00c04fd430c9").Err), "ErrS3ConnectionFailed");
  store->PutObject("6ba7b810-9dad-41d1-80b4-00c04fd430cb",
                   ObjectRow{"6ba7b810-9dad-41d1-80b4-00c04fd430cc", 10, 1, "ghost", 1, "", 0, 1});
  auto ghost = Download("6ba7b810-9dad-41d1-80b4-00c04fd430cb");
  EXPECT_EQ(ErrText(ghost.Err),
            "ErrInvalidBucketName: Error downloading data from target because target bucket could not be found , "
            "ErrInvalidBucketName: Error validating Bucket information with cloud account.");

  // The row vanishes between the dispatch and the task.
  int reads = 0;
  store->SetHook([&](std::string_view op, std::string_view) -> error {
    return op == "RetrieveObjectfromChunk" && ++reads == 2 ? Errorf("gone") : nullptr;
  });
  auto vanished = Download(plainChunk);
  EXPECT_EQ(teferr::AsCoded(vanished.Err)->Message(), "Error obtaining chunk details");

  for (auto* o : {&bad, &none, &wrongKey, &noKey, &corrupt, &empty, &ghost, &vanished}) {
    EXPECT_FALSE(o->BufPtr);
    EXPECT_TRUE(o->Checksum.empty());
  }
  EXPECT_EQ(cpool::Outstanding(), 0u);
}

// Caps the chunk buffers lent at once for a test; no cap again at its end.
struct LeaseCap {
  explicit LeaseCap(std::size_t n = 0) { Set(n); }
  ~LeaseCap() { Set(0); }
  LeaseCap(const LeaseCap&) = delete;
  LeaseCap& operator=(const LeaseCap&) = delete;
  void Set(std::size_t n) { cpool::DefaultPool().SetLeaseCap(n); }
};

// A download that finds no chunk buffer free, for the object or for its
// opened copy, is answered busy (429) and leaves no buffer out.
TEST_F(Tasks, DownloadsAtTheBufferCapAnswerBusy) {
  const std::string data = Data(3000);
  auto [plainChunk, plainRow] = Stored(data, 10);
  auto [encChunk, encRow] = Stored(data, 11);
  LeaseCap cap;
  cpool::Buf held = cpool::GetBufFromPool();
  struct Case {
    const char* what;
    std::string chunk;
    std::size_t cap;  // with one lease held elsewhere
  };
  for (const Case& c : {Case{"plain: no buffer for the object", plainChunk, 1},
                        Case{"sealed: no buffer for the opened copy", encChunk, 2}}) {
    SCOPED_TRACE(c.what);
    cap.Set(c.cap);
    auto out = Download(c.chunk);
    EXPECT_EQ(ErrText(out.Err), "ErrS3ConnectionFailed: Error downloading data from target, all " +
                                    std::to_string(c.cap) + " chunk buffers are lent out");
    EXPECT_FALSE(out.BufPtr);
    EXPECT_EQ(cpool::Outstanding(), 1u);
  }
  cap.Set(3);
  auto ok = Download(encChunk);
  ASSERT_EQ(ok.Err, nullptr) << ErrText(ok.Err);
  EXPECT_TRUE(ok.Data == data);
}

// An encrypted object whose stored bytes were altered is refused, and the
// refusal leaves the chunk's plaintext in no pooled buffer: opened bytes
// that failed their check are never left behind.
TEST_F(Tasks, RefusedEncryptedObjectsLeaveNoPlaintextInThePool) {
  std::string data(3 * crypt::kPassBlock + 100, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
  auto [chunk, row] = Stored(data, 11);
  const MemoryS3::Obj good = *s3->Get("bkt", row.objectid);

  struct Case {
    const char* what;
    std::size_t at;   // the byte flipped
    bool rehash;      // "md5chksum" made to match the altered bytes
    const char* want;
  } cases[] = {
      {"ciphertext, metadata kept", 5, false, "ErrObjectCorrupted: Error checksum mismatches for chunk id "},
      {"ciphertext, metadata matching", 2 * crypt::kPassBlock + 7, true,
       "ErrObjectCorrupted: Error while decoding the data with chunk id: "},
      {"tag, metadata matching", data.size() + 3, true,
       "ErrObjectCorrupted: Error while decoding the data with chunk id: "},
  };
  for (const auto& c : cases) {
    MemoryS3::Obj bad = good;
    bad.body[c.at] ^= 0x20;
    if (c.rehash) bad.md5 = s3mapper::Md5Base64(bad.body);
    s3->Set("bkt", row.objectid, bad);
    auto down = Download(chunk);
    EXPECT_EQ(ErrText(down.Err).rfind(c.want + chunk, 0), 0u) << c.what << ": " << ErrText(down.Err);
    EXPECT_FALSE(down.BufPtr) << c.what;
  }
  ASSERT_EQ(cpool::Outstanding(), 0u);
  std::vector<cpool::Buf> idle;
  for (std::size_t i = 0, n = cpool::DefaultPool().Idle(); i < n; ++i) idle.push_back(cpool::GetBufFromPool());
  for (const auto& b : idle) {
    EXPECT_NE(std::string_view(b.chars(), data.size()), data) << "a pooled buffer holds the plaintext";
  }
  idle.clear();

  // The object put back as stored opens again.
  s3->Set("bkt", row.objectid, good);
  auto ok = Download(chunk);
  ASSERT_EQ(ok.Err, nullptr) << ErrText(ok.Err);
  EXPECT_TRUE(ok.Data == data);
  EXPECT_EQ(ok.Checksum, s3mapper::Sha256Hex(data));
}

// ---- one answer on every path ---------------------------------------------

TEST_F(Tasks, ATaskThatThrowsStillAnswersOnce) {
  calmsg::UploadStartObjectInput in;
  in.BufPtr = cpool::GetBufFromPool();
  in.BufPtr.resize(3);
  in.CheckSum = s3mapper::Md5Base64(in.BufPtr.view());
  // A context without the dispatch's values: the task aborts.
  auto t = std::make_shared<dcal::UploadStartObjectTask>(
      cal.get(), rest::Context{}, std::make_shared<calmsg::UploadStartObjectInput>(std::move(in)), "test");
  auto out = dcal::Dispatch(*cal->CloudBrokers, t, 0ms, teferr::ErrS3ConnectionFailed, [] {});
  EXPECT_NE(ErrText(out.Err).find("getS3BucketFromContext: bucket not found"), std::string::npos)
      << ErrText(out.Err);

  // A task destroyed without running answers as well.
  auto never = std::make_shared<dcal::DeleteChunkObjectsTask>(cal.get(), rest::Context{}, nullptr, "never");
  auto f = never->Future();
  never.reset();
  EXPECT_NE(f.Get().Err, nullptr);
}

// The answer a caller waits for: the first send wins, a bounded wait ends
// without one, and an answer from another thread wakes a waiting caller.
TEST(OneShotAnswer, FirstSendWinsAndWakesTheWaiter) {
  struct Out {
    int v = 0;
    error Err;
  };
  dcal::OneShot<Out> shot;
  auto waiting = shot.Future();
  EXPECT_FALSE(waiting.WaitUntil(rest::Clock::now() + 20ms));
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    shot.Send(Out{1, nullptr});
    shot.Send(Out{2, nullptr});
    shot.Fail(Errorf("late"));
  });
  EXPECT_TRUE(waiting.WaitUntil(rest::Clock::now() + 30s));
  sender.join();
  Out got = waiting.Get();
  EXPECT_EQ(got.v, 1);
  EXPECT_EQ(got.Err, nullptr);
}

// The "error" member of an error answer with the given status, or null on a 200.
nlohmann::json ErrorOf(const rest::testing::Reply& rep, int status) {
  EXPECT_EQ(rep.code, CURLE_OK) << curl_easy_strerror(rep.code);
  if (rep.status == 200) return nullptr;
  EXPECT_EQ(rep.status, status);
  auto err = nlohmann::json::parse(rep.body, nullptr, false);
  EXPECT_TRUE(err.is_object()) << rep.body;
  return err.is_object() ? err["error"] : nlohmann::json{};
}

// ---- a bounded wait ---------------------------------------------------------

class TaskWait : public Tasks {
 protected:
  // The layer again, with a short wait for tasks.
  void Restart(std::chrono::milliseconds wait) {
    Remake([wait](dcal::Deps& d) { d.taskWait = wait; });
  }
  void SlowPuts(std::chrono::milliseconds pause) {
    fake->SetHandler([s3 = s3, pause](const FakeRequest& r) {
      if (r.method == "PUT") std::this_thread::sleep_for(pause);
      return (*s3)(r);
    });
  }
};

// A caller whose task does not answer in time is answered at its limit, and
// the chunk is not recorded afterwards (its client was told it failed); a
// task still queued when its caller gave up does not run at all.
TEST_F(TaskWait, ACallerThatStopsWaitingLeavesNoChunkBehind) {
  ScopedEnv one{"DATA_THREADS", "1"};
  Restart(300ms);
  SlowPuts(1500ms);
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] {
    calmsg::UploadStartObjectInput in;
    in.BufPtr = cpool::GetBufFromPool();
    in.BufPtr.resize(10);
    in.CheckSum = s3mapper::Md5Base64(in.BufPtr.view());
    return cal->ProcessUploadStartObject(rest::Context{}, in, 10, 77);
  });
  while (Puts() == 0) std::this_thread::sleep_for(1ms);  // the only worker is busy
  auto second = Upload(Data(10, 2), 10);
  auto firstOut = first.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  for (const auto* out : {&firstOut, &second}) {
    EXPECT_EQ(Code(out->Err), "ErrS3ConnectionFailed");
    EXPECT_EQ(teferr::AsCoded(out->Err)->Message(), "No answer from the task in time");
    EXPECT_TRUE(out->Chunk.ChunkID.empty());
  }
  cal->Stop();  // waits for the first task to end
  EXPECT_EQ(store->ObjectCount(), 0u) << "a chunk was recorded after its caller had its error";
  EXPECT_EQ(store->Calls("AddtoObjectandChunkJournal.commit"), 0);
  EXPECT_EQ(Puts(), 1u) << "the queued task ran although nobody waited";
}

// Once the task has begun to record the chunk, its caller waits for that
// step (the store's own limits bound it) and gets the chunk id.
TEST_F(TaskWait, ATaskThatBeganRecordingIsWaitedFor) {
  Restart(300ms);
  store->SetHook([](std::string_view op, std::string_view) -> error {
    if (op == "AddtoObjectandChunkJournal.commit") std::this_thread::sleep_for(800ms);
    return nullptr;
  });
  auto out = Upload(Data(10, 3), 10);
  ASSERT_EQ(out.Err, nullptr) << ErrText(out.Err);
  EXPECT_TRUE(store->ObjectOfChunk(out.Chunk.ChunkID).has_value());
  EXPECT_EQ(last_upload_buf, Data(10, 3)) << "the caller has its buffer back";
}

// The longest wait the setting can give (the duration range's end), and
// longer: the wait's end clamps to the clock's instead of wrapping into the
// past, so the task is waited for and its chunk answered.
TEST_F(TaskWait, TheLongestWaitsDoNotWrap) {
  for (auto wait : {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()),
                    std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(wait.count());
    Restart(wait);
    auto out = Upload(Data(10, 4), 10);
    ASSERT_EQ(out.Err, nullptr) << ErrText(out.Err);
    EXPECT_TRUE(store->ObjectOfChunk(out.Chunk.ChunkID).has_value());
  }
}

// A store that takes puts and never answers them, until the test lets it.
class StalledPuts {
 public:
  explicit StalledPuts(s3test::FakeS3& fake, std::shared_ptr<MemoryS3> s3) : fake_(fake) {
    fake_.SetHandler([this, s3](const FakeRequest& r) {
      if (r.method == "PUT") {
        std::unique_lock lk(mu_);
        ++stalled_;
        cv_.wait_for(lk, 60s, [this] { return released_; });
      }
      return (*s3)(r);
    });
  }
  ~StalledPuts() { Release(); }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int Stalled() {
    std::lock_guard lk(mu_);
    return stalled_;
  }

 private:
  s3test::FakeS3& fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int stalled_ = 0;
};

// Leases out once they settle (a buffer goes back just after its answer).

// A burst of uploads against a store that has stalled: every caller is
// answered at its limit, and the tasks still queued behind the stalled one
// give their chunk buffers back then, not when a worker reaches them.
TEST_F(TaskWait, QueuedTasksOfCallersThatLeftHoldNoBuffer) {
  ScopedEnv one{"DATA_THREADS", "1"};
  Restart(300ms);
  StalledPuts stall(*fake, s3);
  constexpr int kBurst = 12;
  std::vector<std::future<calmsg::UploadStartObjectOutput>> calls;
  for (int i = 0; i < kBurst; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      calmsg::UploadStartObjectInput in;
      in.BufPtr = cpool::GetBufFromPool();
      const std::string data = Data(100, i);
      std::memcpy(in.BufPtr.data(), data.data(), data.size());
      in.BufPtr.resize(data.size());
      in.CheckSum = s3mapper::Md5Base64(data);
      return cal->ProcessUploadStartObject(rest::Context{}, in, 10, 77);
    }));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    auto out = c.get();
    EXPECT_EQ(Code(out.Err), "ErrS3ConnectionFailed") << ErrText(out.Err);
  }
  EXPECT_EQ(stall.Stalled(), 1);
  // Only the task in the stalled put still holds its buffer.
  EXPECT_LE(testenv::SettledOutstanding(1), 1u) << "queued tasks of callers that left kept their buffers";

  stall.Release();
  EXPECT_EQ(testenv::SettledOutstanding(0), 0u);
  cal->Stop();
  EXPECT_EQ(store->ObjectCount(), 0u);
  EXPECT_EQ(Puts(), 1u) << "a queued task ran although nobody waited";
}

// The pool's cap under the same stall, through the upload route: no more
// buffers are ever out than the cap, an upload that finds none free is
// answered at once with the route's busy answer (429), and every buffer is
// back once the store answers again.
TEST_F(TaskWait, TheBufferCapAnswersUploadsBusy) {
  ScopedEnv one{"DATA_THREADS", "1"};
  ScopedEnv conns{"TEF_MAX_CONNECTIONS", "64"};
  Restart(3s);
  LeaseCap cap(4);
  StalledPuts stall(*fake, s3);
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), cpool::Outstanding());
      std::this_thread::sleep_for(1ms);
    }
  });

  {
    ServedLayer routes(cal, 60s);
    constexpr int kBurst = 12;
    std::vector<std::future<nlohmann::json>> calls;
    for (int i = 0; i < kBurst; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        const std::string data = Data(100, i);
        return ErrorOf(routes.Post("/api/v1/objects/upload_chunk",
                                   {"Content-Type: application/octet-stream",
                                    R"(TEF-Arg: {"runid":1,"tierid":10,"checksum":")" + s3mapper::Md5Base64(data) +
                                        R"("})"},
                                   data),
                       429);
      }));
    }
    int busy = 0, late = 0;
    for (auto& c : calls) {
      ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
      auto err = c.get();
      ASSERT_TRUE(err.is_object());
      EXPECT_EQ(err["code"], "ErrS3ConnectionFailed");
      const std::string detail = err["detail"];
      if (detail == "No chunk buffer free, all 4 chunk buffers are lent out") {
        busy++;
      } else {
        EXPECT_EQ(detail.rfind("No answer from the task in time", 0), 0u) << detail;
        late++;
      }
    }
    // Four took a buffer and waited for their tasks; the others came while
    // those four held every buffer.
    EXPECT_EQ(late, 4);
    EXPECT_EQ(busy, kBurst - 4);
    EXPECT_LE(testenv::SettledOutstanding(1), 1u);
  }
  stall.Release();
  EXPECT_EQ(testenv::SettledOutstanding(0), 0u);
  sampling = false;
  sampler.join();
  EXPECT_LE(peak.load(), 4u);
}

TEST_F(Tasks, TasksDroppedByAStoppingPoolAnswerTheirCallers) {
  ScopedEnv one{"DATA_THREADS", "1"};
  ASSERT_NO_FATAL_FAILURE(Remake());

  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  std::atomic<int> n{0};
  store->SetHook([&](std::string_view op, std::string_view) -> error {
    if (op == "DeletefromChunkJournal" && n++ == 0) {
      entered.set_value();
      releaseF.wait();
    }
    return nullptr;
  });
  calmsg::DeleteChunkObjectsInput in;
  std::vector<std::future<calmsg::DeleteChunkObjectsOutput>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return cal->ProcessDeleteChunkObjects({}, in); }));
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return cal->ProcessDeleteChunkObjects({}, in); }));
  }
  while (cal->CloudBrokers->GetPendingTaskCount() < 2) std::this_thread::sleep_for(1ms);
  auto stopping = std::async(std::launch::async, [&] { cal->Stop(); });
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopping.get();
  int ok = 0, failed = 0;
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
    (c.get().Err ? failed : ok)++;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(failed, 3);
}

// ---- deletes ----------------------------------------------------------------

TEST_F(Tasks, DeferredDeleteLowersUseCountsAllOrNothing) {
  auto [c1, r1] = Stored(Data(10, 1), 10);
  auto [c2, r2] = Stored(Data(10, 2), 10);
  auto [c3, r3] = Stored(Data(10, 3), 10);
  calmsg::DeleteChunkObjectsInput in;
  in.Chunks = {{c1}, {c2}, {c3}};

  store->SetHook([&](std::string_view op, std::string_view arg) -> error {
    return op == "DeletefromChunkJournal.chunk" && arg == c2 ? Errorf("deadlock") : nullptr;
  });
  auto failed = cal->ProcessDeleteChunkObjects({}, in);
  EXPECT_EQ(Code(failed.Err), "ErrDBUpdateFailed");
  EXPECT_EQ(teferr::AsCoded(failed.Err)->Message(), "Error deleting in DB");
  for (const auto* r : {&r1, &r2, &r3}) EXPECT_EQ(store->Object(r->objectid)->usecount, 1);

  store->SetHook(nullptr);
  EXPECT_EQ(cal->ProcessDeleteChunkObjects({}, in).Err, nullptr);
  for (const auto* r : {&r1, &r2, &r3}) EXPECT_EQ(store->Object(r->objectid)->usecount, 0);
  EXPECT_EQ(s3->Count("bkt"), 3u) << "no bucket is touched";

  calmsg::DeleteChunkObjectsInput unknown;
  unknown.Chunks = {{"6ba7b810-9dad-41d1-80b4-00c04fd430c8"}, {"whatever"}};
  EXPECT_EQ(cal->ProcessDeleteChunkObjects({}, unknown).Err, nullptr);
}

TEST_F(Tasks, ImmediateDeleteRemovesWhatItCanAndNamesTheRest) {
  auto [c1, r1] = Stored(Data(10, 1), 10);
  auto [c2, r2] = Stored(Data(10, 2), 11);
  const std::string missing = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

  calmsg::DeleteChunkObjectsInput in;
  in.Chunks = {{missing}, {c1}, {c2}};
  testlog::LogCapture log;
  auto out = cal->ProcessDeleteChunkObjectsImmediate(in);
  EXPECT_EQ(ErrText(out.Err), "ErrDBDeleteFailed: , failed to delete chunk(s) [" + missing + "]");
  const auto lines = testlog::Parse(log.All());
  EXPECT_EQ(testlog::Count(lines, "debug", "CAL:ProcessDeleteChunkObjectsNow"), 1) << log.All();
  EXPECT_EQ(testlog::Count(lines, "error", "Failed to delete chunks [" + missing + "]"), 1) << log.All();
  EXPECT_EQ(store->Calls("GetObjectIdForChunkId"), 5 + 1 + 1);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(5, 50ms));
  EXPECT_EQ(store->ObjectCount(), 0u) << "use count 1 does not keep an object";
  EXPECT_FALSE(store->ObjectOfChunk(c1));
  EXPECT_EQ(s3->Count("bkt"), 0u);

  EXPECT_EQ(cal->ProcessDeleteChunkObjectsImmediate({}).Err, nullptr) << "an empty list";
}

// Each unknown chunk costs five lookups and their pauses; given a bound, the
// immediate delete begins no chunk (and no further lookup) past it, and names
// every chunk it did not delete, those not reached included.
TEST_F(Tasks, ImmediateDeleteStopsAtItsBound) {
  auto [known, row] = Stored(Data(10, 1), 10);
  const std::string u1 = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const std::string u2 = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
  calmsg::DeleteChunkObjectsInput in;
  in.Chunks = {{u1}, {u2}, {known}};

  testlog::LogCapture log;
  // Three lookups of the first chunk fit (at 0, 50 and 100 ms), the fourth
  // would come after the bound.
  auto out = cal->ProcessDeleteChunkObjectsImmediate(in, clock + 120ms);
  EXPECT_EQ(ErrText(out.Err), "ErrDBDeleteFailed: , failed to delete chunk(s) [" + u1 + " " + u2 + " " + known + "]");
  EXPECT_EQ(store->Calls("GetObjectIdForChunkId"), 3);
  EXPECT_TRUE(store->ObjectOfChunk(known)) << "a chunk not reached is left as it was";
  EXPECT_EQ(s3->Count("bkt"), 1u);
  EXPECT_EQ(log.Count({"Immediate delete out of time: 2 of 3 chunks not tried"}), 1) << log.All();

  // A bound already passed tries nothing; one far ahead changes nothing.
  EXPECT_EQ(ErrText(cal->ProcessDeleteChunkObjectsImmediate(in, clock).Err),
            "ErrDBDeleteFailed: , failed to delete chunk(s) [" + u1 + " " + u2 + " " + known + "]");
  EXPECT_EQ(store->Calls("GetObjectIdForChunkId"), 3);
  calmsg::DeleteChunkObjectsInput just_known;
  just_known.Chunks = {{known}};
  EXPECT_EQ(cal->ProcessDeleteChunkObjectsImmediate(just_known, clock + 1h).Err, nullptr);
  EXPECT_FALSE(store->ObjectOfChunk(known));
}

// The immediate delete through the service's own route, whose answer is due
// within `writeTimeout`; its "error" member, or null on a 200.
nlohmann::json DeleteNowThroughRoute(const std::shared_ptr<dcal::CAL>& cal, const std::vector<std::string>& ids,
                                     std::chrono::milliseconds writeTimeout) {
  std::string body = R"({"runid":1,"chunkids":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    body += (i ? "," : "") + std::string(R"({"chunkid":")") + ids[i] + R"("})";
  }
  body += "]}";
  ServedLayer routes(cal, writeTimeout);
  return ErrorOf(routes.Post("/api/v1/objects/delete_chunk_immediate", {"Content-Type: application/json"}, body),
                 500);
}

// Through the service's own route: a list of unknown chunk ids that would
// take ten seconds is answered within the write time-out, naming them all,
// instead of the answer being lost after a request that runs on and on.
TEST_F(Tasks, ImmediateDeleteRouteAnswersWithinTheWriteTimeOut) {
  real_sleeps = true;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("6ba7b810-9dad-41d1-80b4-" + std::to_string(100000000000 + i));
  auto err = DeleteNowThroughRoute(cal, ids, 1500ms);
  ASSERT_TRUE(err.is_object());
  EXPECT_EQ(err["code"], "ErrDBDeleteFailed");
  std::string detail = err["detail"];
  for (const auto& id : ids) EXPECT_NE(detail.find(id), std::string::npos) << id;
  EXPECT_LT(store->Calls("GetObjectIdForChunkId"), 5 * 40);
}

// A store that never answers holds the immediate delete no longer than its
// answer's deadline, not the standard one (three minutes) of its bucket call,
// nor the ping of an account session reloaded on a cache miss: the client
// hears which chunk is still there, and the rows stay for its next try.
// A bucket call that answers late leaves the row delete its time: a slow
// database does not make the answer miss its deadline.
TEST_F(Tasks, ImmediateDeleteRouteEndsHangingStoreCallsInTime) {
  // A layer whose own pings have the standard deadline, on real time.
  ASSERT_NO_FATAL_FAILURE(Remake([](dcal::Deps& d) { d.storeCallLimit = 1s; }));

  for (bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "account session reloaded on a miss" : "account session cached");
    fake->SetHandler([s3 = s3](const FakeRequest& r) { return (*s3)(r); });
    auto [chunk, row] = Stored(Data(10, evicted ? 2 : 1), 10);
    if (evicted) {
      store->SetHook([](std::string_view op, std::string_view) -> error {
        return op == "FindByIDInCloudAccountJournal" ? Errorf("gone for a moment") : nullptr;
      });
      cal->AddUpdateCloudAccount(1);
      store->SetHook(nullptr);
      ASSERT_FALSE(cal->CachedAccount(1));
    }
    fake->SetHandler([s3 = s3](const FakeRequest& r) {
      if (r.method != "DELETE" && r.path != "/") return (*s3)(r);
      FakeReply hang;
      hang.hang = true;
      return hang;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto err = DeleteNowThroughRoute(cal, {chunk}, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "a store call ran on its own deadline";
    ASSERT_TRUE(err.is_object());
    EXPECT_EQ(err["code"], "ErrDBDeleteFailed");
    EXPECT_NE(std::string(err["detail"]).find(chunk), std::string::npos) << err.dump();
    EXPECT_TRUE(store->Object(row.objectid)) << "rows of an object still in its bucket";
  }
  EXPECT_EQ(s3->Count("bkt"), 2u);

  // The answer is due 4 s after the request, the chunks end by 3 s, the
  // bucket call by 2 s (1 s kept for the rows). The store answers the delete
  // after 2.5 s and the database then takes 2 s: begun, the row delete
  // would end past the answer's deadline.
  fake->SetHandler([s3 = s3](const FakeRequest& r) {
    if (r.method == "DELETE") std::this_thread::sleep_for(2500ms);
    return (*s3)(r);
  });
  store->SetHook([](std::string_view op, std::string_view) -> error {
    if (op == "DeletefromObjectandChunkJournal") std::this_thread::sleep_for(2s);
    return nullptr;
  });
  auto [chunk, row] = Stored(Data(10, 3), 10);
  auto err = DeleteNowThroughRoute(cal, {chunk}, 4s);
  ASSERT_TRUE(err.is_object());
  EXPECT_EQ(err["code"], "ErrDBDeleteFailed");
  EXPECT_NE(std::string(err["detail"]).find(chunk), std::string::npos) << err.dump();
  EXPECT_TRUE(store->Object(row.objectid)) << "rows kept for the client's next try";
  store->SetHook(nullptr);
}

TEST_F(Tasks, DeleteFromCloudAndDbKeepsItsOrder) {
  auto [c1, r1] = Stored(Data(10, 1), 10);

  // An object id that is no UUID stands for the zero UUID: no row, no bucket call.
  std::string looked;
  store->SetHook([&](std::string_view op, std::string_view arg) -> error {
    if (op == "GetObjectfromJournal") looked = arg;
    return nullptr;
  });
  const std::size_t requests = fake->RequestCount();
  testlog::LogCapture log;
  error noRow = cal->DeleteFromCloudAndDb("not-a-uuid", c1);
  EXPECT_EQ(Code(noRow), "ErrDBAccessFailed");
  EXPECT_EQ(looked, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(fake->RequestCount(), requests);
  EXPECT_EQ(testlog::Count(testlog::Parse(log.All()), "warning",
                           "Getting object details(not-a-uuid) for the chunk(" + c1 +
                               ") from object journal failed, Err: " + ErrText(noRow)),
            1)
      << log.All();

  // The bucket delete fails: both rows stay.
  fake->SetHandler([](const FakeRequest&) { return FakeReply::Error(403, "AccessDenied"); });
  error bucket = cal->DeleteFromCloudAndDb(r1.objectid, c1);
  EXPECT_EQ(s3mapper::ErrCode(bucket), "AccessDenied");
  EXPECT_TRUE(store->Object(r1.objectid));
  EXPECT_EQ(s3->Count("bkt"), 1u);
  fake->SetHandler([s3 = s3](const FakeRequest& r) { return (*s3)(r); });
  EXPECT_EQ(testlog::Count(testlog::Parse(log.All()), "warning",
                           "Deleting object(" + r1.objectid + ") from cloud bucket(bkt) failed, Err: " + ErrText(bucket)),
            1)
      << log.All();

  // The journal fails: the object is gone from the bucket, the rows stay.
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "DeletefromObjectandChunkJournal" ? Errorf("fk constraint") : nullptr;
  });
  EXPECT_EQ(ErrText(cal->DeleteFromCloudAndDb(r1.objectid, c1)), "fk constraint");
  EXPECT_TRUE(store->Object(r1.objectid));
  EXPECT_EQ(s3->Count("bkt"), 0u);
  EXPECT_EQ(testlog::Count(testlog::Parse(log.All()), "warning",
                           "Deleting an entry from chunk(" + c1 + ") and object(" + r1.objectid +
                               ") journal failed, Err: fk constraint\n"),
            1)
      << log.All();

  store->SetHook(nullptr);
  EXPECT_EQ(cal->DeleteFromCloudAndDb(r1.objectid, c1), nullptr) << "deleting an absent key again succeeds";
  EXPECT_FALSE(store->Object(r1.objectid));
}

// ---- validations ---------------------------------------------------------------

TEST_F(Tasks, CloudAccountChecks) {
  struct Case {
    std::string name, type, uri, keyId, secret, want;
  };
  const std::string ep = fake->Endpoint();
  std::vector<Case> cases = {
      {"good", "S3OTH", ep, "AKID", "s", ""},
      {"aws type", "AWSS3", ep, "AKID", "s", ""},
      {"lower-case type", "awss3", ep, "AKID", "s", "ErrUnknownClAccount: S3 target or credentials are incorrect"},
      {"empty secret", "AWSS3", ep, "AKID", "",
       "ErrUnknownClAccount: S3 target or credentials are incorrect, Invalid Cloud Account credentials. Neither "
       "Access Key ID or Secret Key can't be NIL or Empty"},
      {"bad endpoint", "AWSS3", "ftp://127.0.0.1", "AKID", "s", "ErrUnknownClAccount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->Clear();
    calmsg::ValidateCloudAccountInput in;
    in.Type = c.type;
    in.URI = c.uri;
    in.Region = "r0";
    in.SecKeyID = c.keyId;
    in.SecKey = Secret(c.secret);
    auto out = cal->ProcessValidateCloudAccount({}, in);
    if (c.want.empty()) {
      EXPECT_EQ(out.Err, nullptr) << ErrText(out.Err);
      EXPECT_EQ(fake->RequestCount(), 1u);
    } else {
      EXPECT_EQ(ErrText(out.Err).rfind(c.want, 0), 0u) << ErrText(out.Err);
      EXPECT_EQ(fake->RequestCount(), 0u) << "the store is not contacted";
    }
  }
  // The store refuses the credentials.
  fake->SetHandler([](const FakeRequest&) { return FakeReply::Error(403, "SignatureDoesNotMatch"); });
  calmsg::ValidateCloudAccountInput in{"n", "S3OTH", ep, "r0", "AKID", Secret("wrong")};
  auto out = cal->ProcessValidateCloudAccount({}, in);
  EXPECT_EQ(Code(out.Err), "ErrUnknownClAccount");
  EXPECT_EQ(ErrText(out.Err).find("wrong"), std::string::npos);
}

TEST_F(Tasks, BucketChecks) {
  s3->AddBucket("euro", "eu-west-1");
  s3->AddBucket("anywhere", "");
  struct Case {
    std::string name;
    uint32_t account;
    std::string bucket, region, want;
  };
  std::vector<Case> cases = {
      {"no location", 1, "anywhere", "ap-south-1", ""},
      {"same region", 1, "euro", "eu-west-1", ""},
      {"other region", 1, "euro", "us-east-1",
       "ErrInvalidBucketName: Error validating Bucket information with cloud account."},
      {"absent", 1, "nope", "eu-west-1", "ErrInvalidBucketName: Bucket is not found, Bucket is not found"},
      {"unknown account", 42, "euro", "eu-west-1",
       "ErrInvalidBucketName: Error validating Bucket information with cloud account., ErrUnknownClAccount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calmsg::ValidateBucketNameInput in{"", c.account, c.bucket, c.region};
    auto out = cal->ProcessValidateBucketName({}, in);
    if (c.want.empty()) {
      EXPECT_EQ(out.Err, nullptr) << ErrText(out.Err);
    } else {
      EXPECT_EQ(ErrText(out.Err).rfind(c.want, 0), 0u) << ErrText(out.Err);
    }
  }
  s3->ClearBuckets();
  calmsg::ValidateBucketNameInput in{"", 1, "euro", "eu-west-1"};
  EXPECT_EQ(Code(cal->ProcessValidateBucketName({}, in).Err), "ErrInternalError");
}

}  // namespace
}  // namespace tef::dcaltest
