#include "crypto/ecdsa.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "core/strings.h"

namespace korvane::crypto {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The library's reason for the last failure on this thread, lower case;
// the thread's error queue is left empty for the next call.
std::string TakeLibraryReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return ToLowerASCII(reason != nullptr ? reason : "unknown error");
}

BioPtr ReadOnlyBio(std::string_view text) {
  // BIO_new_mem_buf takes an int length; texts here are small, and a
  // larger one is cut, which then fails to parse.
  const int len = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  return BioPtr(BIO_new_mem_buf(text.data(), len));
}

Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || data == nullptr) return Error(TakeLibraryReason());
  return std::string(data, static_cast<size_t>(len));
}

// Refuses to ask for a pass phrase: an encrypted key is not supported.
int NoPassphrase(char*, int, int, void*) { return 0; }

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
  BioPtr bio = ReadOnlyBio(TrimSpace(pem));
  if (!bio) return Error(TakeLibraryReason());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The generic reader takes any block type, as the key's label is not
  // part of what is checked.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return kNoPEMBlock;
  }
  std::unique_ptr<char, OpenSSLFree> name_owner(name);
  std::unique_ptr<char, OpenSSLFree> header_owner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);
  const unsigned char* p = data;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, len));
  if (!key) return Errorf("not a PKIX public key: {}", TakeLibraryReason());
  if (p != data + len) return Error("trailing data after the public key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return kNotECDSA;
  return EcdsaPublicKey(std::make_shared<const Key>(std::move(key)));
}

bool EcdsaPublicKey::VerifyDigest(const Sha256Digest& digest,
                                  std::string_view der_signature) const {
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
  BioPtr bio = ReadOnlyBio(private_pem);
  if (!bio) return Error(TakeLibraryReason());
  PkeyPtr key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    // The library's decoders report a missing block in several ways.
    if (private_pem.find("-----BEGIN ") == std::string_view::npos) {
      ERR_clear_error();
      return kNoPEMBlock;
    }
    return Errorf("read private key: {}", TakeLibraryReason());
  }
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
