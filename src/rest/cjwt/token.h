// Bearer tokens: compact JSON Web Signatures, HMAC-signed under the product
// key (HS256, HS384, HS512 only), with their time claims.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/crypt/crypt.h"
#include "rest/cjwt/authorize.h"
#include "rest/rest/http.h"

namespace tef::cjwt::cjwtclient {

// A token whose header has been read.
struct Token {
  nlohmann::json header;  // a JSON object
  std::string alg;        // the header's "alg"
};

// The key callback of the verification: the product key for the HMAC
// family; any other method fails with "Unexpected signing method: <alg>".
// An empty key is refused too: it would let anyone sign.
Result<Secret> GetTokenKey(const Token& token);

// Where GetTokenKey takes the product key from; null restores the default
// (crypt::KelKey()). Set before the server starts (tests, wiring).
using KeySource = std::function<Secret()>;
void SetKeySource(KeySource src);

// Parses and verifies a token at `now` (seconds since 1970, UTC): header,
// signing method, key, signature, then the claims and their time rules (an
// "exp", "iat" or "nbf" counts only as a non-zero number; a token is valid
// through the second of its "exp"). The claim table, or the reason it was
// refused. Before the signature holds nothing large is decoded: a header
// segment over 4096 characters is refused as malformed, a signature longer
// than any MAC as invalid.
Result<Claims> VerifyToken(std::string_view token, std::int64_t now);

// The token of a request: the "Authorization" header when present and not
// empty (after a leading "Bearer " in any letter case), else a non-empty
// "access_token" argument. nullopt when there is none.
std::optional<std::string> TokenFromRequest(rest::Request& r);

// Whether the claims carry a token type the service takes: "type" is the
// text "uauth" or "sauth".
bool HasTokenType(const Claims& claims);

// Whether an "Authorization" header's value (read as TokenFromRequest
// reads it) carries a token that verifies now with the product key and has
// the type "uauth" or "sauth". For the server, to let such a request past a
// spent budget of unverified memory; the route's own check still runs.
bool BearerHeaderVerifies(std::string_view authorization);

// The request's token verified now. Failure: ErrTokenInvalidOrExpired "User
// provided token invalid" around the reason.
Result<Claims> ValidateReqToken(rest::ResponseWriter& w, rest::Request& r);

// Reads the RSA public key from the default key directory into VerifyKey()
// (null when the read fails) and returns the read's error.
error InitPublicKey();
crypt::RsaKey VerifyKey();

}  // namespace tef::cjwt::cjwtclient
