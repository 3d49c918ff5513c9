#include "crypto/ecdsa_signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <utility>

#include "crypto/pem.h"
#include "crypto/posix/openssl_util.h"

namespace korvane::crypto {

using openssl_detail::BioPtr;
using openssl_detail::PkeyCtxPtr;
using openssl_detail::PkeyPtr;
using openssl_detail::TakeLibraryReason;

namespace {

Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || data == nullptr) return Error(TakeLibraryReason());
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<EcdsaKeyPairPEM> GenerateEcdsaP256Key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Errorf("generate key: {}", TakeLibraryReason());
  BioPtr priv(BIO_new(BIO_s_mem()));
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0,
                               nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return Errorf("encode key: {}", TakeLibraryReason());
  }
  Result<std::string> private_pem = BioText(priv.get());
  if (!private_pem) return std::move(private_pem).error();
  Result<std::string> public_pem = BioText(pub.get());
  if (!public_pem) return std::move(public_pem).error();
  return EcdsaKeyPairPEM{std::move(*private_pem), std::move(*public_pem)};
}

Result<std::string> SignDigestEcdsa(std::string_view private_pem,
                                    const Sha256Digest& digest) {
  Result<PemBlock> block = ReadPemBlock(private_pem);
  if (!block) return std::move(block).error();
  // Takes PKCS #8 and SEC 1 alike, whatever the block's label says.
  const auto* data =
      reinterpret_cast<const unsigned char*>(block->bytes.data());
  const unsigned char* p = data;
  PkeyPtr key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!key) return Errorf("read private key: {}", TakeLibraryReason());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return kNotECDSA;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) !=
          1) {
    return Errorf("sign: {}", TakeLibraryReason());
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()),
                    &len, digest.data(), digest.size()) != 1) {
    return Errorf("sign: {}", TakeLibraryReason());
  }
  sig.resize(len);
  return sig;
}

}  // namespace korvane::crypto
