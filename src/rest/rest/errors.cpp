/*
 * Turns errors into JSON answers. Both response functions first ask whether an answer has already
 * started and, if so, abort it; otherwise they set the headers, then the status, then write a body
 * ending in a newline. Bodies built here pass each field through the string escaper, which
 * replaces invalid UTF-8, so they stay valid JSON whatever bytes an error text holds.
 */
#include "rest/rest/errors.h"

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"

namespace tef::rest {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8Len(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Checks the bounds before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would encode a
    // surrogate.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // After F0, a second byte below 90 would fit in three bytes; after F4, one above 8F lies past
    // U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Legal in JSON, but JavaScript has treated these two as line ends inside string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string MarshalErrResponse(std::string_view code, std::string_view message,
                               std::string_view detail) {
  std::string out = "{\"error\":{\"code\":";
  AppendJSONString(out, code);
  out += ",\"message\":";
  AppendJSONString(out, message);
  out += ",\"detail\":";
  AppendJSONString(out, detail);
  out += "}}";
  return out;
}

std::string UnverifiedBusyBody(Unverified what) {
  std::string body = MarshalErrResponse(
      "ErrServerBusy", "The server is busy, try again later",
      what == Unverified::kBody ? "the server is holding too many unverified request bodies"
                                : "the server is holding too many unverified request headers");
  body.push_back('\n');
  return body;
}

void SetUnverifiedBusyResponse(ResponseWriter& w, Unverified what) {
  if (w.Started()) {
    // The status can no longer be changed to 503, so the answer is cut off instead.
    w.Abort();
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Retry-After", "1");
  // Announces that the connection will not be reused for another request.
  w.Header().Set("Connection", "close");
  w.WriteHeader(503);
  w.Write(UnverifiedBusyBody(what));
}

void SetHTTPErrorResponse(ResponseWriter& w, const error& err) {
  const clog::LogFields log{clog::mname::REST, clog::op::HANDLER};
  if (w.Started()) {
    // Part of an answer is out already; an error body after it would read
    // as part of a good answer.
    log.Errorf("ErrorHandler: answer already started, closing the connection: %s", ErrText(err));
    w.Abort();
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  int status = 500;
  std::string body;
  // A coded error supplies its own status and fields. Failing that, a peer error passes on its
  // status and its body as it stands, without escaping. Anything else stays at 500, with the
  // error's text as the message.
  if (auto coded = teferr::AsCoded(err)) {
    status = coded->Code().GetHTTPError();
    teferr::RestErrorT rec;
    coded->PopulateRestError(rec);
    body = MarshalErrResponse(rec.Code, rec.Message, rec.Detail);
  } else if (auto peer = teferr::AsPeer(err)) {
    status = peer->GetHTTPError();
    body = peer->PeerError();
  } else {
    std::string text = ErrText(err);
    body = MarshalErrResponse("ErrInternalError", text, "");
    log.Debugf("ErrorHandler: default - ErrUnknown: %s", text);
  }
  body.push_back('\n');
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace tef::rest
