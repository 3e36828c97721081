// The bearer-token check end to end: a protected route on a real server, a
// real HTTP client, tokens signed at test time.
#include <openssl/encoder.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "cjwt_tokens.h"
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "http_harness.h"
#include "rest/cjwt/auth_adapter.h"
#include "rest/cjwt/token.h"
#include "rest/rest/adapters.h"
#include "rest/rest/router.h"

namespace tef::cjwt {
namespace {

using ::tef::testenv::ReadFile;

using json = nlohmann::json;
using rest::testing::Call;
using rest::testing::CallOptions;
using rest::testing::TestServer;
using namespace cjwt::testing;

constexpr const char* kServerPath = "/api/v1/objects/download_chunk";  // role "server"
constexpr const char* kExecPath = "/api/v1/data/delete_chunk";         // role "executeadmin"
// Start of the detail text when the token itself can't be verified; the cases append the reason to
// it. It is compared byte for byte, so it has to follow the server's wording. Refusals for type,
// role or subject carry a short detail without this prefix.
constexpr const char* kDetailPrefix = "Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, ";

// A route chain as the service builds its external routes; the handler
// answers "user|role" from the request context.
class ProtectedRoutes : public ::testing::Test {
 protected:
  // The key source is global to the process, so each test installs its own and TearDown clears it.
  // The lambda holds a copy of the key and doesn't depend on the fixture's lifetime.
  void SetUp() override {
    key_ = RandomKey();
    cjwtclient::SetKeySource([k = key_] { return Secret(k); });
    auto handler = rest::ErrorHandler([this](rest::ResponseWriter& w, rest::Request& r) -> error {
      calls_++;
      rest::Context ctx = rest::GetContext(r);
      const auto* user = ctx.Value<std::string>(rest::kUserKey);
      const auto* role = ctx.Value<std::string>(rest::kRoleKey);
      w.WriteHeader(200);
      w.Write((user ? *user : "<none>") + "|" + (role ? *role : "<none>"));
      return nullptr;
    });
    // Called once per route: each gets its own adapters around the same handler, so calls_ counts
    // both routes together.
    auto chain = [&] {
      return rest::Adapt(handler, {rest::ValidateAuthToken(), rest::ContextErrorAdapter(), rest::Logger(),
                                   rest::WithContext()});
    };
    router_ = rest::NewRouter({{"Download", "POST", kServerPath, chain()}, {"Delete", "POST", kExecPath, chain()}},
                              false, "");
    server_ = std::make_unique<TestServer>(router_->AsHandler());
  }
  // The server goes first, while the router, the handler's fixture and the key source that its
  // requests use are still there.
  void TearDown() override {
    server_.reset();
    cjwtclient::SetKeySource(nullptr);
  }

  std::string Key() const { return key_; }

