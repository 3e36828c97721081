// Load driver: N concurrent clients move a fixed count of chunks through the
// service (or straight to the object store), then fetch every one back and
// check it, then delete them. Reports throughput, latency, the service's CPU
// per GiB moved and its peak resident memory. Any error fails the run.
//
//   bench-load --mode service --url http://127.0.0.1:PORT --key-file KEY --tier ID
//              [--clients 8] [--chunks 256] [--size 4M] [--pid PID] [--store-pid PID]
//   bench-load --mode direct --endpoint http://127.0.0.1:PORT --bucket NAME
//              [--region R] [--create-bucket] ...
//
// Soak mode (--soak DURATION, service mode, --pid needed): a mixed load of
// uploads, checked downloads, deletes and releases for that long, sampling
// the service's resident memory, threads and open descriptors every
// --sample (30s) and saying whether each levels off. --tier may be given
// more than once; the clients take the tiers in turn.
//
// Direct mode takes the store's credentials from TEF_S3_ACCESS_KEY and
// TEF_S3_SECRET_KEY (the stack's env file names them so), never from the
// command line. Targets must be loopback addresses; every run is bounded by
// --max-seconds and stops by itself.
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/clog/clog.h"
#include "payload.h"
#include "procstat.h"
#include "rest/rest/duration.h"
#include "soak.h"
#include "targets.h"
#include "token.h"

