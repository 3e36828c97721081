// The service's REST API over the real cloud layer and the stack's S3
// server (which checks every signature and Content-MD5), journals in memory:
// chunks go up, come back, are released and swept, or deleted at once, and
// a burst of concurrent transfers leaves no buffer out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/pool_settle.h"
#include "common/stack_env.h"
#include "dataservice/entry/cleanup.h"
#include "dataservice/unit/dcal_fixture.h"
#include "dataservice/unit/served_layer.h"
#include "foundation/clog/clog.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;
using rest::testing::Reply;

// Makes repeatable test bytes: the same n and seed give the same string. A byte is bits 11 to 18
// of i * 2654435761 + seed * 40503. With seed 7 and i = 0 the sum is 283521, and shifted right by
// 11 that is 138, so the first byte is 0x8A.
std::string Data(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed * 40503u) >> 11);
  return s;
}

// Rows of the objects whose use count is 0 among the chunks given.
class StoreRows final : public dataservice::UnusedChunkRows {
 public:
  explicit StoreRows(std::vector<std::pair<std::string, std::string>> rows) : rows_(std::move(rows)) {}
  // Steps forward before it looks, so it has to return true before a Scan. With no rows the first
  // call already returns false.
  bool Next() override { return ++pos_ < rows_.size(); }
  error Scan(std::string& chunk, std::string& object) override {
    chunk = rows_[pos_].first;
    object = rows_[pos_].second;
    return nullptr;
  }
  void Close() override {}

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
  // Starts at the largest size_t, so the first ++pos_ wraps round to 0, the first row.
  std::size_t pos_ = static_cast<std::size_t>(-1);
};

// Requests travel over HTTP to served_, through the real cloud layer and on to the bucket. The
// tests check the result from behind: raw_ reads the bucket directly, and store_ is the same
// object the service writes its rows to.
class RestOnS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("s3");
    (void)clog::ClogInit(clog::Logger{nullptr, "error", {}});
    UseTestKelKey();
    const std::string endpoint = *testenv::Var("TEF_S3_ENDPOINT");
    const std::string region = *testenv::Var("TEF_S3_REGION");
    const std::string keyId = *testenv::Var("TEF_S3_ACCESS_KEY");
    const std::string secret = *testenv::Var("TEF_S3_SECRET_KEY");
    static std::atomic<int> seq{0};
    bucket_ = "tef-drest-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);

    s3mapper::Credentials creds{keyId, Secret(secret), {}};
    auto conn = s3mapper::InitializeS3Connector(endpoint, region, bucket_, &creds);
    ASSERT_EQ(conn.err, nullptr) << ErrText(conn.err);
    raw_ = conn.value;
    ASSERT_EQ(raw_->CreateBucket(bucket_, region), nullptr);

    store_->PutAccount(Account(1, endpoint, region, keyId, secret));
    store_->PutTier(Tier(10, 1, bucket_, region, 0));
    store_->PutTier(Tier(11, 1, bucket_, region, 1));
    store_->SetPolicy(CryptPolicy{1, 1, 256, 0});
    served_ = std::make_unique<ServedLayer>(store_, kafka_);
    ASSERT_NE(served_->Port(), 0);
  }

  void TearDown() override {
    // The service goes first, so it can no longer use the bucket while that is emptied and
    // deleted.
    served_.reset();
    if (raw_) {
      std::vector<std::string> keys;
      for (const auto& o : raw_->ListObjects(bucket_).value) keys.push_back(o.Key);
      if (!keys.empty()) (void)raw_->DeleteObjects(bucket_, keys);
      (void)raw_->DeleteBuckets(bucket_);
    }
    EXPECT_EQ(testenv::SettledOutstanding(), 0u);
  }

  Reply Post(const std::string& path, std::vector<std::string> headers, std::string body) {
    return served_->Post(path, std::move(headers), std::move(body));
  }

  // The new chunk id, or "" (with a test failure).
  std::string Upload(const std::string& data, uint32_t tier) {
    // The arguments travel as JSON in the TEF-Arg header and the chunk itself is the raw body.
    // Base64 has no characters that JSON must escape, so the checksum can be pasted in as it is.
    Reply r = Post("/api/v1/objects/upload_chunk",
                   {"TEF-Arg: {\"runid\":1,\"tierid\":" + std::to_string(tier) + ",\"checksum\":\"" +
                    s3mapper::Md5Base64(data) + "\"}"},
                   data);
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions turned off, a reply that is not JSON gives a discarded value. A throw here
    // would end the whole process when Upload runs on a client thread of the burst test.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status != 200 || j.is_discarded() || !j.contains("chunkid")) return "";
    return j["chunkid"].get<std::string>();
  }

  // Checks nothing itself; the caller gets the whole reply and judges status, body and TEF-Arg
  // header.
  Reply Download(const std::string& chunk) {
    return Post("/api/v1/objects/download_chunk", {"TEF-Arg: {\"chunkid\":\"" + chunk + "\"}"}, "");
  }

  std::size_t ObjectsInBucket() { return raw_->ListObjects(bucket_).value.size(); }

  std::string bucket_;
  std::shared_ptr<s3mapper::S3Connecter> raw_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  FakeKafka kafka_;
  std::unique_ptr<ServedLayer> served_;
};

