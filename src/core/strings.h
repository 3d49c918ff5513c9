// Small text helpers with Go's semantics where messages or matching
// depend on them.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Go's strings.TrimSpace: trims Unicode white space (ASCII space, \t \n
// \v \f \r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends.
std::string_view TrimSpace(std::string_view s);

// Trims only ASCII white space (space, \t \n \v \f \r) from both ends.
std::string_view TrimASCIISpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// '0' to '9', whatever the locale.
constexpr bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }

}  // namespace korvane
