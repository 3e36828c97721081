/*
 * Fills eight base blocks from a generator seeded by the caller, hashes each block's head once per
 * digest, and finishes both sums for every chunk from those saved states. Make does all the work
 * that can fail and returns either a complete object or an error; afterwards the object is only
 * read, through const methods. Tail, CopyTo and Matches rebuild a chunk from the same block and
 * index that its sums were made from, so bytes and sums agree.
 */
#include "payload.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

namespace tef::bench {
namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx NewCtx() { return MdCtx(EVP_MD_CTX_new(), &EVP_MD_CTX_free); }

// Digest state over a base block's head, finished per chunk with its tail.
// Null when the library fails.
MdCtx Prefix(const EVP_MD* md, std::string_view head) {
  MdCtx c = NewCtx();
  if (!c || EVP_DigestInit_ex(c.get(), md, nullptr) != 1 || EVP_DigestUpdate(c.get(), head.data(), head.size()) != 1) {
    c.reset();
  }
  return c;
}

// Empty when the library fails.
std::string Finish(const MdCtx& prefix, const char* tail, std::size_t n) {
  MdCtx c = NewCtx();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The prefix is copied because finishing ends a context, and one prefix serves every chunk that
  // shares its base block.
  if (!c || EVP_MD_CTX_copy_ex(c.get(), prefix.get()) != 1 || EVP_DigestUpdate(c.get(), tail, n) != 1 ||
      EVP_DigestFinal_ex(c.get(), out, &len) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Base64(const std::string& raw) {
  // EVP_EncodeBlock also writes a closing NUL: a 16-byte MD5 takes 24 characters plus one. Input
  // above 45 bytes would not fit here.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string Hex(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

tef::Result<std::unique_ptr<Payload>> Payload::Make(std::size_t size, std::size_t count, uint64_t seed) {
  if (size < kTail) return {nullptr, tef::Errorf("chunk size below 16 bytes")};
  std::unique_ptr<Payload> p(new Payload(size, seed));
  std::mt19937_64 rng(seed);
  p->bases_.resize(kBases);
  std::vector<MdCtx> md5s, shas;
  for (auto& b : p->bases_) {
    b.resize(size);
    // The last copy is cut to what is left of the block: a size of 20 is filled by copies of 8, 8
    // and 4 bytes.
    for (std::size_t i = 0; i < size; i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    md5s.push_back(Prefix(EVP_md5(), std::string_view(b).substr(0, size - kTail)));
    shas.push_back(Prefix(EVP_sha256(), std::string_view(b).substr(0, size - kTail)));
    if (!md5s.back() || !shas.back()) return {nullptr, tef::Errorf("digest set-up failed")};
  }
  p->md5_.reserve(count);
  p->sha_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto t = p->Tail(i);
    std::string md5 = Finish(md5s[i % kBases], t.data(), t.size());
    std::string sha = Finish(shas[i % kBases], t.data(), t.size());
    if (md5.empty() || sha.empty()) return {nullptr, tef::Errorf("digest failed")};
    p->md5_.push_back(Base64(md5));
    p->sha_.push_back(Hex(sha));
  }
  return {std::move(p), nullptr};
}

// Bytes 0 to 7 hold the tag and bytes 8 to 15 the index, both in the machine's byte order. The
// index tells apart chunks with the same head: 3 and 11 both use base block 3.
std::array<char, Payload::kTail> Payload::Tail(std::size_t i) const {
  std::array<char, kTail> t{};
  const uint64_t idx = i;
  std::memcpy(t.data(), &tag_, 8);
  std::memcpy(t.data() + 8, &idx, 8);
  return t;
}

void Payload::CopyTo(std::size_t i, char* dst) const {
  const std::string_view h = Head(i);
  std::memcpy(dst, h.data(), h.size());
  const auto t = Tail(i);
  std::memcpy(dst + h.size(), t.data(), t.size());
}

bool Payload::Matches(std::size_t i, std::string_view got) const {
  // The length is checked first because both comparisons below read a full chunk from got.
  if (got.size() != size_) return false;
  const std::string_view h = Head(i);
  const auto t = Tail(i);
  return std::memcmp(got.data(), h.data(), h.size()) == 0 &&
         std::memcmp(got.data() + h.size(), t.data(), t.size()) == 0;
}

}  // namespace tef::bench