  std::string key_;
  std::atomic<int> calls_{0};
  std::shared_ptr<rest::Router> router_;
  std::unique_ptr<TestServer> server_;
};

// A reply with the members of its error object pulled out. The three texts stay empty on status
// 200, and also when the body isn't a JSON object with an "error" member, so a comparison with an
// expected code then fails.
struct Answer {
  long status = 0;
  std::string body;
  std::string code, message, detail;
};

// Sends one request and blocks until it is answered. The form content type is added only for a
// non-empty form, so the header and query cases go out without it.
Answer Post(TestServer& srv, const std::string& target, std::vector<std::string> headers = {},
            std::string form = "") {
  CallOptions o;
  o.headers = std::move(headers);
  if (!form.empty()) o.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  o.body = std::move(form);
  auto rep = Call(srv.Url(target), o);
  Answer a{rep.status, rep.body, "", "", ""};
  if (rep.status != 200) {
    // With exceptions turned off, a body that isn't JSON parses to a discarded value, for which
    // is_object() is false, and the caller still gets the status and the raw body to print.
    auto j = json::parse(rep.body, nullptr, false);
    if (j.is_object() && j.contains("error")) {
      a.code = j["error"].value("code", "");
      a.message = j["error"].value("message", "");
      a.detail = j["error"].value("detail", "");
    }
  }
  return a;
}

// A non-empty Authorization header decides alone: whatever it holds, the access_token argument is
// not consulted, not even when the header has no usable token. Only a missing or empty header, the
// "Authorization;" case, lets the query or form argument count.
TEST_F(ProtectedRoutes, WhereTheTokenIsTaken) {
  const std::string good = MakeToken(Key(), ServerClaims());
  // Well formed and with the same claims as the good token, only signed with another key. Where a
  // request carries both, the status thus shows which of the two was taken.
  const std::string other = MakeToken(RandomKey(), ServerClaims());
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    std::string form;
    bool ok;
  } cases[] = {
      {"bearer lower case", kServerPath, {"Authorization: bearer " + good}, "", true},
      {"bearer upper case", kServerPath, {"Authorization: BEARER " + good}, "", true},
      {"bearer mixed case", kServerPath, {"Authorization: bEaReR " + good}, "", true},
      {"header without prefix", kServerPath, {"Authorization: " + good}, "", true},
      {"other scheme taken whole", kServerPath, {"Authorization: Token " + good}, "", false},
      {"prefix without a blank", kServerPath, {"Authorization: Bearer" + good}, "", false},
      {"the word alone, argument ignored", std::string(kServerPath) + "?access_token=" + good,
       {"Authorization: Bearer"}, "", false},
      {"prefix alone, argument ignored", std::string(kServerPath) + "?access_token=" + good,
       {"Authorization: Bearer "}, "", false},
      {"query argument", std::string(kServerPath) + "?access_token=" + good, {}, "", true},
      {"form argument", kServerPath, {}, "access_token=" + good, true},
      {"empty header falls to the argument", std::string(kServerPath) + "?access_token=" + good,
       {"Authorization;"}, "", true},
      {"header wins over a bad argument", std::string(kServerPath) + "?access_token=" + other,
       {"Authorization: Bearer " + good}, "", true},
      {"header wins over a good argument", std::string(kServerPath) + "?access_token=" + good,
       {"Authorization: Bearer " + other}, "", false},
      {"argument with a query timeout", std::string(kServerPath) + "?timeout=30s&access_token=" + good, {}, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so each one compares with its value just before the
    // request. A refusal counts only if the handler did not run, whatever the status says.
    int before = calls_;
    Answer a = Post(*server_, c.target, c.headers, c.form);
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, "agent-7|server");
      EXPECT_EQ(calls_, before + 1);
    } else {
      EXPECT_EQ(a.status, 401) << a.body;
      EXPECT_EQ(a.code, "ErrTokenInvalidOrExpired");
      EXPECT_EQ(a.detail.rfind(kDetailPrefix, 0), 0u) << a.detail;
      EXPECT_EQ(calls_, before) << "the handler ran for a refused token";
    }
  }

  Answer none = Post(*server_, kServerPath);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.detail, std::string(kDetailPrefix) + "no token present in request");
}

