/*
 * Puts a random mix of requests on the service from one thread per client while the calling thread
 * samples the watched process, then judges the samples. The workers share atomic counters and a
 * short error list under a mutex; the ids of stored chunks stay private to the worker that
 * uploaded them. Workers and sampler stop by the same test, time over or too many errors, and the
 * verdict is reached only after all workers are joined and a last sample is taken.
 */
#include "soak.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "procstat.h"

namespace tef::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The figures are all doubles, even the counts, so that one kind of member pointer can select any
// of them for the slope and the verdict.
struct Sample {
  double seconds = 0;
  double rssMiB = 0;
  double threads = 0;
  double fds = 0;
  uint64_t requests = 0;
};

struct Counts {
  std::atomic<uint64_t> uploads{0}, downloads{0}, deletes{0}, releases{0}, errors{0};
  // The four counters are read one after another, so while workers run the sum is not an exact
  // snapshot.
  uint64_t Requests() const { return uploads + downloads + deletes + releases; }
};

// Least-squares slope of the series against time, per hour.
double SlopePerHour(const std::vector<Sample>& s, double Sample::*field, std::size_t from) {
  // The subtraction needs from to be at most s.size(), or it would wrap around; RunSoak passes a
  // fifth of the size.
  const std::size_t n = s.size() - from;
  if (n < 2) return 0;
  double mt = 0, mv = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    mt += s[i].seconds;
    mv += s[i].*field;
  }
  mt /= static_cast<double>(n);
  mv /= static_cast<double>(n);
  // Values 10, 11 and 12 at 0, 60 and 120 seconds give 120 / 7200 per second, which is 60 per
  // hour. When all times are equal den is 0 and the slope is given as 0.
  double num = 0, den = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    num += (s[i].seconds - mt) * (s[i].*field - mv);
    den += (s[i].seconds - mt) * (s[i].seconds - mt);
  }
  return den > 0 ? num / den * 3600 : 0;
}

}  // namespace

