// The chunks a load run moves: every chunk distinct, every byte checkable,
// without holding them all in memory. Chunk i is one of a few random base
// blocks with its last 16 bytes replaced by the run's tag and i; since the
// distinct bytes come last, its digests are finished from the base block's
// saved digest state instead of hashing the whole chunk again.
#pragma once

#include <array>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"

namespace tef::bench {

class Payload {
 public:
  static constexpr std::size_t kTail = 16;
  static constexpr std::size_t kBases = 8;

  // size >= kTail; fails when it is smaller or a digest fails.
  static tef::Result<std::unique_ptr<Payload>> Make(std::size_t size, std::size_t count, uint64_t seed);

  std::size_t size() const { return size_; }
  std::size_t count() const { return md5_.size(); }

  // The chunk is Head(i) followed by Tail(i).
  std::string_view Head(std::size_t i) const { return std::string_view(bases_[i % kBases]).substr(0, size_ - kTail); }
  std::array<char, kTail> Tail(std::size_t i) const;
  // Copies the whole chunk to dst (size() bytes).
  void CopyTo(std::size_t i, char* dst) const;
  // Exactly the chunk's bytes.
  bool Matches(std::size_t i, std::string_view got) const;

  // MD5 in standard base64 and SHA-256 in lower-case hex.
  const std::string& Md5(std::size_t i) const { return md5_[i]; }
  const std::string& Sha256(std::size_t i) const { return sha_[i]; }

 private:
  Payload(std::size_t size, uint64_t seed) : size_(size), tag_(seed) {}

  std::size_t size_;
  uint64_t tag_;
  std::vector<std::string> bases_;
  std::vector<std::string> md5_;
  std::vector<std::string> sha_;
};

}  // namespace tef::bench
