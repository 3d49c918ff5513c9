#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/secrets_internal.h"

namespace korvane::crypto::secrets_detail {

Status SystemRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("random bytes: the system's generator cannot be read");
  }
  return {};
}

Status SystemPbkdf2(std::string_view password, std::string_view salt,
                    int iterations, std::span<std::uint8_t> out) {
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return Error("pbkdf2: key derivation failed");
  }
  return {};
}

}  // namespace korvane::crypto::secrets_detail
