// Durations as log text: "250ms", "1.5s", "1h2m3.5s".
#pragma once

#include <chrono>
#include <string>

namespace tef::pool {

// The shortest exact form in the largest fitting unit below a second
// (ns, µs, ms), else hours, minutes and seconds with the leading zero
// units left out and trailing zero decimals dropped; zero is "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tef::pool