// The reason shows which check stopped the token. A method outside HS256, HS384 and HS512 is
// refused by name even where the HMAC was made with the right key. A signature that decodes but
// doesn't match, the empty one included, is "invalid"; one that can't be decoded is "malformed".
TEST_F(ProtectedRoutes, SignatureAndMethod) {
  const json claims = ServerClaims();
  const json hs256{{"alg", "HS256"}, {"typ", "JWT"}};
  std::string good = MakeToken(Key(), claims);
  std::string tampered = good;
  {
    // Same header and signature, claims re-encoded with a different role.
    json c = claims;
    c["roles"] = "rootadmin";
    // The first and last dots enclose the claims. For "h.c.s" they are at 1 and 3: "h." is kept,
    // the new claims follow, and substr(3) brings ".s" with its dot, so there are still three
    // segments and only the signature can fail.
    auto d1 = good.find('.'), d2 = good.rfind('.');
    tampered = good.substr(0, d1 + 1) + B64Url(c.dump()) + good.substr(d2);
  }
  // Flip the signature's first character: the last one also carries unused
  // padding bits, so changing it may not change the decoded signature.
  std::string flipped = good;
  {
    // Swapping between two letters of the base64url alphabet keeps the segment decodable, and the
    // test for 'A' makes sure that the character really changes.
    char& c = flipped[flipped.rfind('.') + 1];
    c = c == 'A' ? 'B' : 'A';
  }

  struct Case {
    const char* name;
    std::string token;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"HS256", MakeToken(Key(), claims, "HS256"), ""},
      {"HS384", MakeToken(Key(), claims, "HS384"), ""},
      {"HS512", MakeToken(Key(), claims, "HS512"), ""},
      // An RSA header over an HMAC signature under the product key: the
      // header's method decides, so this must not pass as HS256.
      {"RS256", Sign({{"alg", "RS256"}, {"typ", "JWT"}}, claims, EVP_sha256(), Key()),
       "Unexpected signing method: RS256"},
      {"ES256", Sign({{"alg", "ES256"}}, claims, EVP_sha256(), Key()), "Unexpected signing method: ES256"},
      {"alg none, no signature", Sign({{"alg", "none"}}, claims, nullptr, Key()), "Unexpected signing method: none"},
      {"alg none with a signature", Sign({{"alg", "none"}}, claims, EVP_sha256(), Key()),
       "Unexpected signing method: none"},
      {"unknown method", Sign({{"alg", "HS1024"}}, claims, EVP_sha512(), Key()), "signing method (alg) is unavailable"},
      {"empty alg", Sign({{"alg", ""}}, claims, EVP_sha256(), Key()), "signing method (alg) is unavailable"},
      {"no alg", Sign({{"typ", "JWT"}}, claims, EVP_sha256(), Key()), "signing method (alg) is unspecified"},
      {"alg not a text", Sign({{"alg", 256}}, claims, EVP_sha256(), Key()), "signing method (alg) is unspecified"},
      {"HS256 header, HS512 signature", Sign(hs256, claims, EVP_sha512(), Key()), "signature is invalid"},
      {"HS512 header, HS256 signature", Sign({{"alg", "HS512"}}, claims, EVP_sha256(), Key()), "signature is invalid"},
      {"wrong key", MakeToken(RandomKey(), claims), "signature is invalid"},
      {"key with a byte more", MakeToken(Key() + "x", claims), "signature is invalid"},
      {"tampered claims", tampered, "signature is invalid"},
      {"flipped signature byte", flipped, "signature is invalid"},
      {"signature cut off", good.substr(0, good.rfind('.') + 1), "signature is invalid"},
      {"two segments", good.substr(0, good.rfind('.')), "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"padded base64", good + "=", "token signature is malformed"},
      {"header not base64", "!!." + good.substr(good.find('.') + 1), "token header is malformed"},
      {"header not an object", Sign(json::array({"alg", "HS256"}), claims, EVP_sha256(), Key()),
       "token header is malformed"},
      {"claims not an object", Sign(hs256, json::array({1, 2}), EVP_sha256(), Key()), "token claims are malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post(*server_, kServerPath, {"Authorization: Bearer " + c.token});
    if (c.reason.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, "agent-7|server");
    } else {
      EXPECT_EQ(a.status, 401) << a.body;
      EXPECT_EQ(a.code, "ErrTokenInvalidOrExpired");
      EXPECT_EQ(a.message, "Unknown internal error occurred");
      EXPECT_EQ(a.detail, kDetailPrefix + c.reason);
    }
  }
}

