// Bearer tokens made at test time: compact JWS signed with OpenSSL's HMAC.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <ctime>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tef::cjwt::testing {

// Base64 with the URL-safe alphabet and no '=' padding, as JWS needs. A tail of one byte gives two
// characters and a tail of two gives three: "f" (0x66) becomes 25 and 32, so "Zg".
inline std::string B64Url(std::string_view in) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 0x7F from being sign-extended into the other bits where char is
    // signed.
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (in.size() - i == 1) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

inline std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// The key may hold zero bytes, so pass it on with its length and not as a C string.
inline std::string RandomKey(std::size_t n = 32) {
  std::string k(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(n));
  return k;
}

inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Header and claims as given, signed with `md` (null: an empty signature).
inline std::string Sign(const nlohmann::json& header, const nlohmann::json& claims, const EVP_MD* md,
                        std::string_view key) {
  std::string input = B64Url(header.dump()) + "." + B64Url(claims.dump());
  // The signature covers the encoded text, not the JSON. A null digest still leaves the second
  // dot, so the token keeps three parts.
  return input + "." + (md ? B64Url(Hmac(md, key, input)) : std::string());
}

// Any other name, "none" included, gets SHA-256; an unsigned token needs Sign with a null digest.
inline const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return EVP_sha256();
}

// A token as the product's authentication service makes it.
inline std::string MakeToken(std::string_view key, nlohmann::json claims, std::string alg = "HS256") {
  return Sign({{"alg", alg}, {"typ", "JWT"}}, claims, DigestOf(alg), key);
}

// The start times lie a minute back and expiry an hour ahead, so the claims are current when used
// at once.
inline nlohmann::json ServerClaims() {
  return {{"sub", "agent-7"}, {"roles", "server"}, {"type", "sauth"},
          {"iat", Now() - 60}, {"nbf", Now() - 60}, {"exp", Now() + 3600}};
}

}  // namespace tef::cjwt::testing
