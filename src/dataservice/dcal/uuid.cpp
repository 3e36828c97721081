/*
 * Makes ids from 16 bytes of OpenSSL's secure random source, fixing six bits for version and
 * variant, so 122 stay random.
 */
#include "dataservice/dcal/uuid.h"

#include <openssl/rand.h>

#include <array>

namespace tef::dcal {

Result<Uuid> NewUuid() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return {{}, Errorf("secure random source failed")};
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return {Uuid(b), nullptr};
}

}  // namespace tef::dcal