bool Plateaus(const std::vector<double>& v, double rel, double abs) {
  // With fewer than five values there is no whole fifth to drop as warm-up, so a run that short
  // cannot pass.
  if (v.size() < 5) return false;
  const std::size_t fifth = v.size() / 5;
  // Ten values give fifth 2 and mid 6, so indexes 2 to 5 are compared with 6 to 9. From five
  // values up neither range is empty, as max_element needs here.
  const std::size_t mid = fifth + (v.size() - fifth) / 2;
  const double before = *std::max_element(v.begin() + static_cast<std::ptrdiff_t>(fifth),
                                          v.begin() + static_cast<std::ptrdiff_t>(mid));
  const double after = *std::max_element(v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  // With a highest earlier value of 100, rel 0.05 and abs 16, the later values may reach 121.
  return after <= before * (1 + rel) + abs;
}

int RunSoak(const SoakOptions& o, std::vector<std::unique_ptr<Client>>& clients, const Payload& p) {
  Counts counts;
  std::mutex errMu;
  std::vector<std::string> firstErrors;
  std::atomic<std::size_t> nextChunk{0};
  const auto t0 = Clock::now();
  const auto end = t0 + o.duration;
  auto fail = [&](const tef::error& err) {
    ++counts.errors;
    std::lock_guard lk(errMu);
    if (firstErrors.size() < 5) firstErrors.push_back(tef::ErrText(err));
  };
  auto stopping = [&] { return Clock::now() >= end || counts.errors >= o.maxErrors; };

  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    // The loop changes c, so it is captured by value. The rest is captured by reference, which
    // holds because the threads are joined before these locals go away.
    threads.emplace_back([&, c] {
      char name[16];
      // Linux refuses thread names above 15 characters plus the NUL; snprintf cuts the name to
      // that.
      std::snprintf(name, sizeof name, "soak-%zu", c);
      pthread_setname_np(pthread_self(), name);
      Client& cl = *clients[c];
      // The seed depends on the client's number alone, so each client draws the same random
      // numbers in every run.
      std::mt19937_64 rng(c * 7919 + 17);
      std::vector<std::pair<std::size_t, std::string>> live;
      while (!stopping()) {
        const unsigned roll = static_cast<unsigned>(rng() % 100);
        // With fewer than two live chunks the client always uploads, so the branches below never
        // pick from an empty list. Otherwise rolls 0 to 34 upload, 35 to 69 download, 70 to 95
        // delete and 96 to 99 release. At the limit of live chunks, the upload rolls become
        // downloads.
        if (live.size() < 2 || (roll < 35 && live.size() < o.livePerClient)) {
          // The counter is shared, so clients take chunks in turn, starting over after the last
          // one; count() must not be zero.
          const std::size_t i = nextChunk.fetch_add(1) % p.count();
          cl.Prepare(i);
          auto id = cl.Upload(i);
          ++counts.uploads;
          if (id.err) {
            fail(id.err);
          } else {
            live.emplace_back(i, std::move(id.value));
          }
        } else if (roll < 70) {
          const auto& [i, id] = live[rng() % live.size()];
          ++counts.downloads;
          if (tef::error err = cl.Download(i, id)) fail(err);
        } else {
          const std::size_t at = rng() % live.size();
          // The id is copied because erase destroys the original. The entry goes before the
          // request is made, so a chunk whose delete failed is not used again.
          const std::string id = live[at].second;
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
          // Few releases: each one keeps its object in the bucket until the
          // next sweep, which deletes one object at a time. A release rate
          // above what the sweep removes would grow the bucket without bound
          // (an in-memory store then refuses puts) whatever the service does.
          const bool now = roll < 96;
          ++(now ? counts.deletes : counts.releases);
          if (tef::error err = now ? cl.Delete({&id, 1}) : cl.Release({&id, 1})) fail(err);
        }
      }
      // Leaves nothing behind.
      for (const auto& [i, id] : live) (void)cl.Delete({&id, 1});
    });
  }

  std::vector<Sample> samples;
  auto take = [&] {
    Sample s;
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.rssMiB = static_cast<double>(RssKiB(o.pid).value_or(0)) / 1024;
    s.threads = static_cast<double>(ThreadCount(o.pid).value_or(0));
    s.fds = static_cast<double>(OpenFds(o.pid).value_or(0));
    s.requests = counts.Requests();
    samples.push_back(s);
    std::printf("sample: t=%6.0fs rss=%7.1f MiB threads=%4.0f fds=%4.0f requests=%llu errors=%llu\n", s.seconds,
                s.rssMiB, s.threads, s.fds, static_cast<unsigned long long>(s.requests),
                static_cast<unsigned long long>(counts.errors.load()));
    std::fflush(stdout);
  };
  take();
  // Sample times are counted from t0 in fixed steps, so a slow sample does not push back the later
  // ones. The wait is cut into short sleeps so that a stop because of errors is noticed soon.
  for (auto next = t0 + o.sample; !stopping(); next += o.sample) {
    while (Clock::now() < next && !stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!stopping()) take();
  }
  // Joining first means the last sample and the totals below no longer change under the reader.
  for (auto& t : threads) t.join();
  take();

  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("soak: %.0f s, %zu clients, %zu-byte chunks: %llu requests (%llu uploads, %llu downloads, %llu deletes, "
              "%llu releases), %.0f/s, %llu errors\n",
              secs, clients.size(), p.size(), static_cast<unsigned long long>(counts.Requests()),
              static_cast<unsigned long long>(counts.uploads.load()),
              static_cast<unsigned long long>(counts.downloads.load()),
              static_cast<unsigned long long>(counts.deletes.load()),
              static_cast<unsigned long long>(counts.releases.load()), static_cast<double>(counts.Requests()) / secs,
              static_cast<unsigned long long>(counts.errors.load()));
  for (const auto& e : firstErrors) std::printf("error: %s\n", e.c_str());

  struct Figure {
    const char* name;
    double Sample::*field;
    double rel, abs;
  };
  // Room for an allocator's noise, and for a few threads or descriptors
  // that come and go with the requests in flight.
  const Figure figures[] = {{"rss MiB", &Sample::rssMiB, 0.05, 16},
                            {"threads", &Sample::threads, 0, 4},
                            {"fds", &Sample::fds, 0, 8}};
  // The same first fifth that Plateaus drops, so the slope leaves out the warm-up too. The slope
  // is only printed; the verdict does not use it.
  const std::size_t warm = samples.size() / 5;
  bool all = true;
  std::printf("%-8s %8s %8s %8s %8s %10s  %s\n", "figure", "start", "warm", "max", "end", "slope/h", "verdict");
  for (const Figure& f : figures) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.*f.field);
    const bool flat = Plateaus(v, f.rel, f.abs);
    all = all && flat;
    std::printf("%-8s %8.1f %8.1f %8.1f %8.1f %10.2f  %s\n", f.name, v.front(), v[std::min(warm, v.size() - 1)],
                *std::max_element(v.begin(), v.end()), v.back(), SlopePerHour(samples, f.field, warm),
                flat ? "plateaus" : "still growing");
  }
  const bool ok = all && counts.errors == 0;
  std::printf("%s\n", ok ? "soak: OK" : "soak: FAILED");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace tef::bench
