/*
 * Computes MD5 and SHA-256 through OpenSSL's EVP interface and returns them as base64 or hex text.
 * The constructor starts a stream, Update feeds it and Finish ends it; the one-call forms take the
 * same path. A failed step clears ok_, which turns the later ones into no-ops and the result into
 * an empty string.
 */
#include "dataservice/s3mapper/digest.h"

#include <openssl/evp.h>

#include <utility>

namespace tef::s3mapper {
namespace {

// Fetched once: an implicit fetch on every init costs a provider look-up,
// which shows on small chunks.
const EVP_MD* Md5() {
  // A failed fetch is kept as null too, so each later MD5 stream starts with ok_ false.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string ToBase64(const std::string& d) {
  if (d.empty()) return {};
  // Base64 makes 4 characters of 3 bytes and EVP_EncodeBlock adds a NUL: the largest digest, 64
  // bytes, takes 89 of these 128.
  unsigned char out[EVP_MAX_MD_SIZE * 2];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string ToHex(const std::string& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

DigestStream::DigestStream(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
}

// The source keeps a null context and ok_ false, so its destructor frees nothing.
DigestStream::DigestStream(DigestStream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), ok_(std::exchange(other.ok_, false)) {}

DigestStream& DigestStream::operator=(DigestStream&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    ok_ = std::exchange(other.ok_, false);
  }
  return *this;
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(ctx_); }

void DigestStream::Update(std::string_view bytes) {
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::string DigestStream::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = ok_ && EVP_DigestFinal_ex(ctx_, out, &n) == 1;
  // The context is spent now: a second Finish gives an empty string and a later Update is ignored.
  ok_ = false;
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(out), n);
}

Md5Stream::Md5Stream() : DigestStream(Md5()) {}
std::string Md5Stream::Base64() { return ToBase64(Finish()); }

Sha256Stream::Sha256Stream() : DigestStream(Sha256()) {}
std::string Sha256Stream::Hex() {
  std::string d = Finish();
  return d.empty() ? std::string() : ToHex(d);
}

std::string Md5Base64(std::string_view bytes) {
  Md5Stream s;
  s.Update(bytes);
  return s.Base64();
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256Stream s;
  s.Update(bytes);
  return s.Hex();
}

}  // namespace tef::s3mapper