namespace tef::bench {
namespace {

using Clock = std::chrono::steady_clock;

// What the command line sets, with its defaults. Zero stands for "not given" in pid, storePid,
// seed and soak; Main tests these before it measures a process or enters soak mode.
struct Options {
  std::string mode;
  std::size_t clients = 8;
  std::size_t chunks = 256;
  std::size_t size = 4u << 20;
  std::string label;
  pid_t pid = 0;
  pid_t storePid = 0;
  std::size_t maxSeconds = 600;
  std::size_t maxErrors = 10;
  std::size_t deleteBatch = 16;
  // Zero makes Parse draw a random seed.
  uint64_t seed = 0;
  // service
  std::string url;
  std::string keyFile;
  // One entry per --tier, in the order given.
  std::vector<uint32_t> tiers;
  uint64_t runId = 1;
  // soak
  std::chrono::seconds soak{0};
  std::chrono::seconds sample{30};
  std::size_t live = 16;
  // direct
  std::string endpoint;
  std::string bucket;
  std::string region;
  bool createBucket = false;
};

// Returns 2 so that callers can pass it straight on as the exit status; a run that starts and
// fails exits with 1 instead.
int Usage(const std::string& why) {
  std::fprintf(stderr,
               "bench-load: %s\n"
               "usage: bench-load --mode service --url http://127.0.0.1:PORT --key-file FILE --tier ID [--run-id N]\n"
               "       bench-load --mode direct --endpoint http://127.0.0.1:PORT --bucket NAME [--region R] "
               "[--create-bucket]\n"
               "  common: [--clients N] [--chunks N] [--size BYTES|64K|1M|4M] [--label TEXT] [--pid PID]\n"
               "          [--store-pid PID] [--max-seconds N] [--max-errors N] [--delete-batch N] [--seed N]\n"
               "  soak:   --mode service ... --pid PID --soak DURATION [--sample DURATION] [--live N]\n",
               why.c_str());
  return 2;
}

// Accepts the text only when the number takes up the whole of it: "12" parses, "12x" and an empty
// value do not, nor does a number too large for T.
template <class T>
bool ParseNum(std::string_view v, T& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

// The cast drops fractions of a second, so 500 ms becomes 0 and is refused along with zero and
// negative durations.
bool ParseSeconds(std::string_view v, std::chrono::seconds& out) {
  auto d = rest::ParseDuration(v);
  if (d.err) return false;
  out = std::chrono::duration_cast<std::chrono::seconds>(d.value);
  return out.count() > 0;
}

// Reads a byte count with an optional K or M suffix in powers of 1024: "64K" loses its suffix,
// parses as 64 and gives 65536. A bare "K" leaves nothing to parse and fails.
bool ParseSize(std::string_view v, std::size_t& out) {
  std::size_t mult = 1;
  if (!v.empty() && (v.back() == 'K' || v.back() == 'k')) mult = 1024;
  if (!v.empty() && (v.back() == 'M' || v.back() == 'm')) mult = 1024 * 1024;
  if (mult != 1) v.remove_suffix(1);
  std::size_t n = 0;
  if (!ParseNum(v, n)) return false;
  out = n * mult;
  return true;
}

// Only loopback targets: load never leaves the machine.
bool IsLoopbackURL(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) {
      std::string_view rest = url.substr(scheme.size());
      // "localhost" must be followed by a colon, a slash or the end, so that a longer host name
      // that merely begins with it is refused.
      return rest.starts_with("127.") || rest.starts_with("localhost:") || rest.starts_with("localhost/") ||
             rest == "localhost" || rest.starts_with("[::1]");
    }
  }
  return false;
}

// On a bad command line returns nullopt with status set to Usage's 2; otherwise status stays 0.
// The options may come in any order, so checks that span several of them wait until the loop is
// done.
std::optional<Options> Parse(int argc, char** argv, int& status) {
  Options o;
  status = 0;
  auto bad = [&](const std::string& why) {
    status = Usage(why);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The one option without a value, so it is taken before the code below claims the next
    // argument.
    if (a == "--create-bucket") {
      o.createBucket = true;
      continue;
    }
    if (i + 1 >= argc) return bad("missing value for " + std::string(a));
    std::string_view v = argv[++i];
    bool ok = true;
    // Text options leave ok true; the others parse first and then check their range, so a limit is
    // never tested on a failed parse. For --tier, emplace_back returns the new element and the
    // number is parsed straight into it.
    if (a == "--mode") o.mode = v;
    else if (a == "--clients") ok = ParseNum(v, o.clients) && o.clients > 0 && o.clients <= 1024;
    else if (a == "--chunks") ok = ParseNum(v, o.chunks) && o.chunks > 0;
    else if (a == "--size") ok = ParseSize(v, o.size) && o.size >= Payload::kTail;
    else if (a == "--label") o.label = v;
    else if (a == "--pid") ok = ParseNum(v, o.pid) && o.pid > 0;
    else if (a == "--store-pid") ok = ParseNum(v, o.storePid) && o.storePid > 0;
    else if (a == "--max-seconds") ok = ParseNum(v, o.maxSeconds) && o.maxSeconds > 0;
    else if (a == "--max-errors") ok = ParseNum(v, o.maxErrors) && o.maxErrors > 0;
    else if (a == "--delete-batch") ok = ParseNum(v, o.deleteBatch) && o.deleteBatch > 0;
    else if (a == "--seed") ok = ParseNum(v, o.seed);
    else if (a == "--url") o.url = v;
    else if (a == "--key-file") o.keyFile = v;
    else if (a == "--tier") ok = ParseNum(v, o.tiers.emplace_back());
    else if (a == "--soak") ok = ParseSeconds(v, o.soak);
    else if (a == "--sample") ok = ParseSeconds(v, o.sample);
    else if (a == "--live") ok = ParseNum(v, o.live) && o.live > 0;
    else if (a == "--run-id") ok = ParseNum(v, o.runId) && o.runId > 0;
    else if (a == "--endpoint") o.endpoint = v;
    else if (a == "--bucket") o.bucket = v;
    else if (a == "--region") o.region = v;
    else return bad("unknown option " + std::string(a));
    if (!ok) return bad("bad value for " + std::string(a) + ": " + std::string(v));
  }
  if (o.mode == "service") {
    if (o.url.empty() || o.keyFile.empty()) return bad("service mode needs --url and --key-file");
    if (!IsLoopbackURL(o.url)) return bad("--url must be a loopback address");
  } else if (o.mode == "direct") {
    if (o.endpoint.empty() || o.bucket.empty()) return bad("direct mode needs --endpoint and --bucket");
    if (!IsLoopbackURL(o.endpoint)) return bad("--endpoint must be a loopback address");
  } else {
    return bad("--mode must be service or direct");
  }
  // Soak mode samples the service's process while it runs, hence the pid.
  if (o.soak.count() > 0 && (o.mode != "service" || o.pid == 0)) return bad("--soak needs --mode service and --pid");
  // Joins two random_device draws into 64 bits. An explicit --seed 0 is replaced too. Direct mode
  // also puts the seed in its object keys, so runs with different seeds use different keys.
  if (o.seed == 0) o.seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  return o;
}

// Result of one Go call. done counts the items that succeeded and latMs has one entry for each of
// them; failed items appear only in errors.
struct Phase {
  std::string name;
  std::size_t done = 0;
  std::size_t errors = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  std::vector<double> latMs;

