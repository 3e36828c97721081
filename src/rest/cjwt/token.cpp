#include "rest/cjwt/token.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "rest/rest/strutil.h"

namespace tef::cjwt::cjwtclient {

namespace {

// The most a token's header segment may take. A header names its method and
// type, perhaps a key id: {"alg":"HS256","typ":"JWT"} is 36 characters, one
// with a few more members some hundred. 4 KiB (3 KiB of JSON) leaves ample
// room and keeps what an unsigned header costs to parse small.
constexpr std::size_t kMaxHeaderSegment = 4096;
// The longest signature segment: a 64-byte HS512 MAC, unpadded.
constexpr std::size_t kMaxSignatureSegment = 86;

// Every method a token may name. Only the HMAC ones get a key.
constexpr std::array<std::string_view, 14> kKnownMethods{
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384",
    "ES512", "PS256", "PS384", "PS512", "EdDSA", "none",
};

// The digest of an HMAC method by name, or null; `slot` numbers the three.
const char* HmacDigest(std::string_view alg, int* slot = nullptr) {
  int i = -1;
  const char* name = nullptr;
  if (alg == "HS256") {
    i = 0;
    name = "SHA256";
  } else if (alg == "HS384") {
    i = 1;
    name = "SHA384";
  } else if (alg == "HS512") {
    i = 2;
    name = "SHA512";
  }
  if (slot != nullptr) *slot = i;
  return name;
}

// One HMAC context per digest and thread, keyed afresh on every use: the
// one-shot HMAC() fetches and builds all of it per call. A context is only
// ever initialised with a non-empty key, so no use can run on the key a
// previous one left (an empty key would tell OpenSSL to keep the old one).
class ThreadMacs {
 public:
  ThreadMacs() = default;
  ThreadMacs(const ThreadMacs&) = delete;
  ThreadMacs& operator=(const ThreadMacs&) = delete;
  ~ThreadMacs() {
    for (EVP_MAC_CTX* c : ctx_) EVP_MAC_CTX_free(c);  // frees clear their key state
  }

  // The MAC of `data` under `key`; false when it cannot be computed.
  bool Compute(std::string_view alg, const Secret& key, std::string_view data, unsigned char* out,
               std::size_t* outLen) {
    int slot = -1;
    const char* digest = HmacDigest(alg, &slot);
    if (digest == nullptr || key.empty()) return false;
    EVP_MAC_CTX*& c = ctx_[static_cast<std::size_t>(slot)];
    if (c == nullptr) c = Make(digest);
    if (c == nullptr) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(c, k, key.size(), nullptr) != 1 ||
        EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(c, out, outLen, EVP_MAX_MD_SIZE) != 1) {
      // A context left half-way is not trusted again.
      EVP_MAC_CTX_free(c);
      c = nullptr;
      return false;
    }
    return true;
  }

 private:
  static EVP_MAC_CTX* Make(const char* digest) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    if (c == nullptr) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      return nullptr;
    }
    return c;
  }

  std::array<EVP_MAC_CTX*, 3> ctx_{};
};

bool Hmac(std::string_view alg, const Secret& key, std::string_view data, unsigned char* out,
          std::size_t* outLen) {
  thread_local ThreadMacs macs;
  return macs.Compute(alg, key, data, out, outLen);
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

// True when a segment is base64url that DecodeSegment would take.
bool IsSegment(std::string_view s) {
  if (s.size() % 4 == 1) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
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

  // Until the signature holds, the token is anyone's text: only a header of
  // a size a real one has is decoded and parsed.
  if (headSeg.size() > kMaxHeaderSegment) return fail("token header is malformed");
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

  // The signature is checked before the claims are even parsed. One longer
  // than any MAC cannot match, and is not decoded.
  if (sigSeg.size() > kMaxSignatureSegment) {
    return fail(IsSegment(sigSeg) ? "signature is invalid" : "token signature is malformed");
  }
  auto sig = DecodeSegment(sigSeg);
  if (!sig) return fail("token signature is malformed");
  std::string_view signingInput = token.substr(0, d2);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLen = 0;
  if (!Hmac(t.alg, key.value, signingInput, mac, &macLen)) return fail("signature could not be computed");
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

namespace {

// The token of a non-empty "Authorization" value.
std::string_view HeaderToken(std::string_view h) {
  // A present header decides, even when nothing follows the prefix.
  if (h.size() > 6 && rest::EqualFold(h.substr(0, 7), "BEARER ")) return h.substr(7);
  return h;
}

}  // namespace

std::optional<std::string> TokenFromRequest(rest::Request& r) {
  if (const std::string* h = r.Header().FindPtr("Authorization"); h && !h->empty()) {
    return std::string(HeaderToken(*h));
  }
  std::string arg = r.FormValue("access_token");
  if (!arg.empty()) return arg;
  return std::nullopt;
}

bool HasTokenType(const Claims& claims) {
  auto type = claims.find("type");
  return type != claims.end() && type->is_string() &&
         (type->get_ref<const std::string&>() == "uauth" || type->get_ref<const std::string&>() == "sauth");
}

bool BearerHeaderVerifies(std::string_view authorization) {
  if (authorization.empty()) return false;
  auto v = VerifyToken(HeaderToken(authorization), static_cast<std::int64_t>(std::time(nullptr)));
  return !v.err && HasTokenType(v.value);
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
