// The system's generator and key derivation behind crypto/secrets.h. The
// public functions in secrets.cc check the arguments, so that every system
// takes and refuses the same, and call these with sizes that fit an int.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"

namespace korvane::crypto::secrets_detail {

// Fills `out` (at most INT_MAX bytes) from the system's secure generator.
Status SystemRandom(std::span<std::uint8_t> out);

// PBKDF2 with HMAC-SHA-256; iterations >= 1, `out` not empty, every size at
// most INT_MAX.
Status SystemPbkdf2(std::string_view password, std::string_view salt,
                    int iterations, std::span<std::uint8_t> out);

}  // namespace korvane::crypto::secrets_detail