  // Sorts a copy, so latMs keeps its order. With 10 samples, q = 0.99 gives ceil(9.9) = 10, index
  // 9, the slowest one; q = 0.5 gives rank 5, index 4.
  double Pct(double q) const {
    if (latMs.empty()) return 0;
    std::vector<double> v = latMs;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    // The clamp keeps rank 0 (q = 0) from wrapping around when 1 is taken off.
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
  }
  double Max() const { return latMs.empty() ? 0 : *std::max_element(latMs.begin(), latMs.end()); }
  double PerSec(double n) const { return seconds > 0 ? n / seconds : 0; }

  // The rate is in items, which for the delete phase are batches; Main overwrites chunks_per_s
  // there.
  nlohmann::json Json() const {
    return {{"done", done},
            {"errors", errors},
            {"seconds", seconds},
            {"chunks_per_s", PerSec(static_cast<double>(done))},
            {"mib_per_s", PerSec(static_cast<double>(bytes) / (1 << 20))},
            {"p50_ms", Pct(0.50)},
            {"p99_ms", Pct(0.99)},
            {"max_ms", Max()}};
  }
};

// Shared by the clients of one run.
class Run {
 public:
  // ids_ gets its full size here and is not resized later, so upload threads can write their own
  // slots without a lock.
  Run(const Options& o, Target& target) : o_(o), target_(target), ids_(o.chunks) {}

  // Call this before Go, which starts one thread per client and compares the clock with deadline_.
  // The deadline is set once the clients exist, so making them costs none of the time limit, and
  // the phases share that one limit.
  tef::error MakeClients() {
    for (std::size_t i = 0; i < o_.clients; ++i) {
      auto c = target_.NewClient();
      if (c.err) return c.err;
      clients_.push_back(std::move(c.value));
    }
    deadline_ = Clock::now() + std::chrono::seconds(o_.maxSeconds);
    return nullptr;
  }

  std::vector<std::unique_ptr<Client>>& Clients() { return clients_; }

  using Work = std::function<tef::error(Client&, std::size_t)>;
  using Prep = std::function<void(Client&, std::size_t)>;

  // One phase: each client takes the next item until none is left, the
  // deadline passes or too many errors were seen. `prep` runs untimed
  // before each item.
  Phase Go(const std::string& name, std::size_t items, uint64_t bytesPerItem, const Work& work,
           const Prep& prep = nullptr) {
    Phase ph;
    ph.name = name;
    // Hands each index to exactly one thread. A fast client simply takes more items; there is no
    // fixed share per client.
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      // c is captured by value because the loop goes on changing it; the rest can be references,
      // since the threads are joined before this function returns.
      threads.emplace_back([&, c] {
        // Linux limits a thread name to 16 bytes with its terminator; with at most 1024 clients
        // the longest is "load-1023".
        char tname[16];
        std::snprintf(tname, sizeof tname, "load-%zu", c);
        pthread_setname_np(pthread_self(), tname);
        // Kept per thread and merged once at the end, so that successful items do not contend for
        // mu.
        std::vector<double> lat;
        std::size_t done = 0;
        for (;;) {
          // errors_ counts over the whole run, not this phase: once the limit is reached, later
          // phases stop before their first item.
          if (errors_.load() >= o_.maxErrors) break;
          // Tested between items, so a call already under way is not cut short. Each thread that
          // finds the deadline passed records its own failure in the run's errors, not in
          // ph.errors.
          if (Clock::now() > deadline_) {
            Fail(tef::Errorf(name + ": the run passed its time limit of " + std::to_string(o_.maxSeconds) + " s"));
            break;
          }
          const std::size_t i = next.fetch_add(1);
          if (i >= items) break;
          // Left out of the item's latency, but the phase's wall time, and so its throughput,
          // includes it.
          if (prep) prep(*clients_[c], i);
          const auto s = Clock::now();
          tef::error err;
          // An exception that left the thread function would end the process, so it is turned into
          // an ordinary failed item.
          try {
            err = work(*clients_[c], i);
          } catch (const std::exception& e) {
            err = tef::Errorf(name + ": " + e.what());
          }
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
          // A failed item is not retried and adds no latency sample; the thread goes on to the
          // next one.
          if (err) {
            Fail(err);
            std::lock_guard lk(mu);
            ++ph.errors;
            continue;
          }
          lat.push_back(ms);
          ++done;
        }
        std::lock_guard lk(mu);
        ph.latMs.insert(ph.latMs.end(), lat.begin(), lat.end());
        ph.done += done;
      });
    }
    // After the joins no thread touches ph any more, so it is read without the lock.
    for (auto& t : threads) t.join();
    ph.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ph.bytes = bytesPerItem * ph.done;
    return ph;
  }

