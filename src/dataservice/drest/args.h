// Reading a route's JSON argument: the first "TEF-Arg" header or the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/text/json.h"
#include "rest/rest/http.h"

namespace tef::drest::detail {

// The first "TEF-Arg" value; nullopt when absent or empty.
std::optional<std::string> ArgHeader(const rest::Request& r);

// True when the text holds nothing but JSON white space.
bool OnlySpace(std::string_view text);

// Stream decoding: the first JSON value of `text`; what follows is not
// looked at. A text without any value fails with "EOF", as an empty
// stream does.
template <class T>
error DecodeFirst(std::string_view text, T& out) {
  if (OnlySpace(text)) return rest::ErrEOF();
  return text::DecodeStream(text, out).err;
}

// The body up to the end of its first JSON value; what follows is not read.
// Reading stops with the decoding error as soon as the value goes over the
// decoding budget, and with ErrBodyTooLarge() past the JSON body cap.
Result<std::string> ReadFirstValue(rest::BodyReader& body);

// Stream decoding of the request body.
template <class T>
error DecodeBody(rest::Request& r, T& out) {
  auto text = ReadFirstValue(r.Body());
  if (text.err) return text.err;
  return DecodeFirst(text.value, out);
}

}  // namespace tef::drest::detail
