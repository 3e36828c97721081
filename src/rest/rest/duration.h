// Duration texts as requests carry them ("300ms", "1.5h", "2h45m").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace tef::rest {

// An optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h); "0" alone is also a
// duration. Anything else, the empty text included, is an error. Values
// beyond the range of signed 64-bit nanoseconds are errors too.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The usual short form: "1.204ms", "2h45m0s", "0s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tef::rest