  // Counts each error but keeps the text of the first five. The count is atomic so that workers
  // can poll it without taking errMu_.
  void Fail(const tef::error& err) {
    errors_.fetch_add(1);
    std::lock_guard lk(errMu_);
    if (firstErrors_.size() < 5) firstErrors_.push_back(tef::ErrText(err));
  }

  std::vector<std::string>& ids() { return ids_; }
  std::size_t errors() const { return errors_.load(); }
  // Returned without taking errMu_: read it when no phase is running.
  const std::vector<std::string>& firstErrors() const { return firstErrors_; }

 private:
  const Options& o_;
  Target& target_;
  std::vector<std::unique_ptr<Client>> clients_;
  // Ids by chunk index; an empty string marks a chunk that was not uploaded.
  std::vector<std::string> ids_;
  Clock::time_point deadline_;
  std::atomic<std::size_t> errors_{0};
  std::mutex errMu_;
  std::vector<std::string> firstErrors_;
};

// Uses the largest unit that divides evenly: 4194304 gives "4 MiB", 65536 "64 KiB", and 1536 stays
// "1536 B".
std::string SizeText(std::size_t n) {
  if (n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

// A variable that is set but empty counts as unset.
std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

// Exit status: 2 when the options, payload, key, token or store cannot be set up, 1 when the
// clients cannot be made or the run fails, 0 otherwise. Soak mode returns RunSoak's own result.
int Main(int argc, char** argv) {
  int status = 0;
  auto parsed = Parse(argc, argv, status);
  if (!parsed) return status;
  const Options& o = *parsed;

  // Library log calls must not go looking for the configuration tree.
  clog::ClogInit({.File = nullptr, .LogLevel = "fatal", .Cname = ""});
  // Done while the process has not yet started its client threads, as libcurl asks of its global
  // setup.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto payload = Payload::Make(o.size, o.chunks, o.seed);
  if (payload.err) return Usage(tef::ErrText(payload.err));
  const Payload& p = *payload.value;

  std::unique_ptr<Target> target;
  if (o.mode == "service") {
    auto key = ReadKeyFile(o.keyFile);
    if (key.err) return Usage(tef::ErrText(key.err));
    // Valid for an hour beyond the run's time limit (600 s gives 4200 s), so the token does not
    // expire during the timed phases.
    auto token = MakeServerToken(key.value, std::chrono::seconds(o.maxSeconds + 3600));
    if (token.err) return Usage(tef::ErrText(token.err));
    ServiceTargetOptions so;
    so.url = o.url;
    so.token = std::move(token.value);
    so.tiers = o.tiers;
    so.runId = o.runId;
    target = NewServiceTarget(std::move(so), p);
  } else {
    DirectTargetOptions d;
    d.endpoint = o.endpoint;
    d.bucket = o.bucket;
    // The option wins, then the environment, then the default.
    d.region = o.region.empty() ? Env("TEF_S3_REGION", "us-east-1") : o.region;
    d.accessKey = Env("TEF_S3_ACCESS_KEY", "bench");
    d.secretKey = tef::Secret(Env("TEF_S3_SECRET_KEY", "bench"));
    char prefix[40];
    // Six characters, 16 hex digits and a dash make 23, well within the buffer. Repeating a seed
    // repeats the keys.
    std::snprintf(prefix, sizeof prefix, "bench-%016llx-", static_cast<unsigned long long>(o.seed));
    d.keyPrefix = prefix;
    if (o.createBucket) {
      s3mapper::Credentials creds{d.accessKey, d.secretKey, ""};
      auto acct = s3mapper::Initialize(d.endpoint, d.region, &creds);
      // An existing bucket answers an error here; the run itself will tell
      // whether the bucket is usable.
      if (!acct.err) acct.value->CreateBucket(d.bucket, d.region);
    }
    // d is moved from here, so the bucket's creation above, which reads it, has to come first.
    auto t = NewDirectTarget(std::move(d), p);
    if (t.err) return Usage("cannot open the store: " + tef::ErrText(t.err));
    target = std::move(t.value);
  }

  // Declared after the payload and the target, so it is destroyed before them; the clients it owns
  // may refer to both.
  Run run(o, *target);
  if (tef::error err = run.MakeClients()) {
    std::fprintf(stderr, "bench-load: %s\n", tef::ErrText(err).c_str());
    return 1;
  }

  // Soak mode uses the same clients but its own loop, and ends here without the three phases or
  // the JSON line.
  if (o.soak.count() > 0) {
    SoakOptions so;
    so.duration = o.soak;
    so.sample = o.sample;
    so.livePerClient = o.live;
    so.maxErrors = o.maxErrors;
    so.pid = o.pid;
    const int rc = RunSoak(so, run.Clients(), p);
    run.Clients().clear();
    curl_global_cleanup();
    return rc;
  }

  // The peak is reset before the starting figures are read. When the reset fails, the peak covers
  // the process's whole life, and the report marks it "(since start)".
  const bool peakReset = o.pid > 0 && ResetPeakRss(o.pid);
  const bool storePeakReset = o.storePid > 0 && ResetPeakRss(o.storePid);
  // What the process already holds when the run starts: the peak minus this
  // is what the run itself added.
  const auto rss0 = o.pid > 0 ? RssKiB(o.pid) : std::nullopt;
  const auto storeRss0 = o.storePid > 0 ? RssKiB(o.storePid) : std::nullopt;
  // Empty when no pid was given; cpuLine then leaves that process out of the report.
  const auto cpu0 = o.pid > 0 ? CpuSeconds(o.pid) : std::nullopt;
  const auto storeCpu0 = o.storePid > 0 ? CpuSeconds(o.storePid) : std::nullopt;
  const double self0 = SelfCpuSeconds();
  const auto wall0 = Clock::now();

  auto& ids = run.ids();
  // Prepare goes in as the prep step, so filling the buffer does not count as upload latency.
  Phase up = run.Go("upload", o.chunks, o.size, [&](Client& c, std::size_t i) -> tef::error {
    auto id = c.Upload(i);
    if (id.err) return id.err;
    ids[i] = std::move(id.value);
    return nullptr;
  }, [](Client& c, std::size_t i) { c.Prepare(i); });
  // Maps the download's item numbers to chunk indexes and skips failed uploads: if only chunks 0
  // and 2 were stored, item 1 fetches chunk 2 and checks it against chunk 2's payload.
  std::vector<std::size_t> stored;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i].empty()) stored.push_back(i);
  }
  Phase down = run.Go("download", stored.size(), o.size, [&](Client& c, std::size_t k) {
    return c.Download(stored[k], ids[stored[k]]);
  });
  // Delete takes a span, so the ids must lie side by side without the gaps of failed uploads.
  std::vector<std::string> storedIds;
  for (std::size_t i : stored) storedIds.push_back(ids[i]);
  // Rounds up: 250 ids in batches of 16 give 265 / 16 = 16 batches, the last starting at 240 with
  // min(16, 10) = 10 ids. With no ids there are no batches.
  const std::size_t batches = (storedIds.size() + o.deleteBatch - 1) / o.deleteBatch;
  Phase del = run.Go("delete", batches, 0, [&](Client& c, std::size_t b) {
    const std::size_t from = b * o.deleteBatch;
    const std::size_t n = std::min(o.deleteBatch, storedIds.size() - from);
    return c.Delete(std::span<const std::string>(storedIds).subspan(from, n));
  });

  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double selfCpu = SelfCpuSeconds() - self0;
  const auto cpu1 = o.pid > 0 ? CpuSeconds(o.pid) : std::nullopt;
  const auto storeCpu1 = o.storePid > 0 ? CpuSeconds(o.storePid) : std::nullopt;
  const auto peak = o.pid > 0 ? PeakRssKiB(o.pid) : std::nullopt;
  const auto storePeak = o.storePid > 0 ? PeakRssKiB(o.storePid) : std::nullopt;
  // Counts both directions: 256 chunks of 4 MiB sent and fetched back make 2 GiB.
  const double gib = static_cast<double>(up.bytes + down.bytes) / double(1 << 30);

  const std::string title =
      o.mode + (o.label.empty() ? "" : "/" + o.label) + " size=" + SizeText(o.size) + " clients=" +
      std::to_string(o.clients) + " chunks=" + std::to_string(o.chunks);
  std::printf("== %s\n", title.c_str());
  std::printf("%-9s %7s %6s %10s %9s %9s %9s %9s\n", "phase", "chunks", "errors", "chunks/s", "MiB/s", "p50 ms",
              "p99 ms", "max ms");
  for (const Phase* ph : {&up, &down, &del}) {
    // For deletes, done counts batches, so the rate is taken from the number of ids instead.
    const double n = ph == &del ? static_cast<double>(storedIds.size()) : static_cast<double>(ph->done);
    std::printf("%-9s %7zu %6zu %10.1f %9.1f %9.2f %9.2f %9.2f\n", ph->name.c_str(), ph->done, ph->errors,
                ph->PerSec(n), ph->PerSec(static_cast<double>(ph->bytes) / (1 << 20)), ph->Pct(0.5), ph->Pct(0.99),
                ph->Max());
  }

  nlohmann::json j = {{"mode", o.mode},     {"label", o.label},    {"size", o.size},
                      {"clients", o.clients}, {"chunks", o.chunks}, {"wall_s", wall},
                      {"gib_moved", gib},   {"upload", up.Json()}, {"download", down.Json()},
                      {"delete", del.Json()}, {"driver_cpu_s", selfCpu}};
  // Replaces the batch rate that Json() computed with chunks per second, as in the table.
  j["delete"]["chunks_per_s"] = del.PerSec(static_cast<double>(storedIds.size()));
  // Prints one process's figures and adds them to the JSON under key. Without both CPU readings it
  // does neither; a missing memory figure is left out of the text but written as 0 in the JSON.
  auto cpuLine = [&](const char* who, const std::optional<double>& c0, const std::optional<double>& c1,
                     const std::optional<uint64_t>& r0, const std::optional<uint64_t>& pk, bool reset,
                     const char* key) {
    if (!c0 || !c1) return;
    const double cpu = *c1 - *c0;
    // Nothing moved means gib is 0, so the division is skipped and 0 reported.
    std::printf("%s CPU: %.2f s for %.3f GiB moved = %.2f s/GiB", who, cpu, gib, gib > 0 ? cpu / gib : 0.0);
    if (r0) std::printf("; RSS at start %.1f MiB", static_cast<double>(*r0) / 1024);
    if (pk) std::printf("; peak RSS %.1f MiB%s", static_cast<double>(*pk) / 1024, reset ? "" : " (since start)");
    std::printf("\n");
    j[key] = {{"cpu_s", cpu}, {"cpu_s_per_gib", gib > 0 ? cpu / gib : 0.0},
              {"start_rss_mib", r0 ? static_cast<double>(*r0) / 1024 : 0.0},
              {"peak_rss_mib", pk ? static_cast<double>(*pk) / 1024 : 0.0}, {"peak_since_start", !reset}};
  };
  cpuLine("service", cpu0, cpu1, rss0, peak, peakReset, "service");
  cpuLine("store", storeCpu0, storeCpu1, storeRss0, storePeak, storePeakReset, "store");
  std::printf("driver CPU: %.2f s\n", selfCpu);

  // Uploads and downloads must also reach the full chunk count; the delete phase is judged by its
  // errors alone.
  const bool ok = run.errors() == 0 && up.done == o.chunks && down.done == o.chunks;
  j["ok"] = ok;
  j["errors"] = run.errors();
  j["first_errors"] = run.firstErrors();
  for (const auto& e : run.firstErrors()) std::printf("error: %s\n", e.c_str());
  if (!ok) std::printf("FAILED: %zu error(s)\n", run.errors());
  // Compact output keeps the result on one line. The replace handler matters because a label or
  // error text with invalid UTF-8 would otherwise make dump throw.
  std::printf("json: %s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  curl_global_cleanup();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tef::bench

int main(int argc, char** argv) { return tef::bench::Main(argc, argv); }
