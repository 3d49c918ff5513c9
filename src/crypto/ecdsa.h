// ECDSA P-256 signatures over SHA-256 digests: the public keys that check
// them, read from PEM. Signatures are ASN.1 DER (a SEQUENCE of the integers
// r and s). Key generation and signing, which only the release tool needs,
// are in crypto/ecdsa_signing.h. All functions and the key class are
// thread-safe; keys are immutable and cheap to copy.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"
#include "crypto/pem.h"
#include "crypto/sha256.h"

namespace korvane::crypto {

// Kinds of key-reading failure, recognised with Is(), so that callers can
// word each in their own terms.
// kNoPEMBlock (crypto/pem.h): the text holds no PEM block.
// kNotECDSA: the key parsed, but is of another algorithm (RSA, Ed25519...).
// Other failures (bytes that are not a key of the expected form, an ECDSA
// key on another curve) carry a reason and no kind.
inline constexpr Sentinel kNotECDSA{"key is not ECDSA"};

class EcdsaPublicKey {
 public:
  // Reads the first PEM block of `pem` (crypto/pem.h; its type label not
  // checked) as a PKIX SubjectPublicKeyInfo (RFC 5280, DER, nothing after
  // it) that must hold an ECDSA key (RFC 5480 id-ecPublicKey) on the named
  // curve P-256, as an uncompressed point. Errors: kNoPEMBlock; kNotECDSA;
  // a parse failure, another curve or a point that is not on P-256, with
  // no kind. (Wine's CNG does not check that the point is on the curve;
  // such a key then verifies no signature.)
  static Result<EcdsaPublicKey> FromPEM(std::string_view pem);

  // True when `der_signature` is a valid signature of `digest` by this key.
  // The DER must be strict: no trailing bytes, minimal lengths and
  // integers, and r and s between 1 and the curve order; malformed
  // signatures are simply not valid. Either of the two valid values of s
  // (s and order - s) is accepted.
  bool VerifyDigest(const Sha256Digest& digest,
                    std::string_view der_signature) const;

 private:
  struct Key;  // The library's key object.
  explicit EcdsaPublicKey(std::shared_ptr<const Key> key)
      : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

}  // namespace korvane::crypto
