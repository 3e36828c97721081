/*
 * Implements a byte string that is wiped whenever it is moved from, overwritten, cleared or
 * destroyed, with WipeBytes doing the work for each case.
 */
#include "foundation/base/secret.h"

#include <openssl/crypto.h>

#include <ostream>

namespace tef {

void WipeBytes(std::string& s) {
  // The whole capacity: a moved-from or shortened string keeps old bytes
  // past its length.
  s.resize(s.capacity());
  // A plain memset before the clear could be optimized away as a dead store; OPENSSL_cleanse is
  // not.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Secret::Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { WipeBytes(o.bytes_); }

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) Assign(o.bytes_);
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    WipeBytes(bytes_);
    bytes_ = std::move(o.bytes_);
    WipeBytes(o.bytes_);
  }
  return *this;
}

Secret::~Secret() { WipeBytes(bytes_); }

// The argument must not view this object's own bytes, because they are wiped before the copy.
void Secret::Assign(std::string_view bytes) {
  WipeBytes(bytes_);
  bytes_.assign(bytes.data(), bytes.size());
}

void Secret::Clear() { WipeBytes(bytes_); }

bool operator==(const Secret& a, const Secret& b) {
  if (a.bytes_.size() != b.bytes_.size()) return false;
  if (a.bytes_.empty()) return true;
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::kMask; }

}  // namespace tef
