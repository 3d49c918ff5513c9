// The system-independent part of crypto/secrets.h; the generator and key
// derivation are in the per-system folders.
#include "crypto/secrets.h"

namespace korvane::crypto {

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
