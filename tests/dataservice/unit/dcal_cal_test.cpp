// The cloud layer's start-up, caches, reloads and stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "dataservice/gateway/replace_file.h"
#include "dcal_fixture.h"
#include "foundation/pool/pool.h"
#include "common/log_capture.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the cloud layer against an in-memory S3 server, a fake store and fake Kafka clients, then
// checks how its account and tier caches are filled, how a miss or a CloudAccounts message reloads
// them, and what a failed start or a stop leaves behind. Each Layer test begins with account 1 and
// tiers 10 to 12 in the store, arranges what else it needs and calls Start, which returns a layer
// together with an error. The CABundle tests start no layer: they point TEF_FS_ROOT at a temporary
// tree and run the certificate bundle merge on the files in it.
class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Account seals its secret under the test key, so the layer must be given the same key before
    // it starts or it could not open what is stored.
    UseTestKelKey();
    s3->AddBucket("bkt");
    s3->AddBucket("other");
    // The handler holds its own shared pointer to the memory store. The server has to exist before
    // the account is made, since its endpoint is the account's URI.
    fake = std::make_unique<s3test::FakeS3>([s3 = s3](const FakeRequest& r) { return (*s3)(r); });
    store->PutAccount(Account(1, fake->Endpoint(), "r0", "AKID", "secret-1"));
    // Tiers 10 and 11 name the same bucket with different regions, so three tiers lead to two
    // bucket sessions, and the start test can see which region wins.
    store->PutTier(Tier(10, 1, "bkt", "r1", 0));
    store->PutTier(Tier(11, 1, "bkt", "r2", 1));
    store->PutTier(Tier(12, 1, "other", "r3", 0));
  }

  // Waits do nothing, requests are not retried and a ping gets 2 s, so tests with an endpoint that
  // does not answer still end quickly.
  dcal::Deps MakeDeps() {
    dcal::Deps d;
    d.store = store;
    d.kafka = kafka.Clients();
    d.sleep = [](std::chrono::milliseconds) {};
    d.pingDeadline = 2s;
    d.sessionOptions.MaxRetries = 0;
    return d;
  }

  dcal::NewCALResult Start() { return dcal::NewCAL(MakeDeps()); }

  // Gives both transfer pools two workers, which the start test looks for in the log.
  ScopedEnv threads{"DATA_THREADS", "2"};
  ScopedEnv bundle{"CLOUD_CA_BUNDLE_NAME", nullptr};
  std::shared_ptr<MemoryS3> s3 = std::make_shared<MemoryS3>();
  std::unique_ptr<s3test::FakeS3> fake;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeKafka kafka;
};

