// Text forms of Go's formatting verbs, so that messages read exactly as
// designed: %q (Quote) and the text of a duration (FormatDuration).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Go's strconv.Quote: double quotes, backslash escapes, \xNN for invalid
// UTF-8 bytes and control characters, \uNNNN / \UNNNNNNNN for non-printable
// runes; printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "350ms", "1.5µs", "2.345s", "1m30s",
// "2h0m0s", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Shortest decimal text that reads back to the same double, in Go's %v
// form for float64 (exponent form below 1e-4 and from 1e6: "1e+06").
std::string FormatFloat(double v);

}  // namespace korvane
