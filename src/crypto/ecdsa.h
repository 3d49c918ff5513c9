// ECDSA signatures over SHA-256 digests: the public keys that check them,
// read from PEM, and, for the release tool, P-256 key generation and
// signing. Signatures are ASN.1 DER (a SEQUENCE of the integers r and s).
// All functions and both key classes are thread-safe; keys are immutable
// and cheap to copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/sha256.h"

namespace korvane::crypto {

// Kinds of key-reading failure, recognised with Is(), so that callers can
// word each in their own terms.
// kNoPEMBlock: the text holds no PEM block ("-----BEGIN ...-----" through
// its END line with base64 between).
// kNotECDSA: the key parsed, but is of another algorithm (RSA, Ed25519...).
// Other failures (bytes that are not a key of the expected form) carry the
// library's reason and no kind.
inline constexpr Sentinel kNoPEMBlock{"no PEM block found"};
inline constexpr Sentinel kNotECDSA{"key is not ECDSA"};

class EcdsaPublicKey {
 public:
  // Reads the first PEM block of `pem` (white space around it trimmed, its
  // type label not checked) as a PKIX SubjectPublicKeyInfo (RFC 5280) that
  // must hold an ECDSA key. Errors: kNoPEMBlock; a parse failure, with no
  // kind; kNotECDSA.
  static Result<EcdsaPublicKey> FromPEM(std::string_view pem);

  // True when `der_signature` is a valid signature of `digest` by this key.
  // Malformed signatures are simply not valid.
  bool VerifyDigest(const Sha256Digest& digest,
                    std::string_view der_signature) const;

 private:
  struct Key;  // The library's key object.
  explicit EcdsaPublicKey(std::shared_ptr<const Key> key)
      : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

struct EcdsaKeyPairPEM {
  std::string private_pem;  // PKCS #8, "-----BEGIN PRIVATE KEY-----".
  std::string public_pem;   // PKIX, "-----BEGIN PUBLIC KEY-----".
};

// A fresh P-256 key pair from the system's secure generator.
Result<EcdsaKeyPairPEM> GenerateEcdsaP256Key();

// The DER signature of `digest` with the private key in `private_pem`
// (PKCS #8 or SEC 1 "EC PRIVATE KEY"). Errors: kNoPEMBlock when the text
// holds no private key block; kNotECDSA for another algorithm's key; the
// library's reason otherwise.
Result<std::string> SignDigestEcdsa(std::string_view private_pem,
                                    const Sha256Digest& digest);

}  // namespace korvane::crypto