TEST(WorkerCounts, DataThreadsReplacesBothTransferPools) {
  struct Case {
    const char* value;
    int cloud, download;
  };
  // Only a whole positive number that fits is used, for both transfer pools; a leading plus is
  // accepted. Trailing text, zero, a negative or 99999999999, too large for a 32-bit int, fall
  // back to 200 and 50. The event pool stays at 10 throughout.
  for (Case c : {Case{"16", 16, 16}, Case{"+16", 16, 16}, Case{nullptr, 200, 50}, Case{"", 200, 50},
                 Case{"abc", 200, 50}, Case{"16x", 200, 50}, Case{"99999999999", 200, 50}, Case{"0", 200, 50},
                 Case{"-3", 200, 50}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    auto w = dcal::WorkerCountsFor(c.value);
    EXPECT_EQ(w.cloud, c.cloud);
    EXPECT_EQ(w.download, c.download);
    EXPECT_EQ(w.event, 10);
  }
}

TEST_F(Layer, StartFillsBothCachesAndTheBucketSessions) {
  // An account whose secret does not open, and one whose store does not
  // answer.
  auto broken = Account(2, fake->Endpoint(), "r0", "AKID", "x");
  broken.SecKey = Secret("not sealed under the product key");
  store->PutAccount(broken);
  store->PutAccount(Account(3, "http://127.0.0.1:1", "r0", "AKID", "secret-3"));
  store->PutTier(Tier(30, 3, "b3", "r3", 0));

  testlog::LogCapture logs;
  auto [cal, err] = Start();
  ASSERT_EQ(err, nullptr) << ErrText(err);
  // The count is of accounts read, so it includes account 2, whose secret cannot be opened and
  // which is missing from the cache below.
  EXPECT_EQ(logs.Count({"level=info", "Adding Cloud Account Credintials to S3Ops, Count: 3"}), 1) << logs.All();
  EXPECT_EQ(logs.Count({"level=info", "cloudBrokers Pool Inited with workers=2"}), 1);
  EXPECT_EQ(logs.Count({"level=info", "downloadBrokers Pool Inited with workers=2"}), 1);

  auto one = cal->CachedAccount(1);
  ASSERT_NE(one, nullptr);
  // Tiers 10 and 11 share "bkt" and tier 12 adds "other". Tier 11 is read after tier 10, so its r2
  // replaces r1.
  EXPECT_EQ(one->BucketCount(), 2u);
  ASSERT_NE(one->FindConnector("bkt"), nullptr);
  EXPECT_EQ(one->FindConnector("bkt")->S3->Region(), "r2") << "the tier read later decides the region";
  EXPECT_EQ(cal->CachedAccount(2), nullptr);
  auto three = cal->CachedAccount(3);
  ASSERT_NE(three, nullptr) << "kept after a failed ping";
  // Tier 30 names a bucket for this account, but no session is made for it after the failed ping.
  EXPECT_EQ(three->BucketCount(), 0u);

  // Tiers 10, 11, 12 and 30. A tier is cached even when its account has no working bucket session.
  EXPECT_EQ(cal->CachedTierCount(), 4u);
  auto t11 = cal->CachedTier(11);
  ASSERT_NE(t11, nullptr);
  EXPECT_EQ(t11->CloudAccId, 1u);
  EXPECT_EQ(t11->BucketName, "bkt");
  EXPECT_EQ(t11->Encryption, 1);

  EXPECT_EQ(kafka.Events(), (std::vector<std::string>{"consumer CloudAccounts", "handle CloudAccounts", "producer"}));

  // The account that did not open is looked for again at every miss.
  const int before = store->Calls("FindByIDInCloudAccountJournal");
  logs.Mark();
  EXPECT_EQ(cal->GetS3ObjectByID(2), nullptr);
  EXPECT_EQ(cal->GetS3ObjectByID(2), nullptr);
  EXPECT_EQ(store->Calls("FindByIDInCloudAccountJournal"), before + 2);
  EXPECT_EQ(logs.Count({"level=error", "Failed to retrieve S3Ops for id: 2"}), 2);
  // A hit does not reach the store.
  EXPECT_EQ(cal->GetS3ObjectByID(1), one);
  EXPECT_EQ(store->Calls("FindByIDInCloudAccountJournal"), before + 2);
}

TEST_F(Layer, TierLookupsReloadOnAMissAndNeverLoadTierZero) {
  auto [cal, err] = Start();
  ASSERT_EQ(err, nullptr);
  testlog::LogCapture logs;
  // A tier that is not found is not remembered as missing, so two calls make two store lookups.
  // Thanks to that, the tier stored further down is found by the next call.
  EXPECT_EQ(cal->GetTierInfoById(7), nullptr);
  EXPECT_EQ(cal->GetTierInfoById(7), nullptr);
  EXPECT_EQ(store->Calls("FindByIDInTiersJournal"), 2);
  EXPECT_EQ(logs.Count({"level=error", "Failed to retrieve Tier Info for id: 7"}), 2);
  // Id 0 is refused before the store is asked, so the lookup count stays at 2, but the failure is
  // still logged.
  EXPECT_EQ(cal->GetTierInfoById(0), nullptr);
  EXPECT_EQ(store->Calls("FindByIDInTiersJournal"), 2);
  EXPECT_EQ(logs.Count({"Failed to retrieve Tier Info for id: 0"}), 1);

  store->PutTier(Tier(7, 1, "other", "r3", 1));
  auto t7 = cal->GetTierInfoById(7);
  ASSERT_NE(t7, nullptr);
  EXPECT_EQ(t7->BucketName, "other");
}

TEST_F(Layer, CloudAccountsMessagesReloadTheAccountAndTheTier) {
  auto [cal, err] = Start();
  ASSERT_EQ(err, nullptr);
  auto old = cal->CachedAccount(1);

  store->PutAccount(Account(5, fake->Endpoint(), "r0", "AKID5", "secret-5"));
  EXPECT_EQ(kafka.Deliver("CloudAccounts", R"({"cloudAccountId": 5, "tierId": 0})"), nullptr);
  EXPECT_NE(cal->CachedAccount(5), nullptr);
  EXPECT_EQ(store->Calls("FindByIDInTiersJournal"), 0) << "tier 0 is left alone";
  EXPECT_EQ(cal->CachedTierCount(), 3u);

  // Keys match without regard to case; "isAdd" changes nothing.
  store->PutTier(Tier(10, 1, "other", "r3", 1));
  EXPECT_EQ(kafka.Deliver("CloudAccounts", R"({"CLOUDACCOUNTID": 1, "TierId": 10, "isAdd": false})"), nullptr);
  auto fresh = cal->CachedAccount(1);
  ASSERT_NE(fresh, nullptr);
  // The reload puts a new session in the cache and does not alter the old one. Work that still
  // holds the old pointer can finish with it.
  EXPECT_NE(fresh, old) << "a reload makes a new session";
  EXPECT_NE(old->FindConnector("bkt"), nullptr) << "a holder of the old session keeps a usable one";
  EXPECT_EQ(cal->CachedTier(10)->BucketName, "other");
  EXPECT_EQ(cal->CachedTier(10)->Encryption, 1);

  // A removed account or tier is announced the same way and drops out.
  store->RemoveAccount(5);
  store->RemoveTier(12);
  // The message does not say that anything was removed. The reload finds no row for either id, and
  // that empties both cache entries.
  EXPECT_EQ(kafka.Deliver("CloudAccounts", R"({"cloudAccountId": 5, "tierId": 12})"), nullptr);
  EXPECT_EQ(cal->CachedAccount(5), nullptr);
  EXPECT_EQ(cal->CachedTier(12), nullptr);

  // Not JSON: the decode error, caches unchanged.
  const auto accounts = cal->CachedAccountCount(), tiers = cal->CachedTierCount();
  testlog::LogCapture logs;
  // The last two hold readable JSON but are refused as well: a negative id does not fit the
  // unsigned field, and text after the object spoils the whole message, so account 1 is not
  // reloaded.
  for (std::string bad : {"not json", "", R"({"cloudAccountId": -1})", R"({"cloudAccountId": 1} trailing)"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(kafka.Deliver("CloudAccounts", bad), nullptr);
  }
  EXPECT_EQ(cal->CachedAccountCount(), accounts);
  EXPECT_EQ(cal->CachedTierCount(), tiers);
  EXPECT_EQ(logs.Count({"level=error", "Error decoding(JSON) add/modify cloud account request"}), 4);
}

TEST_F(Layer, TheInternalRouteReloadsTheAccountUnderItsLock) {
  auto [cal, err] = Start();
  ASSERT_EQ(err, nullptr);
  store->PutAccount(Account(4, fake->Endpoint(), "r0", "AKID4", "secret-4"));
  cal->AddUpdateCloudAccount(4);
  EXPECT_NE(cal->CachedAccount(4), nullptr);
  // Fails only the lookup of a single account, which is the one a reload uses.
  store->SetHook([](std::string_view op, std::string_view) -> error {
    return op == "FindByIDInCloudAccountJournal" ? teferr::New(teferr::ErrDBAccessFailed, "down") : nullptr;
  });
  cal->AddUpdateCloudAccount(4);
  // The entry was present before the call. A failed reload drops it instead of keeping the old
  // session, so the next lookup is a miss and asks the store again.
  EXPECT_EQ(cal->CachedAccount(4), nullptr) << "a failed reload leaves the entry absent";
}

TEST_F(Layer, StartFailuresAreReturnedWithTheLayer) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  std::vector<Case> cases = {
      {"accounts", [&] {
         store->SetHook([](std::string_view op, std::string_view) -> error {
           return op == "GetAllInCloudAccountJournal" ? Errorf("accounts down") : nullptr;
         });
       }, "accounts down"},
      {"tiers", [&] {
         store->SetHook([](std::string_view op, std::string_view) -> error {
           return op == "GetMinimalTiersJournalInfo" ? Errorf("tiers down") : nullptr;
         });
       }, "tiers down"},
      {"consumer", [&] { kafka.state->consumerErr = Errorf("no broker"); }, "no broker"},
      {"handler", [&] { kafka.state->handleErr = Errorf("cannot consume"); }, "cannot consume"},
      {"producer", [&] { kafka.state->producerErr = Errorf("no producer"); }, "no producer"},
      {"empty producer", [&] { kafka.state->nullProducer = true; }, "Sync Event Producer is Empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean hook and a new Kafka state, so an earlier failure cannot mask
    // the one under test. The swap must come before arrange, which writes to the state, and before
    // Start, which hands it to the clients.
    store->SetHook(nullptr);
    kafka.state = std::make_shared<FakeKafka::State>();
    c.arrange();
    auto [cal, err] = Start();
    EXPECT_EQ(ErrText(err), c.want);
    // The layer comes back even when the start failed, so the caller can stop whatever was already
    // running.
    ASSERT_NE(cal, nullptr);
    cal->Stop();
  }
}

TEST_F(Layer, StopEndsThePoolsThenTheConsumerThenTheProducer) {
  auto [cal, err] = Start();
  ASSERT_EQ(err, nullptr);
  testlog::LogCapture logs;
  cal->Stop();
  // The second call must do nothing: the "stopped" line is expected only once below.
  cal->Stop();  // once
  for (auto* p : {cal->CloudBrokers.get(), cal->DownloadBrokers.get(), cal->EventWorkers.get()}) {
    EXPECT_TRUE(p->State() & pool::WorkerPool::kStopped) << p->Name();
  }
  auto ev = kafka.Events();
  ASSERT_GE(ev.size(), 2u);
  // Only the last two events are compared, because the start has recorded its own before them. The
  // consumer closes first, so no new message can arrive once the producer is gone.
  EXPECT_EQ(std::vector<std::string>(ev.end() - 2, ev.end()),
            (std::vector<std::string>{"close CloudAccounts", "close producer"}));
  EXPECT_EQ(logs.Count({"level=info", "cloudBrokers Pool stopped"}), 1);

  // The entry points answer the pool's refusal at once.
  const std::string refused(pool::kShuttingDownText);
  calmsg::DeleteChunkObjectsInput del;
  EXPECT_EQ(ErrText(cal->ProcessDeleteChunkObjects({}, del).Err), refused);
  calmsg::ValidateBucketNameInput vb;
  EXPECT_EQ(ErrText(cal->ProcessValidateBucketName({}, vb).Err), refused);
  // The row is stored so that a missing object cannot be the error seen; the refusal has to come
  // from the stopped pool.
  store->PutObject("6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                   ObjectRow{"00000000-0000-4000-8000-000000000001", 10, 1, "bkt", 1, "x", 0, 1});
  calmsg::DownloadObjectInput dl;
  dl.Chunk.ChunkID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  EXPECT_EQ(ErrText(cal->ProcessDownloadObject({}, dl).Err), refused);
  calmsg::UploadStartObjectInput up;
  up.BufPtr = cpool::GetBufFromPool();
  EXPECT_EQ(ErrText(cal->ProcessUploadStartObject({}, up, 10, 1).Err), refused);
}

class CABundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Anything left under the
    // same name by an earlier run is removed first.
    root = fs::temp_directory_path() / ("dcal-ca-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "certs/rootCAs");
    fs::create_directories(root / "etc/ssl");
  }
  void TearDown() override { fs::remove_all(root); }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // merge reads it.
  void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path root;
  ScopedEnv fsroot{"TEF_FS_ROOT", nullptr};
  ScopedEnv name{"CLOUD_CA_BUNDLE_NAME", nullptr};
};

// Has no final line break, unlike kExtra. Appending directly would put the END line of one
// certificate and the BEGIN line of the next on the same line.
const std::string kSys = "-----BEGIN CERTIFICATE-----\nSYS\n-----END CERTIFICATE-----";
const std::string kExtra = "-----BEGIN CERTIFICATE-----\nEXTRA\n-----END CERTIFICATE-----\n";

TEST_F(CABundle, EachStartAppendsTheExtraBundleOnItsOwnLine) {
  ::setenv("TEF_FS_ROOT", root.c_str(), 1);
  ::setenv("CLOUD_CA_BUNDLE_NAME", "extra.pem", 1);
  Write(root / "etc/ssl/ca-bundle.pem", kSys);  // no final line break
  // A mode set on purpose, so that a replacement file created with default permissions would be
  // noticed.
  fs::permissions(root / "etc/ssl/ca-bundle.pem", fs::perms(0640));
  Write(root / "certs/rootCAs/extra.pem", kExtra);
  dcal::MergeCABundle();
  EXPECT_EQ(Read(root / "etc/ssl/ca-bundle.pem"), kSys + "\n" + kExtra);
  // A second merge does not look for an earlier copy, so the extra bundle appears twice. The file
  // now ends with a line break, so no further one is added.
  dcal::MergeCABundle();
  EXPECT_EQ(Read(root / "etc/ssl/ca-bundle.pem"), kSys + "\n" + kExtra + kExtra);
  EXPECT_EQ(fs::status(root / "etc/ssl/ca-bundle.pem").permissions(), fs::perms(0640)) << "the mode is kept";
  // Nothing is left beside the bundle.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "etc/ssl"), fs::directory_iterator()), 1);
}

// The bundle cannot be renamed over (bind-mounted on its own) and the
// rewrite in place fails part-way: the old bundle stays whole.
TEST_F(CABundle, InPlaceMergeThatFailsPartWayKeepsTheOldBundle) {
  ::setenv("TEF_FS_ROOT", root.c_str(), 1);
  ::setenv("CLOUD_CA_BUNDLE_NAME", "extra.pem", 1);
  const std::string sys = kSys + "\n" + kSys + "\n";
  Write(root / "etc/ssl/ca-bundle.pem", sys);
  Write(root / "certs/rootCAs/extra.pem", kExtra);
  const std::string bundle = (root / "etc/ssl/ca-bundle.pem").string();
  std::size_t left = 20;
  bool failed = false;
  dcal::FileFaults f;
  // EBUSY is what a rename over a mount point gives. It forces the merge to rewrite the bundle in
  // place.
  f.rename = [](const std::string&) { return EBUSY; };
  // Zero lets a write go on with n bytes; another value is its error. A first write of 100 bytes
  // is cut to 20, the next is cut to 0 and fails with EIO, and from then on writes pass untouched,
  // so the old content can be put back. Writes to other paths are not affected.
  f.write = [&](const std::string& p, off_t, std::size_t& n) {
    if (p != bundle || failed) return 0;
    n = std::min(n, left);
    left -= n;
    if (n > 0) return 0;
    failed = true;
    return EIO;
  };
  dcal::SetFileFaultsForTest(f);
  testlog::LogCapture logs;
  dcal::MergeCABundle();
  // Cleared before the checks, so that the faults do not reach later tests.
  dcal::SetFileFaultsForTest({});
  // Shows that the in-place write was really tried; without it the test would also pass if the
  // bundle had never been touched.
  EXPECT_TRUE(failed);
  EXPECT_EQ(Read(root / "etc/ssl/ca-bundle.pem"), sys);
  EXPECT_EQ(logs.Count({"level=error", "Error updating the system CA bundle"}), 1) << logs.All();
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "etc/ssl"), fs::directory_iterator()), 1);
}

