/*
 * Makes random hex strings and text digests and hashes passwords over the crypto library.
 * HashPassword packs the method, iteration count, salt and hash into one string, and
 * VerifyPassword takes the cost and salt back out of it, so a hash made with another iteration
 * count still verifies.
 */
#include "secrets.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "crypto/secrets.h"
#include "crypto/sha256.h"

namespace korvane::devcloud {
namespace {

std::string Pbkdf2(std::string_view password, std::string_view salt,
                   int iterations) {
  std::uint8_t out[32];
  if (!crypto::Pbkdf2HmacSha256(password, salt, iterations, out)) {
    abort();  // Only fails when the library cannot allocate.
  }
  return crypto::HexLower(out);
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  // A stand-in that cannot draw random secrets must not hand out guessable
  // ones.
  if (!crypto::RandomBytes(buf)) abort();
  return crypto::HexLower(buf);
}

std::string Sha256Hex(std::string_view text) { return crypto::Sha256Hex(text); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return crypto::ConstantTimeEqual(a, b);
}

std::string HashPassword(std::string_view password, int iterations) {
  // The hex text itself, 32 characters, is the salt that goes into the derivation, so
  // VerifyPassword can pass the stored field on without decoding it.
  std::string salt = RandomHex(16);
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + salt + "$" +
         Pbkdf2(password, salt, iterations);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  // pbkdf2-sha256$<iterations>$<salt>$<hash>
  size_t a = stored.find('$');
  // A missing separator carries npos through to `c`, so the one test below catches a string with
  // fewer than three.
  size_t b = a == std::string_view::npos ? a : stored.find('$', a + 1);
  size_t c = b == std::string_view::npos ? b : stored.find('$', b + 1);
  if (c == std::string_view::npos) return false;
  if (stored.substr(0, a) != "pbkdf2-sha256") return false;
  int iterations =
      std::atoi(std::string(stored.substr(a + 1, b - a - 1)).c_str());
  if (iterations < 1) return false;
  std::string_view salt = stored.substr(b + 1, c - b - 1);
  return ConstantTimeEqual(Pbkdf2(password, salt, iterations),
                           stored.substr(c + 1));
}

}  // namespace korvane::devcloud