TEST_F(RestOnS3, ChunksGoUpComeBackAndAreSweptAfterRelease) {
  const std::string small = "A";
  // Together with the one-byte chunk this covers both ends of the size range. Two sizes on two
  // tiers make the four objects counted below.
  const std::string big = Data(dcal::kMaxChunkSize, 7);
  std::vector<std::string> chunks;
  for (uint32_t tier : {10u, 11u}) {
    for (const std::string* data : {&small, &big}) {
      SCOPED_TRACE(std::to_string(tier) + "/" + std::to_string(data->size()));
      const std::string id = Upload(*data, tier);
      // A chunk id is a UUID in text form, 32 hex digits and 4 hyphens. The "" of a failed upload
      // stops the test here too.
      ASSERT_EQ(id.size(), 36u);
      Reply r = Download(id);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == *data) << "downloaded " << r.body.size() << " bytes";
      EXPECT_EQ(r.Header("TEF-Arg"), "{\"checksum\":\"" + s3mapper::Sha256Hex(*data) + "\"}");
      chunks.push_back(id);
    }
  }
  EXPECT_EQ(ObjectsInBucket(), 4u);

  // Release: the use counts drop to 0, the objects stay until the sweep.
  std::string list;
  for (const auto& c : chunks) list += (list.empty() ? "" : ",") + std::string("{\"chunkid\":\"") + c + "\"}";
  Reply rel = Post("/api/v1/objects/delete_chunk", {}, "{\"runid\":1,\"chunkids\":[" + list + "]}");
  EXPECT_EQ(rel.status, 200) << rel.body;
  for (const auto& c : chunks) EXPECT_EQ(store_->Object(*store_->ObjectOfChunk(c))->usecount, 0);
  EXPECT_EQ(ObjectsInBucket(), 4u);

  dataservice::CleanupDeps deps;
  deps.cal = served_->Layer();
  deps.interval = 10ms;
  std::atomic<int> sweeps{0};
  // Plays the query for unused chunks: it picks those still in the store with use count 0, so a
  // swept chunk drops out of the next list. It runs on the sweeper's thread and refers to locals
  // of this test, which must outlive that thread.
  deps.list = [&]() -> Result<std::unique_ptr<dataservice::UnusedChunkRows>> {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : chunks) {
      auto obj = store_->ObjectOfChunk(c);
      if (obj && store_->Object(*obj)->usecount == 0) rows.emplace_back(c, *obj);
    }
    ++sweeps;
    return {std::make_unique<StoreRows>(std::move(rows)), nullptr};
  };
  dataservice::Rendezvous<bool> stop, done;
  std::thread sweeper([&] { dataservice::backGroundCleanupofObjectsandChunks(deps, stop, done); });
  // One sweep is not enough, because the count goes up when the list is made, before its rows can
  // be deleted. The second list shows that the first pass is over. The wait gives up after 2500
  // sleeps of 2 ms, about 5 seconds.
  for (int i = 0; i < 2500 && sweeps < 2; ++i) std::this_thread::sleep_for(2ms);
  // Stop, answer, join, in that order. An ASSERT that returned between the thread's start and its
  // join would destroy a joinable std::thread, which ends the process.
  stop.Send(true);
  EXPECT_TRUE(done.Recv());
  sweeper.join();

  EXPECT_EQ(ObjectsInBucket(), 0u);
  EXPECT_EQ(store_->ObjectCount(), 0u);
  Reply gone = Download(chunks.front());
  EXPECT_NE(gone.status, 200);
}

TEST_F(RestOnS3, ImmediateDeleteRemovesTheObjectAtOnce) {
  const std::string id = Upload(Data(1000, 3), 10);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ObjectsInBucket(), 1u);
  // No release and no sweep come first; this one call must clear both the bucket and the store.
  Reply r = Post("/api/v1/objects/delete_chunk_immediate", {},
                 "{\"runid\":1,\"chunkids\":[{\"chunkid\":\"" + id + "\"}]}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ObjectsInBucket(), 0u);
  EXPECT_FALSE(store_->ObjectOfChunk(id).has_value());
}

// 64 clients at once, half uploading and half downloading: every request
// succeeds with the right bytes, and every buffer goes back to the pool.
TEST_F(RestOnS3, BurstOfConcurrentTransfersLeavesNoBufferOut) {
  constexpr int kClients = 64;
  // Filled before the threads start and only read afterwards, so the clients share both vectors
  // without a lock.
  std::vector<std::string> stored(kClients / 2), ids(kClients / 2);
  for (int i = 0; i < kClients / 2; ++i) {
    // Sizes run from 65536 to 96443 bytes and the seeds differ, so a reply that belongs to another
    // client does not compare equal.
    stored[i] = Data(64 * 1024 + i * 997, 100 + i);
    ids[i] = Upload(stored[i], i % 2 == 0 ? 10 : 11);
    ASSERT_FALSE(ids[i].empty());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      if (i % 2 == 0) {
        const std::string data = Data(256 * 1024 + i, 1000 + i);
        // Even clients upload: multiples of 4 to the plain tier and the others to the encrypted
        // one, 16 each.
        if (Upload(data, i % 4 == 0 ? 10 : 11).empty()) ++failures;
      } else {
        // Odd clients 1, 3, ... 63 map to 0, 1, ... 31, so each stored chunk is downloaded once.
        const int k = i / 2;
        Reply r = Download(ids[k]);
        if (r.status != 200 || r.body != stored[k]) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Checked while the service is still running, so its shutdown cannot be what brings the buffers
  // back.
  EXPECT_EQ(testenv::SettledOutstanding(), 0u);
}

}  // namespace
}  // namespace tef::dcaltest
