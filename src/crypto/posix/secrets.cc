#include "crypto/secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace korvane::crypto {

Status RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count.
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Error("random bytes: the system's generator cannot be read");
    }
    out = out.subspan(n);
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
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return Error("pbkdf2: key derivation failed");
  }
  return {};
}

}  // namespace korvane::crypto
