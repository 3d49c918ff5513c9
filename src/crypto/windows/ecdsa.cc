#include "crypto/ecdsa.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "crypto/pem.h"
#include "crypto/windows/cng.h"

namespace korvane::crypto {

using cng_detail::InputBytes;
using cng_detail::OpenProvider;
using cng_detail::Provider;
using cng_detail::StatusText;
using windows_detail::ErrorText;

namespace {

// Sizes of P-256 values: a coordinate or scalar, and r || s as CNG takes a
// signature.
constexpr size_t kP256Bytes = 32;
using RawSignature = std::array<std::uint8_t, 2 * kP256Bytes>;

// The DER of the named-curve parameter for P-256 (RFC 5480): the OBJECT
// IDENTIFIER 1.2.840.10045.3.1.7.
constexpr std::string_view kP256Parameter =
    "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";

// The order of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, kP256Bytes> kP256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
    0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

std::uint8_t Byte(std::string_view s, size_t at) {
  return static_cast<std::uint8_t>(s[at]);
}

// The size of the DER element that `der` starts with (its tag, length and
// contents), or nullopt when its length does not fit in `der`.
std::optional<size_t> DerElementSize(std::string_view der) {
  if (der.size() < 2) return std::nullopt;
  size_t header = 2;
  size_t length = Byte(der, 1);
  if (length >= 0x80) {
    const size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < header + count) {
      return std::nullopt;
    }
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | Byte(der, 2 + i);
    header += count;
  }
  if (der.size() - header < length) return std::nullopt;
  return header + length;
}

// Reads the DER INTEGER at der[*pos...] into `out`, right-aligned, and
// moves *pos past it. The encoding must be minimal and the value between 1
// and the group order less one, as ECDSA's r and s are.
bool ReadSignatureScalar(std::string_view der, size_t* pos, std::uint8_t* out) {
  if (der.size() - *pos < 2 || Byte(der, *pos) != 0x02) return false;
  const size_t length = Byte(der, *pos + 1);
  // At most 33 bytes: a 0x00 before 32 with the high bit set.
  if (length == 0 || length > kP256Bytes + 1 ||
      der.size() - *pos - 2 < length) {
    return false;
  }
  std::string_view value = der.substr(*pos + 2, length);
  *pos += 2 + length;
  if ((Byte(value, 0) & 0x80) != 0) return false;  // Negative.
  if (Byte(value, 0) == 0 && value.size() > 1) {
    if ((Byte(value, 1) & 0x80) == 0) return false;  // Not minimal.
    value.remove_prefix(1);
  }
  if (value.size() > kP256Bytes) return false;
  std::memset(out, 0, kP256Bytes);
  std::memcpy(out + kP256Bytes - value.size(), value.data(), value.size());
  const bool zero =
      std::all_of(out, out + kP256Bytes, [](std::uint8_t b) { return b == 0; });
  return !zero && std::memcmp(out, kP256Order.data(), kP256Bytes) < 0;
}

// The fixed-size r || s form of a DER ECDSA-Sig-Value (RFC 3279: a
// SEQUENCE of the INTEGERs r and s), which CNG verifies; nullopt for
// anything but strict DER of a P-256 signature. The longest, 72 bytes,
// still has a one-byte length.
std::optional<RawSignature> RawFromDer(std::string_view der) {
  if (der.size() < 2 || Byte(der, 0) != 0x30 || Byte(der, 1) >= 0x80 ||
      Byte(der, 1) != der.size() - 2) {
    return std::nullopt;
  }
  RawSignature raw;
  size_t pos = 2;
  if (!ReadSignatureScalar(der, &pos, raw.data()) ||
      !ReadSignatureScalar(der, &pos, raw.data() + kP256Bytes) ||
      pos != der.size()) {
    return std::nullopt;
  }
  return raw;
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

// Owns the key; its type stays out of the anonymous namespace because the
// header's class holds it. Verifying does not change a CNG key, so threads
// may share it.
struct EcdsaPublicKey::Key {
  explicit Key(BCRYPT_KEY_HANDLE h) : handle(h) {}
  ~Key() { BCryptDestroyKey(handle); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE handle;
};

Result<EcdsaPublicKey> EcdsaPublicKey::FromPEM(std::string_view pem) {
  Result<PemBlock> block = ReadPemBlock(pem);
  if (!block) return std::move(block).error();
  const std::string& der = block->bytes;
  // The decoder would pass over bytes after the structure.
  if (std::optional<size_t> size = DerElementSize(der);
      size && *size < der.size()) {
    return Error("trailing data after the public key");
  }
  CERT_PUBLIC_KEY_INFO* decoded = nullptr;
  DWORD decoded_size = 0;
  if (!CryptDecodeObjectEx(
          X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, InputBytes(der.data()),
          static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
          &decoded, &decoded_size)) {
    // crypt32's ASN.1 errors are HRESULTs, best known by their hex code.
    const DWORD code = GetLastError();
    return Errorf("not a PKIX public key: {} ({:#010x})", ErrorText(code),
                  static_cast<unsigned long>(code));
  }
  const std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalFreer> owner(decoded);
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = decoded->Algorithm;
  if (algorithm.pszObjId == nullptr ||
      std::string_view(algorithm.pszObjId) != szOID_ECC_PUBLIC_KEY) {
    return kNotECDSA;
  }
  if (std::string_view(
          reinterpret_cast<const char*>(algorithm.Parameters.pbData),
          algorithm.Parameters.cbData) != kP256Parameter) {
    return Error("ECDSA public key is not on the named curve P-256");
  }
  const CRYPT_BIT_BLOB& point = decoded->PublicKey;
  if (point.cUnusedBits != 0 || point.cbData != 1 + 2 * kP256Bytes ||
      point.pbData[0] != 0x04) {
    return Error("ECDSA public key is not an uncompressed P-256 point");
  }

  static const Provider ecdsa = OpenProvider(BCRYPT_ECDSA_P256_ALGORITHM, 0);
  if (ecdsa.handle == nullptr) {
    return Errorf("open ECDSA P-256: {}", StatusText(ecdsa.status));
  }
  // BCRYPT_ECCPUBLIC_BLOB: the header, then x and y.
  std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kP256Bytes> blob;
  const BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC,
                                     static_cast<ULONG>(kP256Bytes)};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point.pbData + 1, 2 * kP256Bytes);
  BCRYPT_KEY_HANDLE key = nullptr;
  // Windows checks here that the point lies on the curve; wine does not.
  const NTSTATUS status =
      BCryptImportKeyPair(ecdsa.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                          blob.data(), static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Errorf("ECDSA public key is not a point on P-256: {}",
                  StatusText(status));
  }
  return EcdsaPublicKey(std::make_shared<const Key>(key));
}

bool EcdsaPublicKey::VerifyDigest(const Sha256Digest& digest,
                                  std::string_view der_signature) const {
  std::optional<RawSignature> raw = RawFromDer(der_signature);
  if (!raw) return false;
  return BCRYPT_SUCCESS(
      BCryptVerifySignature(key_->handle, nullptr, InputBytes(digest.data()),
                            static_cast<ULONG>(digest.size()), raw->data(),
                            static_cast<ULONG>(raw->size()), 0));
}

}  // namespace korvane::crypto
