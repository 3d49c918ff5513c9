#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvane::devcloud {
namespace {

std::string ToHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

std::string Pbkdf2(std::string_view password, std::string_view salt,
                   int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        sizeof out, out) != 1) {
    abort();  // Only fails when the library cannot allocate.
  }
  return ToHex(out, sizeof out);
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // A stand-in that cannot draw random secrets must not hand out guessable
  // ones.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) abort();
  return ToHex(buf.data(), buf.size());
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         digest);
  return ToHex(digest, sizeof digest);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HashPassword(std::string_view password, int iterations) {
  std::string salt = RandomHex(16);
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + salt +
         "$" + Pbkdf2(password, salt, iterations);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  // pbkdf2-sha256$<iterations>$<salt>$<hash>
  size_t a = stored.find('$');
  size_t b = a == std::string_view::npos ? a : stored.find('$', a + 1);
  size_t c = b == std::string_view::npos ? b : stored.find('$', b + 1);
  if (c == std::string_view::npos) return false;
  if (stored.substr(0, a) != "pbkdf2-sha256") return false;
  int iterations = std::atoi(std::string(stored.substr(a + 1, b - a - 1)).c_str());
  if (iterations < 1) return false;
  std::string_view salt = stored.substr(b + 1, c - b - 1);
  return ConstantTimeEqual(Pbkdf2(password, salt, iterations),
                           stored.substr(c + 1));
}

}  // namespace korvane::devcloud
