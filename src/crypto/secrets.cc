// The system-independent part of crypto/secrets.h; the generator and key
// derivation are in the per-system folders (secrets_internal.h).
#include "crypto/secrets.h"

#include <algorithm>
#include <climits>

#include "crypto/secrets_internal.h"

namespace korvane::crypto {

Status RandomBytes(std::span<std::uint8_t> out) {
  // The systems' generators take int-sized counts.
  while (!out.empty()) {
    const auto piece = out.first(std::min<size_t>(out.size(), INT_MAX));
    if (Status s = secrets_detail::SystemRandom(piece); !s) return s;
    out = out.subspan(piece.size());
  }
  return {};
}

Status Pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                        int iterations, std::span<std::uint8_t> out) {
  if (iterations < 1) {
    return Errorf("pbkdf2: {} iterations; at least one is needed", iterations);
  }
  if (out.empty() || out.size() > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX) {
    return Error("pbkdf2: key, password or salt size out of range");
  }
  return secrets_detail::SystemPbkdf2(password, salt, iterations, out);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is read and folded in; the volatile reads keep the compiler
  // from stopping at the first difference.
  const volatile unsigned char* pa =
      reinterpret_cast<const volatile unsigned char*>(a.data());
  const volatile unsigned char* pb =
      reinterpret_cast<const volatile unsigned char*>(b.data());
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (pa[i] ^ pb[i]));
  }
  return diff == 0;
}

}  // namespace korvane::crypto