TEST_F(ProtectedRoutes, TimeClaims) {
  // Takes out the three time claims before the patch goes in, so a case is judged only by those it
  // names; erasing a key that isn't there does nothing.
  auto with = [&](json patch) {
    json c = ServerClaims();
    c.erase("exp");
    c.erase("iat");
    c.erase("nbf");
    c.update(patch);
    return MakeToken(Key(), c);
  };
  // Read once, while the server checks each token a little later by its own clock. The margins of
  // 600 and 3600 seconds keep that delay from changing a result; exact boundaries are tested in
  // VerifyAt. The 1e300 cases don't fit a 64-bit integer and have to count as far future and far
  // past.
  const auto now = Now();
  struct Case {
    const char* name;
    std::string token;
    std::string reason;
  } cases[] = {
      {"no time claims", with(json::object()), ""},
      {"all in range", with({{"exp", now + 600}, {"iat", now - 5}, {"nbf", now - 5}}), ""},
      {"zero claims are not tested", with({{"exp", 0}, {"iat", 0}, {"nbf", 0}}), ""},
      {"expired", with({{"exp", now - 3600}}), "token is expired"},
      {"expired as a fraction", with({{"exp", static_cast<double>(now - 3600) + 0.5}}), "token is expired"},
      {"issued in the future", with({{"iat", now + 3600}}), "token used before issued"},
      {"not valid yet", with({{"nbf", now + 3600}}), "token is not valid yet"},
      {"huge exp", with({{"exp", 1e300}}), ""},
      {"huge negative exp", with({{"exp", -1e300}}), "token is expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post(*server_, kServerPath, {"Authorization: Bearer " + c.token});
    if (c.reason.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
    } else {
      EXPECT_EQ(a.status, 401) << a.body;
      EXPECT_EQ(a.detail, kDetailPrefix + c.reason);
    }
  }
}

TEST_F(ProtectedRoutes, TypeRoleAndSubject) {
  // A null in the patch means "without this claim": update() first writes the null, then the loop
  // erases that member. It walks the patch and not c, so erasing doesn't disturb the iteration. A
  // claim that is present but null can't be made this way.
  auto token = [&](json patch) {
    json c = ServerClaims();
    c.update(patch);
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it->is_null()) c.erase(it.key());
    }
    return MakeToken(Key(), c);
  };
  // A role that doesn't fit is answered with 401 as well, not 403, so only the code tells it from
  // a bad token: ErrAccessDenied against ErrTokenInvalidOrExpired. Wrong type and wrong subject
  // share the latter and differ in the detail.
  struct Case {
    const char* name;
    std::string path;
    std::string token;
    long status;
    std::string code, message, detail;  // for a refusal
    std::string body;                   // for success
  } cases[] = {
      {"uauth", kServerPath, token({{"type", "uauth"}}), 200, "", "", "", "agent-7|server"},
      {"type upper case", kServerPath, token({{"type", "UAUTH"}}), 401, "ErrTokenInvalidOrExpired",
       "Unknown internal error occurred", "Invalid token type", ""},
      {"type a number", kServerPath, token({{"type", 1}}), 401, "ErrTokenInvalidOrExpired",
       "Unknown internal error occurred", "Invalid token type", ""},
      {"no type", kServerPath, token({{"type", nullptr}}), 401, "ErrTokenInvalidOrExpired",
       "Unknown internal error occurred", "Invalid token type", ""},
      {"admin on a server path", kServerPath, token({{"roles", "rootadmin"}}), 401, "ErrAccessDenied",
       "Access denied", "Permission denied", ""},
      {"roles as a list", kServerPath, token({{"roles", json::array({"server"})}}), 401, "ErrAccessDenied",
       "Access denied", "Permission denied", ""},
      {"no roles", kServerPath, token({{"roles", nullptr}}), 401, "ErrAccessDenied", "Access denied",
       "Permission denied", ""},
      {"Server with a capital", kServerPath, token({{"roles", "Server"}}), 401, "ErrAccessDenied", "Access denied",
       "Permission denied", ""},
      {"rootadmin on an executeadmin path", kExecPath, token({{"roles", "rootadmin"}, {"sub", "root"}}), 200, "",
       "", "", "root|rootadmin"},
      {"executeadmin on its path", kExecPath, token({{"roles", "executeadmin"}, {"type", "uauth"}}), 200, "", "", "",
       "agent-7|executeadmin"},
      {"readadmin on an executeadmin path", kExecPath, token({{"roles", "readadmin"}}), 401, "ErrAccessDenied",
       "Access denied", "Permission denied", ""},
      {"server on an executeadmin path", kExecPath, token({{"roles", "server"}}), 401, "ErrAccessDenied",
       "Access denied", "Permission denied", ""},
      {"no subject", kServerPath, token({{"sub", nullptr}}), 401, "ErrTokenInvalidOrExpired",
       "Unknown internal error occurred", "Invalid token subject", ""},
      {"subject not a text", kServerPath, token({{"sub", 42}}), 401, "ErrTokenInvalidOrExpired",
       "Unknown internal error occurred", "Invalid token subject", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = calls_;
    Answer a = Post(*server_, c.path, {"Authorization: Bearer " + c.token});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.message, c.message);
      EXPECT_EQ(a.detail, c.detail);
      EXPECT_EQ(calls_, before);
    }
  }
}

