// The per-chunk CPU work of an upload and a download on a 4 MiB chunk,
// without the network, beside the floor: the same primitive passes run bare
// on OpenSSL. The ratio of each path to its floor is what the service adds
// around the primitives (wrappers, pool leases, the download's copy into its
// second buffer).
//
//   bench-hotpath [--benchmark_min_time=2] [--benchmark_repetitions=3]
//
// Besides Google Benchmark's table it prints one "ratio:" line per path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dataservice/dcal/dcal.h"
#include "dataservice/s3mapper/digest.h"
#include "foundation/clog/clog.h"
#include "foundation/cpool/cpool.h"
#include "foundation/crypt/crypt.h"

namespace {

using tef::cpool::Buf;
namespace crypt = tef::crypt;
namespace s3mapper = tef::s3mapper;

constexpr std::size_t kChunk = tef::dcal::kMaxChunkSize;

// One chunk of incompressible bytes, sealed once for the download paths.
struct Chunk {
  std::string plain;
  std::string plainMd5;
  tef::Secret key;
  std::string sealed;
  std::string sealedMd5;

  Chunk() : plain(kChunk, '\0'), key(crypt::GenerateEncryptKey(256)) {
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= plain.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(plain.data() + i, &v, 8);
    }
    plainMd5 = s3mapper::Md5Base64(plain);
    sealed = plain;
    if (crypt::EncryptGCM(sealed, key.View())) std::abort();
    sealedMd5 = s3mapper::Md5Base64(sealed);
  }
};

const Chunk& TheChunk() {
  static const Chunk c;
  return c;
}

// The bytes as they would lie in the buffer after the request body or the
// object was read into it. Untimed.
void Refill(benchmark::State& state, Buf& buf, std::string_view from) {
  state.PauseTiming();
  buf.resize(from.size());
  std::memcpy(buf.data(), from.data(), from.size());
  state.ResumeTiming();
}

void Done(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

// ---- The service's sequence ------------------------------------------------

// Upload task: size and MD5 check, seal in place, and the MD5 of the stored
// bytes that the put sends (a plain object reuses the first digest).
void UploadPath(benchmark::State& state, bool encrypt) {
  const Chunk& c = TheChunk();
  Buf buf = tef::cpool::GetBufFromPool();
  for (auto _ : state) {
    Refill(state, buf, c.plain);
    if (buf.size() > tef::dcal::kMaxChunkSize) state.SkipWithError("size");
    const std::string md5 = s3mapper::Md5Base64(buf.view());
    if (md5 != c.plainMd5) state.SkipWithError("md5 mismatch");
    std::string stored = md5;
    if (encrypt) {
      if (crypt::EncryptGCM(buf, c.key.View())) state.SkipWithError("seal");
      stored = s3mapper::Md5Base64(buf.view());
    }
    benchmark::DoNotOptimize(stored.data());
  }
  Done(state);
}

// Download task: MD5 check of the stored bytes, open in place, copy into a
// second pooled buffer, SHA-256 of the chunk (a plain object is hashed where
// it lies).
void DownloadPath(benchmark::State& state, bool encrypt) {
  const Chunk& c = TheChunk();
  const std::string& stored = encrypt ? c.sealed : c.plain;
  const std::string& storedMd5 = encrypt ? c.sealedMd5 : c.plainMd5;
  Buf b1 = tef::cpool::GetBufFromPool();
  for (auto _ : state) {
    Refill(state, b1, stored);
    if (s3mapper::Md5Base64(b1.view()) != storedMd5) state.SkipWithError("md5 mismatch");
    std::string sum;
    if (!encrypt) {
      sum = s3mapper::Sha256Hex(b1.view());
    } else {
      if (crypt::DecryptGCM(b1, c.key.View()) || b1.empty()) state.SkipWithError("open");
      Buf b2 = tef::cpool::GetBufFromPool();
      std::memcpy(b2.data(), b1.data(), b1.size());
      b2.resize(b1.size());
      sum = s3mapper::Sha256Hex(b2.view());
    }
    benchmark::DoNotOptimize(sum.data());
  }
  Done(state);
}

// ---- The floor: the same passes, bare -----------------------------------------

void Digest(const EVP_MD* md, const void* p, std::size_t n, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(p, n, out, &len, md, nullptr) != 1) std::abort();
}

void Seal(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const tef::Secret& key, unsigned char* p, std::size_t n) {
  unsigned char* nonce = p + n + 16;
  int outl = 0;
  if (RAND_bytes(nonce, 12) != 1 ||
      EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, p, &outl, p, static_cast<int>(n)) != 1 || EVP_EncryptFinal_ex(ctx, p + n, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p + n) != 1) {
    std::abort();
  }
}

