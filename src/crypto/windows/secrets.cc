/*
 * Fills buffers and derives keys through CNG, turning each failing NTSTATUS into an error that
 * carries the system's text. Both functions narrow sizes to ULONG unchecked, relying on callers to
 * keep every size within INT_MAX.
 */
#include "crypto/secrets_internal.h"
#include "crypto/windows/cng.h"

namespace korvane::crypto::secrets_detail {

using cng_detail::InputBytes;
using cng_detail::OpenProvider;
using cng_detail::Provider;
using cng_detail::StatusText;

Status SystemRandom(std::span<std::uint8_t> out) {
  // The null algorithm handle is valid only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG, so no
  // provider has to be opened here.
  const NTSTATUS status =
      BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    return Errorf("random bytes: the system's generator cannot be read: {}",
                  StatusText(status));
  }
  return {};
}

Status SystemPbkdf2(std::string_view password, std::string_view salt,
                    int iterations, std::span<std::uint8_t> out) {
  // Opened on the first call and kept, failure included: if opening fails once, every later call
  // returns that same error. The HMAC flag is required, since PBKDF2 uses the provider as its
  // keyed pseudorandom function.
  static const Provider hmac =
      OpenProvider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (hmac.handle == nullptr) {
    return Errorf("pbkdf2: open HMAC-SHA-256: {}", StatusText(hmac.status));
  }
  // CNG refuses a null pointer even for an empty password or salt.
  static const char kNothing = 0;
  const NTSTATUS status = BCryptDeriveKeyPBKDF2(
      hmac.handle, InputBytes(password.empty() ? &kNothing : password.data()),
      static_cast<ULONG>(password.size()),
      InputBytes(salt.empty() ? &kNothing : salt.data()),
      static_cast<ULONG>(salt.size()), static_cast<ULONGLONG>(iterations),
      out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Errorf("pbkdf2: key derivation failed: {}", StatusText(status));
  }
  return {};
}

}  // namespace korvane::crypto::secrets_detail