// Uses Call directly because Post drops the reply's headers. The body is compared as raw text, so
// the order of the members and the final newline count too, which the parsed answers of the other
// tests would not notice.
TEST_F(ProtectedRoutes, ErrorAnswerIsTheRestErrorBody) {
  json c = ServerClaims();
  c["exp"] = Now() - 100;
  CallOptions o;
  o.headers = {"Authorization: Bearer " + MakeToken(Key(), c)};
  auto rep = Call(server_->Url(kServerPath), o);
  EXPECT_EQ(rep.status, 401);
  EXPECT_EQ(rep.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(rep.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rep.body,
            R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred",)"
            R"("detail":"Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, )"
            R"(token is expired"}})"
            "\n");
}

TEST_F(ProtectedRoutes, NoProductKeyRefusesEveryToken) {
  // A token "signed" with the empty key must not pass when no key is loaded.
  cjwtclient::SetKeySource([] { return Secret(); });
  Answer a = Post(*server_, kServerPath, {"Authorization: Bearer " + MakeToken("", ServerClaims())});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.detail, std::string(kDetailPrefix) + "no key to verify the token");
  EXPECT_EQ(calls_, 0);
}

// ---- Verification at a given instant

class VerifyAt : public ::testing::Test {
 protected:
  // No server here: the tests call VerifyToken themselves and pass it the instant to check
  // against, so boundaries can be tested to the second without waiting.
  void SetUp() override {
    key_ = RandomKey(24);
    cjwtclient::SetKeySource([k = key_] { return Secret(k); });
  }
  void TearDown() override { cjwtclient::SetKeySource(nullptr); }
  std::string key_;
};

// After the fraction is cut, a token is good while now <= exp and once now >= iat and now >= nbf.
// So exp t + 0.9 becomes t and is over at t + 1, and iat t + 0.9 is good at t. Zero is looked for
// before the cut, or 0.5 would pass as "not set". The last exp is above the signed 64-bit range
// and must not wrap round to a negative time.
TEST_F(VerifyAt, TimeBoundariesInWholeSeconds) {
  constexpr std::int64_t t = 1'700'000'000;
  struct Case {
    json claims;
    std::int64_t now;
    bool ok;
  } cases[] = {
      {{{"exp", t}}, t, true},         // valid through the second of its expiry
      {{{"exp", t}}, t + 1, false},
      {{{"exp", t + 0.9}}, t + 1, false},  // fractions are cut off
      {{{"iat", t}}, t, true},
      {{{"iat", t + 1}}, t, false},
      {{{"iat", t + 0.9}}, t, true},
      {{{"nbf", t}}, t, true},
      {{{"nbf", t + 1}}, t, false},
      {{{"exp", 0.5}}, t, false},      // non-zero, so tested, and long past
      {{{"exp", "1"}}, t, true},       // only numbers are tested
      {{{"exp", nullptr}}, t, true},
      {{{"exp", 18446744073709551615u}}, t, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims.dump() + " at " + std::to_string(c.now));
    auto r = cjwtclient::VerifyToken(MakeToken(key_, c.claims), c.now);
    EXPECT_EQ(r.err == nullptr, c.ok) << ErrText(r.err);
    if (c.ok) {
      // Cutting fractions serves the check only: the claims come back as they were signed, so iat
      // t + 0.9 is still t + 0.9 here.
      EXPECT_EQ(r.value, c.claims);
    }
  }
}

