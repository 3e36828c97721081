/*
 * Starts, serves and stops the cloud layer, which caches a session per cloud account and a record
 * per tier, both filled from the SQL journals. NewCAL sets the process-wide hooks, starts the
 * worker pools, fills the caches, resumes take-backs, then attaches the message consumer and the
 * producer. From then on a look-up reloads an entry on a miss, and a decoded CloudAccounts message
 * forces a reload. Each map has its own mutex, which methods ending in Locked expect the caller to
 * hold. Stop runs once, pools first and producer last.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "dataservice/dcal/dcal.h"
#include "dataservice/gateway/replace_file.h"
#include "foundation/base/paths.h"
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/json.h"

namespace tef::dcal {
namespace {

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::INIT, std::move(e)}; }

// The sessions' way back to the journals when a bucket session is missing.
class StoreAccountSource final : public s3mapper::AccountSource {
 public:
  StoreAccountSource(std::shared_ptr<Store> store, std::function<Result<Secret>(std::string_view)> decrypt)
      : store_(std::move(store)), decrypt_(std::move(decrypt)) {}

  // Gives one entry per tier row, so a plain and an encrypted tier on the same bucket list that
  // bucket twice.
  Result<std::vector<TierBucket>> FindByCloudIDInTiersJournal(CloudAccountIDT id) override {
    auto tiers = store_->FindByCloudIDInTiersJournal(id);
    if (tiers.err) return {{}, tiers.err};
    std::vector<TierBucket> out;
    out.reserve(tiers.value.size());
    for (auto& t : tiers.value) out.push_back({std::move(t.BucketName), std::move(t.Region)});
    return {std::move(out), nullptr};
  }
  Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(CloudAccountIDT id) override {
    return store_->FindByIDInCloudAccountJournal(id);
  }
  Result<Secret> DecryptWithKELEncKeyStr(const Secret& stored) override { return decrypt_(stored.View()); }

 private:
  // Shared ownership: this object is handed to s3mapper for the whole process, so it holds the
  // store itself rather than a way back to the CAL.
  std::shared_ptr<Store> store_;
  std::function<Result<Secret>(std::string_view)> decrypt_;
};

// Returns nullopt when the file cannot be opened or a read fails, and an empty string for a file
// that is merely empty. Reaching the end of the file does not set bad().
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// A decimal integer with an optional sign and nothing else.
std::optional<long long> ParseInt(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Refuses an empty string and a lone sign.
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Checked before multiplying, so v never passes the int maximum and the caller's cast to int
    // loses nothing. With a 32-bit int, v = 214748364 may still take a 7, giving 2147483647; for
    // an 8 the bound drops to 214748363 and the number is refused.
    if (v > (std::numeric_limits<int>::max() - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// An unset, empty or unparsable value keeps the defaults without a word; zero or a negative number
// keeps them too, but is logged unless quiet. "8" sets both the cloud and the download pool to 8
// and leaves the event count alone.
WorkerCounts WorkerCountsFor(const char* dataThreads, bool quiet) {
  WorkerCounts c;
  if (dataThreads == nullptr || *dataThreads == '\0') return c;
  auto v = ParseInt(dataThreads);
  if (!v) return c;
  if (*v <= 0) {
    // Pools without workers would leave every request waiting for ever.
    if (!quiet) {
      Log().Errorf("DATA_THREADS %q is not a positive worker count; keeping %d and %d workers", dataThreads,
                   c.cloud, c.download);
    }
    return c;
  }
  c.cloud = c.download = static_cast<int>(*v);
  return c;
}

// Appends the certificate file named by CLOUD_CA_BUNDLE_NAME to the system bundle, keeping what
// the bundle already holds. No name, or a missing or empty file, means nothing to do. Failures on
// the bundle itself are only logged, so start-up goes on with the bundle as it is.
void MergeCABundle() {
  const char* name = std::getenv("CLOUD_CA_BUNDLE_NAME");
  if (name == nullptr || *name == '\0') return;
  auto extra = ReadWholeFile(FsPath("/certs/rootCAs/" + std::string(name)));
  if (!extra || extra->empty()) return;
  const std::string bundlePath = FsPath("/etc/ssl/ca-bundle.pem");
  auto bundle = ReadWholeFile(bundlePath);
  if (!bundle) {
    Log().Errorf("Error reading the system CA bundle");
    return;
  }
  std::string merged = std::move(*bundle);
  // A bundle that does not end its last line would glue the next
  // certificate's BEGIN line onto its END line.
  if (!merged.empty() && merged.back() != '\n') merged.push_back('\n');
  merged += *extra;
  if (error err = ReplaceFile(bundlePath, merged, 0644)) {
    Log(err).Errorf("Error updating the system CA bundle");
  }
}

CAL::CAL(Deps deps, WorkerCounts counts)
    : CloudBrokers(pool::NewWorkerPool(counts.cloud)),
      DownloadBrokers(pool::NewWorkerPool(counts.download)),
      EventWorkers(pool::NewWorkerPool(counts.event)),
      deps_(WithDefaults(std::move(deps))) {
  // Built from deps_ after the defaults are filled in; a key policy supplied by the caller is
  // kept.
  if (!deps_.keys) deps_.keys = std::make_shared<EncPolicy>(deps_);
  std::shared_ptr<const TakeBackRecords> records;
  // Without a directory, records stays null and TakeBacks is given no records.
  if (!deps_.takeBackDir.empty()) records = std::make_shared<const TakeBackRecords>(deps_.takeBackDir);
  // A resumed take-back has no session of its own; the look-up's ping is
  // kept short, as it holds the take-back thread and so a stop.
  auto sessionOf = [this](CloudAccountIDT id) { return GetS3ObjectByID(id, kTakeBackDeadline); };
  takeBacks_ = std::make_unique<TakeBacks>(deps_.store, deps_.takeBackPause, std::move(records), sessionOf);
}

void CAL::TakeBackUpload(TakeBackItem item) { takeBacks_->TakeBack(std::move(item)); }

std::size_t CAL::PendingTakeBacks() const { return takeBacks_->Pending(); }

// The pools and the take-back look-up refer to this object, so they are stopped before its members
// go away.
CAL::~CAL() { Stop(); }

// Has three outcomes: an error and no session when the secret cannot be decrypted or the session
// not created; a bare session when the ping or the tier look-up fails; otherwise a session with a
// connector for each tier bucket that could be reached. A store that is down therefore does not
// keep its account out of the cache.
Result<std::shared_ptr<s3mapper::S3Object>> CAL::initializeS3Object(const calmsg::DbCloudAccount& row,
                                                                    s3mapper::Duration pingDeadline) {
  auto plain = deps_.decrypt(row.SecKey.View());
  if (plain.err) return {nullptr, plain.err};
  s3mapper::Credentials creds{row.SecKeyID, std::move(plain.value), {}};
  auto sess = s3mapper::Initialize(row.URI, row.Region, &creds, deps_.sessionOptions);
  if (sess.err) return {nullptr, sess.err};
  auto ping = sess.value->PingWithTimeOut(pingDeadline);
  if (ping.err || !ping.value) {
    // Kept without bucket sessions; each is built when its bucket is used.
    return {sess.value, nullptr};
  }
  auto tiers = deps_.store->FindByCloudIDInTiersJournal(row.ID);
  if (tiers.err) return {sess.value, nullptr};
  for (const auto& t : tiers.value) {
    auto conn = s3mapper::InitializeS3Connector(row.URI, t.Region, t.BucketName, &creds, deps_.sessionOptions);
    // One bad bucket does not cost the account its other connectors.
    if (conn.err) continue;
    sess.value->StoreConnector(t.BucketName, conn.value);
  }
  return {sess.value, nullptr};
}

// Fails only when a journal cannot be read. An account whose session cannot be built is skipped,
// and GetS3ObjectByID tries it again when it is first asked for.
error CAL::InitCloudAccountStore() {
  MergeCABundle();

  auto rows = deps_.store->GetAllInCloudAccountJournal();
  if (rows.err) {
    Log(rows.err).Debugf("Error fetching cloud account details");
    return rows.err;
  }
  Log().Infof("Adding Cloud Account Credintials to S3Ops, Count: %d", rows.value.size());
  for (const auto& row : rows.value) {
    {
      // The lock is taken for the erase and again for the insert, but not across the session
      // set-up between them, whose ping may take up to the deadline for each account.
      std::lock_guard lk(cloudAccountStoreLock);
      CloudAccountStore.erase(row.ID);
    }
    auto sess = initializeS3Object(row, deps_.pingDeadline);
    if (sess.err) continue;
    std::lock_guard lk(cloudAccountStoreLock);
    CloudAccountStore[row.ID] = sess.value;
  }

  auto tiers = deps_.store->GetMinimalTiersJournalInfo();
  if (tiers.err) {
    Log(tiers.err).Debugf("Error fetching Tier info details");
    return tiers.err;
  }
  std::lock_guard lk(tierStoreLock);
  for (const auto& t : tiers.value) {
    TierCloudAccStore[t.ID] = std::make_shared<const TierInfo>(TierInfo{t.CloudAccountID, t.BucketName, t.Encryption});
  }
  return nullptr;
}

// Needs cloudAccountStoreLock held. The old entry goes first, so a removed row or a failed set-up
// leaves no stale session behind. Tasks that already hold the old shared_ptr can finish with it.
void CAL::ReloadAccountLocked(CloudAccountIDT id, s3mapper::Duration pingDeadline) {
  CloudAccountStore.erase(id);
  auto row = deps_.store->FindByIDInCloudAccountJournal(id);
  if (row.err) return;
  auto sess = initializeS3Object(row.value, pingDeadline);
  if (sess.err) return;
  CloudAccountStore[id] = sess.value;
}

// Needs tierStoreLock held. Id 0 is ignored, which lets AddtoCloudAccount pass on a request that
// names no tier. The record is replaced as a whole and never edited, so readers may use theirs
// without the lock.
void CAL::ReloadTierLocked(TierIDT id) {
  if (id == 0) return;
  TierCloudAccStore.erase(id);
  auto row = deps_.store->FindByIDInTiersJournal(id);
  if (row.err) return;
  TierCloudAccStore[id] =
      std::make_shared<const TierInfo>(TierInfo{row.value.CloudAccountID, row.value.BucketName, row.value.Encryption});
}

void CAL::AddUpdateCloudAccount(CloudAccountIDT id) {
  std::lock_guard lk(cloudAccountStoreLock);
  ReloadAccountLocked(id, deps_.pingDeadline);
}

void CAL::AddUpdateTierInfo(TierIDT id) {
  std::lock_guard lk(tierStoreLock);
  ReloadTierLocked(id);
}

// Returns the cached session, or loads it under the lock, so that two callers missing the same id
// do not build two sessions. Returns null if the reload leaves no entry; nothing remembers the
// failure, so the next call tries again.
std::shared_ptr<s3mapper::S3Object> CAL::GetS3ObjectByID(CloudAccountIDT id,
                                                         std::optional<s3mapper::Duration> pingDeadline) {
  std::lock_guard lk(cloudAccountStoreLock);
  if (auto it = CloudAccountStore.find(id); it != CloudAccountStore.end()) return it->second;
  // A caller can shorten the ping but not lengthen it: asking for 5 seconds against a configured
  // 30 gives 5, asking for 60 gives 30.
  ReloadAccountLocked(id, pingDeadline ? std::min(*pingDeadline, deps_.pingDeadline) : deps_.pingDeadline);
  if (auto it = CloudAccountStore.find(id); it != CloudAccountStore.end()) return it->second;
  Log().Errorf("Failed to retrieve S3Ops for id: %d", id);
  return nullptr;
}

std::shared_ptr<const TierInfo> CAL::GetTierInfoById(TierIDT id) {
  std::lock_guard lk(tierStoreLock);
  if (auto it = TierCloudAccStore.find(id); it != TierCloudAccStore.end()) return it->second;
  ReloadTierLocked(id);
  if (auto it = TierCloudAccStore.find(id); it != TierCloudAccStore.end()) return it->second;
  Log().Errorf("Failed to retrieve Tier Info for id: %d", id);
  return nullptr;
}

// Only a message that does not decode is an error, and then neither cache is touched. A missing
// body is decoded as empty text. Reload failures are not reported to the consumer.
error CAL::AddtoCloudAccount(const mq::Message& msg) {
  calmsg::AddModifyCloudAccountRequest req;
  const std::string_view value = msg.Value ? std::string_view(*msg.Value) : std::string_view();
  if (error err = text::DecodeWhole(value, req)) {
    Log(err).Error("Error decoding(JSON) add/modify cloud account request", err);
    return err;
  }
  // "isAdd" is not read: a removed account or tier fails its reload and
  // stays out of the cache.
  AddUpdateCloudAccount(req.ClAcID);
  AddUpdateTierInfo(req.TierID);
  return nullptr;
}

void CAL::Stop() {
  // Later calls do nothing, and a concurrent one waits here until the first has finished, so the
  // destructor can follow an explicit Stop.
  std::call_once(stopped_, [this] {
    // Its destructor runs as the lambda is left, even by an exception, so the producer is closed
    // after the pools, the take-backs and the consumer.
    struct CloseProducer {
      CAL* self;
      ~CloseProducer() {
        if (self->syncEventProducer) (void)self->syncEventProducer->Close();
      }
    } last{this};
    CloudBrokers->Stop();
    DownloadBrokers->Stop();
    EventWorkers->Stop();
    // After the pools: their last uploads may still hand some over.
    takeBacks_->Stop();
    if (cloudAccountConsumer) (void)cloudAccountConsumer->Close();
    Log().Infof("cloudBrokers Pool stopped");
  });
}

// Only looks into the cache: unlike GetS3ObjectByID, a miss loads nothing and is not logged.
std::shared_ptr<s3mapper::S3Object> CAL::CachedAccount(CloudAccountIDT id) const {
  std::lock_guard lk(cloudAccountStoreLock);
  auto it = CloudAccountStore.find(id);
  return it == CloudAccountStore.end() ? nullptr : it->second;
}

std::shared_ptr<const TierInfo> CAL::CachedTier(TierIDT id) const {
  std::lock_guard lk(tierStoreLock);
  auto it = TierCloudAccStore.find(id);
  return it == TierCloudAccStore.end() ? nullptr : it->second;
}

std::size_t CAL::CachedAccountCount() const {
  std::lock_guard lk(cloudAccountStoreLock);
  return CloudAccountStore.size();
}

std::size_t CAL::CachedTierCount() const {
  std::lock_guard lk(tierStoreLock);
  return TierCloudAccStore.size();
}

// Without a store the result holds no CAL. Every later failure returns the CAL along with the
// error, with its pools already running, so the caller still has an object to stop.
NewCALResult NewCAL(Deps deps) {
  if (!deps.store) return {nullptr, teferr::New(teferr::ErrInternalError, "The cloud layer has no SQL store")};
  const WorkerCounts counts = WorkerCountsFor(std::getenv("DATA_THREADS"));
  auto cal = std::make_shared<CAL>(std::move(deps), counts);
  // Both process-wide hooks are set before the pools start, so no worker runs ahead of them.
  SetProcessEncPolicy(cal->deps_.keys);
  s3mapper::SetAccountSource(std::make_shared<StoreAccountSource>(cal->deps_.store, cal->deps_.decrypt));

  cal->CloudBrokers->Do("data");
  cal->DownloadBrokers->Do("download worker");
  cal->EventWorkers->Do("Data Event");
  Log().Infof("cloudBrokers Pool Inited with workers=%d", counts.cloud);
  Log().Infof("downloadBrokers Pool Inited with workers=%d", counts.download);

  if (error err = cal->InitCloudAccountStore()) {
    Log(err).Errorf("Error: %v while initializing cloudAccount.", err);
    return {cal, err};
  }
  // Once the store and the sessions are there; in the background.
  cal->takeBacks_->Resume();

  auto consumer = cal->deps_.kafka.NewConsumer("CloudAccounts");
  // Stored before the error check, so that Stop closes whatever was handed back; it skips a null
  // one.
  cal->cloudAccountConsumer = consumer.value;
  if (consumer.err || !consumer.value) {
    error err = consumer.err ? consumer.err : Errorf("no CloudAccounts consumer");
    Log(err).Errorf("Error: %v while initializing cloudAccount Consumer.", err);
    return {cal, err};
  }
  // A plain pointer, as a shared_ptr in the handler would let the consumer that the CAL owns keep
  // the CAL alive. Stop closes the consumer before the CAL is gone.
  CAL* self = cal.get();
  if (error err = cal->cloudAccountConsumer->Handle([self](mq::Message m) { return self->AddtoCloudAccount(m); })) {
    Log(err).Errorf("Error: %v while attaching MQ handler.", err);
    return {cal, err};
  }

  auto producer = cal->deps_.kafka.NewProducer();
  cal->syncEventProducer = producer.value;
  if (producer.err) {
    Log(producer.err).Errorf("Error: %v while initializing sync event producer \n", producer.err);
    return {cal, producer.err};
  }
  if (!producer.value) {
    Log().Errorf("Sync Event Producer is Empty \n");
    return {cal, Errorf("Sync Event Producer is Empty.")};
  }
  return {cal, nullptr};
}

}  // namespace tef::dcal
