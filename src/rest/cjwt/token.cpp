#include "rest/cjwt/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::cjwt::cjwtclient {

namespace {

// Every method a token may name. Only the HMAC ones get a key.
constexpr std::array<std::string_view, 14> kKnownMethods{
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384",
    "ES512", "PS256", "PS384", "PS512", "EdDSA", "none",
};

const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::mutex g_mu;
KeySource g_keySource;       // guarded by g_mu
crypt::RsaKey g_verifyKey;   // guarded by g_mu

Secret CurrentKey() {
  KeySource src;
  {
    std::lock_guard lk(g_mu);
    src = g_keySource;
  }
  return src ? src() : crypt::KelKey();
}

// Base64url without padding, as the compact form writes its parts.
std::optional<std::string> DecodeSegment(std::string_view s) {
  static constexpr auto kTable = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
    return t;
  }();
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xffu));
    }
  }
  return out;
}

// A JSON object from a segment, or nullopt.
std::optional<nlohmann::json> DecodeObject(std::string_view seg) {
  auto bytes = DecodeSegment(seg);
  if (!bytes) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

// A time claim in whole seconds when it is a number other than zero.
std::optional<std::int64_t> TimeClaim(const Claims& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v == 0) return std::nullopt;
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v == 0) return std::nullopt;
    return v;
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (v == 0 || std::isnan(v)) return std::nullopt;
    v = std::trunc(v);
    // Out-of-range doubles would make the conversion undefined.
    if (v >= 9.2e18) return kMax;
    if (v <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

void SetKeySource(KeySource src) {
  std::lock_guard lk(g_mu);
  g_keySource = std::move(src);
}

Result<Secret> GetTokenKey(const Token& token) {
  if (HmacDigest(token.alg) == nullptr) {
    return {{}, Errorf(text::Sprintf("Unexpected signing method: %v", token.alg))};
  }
  Secret key = CurrentKey();
  if (key.empty()) return {{}, Errorf("no key to verify the token")};
  return {std::move(key), nullptr};
}

Result<Claims> VerifyToken(std::string_view token, std::int64_t now) {
  auto fail = [](const char* why) { return Result<Claims>{{}, Errorf(why)}; };

  std::size_t d1 = token.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return fail("token contains an invalid number of segments");
  }
  std::string_view headSeg = token.substr(0, d1);
  std::string_view claimSeg = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view sigSeg = token.substr(d2 + 1);

  Token t;
  auto header = DecodeObject(headSeg);
  if (!header) return fail("token header is malformed");
  t.header = std::move(*header);
  auto alg = t.header.find("alg");
  if (alg == t.header.end() || !alg->is_string()) return fail("signing method (alg) is unspecified");
  t.alg = alg->get<std::string>();
  bool known = false;
  for (auto m : kKnownMethods) known = known || m == t.alg;
  if (!known) return fail("signing method (alg) is unavailable");

  Result<Secret> key = GetTokenKey(t);
  if (key.err) return {{}, key.err};

  // The signature is checked before the claims are even parsed.
  auto sig = DecodeSegment(sigSeg);
  if (!sig) return fail("token signature is malformed");
  std::string_view signingInput = token.substr(0, d2);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(HmacDigest(t.alg), key.value.data(), static_cast<int>(key.value.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLen) == nullptr) {
    return fail("signature could not be computed");
  }
  bool match = sig->size() == macLen && CRYPTO_memcmp(sig->data(), mac, macLen) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  if (!match) return fail("signature is invalid");

  auto claims = DecodeObject(claimSeg);
  if (!claims) return fail("token claims are malformed");

  if (auto exp = TimeClaim(*claims, "exp"); exp && *exp < now) return fail("token is expired");
  if (auto iat = TimeClaim(*claims, "iat"); iat && *iat > now) return fail("token used before issued");
  if (auto nbf = TimeClaim(*claims, "nbf"); nbf && *nbf > now) return fail("token is not valid yet");
  return {std::move(*claims), nullptr};
}

std::optional<std::string> TokenFromRequest(rest::Request& r) {
  if (auto h = r.Header().Find("Authorization"); h && !h->empty()) {
    // A present header decides, even when nothing follows the prefix.
    if (h->size() > 6) {
      std::string head = h->substr(0, 7);
      for (char& c : head) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (head == "BEARER ") return h->substr(7);
    }
    return *h;
  }
  std::string arg = r.FormValue("access_token");
  if (!arg.empty()) return arg;
  return std::nullopt;
}

Result<Claims> ValidateReqToken(rest::ResponseWriter& /*w*/, rest::Request& r) {
  auto invalid = [](error why) {
    return Result<Claims>{{}, teferr::New(teferr::ErrTokenInvalidOrExpired, "User provided token invalid",
                                          std::move(why))};
  };
  auto token = TokenFromRequest(r);
  if (!token) return invalid(Errorf("no token present in request"));
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  Result<Claims> v = VerifyToken(*token, now);
  if (v.err) return invalid(v.err);
  return v;
}

error InitPublicKey() {
  auto k = crypt::ReadPublicFromKeyFiles("");
  std::lock_guard lk(g_mu);
  g_verifyKey = k.value;
  return k.err;
}

crypt::RsaKey VerifyKey() {
  std::lock_guard lk(g_mu);
  return g_verifyKey;
}

}  // namespace tef::cjwt::cjwtclient