// One thread checks tokens under changing keys and methods in turn: nothing
// a check leaves behind (the thread's keyed HMAC state) decides the next.
TEST_F(VerifyAt, KeyAndMethodChangesBetweenChecksOnOneThread) {
  const json claims = {{"roles", "server"}};
  // Keys longer than every digest's block are hashed first.
  const std::string keys[] = {key_, RandomKey(32), RandomKey(200), key_ + "x"};
  std::string current = key_;
  // Captured by reference, so that assigning to current changes the key for the next check without
  // installing a new source. No check may run once this test body has returned; TearDown then
  // drops the source.
  cjwtclient::SetKeySource([&current] { return Secret(current); });
  // Later rounds bring each key back after the others have been in use. That makes 3 x 4 x 3 = 36
  // good tokens, each followed by three signed with the other keys, which must fail although those
  // keys were, or will be, the current one.
  for (int round = 0; round < 3; ++round) {
    for (const auto& k : keys) {
      current = k;
      for (const char* alg : {"HS256", "HS384", "HS512"}) {
        SCOPED_TRACE(std::string(alg) + " key of " + std::to_string(k.size()) + " bytes, round " +
                     std::to_string(round));
        auto ok = cjwtclient::VerifyToken(MakeToken(k, claims, alg), Now());
        EXPECT_EQ(ok.err, nullptr) << ErrText(ok.err);
        for (const auto& other : keys) {
          if (other == k) continue;
          auto bad = cjwtclient::VerifyToken(MakeToken(other, claims, alg), Now());
          ASSERT_NE(bad.err, nullptr);
          EXPECT_EQ(ErrText(bad.err), "signature is invalid");
        }
      }
    }
  }
}

TEST_F(VerifyAt, HostileHeadersFailCleanly) {
  const std::string claims = B64Url(R"({"roles":"server"})");
  // A well-formed header padded to `size` bytes of JSON.
  auto padded = [](std::size_t size) {
    // The start is 20 bytes and the closing quote and brace are 2, so size 3072 gets 3050 letters.
    // A size below 22 would wrap the unsigned subtraction.
    std::string head = R"({"alg":"HS256","x":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  struct Case {
    std::string head;
    const char* why;  // nullptr: a valid token
  } cases[] = {
      // Deeply nested, invalid UTF-8, trailing data.
      {std::string(1500, '[') + std::string(1500, ']'), "token header is malformed"},
      {"{\"alg\":\"HS\xff\"}", "token header is malformed"},
      {R"({"alg":"HS256"} {})", "token header is malformed"},
      // Headers are read up to 4096 characters (3072 bytes of JSON); a
      // larger one is refused before it is decoded, however well-formed.
      {padded(3072), nullptr},
      {padded(3075), "token header is malformed"},
      {padded(1 << 20), "token header is malformed"},
      {std::string(200000, '[') + std::string(200000, ']'), "token header is malformed"},
  };
  // The first list case is 3000 bytes, 4000 characters once encoded, so it is within the bound and
  // reaches the parser. padded(3072) encodes to exactly 4096 characters and passes; padded(3075)
  // gives 4100 and does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40) + " (" + std::to_string(c.head.size()) + " bytes)");
    std::string input = B64Url(c.head) + "." + claims;
    // Each token is signed correctly over its own header, so nothing but the header can be the
    // cause of a refusal. An accepted one has a null error, which ErrText turns into "<nil>".
    std::string token = input + "." + B64Url(Hmac(EVP_sha256(), key_, input));
    auto r = cjwtclient::VerifyToken(token, Now());
    EXPECT_EQ(ErrText(r.err), c.why ? c.why : "<nil>");
  }
}

// A signature longer than the longest MAC (64 bytes, 86 characters) is
// refused with the reason it always had, without being decoded.
TEST_F(VerifyAt, SignaturesLongerThanAnyMac) {
  const std::string input = B64Url(R"({"alg":"HS512"})") + "." + B64Url(R"({"roles":"server"})");
  const std::string mac = B64Url(Hmac(EVP_sha512(), key_, input));
  // 64 bytes are 512 bits, at six bits a character 85.3, so 86 without padding. The cases below
  // count on this length, hence the ASSERT.
  ASSERT_EQ(mac.size(), 86u);
  struct Case {
    std::string sig;
    const char* why;
  } cases[] = {
      {mac, "<nil>"},
      {mac + "A", "signature is invalid"},
      {mac + "AAA", "token signature is malformed"},  // 89 characters: no base64url length
      {mac + std::string(1 << 20, 'A'), "signature is invalid"},
      {mac + std::string(1 << 20, '*'), "token signature is malformed"},
      {mac + "=", "token signature is malformed"},
  };
  // The reason depends on whether the text could be base64url at all. 87 characters, and 86 plus 1
  // MiB, are possible lengths and give "invalid"; 89 leaves a remainder of 1 when divided by 4,
  // which no encoding has. '*' and the padding '=' are outside the accepted alphabet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig.size());
    EXPECT_EQ(ErrText(cjwtclient::VerifyToken(input + "." + c.sig, Now()).err), c.why);
  }
}