bool Open(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const tef::Secret& key, unsigned char* p, std::size_t n) {
  int outl = 0;
  return EVP_DecryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()), p + n + 16,
                             nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, p + n) == 1 &&
         EVP_DecryptUpdate(ctx, p, &outl, p, static_cast<int>(n)) == 1 && EVP_DecryptFinal_ex(ctx, p + n, &outl) == 1;
}

struct Bare {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> buf = std::vector<unsigned char>(kChunk + 64);
  ~Bare() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  void Refill(benchmark::State& state, std::string_view from) {
    state.PauseTiming();
    std::memcpy(buf.data(), from.data(), from.size());
    state.ResumeTiming();
  }
};

void UploadFloor(benchmark::State& state, bool encrypt) {
  const Chunk& c = TheChunk();
  Bare b;
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    b.Refill(state, c.plain);
    Digest(EVP_md5(), b.buf.data(), kChunk, md);
    if (encrypt) {
      Seal(b.ctx, b.cipher, c.key, b.buf.data(), kChunk);
      Digest(EVP_md5(), b.buf.data(), kChunk + 28, md);
    }
    benchmark::DoNotOptimize(md);
  }
  Done(state);
}

void DownloadFloor(benchmark::State& state, bool encrypt) {
  const Chunk& c = TheChunk();
  Bare b;
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    b.Refill(state, encrypt ? c.sealed : c.plain);
    if (encrypt) {
      Digest(EVP_md5(), b.buf.data(), kChunk + 28, md);
      if (!Open(b.ctx, b.cipher, c.key, b.buf.data(), kChunk)) state.SkipWithError("open");
    } else {
      Digest(EVP_md5(), b.buf.data(), kChunk, md);
    }
    Digest(EVP_sha256(), b.buf.data(), kChunk, md);
    benchmark::DoNotOptimize(md);
  }
  Done(state);
}

struct Pair {
  const char* name;
  void (*path)(benchmark::State&, bool);
  void (*floor)(benchmark::State&, bool);
  bool encrypt;
};

constexpr Pair kPairs[] = {
    {"upload/plain", UploadPath, UploadFloor, false},
    {"upload/encrypted", UploadPath, UploadFloor, true},
    {"download/plain", DownloadPath, DownloadFloor, false},
    {"download/encrypted", DownloadPath, DownloadFloor, true},
};

// Keeps the CPU time per iteration of every run (the median when
// repetitions are asked for), then prints each path's ratio to its floor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        failed_ = true;
        continue;
      }
      std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && medians_.count(name)) continue;
      if (r.run_type == Run::RT_Aggregate) medians_.insert(name);
      cpuMs_[name] = r.GetAdjustedCPUTime() * Scale(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool PrintRatios() const {
    std::printf("\n%-20s %12s %12s %8s\n", "hot path (4 MiB)", "path ms", "floor ms", "ratio");
    bool ok = !failed_;
    for (const Pair& p : kPairs) {
      auto path = cpuMs_.find(std::string(p.name) + "/path");
      auto floor = cpuMs_.find(std::string(p.name) + "/floor");
      if (path == cpuMs_.end() || floor == cpuMs_.end() || floor->second <= 0) continue;
      const double ratio = path->second / floor->second;
      std::printf("%-20s %12.3f %12.3f %8.3f\n", p.name, path->second, floor->second, ratio);
      std::printf("ratio: %s %.4f %.4f %.4f\n", p.name, path->second, floor->second, ratio);
    }
    std::fflush(stdout);
    return ok;
  }

 private:
  static double Scale(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1e-6;
      case benchmark::kMicrosecond: return 1e-3;
      case benchmark::kMillisecond: return 1;
      case benchmark::kSecond: return 1e3;
    }
    return 1;
  }

  std::map<std::string, double> cpuMs_;
  std::set<std::string> medians_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Library log calls must not go looking for the configuration tree.
  tef::clog::ClogInit({.File = nullptr, .LogLevel = "error", .Cname = ""});
  for (const Pair& p : kPairs) {
    for (bool floor : {false, true}) {
      const std::string name = std::string(p.name) + (floor ? "/floor" : "/path");
      auto fn = floor ? p.floor : p.path;
      const bool enc = p.encrypt;
      benchmark::RegisterBenchmark(name.c_str(), [fn, enc](benchmark::State& s) { fn(s, enc); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  TheChunk();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.PrintRatios() ? 0 : 1;
}
