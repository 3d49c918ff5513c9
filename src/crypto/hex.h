// Lower-case hexadecimal text of bytes, the form digests and random
// identifiers are written in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvane::crypto {

// Two lower-case hex digits per byte, in order: {0x0f, 0xa0} gives "0fa0".
std::string HexLower(std::span<const std::uint8_t> bytes);

}  // namespace korvane::crypto