// An empty token and no token are different results: "Bearer " yields "", which still shuts out
// the argument, while an empty argument yields nullopt. "abcdefg" is as long as the prefix, so
// stripping by length alone would fail here. Of two arguments the first counts.
TEST(TokenFromRequest, PrefixRules) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  } cases[] = {
      {"/p", {{"Authorization", "Bearer abc"}}, "abc"},
      {"/p", {{"Authorization", "bearer abc"}}, "abc"},
      {"/p", {{"Authorization", "Bearer "}}, ""},  // exactly the prefix: the header still decides
      {"/p?access_token=q", {{"Authorization", "Bearer "}}, ""},
      {"/p", {{"Authorization", "Bearer"}}, "Bearer"},
      {"/p", {{"Authorization", "abcdefg"}}, "abcdefg"},
      {"/p", {{"Authorization", "Token abc"}}, "Token abc"},
      {"/p?access_token=q", {{"Authorization", ""}}, "q"},
      {"/p?access_token=q&access_token=r", {}, "q"},
      {"/p?access_token=", {}, std::nullopt},
      {"/p", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    rest::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    rest::Request r("POST", c.target, h);
    EXPECT_EQ(cjwtclient::TokenFromRequest(r), c.want) << c.target;
  }
}

// ---- Tokens never reach the log

// Runs in a child process, which owns its log set-up.
void RequestsWithTokensThenCheckLog() {
  char tmpl[] = "/tmp/cjwt-log-XXXXXX";
  // mkstemp writes the final name into tmpl, which is why that is a writable array; the log is
  // read back and deleted under this name. Exit code 3 keeps a failed set-up apart from the 1 of a
  // failed check.
  int fd = ::mkstemp(tmpl);
  if (fd < 0) std::_Exit(3);
  std::FILE* f = ::fdopen(fd, "w+");
  clog::ClogInit(clog::Logger{f, "debug", ""});

  std::string key = RandomKey();
  cjwtclient::SetKeySource([key] { return Secret(key); });
  auto h = rest::Adapt(rest::ErrorHandler([](rest::ResponseWriter&, rest::Request&) -> error { return nullptr; }),
                       {rest::ValidateAuthToken(), rest::ContextErrorAdapter(), rest::Logger(), rest::WithContext()});
  auto router = rest::NewRouter({{"D", "POST", kServerPath, h}}, false, "");
  std::vector<std::string> tokens;
  {
    // The block destroys the server before the log is flushed and read, so the requests are over
    // by then.
    TestServer srv(router->AsHandler());
    json admin = ServerClaims();
    admin["roles"] = "rootadmin";
    json expired = ServerClaims();
    expired["exp"] = Now() - 10;
    // One token that is accepted, one refused for its role and one for its age, each sent as
    // header, query argument and form argument: nine requests, so that the log lines of success
    // and of both refusals are searched.
    for (const json& c : {ServerClaims(), admin, expired}) {
      std::string t = MakeToken(key, c);
      tokens.push_back(t);
      Post(srv, kServerPath, {"Authorization: Bearer " + t});
      Post(srv, std::string(kServerPath) + "?x=1&access_token=" + t);
      Post(srv, kServerPath, {}, "access_token=" + t);
    }
    // A token that does not verify is still a secret of its sender.
    std::string bad = MakeToken(RandomKey(), ServerClaims());
    tokens.push_back(bad);
    Post(srv, std::string(kServerPath) + "?access_token=" + bad);
  }
  // The file is read back by name, past the stream's buffer. Without the flush the last lines
  // could be missing and a leak in them would go unseen.
  std::fflush(f);
  std::string log = ReadFile(tmpl);
  ::unlink(tmpl);
  int rc = 0;
  for (const auto& t : tokens) {
    // Any one part of a token is enough to look for; the signature is the
    // part that makes it usable.
    std::string sig = t.substr(t.rfind('.') + 1);
    if (log.find(sig) != std::string::npos) {
      std::fprintf(stderr, "token signature leaked into the log\n");
      rc = 1;
    }
  }
  // An empty log would pass the search above, so these lines have to be there. They show that
  // debug logging was on, that the role refusal was logged, and that the argument keeps its name
  // but loses its value.
  for (const char* want : {"Failed at end ", "The claims is /api/v1/objects/download_chunk?x=1&access_token=, ",
                           "[/api/v1/objects/download_chunk?x=1&access_token=]"}) {
    if (log.find(want) == std::string::npos) {
      std::fprintf(stderr, "missing log line: %s\n", want);
      rc = 1;
    }
  }
  if (rc != 0) std::fprintf(stderr, "%s\n", log.c_str());
  // Ends the child with the result as its exit code, without running static destructors or exit
  // handlers.
  std::_Exit(rc);
}

