#include "crypto/ecdsa.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "crypto/pem.h"
#include "crypto/posix/openssl_util.h"

namespace korvane::crypto {

using openssl_detail::PkeyCtxPtr;
using openssl_detail::PkeyPtr;
using openssl_detail::TakeLibraryReason;

namespace {

struct X509PubkeyFree {
  void operator()(X509_PUBKEY* k) const { X509_PUBKEY_free(k); }
};
using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, X509PubkeyFree>;

// An uncompressed P-256 point: 0x04, then x and y of 32 bytes each.
constexpr int kP256PointSize = 65;

}  // namespace

// Owns the key; its type stays out of the anonymous namespace because the
// header's class holds it.
struct EcdsaPublicKey::Key {
  explicit Key(PkeyPtr k) : pkey(k.release()) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* pkey;
};

Result<EcdsaPublicKey> EcdsaPublicKey::FromPEM(std::string_view pem) {
  Result<PemBlock> block = ReadPemBlock(pem);
  if (!block) return std::move(block).error();
  const std::string& der = block->bytes;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = data;
  // Reads the structure whatever the algorithm; the key itself is decoded
  // only when OpenSSL knows the algorithm.
  X509PubkeyPtr spki(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!spki) return Errorf("not a PKIX public key: {}", TakeLibraryReason());
  if (p != data + der.size())
    return Error("trailing data after the public key");

  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* point = nullptr;
  int point_size = 0;
  X509_ALGOR* algorithm_id = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &point, &point_size, &algorithm_id,
                             spki.get()) != 1) {
    return Errorf("not a PKIX public key: {}", TakeLibraryReason());
  }
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return kNotECDSA;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(nullptr, &parameter_type, &parameter, algorithm_id);
  if (parameter_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) !=
          NID_X9_62_prime256v1) {
    return Error("ECDSA public key is not on the named curve P-256");
  }
  if (point_size != kP256PointSize || point[0] != 0x04) {
    return Error("ECDSA public key is not an uncompressed P-256 point");
  }
  // Checks that the point lies on the curve.
  PkeyPtr key(X509_PUBKEY_get(spki.get()));
  if (!key) {
    return Errorf("ECDSA public key is not a point on P-256: {}",
                  TakeLibraryReason());
  }
  return EcdsaPublicKey(std::make_shared<const Key>(std::move(key)));
}

bool EcdsaPublicKey::VerifyDigest(const Sha256Digest& digest,
                                  std::string_view der_signature) const {
  // OpenSSL takes only strict DER (it re-encodes what it read and compares)
  // and checks that r and s lie between 1 and the order.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr));
  const bool ok =
      ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_verify(
          ctx.get(),
          reinterpret_cast<const unsigned char*>(der_signature.data()),
          der_signature.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace korvane::crypto
