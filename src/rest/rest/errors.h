// Error answers: status from the error's code, compact JSON body.
#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "rest/rest/http.h"

namespace tef::rest {

// Writes the error answer for `err` (never null):
// - a coded error: the status of its code, body {"error":{"code":...,
//   "message":...,"detail":...}};
// - a peer's error: the peer's status, its text as the body;
// - anything else: 500, code "ErrInternalError", its text as the message,
//   an empty detail.
// Headers "Content-Type: application/json; charset=UTF-8" and
// "X-Content-Type-Options: nosniff"; the body ends with one line feed.
// When the response has already started (a status set or body sent), no
// error body is appended to it: the exchange is aborted instead, so the
// client does not take a broken answer for a good one.
void SetHTTPErrorResponse(ResponseWriter& w, const error& err);

// What is held back when requests whose token is not yet verified hold too
// much memory together.
enum class Unverified { kBody, kHeader };
// The answer to a request refused for that: 503, the JSON error body (code
// "ErrServerBusy"), "Retry-After: 1" and "Connection: close", since the
// request was not read to its end. Never a 401: the client may well hold a
// good token.
void SetUnverifiedBusyResponse(ResponseWriter& w, Unverified what);
// That answer's body, with its final line feed.
std::string UnverifiedBusyBody(Unverified what);

// The body of an error answer, without the final line feed.
std::string MarshalErrResponse(std::string_view code, std::string_view message,
                               std::string_view detail);

// Appends `s` as a JSON string: quotes; '"', '\\' and control characters
// escaped; '<', '>', '&', U+2028 and U+2029 as \u escapes; every byte of an
// invalid UTF-8 sequence as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace tef::rest