TEST(TokenLog, NoTokenInAnyLogLine) {
  // The threadsafe style starts the test program anew for the child instead of continuing from a
  // bare fork, which matters as the child runs a server with threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RequestsWithTokensThenCheckLog(), ::testing::ExitedWithCode(0), "");
}

// ---- The public verification key

std::string Pkcs1PublicPem() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) return "";
  // For an RSA public key "type-specific" selects the PKCS#1 form, "BEGIN RSA PUBLIC KEY", instead
  // of the general SubjectPublicKeyInfo. Any failure here leaves the result empty, which the
  // caller asserts against.
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  std::string pem;
  // Since data goes in as null, the encoder allocates the buffer and the caller has to release it
  // with OPENSSL_free after copying.
  if (ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1) {
    pem.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
  }
  OSSL_ENCODER_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return pem;
}

TEST(InitPublicKey, ReadsTheDefaultKeyDirectory) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/cjwt-root-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const char* old = std::getenv("TEF_FS_ROOT");
  // Copied before setenv below, which may invalidate the pointer from getenv. Afterwards old
  // serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TEF_FS_ROOT", root.c_str(), 1);

  // No key file anywhere: the read's error, and no key held.
  error err = cjwtclient::InitPublicKey();
  auto coded = teferr::AsCoded(err);
  ASSERT_NE(coded, nullptr) << ErrText(err);
  EXPECT_EQ(coded->Code(), teferr::ErrConfigWriteFailed);
  EXPECT_EQ(coded->Message(), "Failed to read public key");
  EXPECT_EQ(cjwtclient::VerifyKey(), nullptr);

  // The part after root has no leading slash on purpose: operator/ with an absolute path on the
  // right would drop root, and the test would write to the real directory.
  const fs::path dir = root / "etc/opt/zorvex/kel/certs";
  fs::create_directories(dir);
  std::string pem = Pkcs1PublicPem();
  ASSERT_FALSE(pem.empty());
  // The stream is a temporary, destroyed at the end of the statement, so the file is written out
  // and closed before InitPublicKey reads it.
  std::ofstream(dir / "epublickey.pem") << pem;
  EXPECT_EQ(cjwtclient::InitPublicKey(), nullptr);
  ASSERT_NE(cjwtclient::VerifyKey(), nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(cjwtclient::VerifyKey().get()), EVP_PKEY_RSA);

  // A broken file afterwards drops the key again.
  std::ofstream(dir / "epublickey.pem", std::ios::trunc) << "not a key\n";
  EXPECT_NE(cjwtclient::InitPublicKey(), nullptr);
  EXPECT_EQ(cjwtclient::VerifyKey(), nullptr);

  // A variable that was not set is removed again, not left as an empty text, so later tests in
  // this process find the environment as it was.
  if (old) {
    ::setenv("TEF_FS_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("TEF_FS_ROOT");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tef::cjwt
