// The clean-up of Tally's answers before they are read as XML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::tally {

// The longest numeric character reference read as one, "&#" to ";"
// included. A longer one (say, a long run of leading zeros) is text, so
// that a reader of a stream never holds more than this to judge one.
inline constexpr size_t kMaxRefLen = 64;

// Repairs Tally's text the way the tree reads it: numeric references to
// characters XML forbids are removed, every ampersand that does not start a
// well-formed reference is escaped as "&amp;", and the control bytes 0x00-
// 0x08, 0x0B, 0x0C and 0x0E-0x1F are dropped. A numeric reference longer
// than kMaxRefLen counts as none. (parseXML does the same in place without
// building this text.)
std::string SanitizeResponse(std::string_view text);
// Removes every numeric character reference ("&#65;", "&#x41;", "&#X41;")
// of at most kMaxRefLen bytes whose value XML does not allow (or that
// exceeds 32 bits).
std::string stripIllegalCharRefs(std::string_view text);

}  // namespace korvane::tally
