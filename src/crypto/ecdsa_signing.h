// P-256 key generation and ECDSA signing, for the release tool and tests.
// Built only where the release tool is (not on Windows, where the
// connector only checks signatures); link korvane_crypto_signing.
// Signatures are ASN.1 DER, as crypto/ecdsa.h reads them. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/ecdsa.h"
#include "crypto/sha256.h"

namespace korvane::crypto {

struct EcdsaKeyPairPEM {
  std::string private_pem;  // PKCS #8, "-----BEGIN PRIVATE KEY-----".
  std::string public_pem;   // PKIX, "-----BEGIN PUBLIC KEY-----".
};

// A fresh P-256 key pair from the system's secure generator.
Result<EcdsaKeyPairPEM> GenerateEcdsaP256Key();

// The DER signature of `digest` with the private key in the first PEM block
// of `private_pem` (PKCS #8 or SEC 1 "EC PRIVATE KEY", not encrypted).
// Errors: kNoPEMBlock when the text holds no PEM block; kNotECDSA for
// another algorithm's key; the library's reason otherwise.
Result<std::string> SignDigestEcdsa(std::string_view private_pem,
                                    const Sha256Digest& digest);

}  // namespace korvane::crypto
