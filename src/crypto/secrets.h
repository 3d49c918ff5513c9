// Secrets: random bytes from the system's generator, comparison that does
// not leak where two values differ, and password-based key derivation.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"

namespace korvane::crypto {

// Fills `out` from the operating system's cryptographically secure
// generator. Fails only when the generator cannot be read; `out` must then
// not be used.
Status RandomBytes(std::span<std::uint8_t> out);

// True when a and b hold the same bytes. For equal sizes the time taken does
// not depend on where they first differ; sizes are not secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// PBKDF2 (RFC 8018) with HMAC-SHA-256: fills `out` (its size is the key
// length) from the password, salt and iteration count. Fails for fewer than
// one iteration, an empty `out`, or sizes the library cannot take.
Status Pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                        int iterations, std::span<std::uint8_t> out);

}  // namespace korvane::crypto
