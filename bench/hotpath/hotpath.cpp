// The per-chunk CPU work of an upload and a download on a 4 MiB chunk,
// without the network, beside the floor: the same primitive passes run bare
// on OpenSSL. The ratio of each path to its floor is what the service adds
// around the primitives (wrappers, pool leases, the pieces it hashes as the
// bytes arrive, the download's second buffer).
//
// The service takes some digests as the bytes land in its buffer (the
// upload's MD5 as the body arrives, the stored bytes' MD5 and a plain
// chunk's SHA-256 as the object arrives), so each path starts with the
// bytes' arrival: copied into the buffer piece by piece, as the socket
// reads deliver them. Each floor starts with the same copy, in one piece,
// and the time of that copy alone ("arrival") is taken off both before the
// ratio: what is left is the digest and cipher work and what the service
// adds to it.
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
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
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

// Pieces in which the bytes arrive: a read of the request body from the
// client's socket, and a piece libcurl hands on from the store's answer.
constexpr std::size_t kBodyPiece = 64 * 1024;
constexpr std::size_t kObjectPiece = 16 * 1024;

void Done(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

// The bytes land in `buf` piece by piece; `onPiece` sees each piece where it
// landed, as the service's readers hand it on.
template <class F>
void Arrive(Buf& buf, std::string_view from, std::size_t piece, F&& onPiece) {
  buf.resize(from.size());
  for (std::size_t off = 0; off < from.size(); off += piece) {
    const std::size_t k = std::min(piece, from.size() - off);
    std::memcpy(buf.data() + off, from.data() + off, k);
    onPiece(std::span<const std::byte>(buf.data() + off, k));
  }
}

// ---- The service's sequence ------------------------------------------------

// Upload: the body's MD5 as it arrives; the task's size and MD5 check, and
// for an encrypted tier the seal in place with the stored bytes' MD5 taken
// block by block (a plain object is stored under the body's MD5).
void UploadPath(benchmark::State& state, bool encrypt) {
  const Chunk& c = TheChunk();
  Buf buf = tef::cpool::GetBufFromPool();
  for (auto _ : state) {
    s3mapper::Md5Stream body;
    Arrive(buf, c.plain, kBodyPiece, [&](std::span<const std::byte> p) { body.Update(p); });
    if (buf.size() > tef::dcal::kMaxChunkSize) state.SkipWithError("size");
    const std::string md5 = body.Base64();
    if (md5 != c.plainMd5) state.SkipWithError("md5 mismatch");
    std::string stored = md5;
    if (encrypt) {
      s3mapper::Md5Stream sealed;
      if (crypt::EncryptGCM(buf, c.key.View(), [&](std::span<const std::byte> b) { sealed.Update(b); })) {
        state.SkipWithError("seal");
      }
      stored = sealed.Base64();
    }
    benchmark::DoNotOptimize(stored.data());
  }
  Done(state);
}

// Download: the stored bytes' MD5 (and a plain chunk's SHA-256) as the
// object arrives, the MD5 check, and for an encrypted object the open into a
// second pooled buffer with the chunk's SHA-256 taken block by block.
void DownloadPath(benchmark::State& state, bool encrypt) {
  const Chunk& c = TheChunk();
  const std::string& stored = encrypt ? c.sealed : c.plain;
  const std::string& storedMd5 = encrypt ? c.sealedMd5 : c.plainMd5;
  Buf b1 = tef::cpool::GetBufFromPool();
  for (auto _ : state) {
    s3mapper::Md5Stream md5;
    s3mapper::Sha256Stream sha;
    Arrive(b1, stored, kObjectPiece, [&](std::span<const std::byte> p) {
      md5.Update(p);
      if (!encrypt) sha.Update(p);
    });
    if (md5.Base64() != storedMd5) state.SkipWithError("md5 mismatch");
    std::string sum;
    if (!encrypt) {
      sum = sha.Hex();
    } else {
      Buf b2 = tef::cpool::GetBufFromPool();
      s3mapper::Sha256Stream plainSha;
      if (crypt::DecryptGCMInto(b1.span(), b2, c.key.View(), [&](std::span<const std::byte> b) { plainSha.Update(b); }) ||
          b2.empty()) {
        state.SkipWithError("open");
      }
      sum = plainSha.Hex();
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
  // The bytes' arrival, in one piece.
  void Arrive(std::string_view from) { std::memcpy(buf.data(), from.data(), from.size()); }
};

void UploadFloor(benchmark::State& state, bool encrypt) {
  const Chunk& c = TheChunk();
  Bare b;
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    b.Arrive(c.plain);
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
    b.Arrive(encrypt ? c.sealed : c.plain);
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

// The arrival alone: the copy both sides start with.
void Arrival(benchmark::State& state) {
  const Chunk& c = TheChunk();
  Bare b;
  for (auto _ : state) {
    b.Arrive(c.sealed);
    benchmark::DoNotOptimize(b.buf.data());
    benchmark::ClobberMemory();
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

  // Both times less the arrival's copy, which is not the service's work.
  bool PrintRatios() const {
    auto arrival = cpuMs_.find("arrival");
    const double copy = arrival == cpuMs_.end() ? 0 : arrival->second;
    std::printf("\narrival (one 4 MiB copy): %.3f ms, taken off both sides\n", copy);
    std::printf("%-20s %12s %12s %8s\n", "hot path (4 MiB)", "path ms", "floor ms", "ratio");
    bool ok = !failed_;
    for (const Pair& p : kPairs) {
      auto path = cpuMs_.find(std::string(p.name) + "/path");
      auto floor = cpuMs_.find(std::string(p.name) + "/floor");
      if (path == cpuMs_.end() || floor == cpuMs_.end() || floor->second - copy <= 0) continue;
      const double pathMs = path->second - copy;
      const double floorMs = floor->second - copy;
      const double ratio = pathMs / floorMs;
      std::printf("%-20s %12.3f %12.3f %8.3f\n", p.name, pathMs, floorMs, ratio);
      std::printf("ratio: %s %.4f %.4f %.4f\n", p.name, pathMs, floorMs, ratio);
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
  benchmark::RegisterBenchmark("arrival", Arrival)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  TheChunk();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.PrintRatios() ? 0 : 1;
}
