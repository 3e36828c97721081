// Digests of request and object bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace tef::s3mapper {

// MD5 of the bytes in standard base64 (24 characters, "==" at the end).
std::string Md5Base64(std::string_view bytes);
// SHA-256 of the bytes in lower-case hex.
std::string Sha256Hex(std::string_view bytes);

// A digest taken piece by piece, while the bytes are still in cache (as they
// arrive, or block by block beside other work on them). Fed in order, it
// gives what the one-call form gives for all the pieces together.
class DigestStream {
 public:
  DigestStream(DigestStream&& other) noexcept;
  DigestStream& operator=(DigestStream&& other) noexcept;
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  ~DigestStream();

  void Update(std::string_view bytes);
  void Update(std::span<const std::byte> bytes) {
    Update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 protected:
  explicit DigestStream(const EVP_MD* md);
  // The raw digest, once; empty when the library failed (then nothing
  // matches it).
  std::string Finish();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

class Md5Stream final : public DigestStream {
 public:
  Md5Stream();
  // As Md5Base64 gives it; ends the stream.
  std::string Base64();
};

class Sha256Stream final : public DigestStream {
 public:
  Sha256Stream();
  // As Sha256Hex gives it; ends the stream.
  std::string Hex();
};

}  // namespace tef::s3mapper