TEST_F(CABundle, MissingOrEmptyFilesChangeNothing) {
  ::setenv("TEF_FS_ROOT", root.c_str(), 1);
  Write(root / "etc/ssl/ca-bundle.pem", kSys);
  testlog::LogCapture logs;
  dcal::MergeCABundle();  // variable unset
  ::setenv("CLOUD_CA_BUNDLE_NAME", "absent.pem", 1);
  dcal::MergeCABundle();
  Write(root / "certs/rootCAs/empty.pem", "");
  ::setenv("CLOUD_CA_BUNDLE_NAME", "empty.pem", 1);
  dcal::MergeCABundle();
  // Unset, absent and empty all leave the bundle byte for byte as it was. Not even the missing
  // final line break is added.
  EXPECT_EQ(Read(root / "etc/ssl/ca-bundle.pem"), kSys);
  EXPECT_EQ(logs.Count({"level=error"}), 0) << logs.All();

  // No system bundle: logged, nothing made.
  fs::remove(root / "etc/ssl/ca-bundle.pem");
  // The extra bundle is now valid, so the missing system bundle is the only reason left for doing
  // nothing.
  Write(root / "certs/rootCAs/extra.pem", kExtra);
  ::setenv("CLOUD_CA_BUNDLE_NAME", "extra.pem", 1);
  dcal::MergeCABundle();
  EXPECT_FALSE(fs::exists(root / "etc/ssl/ca-bundle.pem"));
  EXPECT_EQ(logs.Count({"level=error", "Error reading the system CA bundle"}), 1);
}

}  // namespace
}  // namespace tef::dcaltest
