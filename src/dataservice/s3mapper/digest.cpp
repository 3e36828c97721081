#include "dataservice/s3mapper/digest.h"

#include <openssl/evp.h>

#include <memory>

namespace tef::s3mapper {
namespace {

// The digest, or empty when the library fails (then nothing matches it).
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

std::string Md5Base64(std::string_view bytes) {
  std::string d = Digest(EVP_md5(), bytes);
  if (d.empty()) return {};
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string Sha256Hex(std::string_view bytes) {
  std::string d = Digest(EVP_sha256(), bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace tef::s3mapper
