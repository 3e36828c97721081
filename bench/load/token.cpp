/*
 * Loads a raw key from a file and signs a JSON Web Token with it by HMAC-SHA-256. Header and
 * claims are each encoded, joined by a dot and signed as that text, and the encoded signature is
 * added after a second dot. Key and finished token are handed over as tef::Secret, and failures
 * come back as errors in the result.
 */
#include "token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tef::bench {
namespace {

std::string Base64Url(std::string_view raw) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. A 32-byte signature needs 45; 44 are kept and 43 remain without the padding.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

tef::Result<tef::Secret> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, tef::Errorf("cannot open the key file " + path + ": " + std::strerror(errno))};
  // Every byte of the file counts, so a 32-byte key followed by a newline is refused as 33 bytes.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tef::Secret key(std::move(bytes));
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return {{}, tef::Errorf("the key file " + path + " must hold 16, 24 or 32 raw bytes (holds " +
                            std::to_string(key.size()) + ")")};
  }
  return {std::move(key), nullptr};
}

tef::Result<tef::Secret> MakeServerToken(const tef::Secret& key, std::chrono::seconds lifetime) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  const nlohmann::json claims = {{"type", "sauth"},
                                 {"sub", "bench-load"},
                                 {"roles", "server"},
                                 {"iat", now},
                                 {"exp", now + lifetime.count()}};
  // The signature covers exactly this encoded text, so the same string must go into the token;
  // dumping the JSON again in another form would not match.
  std::string signing = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &macLen) == nullptr) {
    return {{}, tef::Errorf("HMAC failed")};
  }
  std::string token = signing + "." + Base64Url(std::string_view(reinterpret_cast<char*>(mac), macLen));
  // Unlike a plain memset before the function ends, this clearing is not optimised away.
  OPENSSL_cleanse(mac, sizeof mac);
  return {tef::Secret(std::move(token)), nullptr};
}

}  // namespace tef::bench
