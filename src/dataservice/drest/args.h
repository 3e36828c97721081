// Reading a route's JSON argument: the first "TEF-Arg" header or the body.
#pragma once

#include <functional>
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

// A body refused because requests without a verified token hold too much
// memory together (the request then reads as over that budget).
error ErrBodyOverBudget();

// The body up to the end of its first JSON value; what follows is not read.
// Reading stops with the decoding error as soon as the value goes over the
// decoding budget, and with ErrBodyTooLarge() past the JSON body cap. When
// given, `grow` makes room in the text for the size it is to reach before
// each piece is added; its refusal ends the read with ErrBodyOverBudget().
Result<std::string> ReadFirstValue(rest::BodyReader& body,
                                   const std::function<bool(std::string&, std::size_t)>& grow = {});

// Stream decoding of the request body. A route without a token holds its
// body as a request whose token is not verified, until the request ends:
// what is decoded from it may be as large.
template <class T>
error DecodeBody(rest::Request& r, T& out) {
  auto text = ReadFirstValue(r.Body(), [&r](std::string& t, std::size_t need) { return r.GrowBodyText(t, need); });
  if (text.err) return text.err;
  return DecodeFirst(text.value, out);
}

}  // namespace tef::drest::detail
