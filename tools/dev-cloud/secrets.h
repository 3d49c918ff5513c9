// Random identifiers, digests and comparisons for the stand-in's secrets
// (session tokens, sync keys, sign-in tickets, passwords). Only digests of
// secrets are ever stored. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::devcloud {

// `bytes` random bytes from the system's generator, as lowercase hex.
std::string RandomHex(size_t bytes);
// SHA-256 of the text, as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view text);
// Equality whose time does not depend on where the texts first differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A password digest as "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string HashPassword(std::string_view password, int iterations);
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace korvane::devcloud
