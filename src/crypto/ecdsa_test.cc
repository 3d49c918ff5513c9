#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "crypto/pem.h"
#include "crypto/sha256.h"
#include "testing/status_matchers.h"

namespace korvane::crypto {
namespace {

// A P-256 key and two signatures of kMessage by it, made once with
// GenerateEcdsaP256Key and SignDigestEcdsa, so that systems without
// signing check the same values. Picked for their integers: in the first
// both r and s have the high bit set (a 0x00 byte leads them, 33 bytes),
// in the second r is only 31 bytes long.
constexpr std::string_view kPublicPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwkd+yAZdwFaNS161NxltminoTD+e\n"
    "o94dxSl5hvwyKyVeUoI48dRWs22KW+puWTENN2SAQHGTk5H9/OSo1mxCbQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kMessage = "korvane 1.7.76 for windows/amd64";
constexpr std::string_view kLongR =
    "00f5327b6740e33dd61590b97d40334c34adc4fb39932e3dbc66bdb52f53eeff51";
constexpr std::string_view kLongS =
    "00dbf83d2416820e92025324ea60ef911eecb81bdff9791448c6755e036359e79a";
// The curve order minus kLongS: the other s that makes the same signature.
constexpr std::string_view kLongSNegated =
    "2407c2dae97df16efdacdb159f106ee0d02edecdad9e8a3c2d446cbf99093db7";
constexpr std::string_view kShortR =
    "33e149b33b39c910ccde75f980bfe9684248c43028b7908763650c23af06ad";
constexpr std::string_view kShortS =
    "69df9149cb09941a5ac3421eb89dc986e5c6cebc99b9351c9495bb60ce34a9b5";
// The order of the P-256 group.
constexpr std::string_view kOrder =
    "00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// An Ed25519 key (RFC 8410 section 10.1): valid PKIX, but not ECDSA.
constexpr std::string_view kEd25519PublicPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";
// A P-384 ECDSA key.
constexpr std::string_view kP384PublicPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAESKPaejkF/1xPZjfz9mAR6YkX/tcH7K6K\n"
    "j+QlkouCqD7j8G6YQxPd2aqc7uE5fKrdlYbxi6l4JGM2t8Nb/HiaGyeGHCKSGeaM\n"
    "a2FLtI7XNPUYHbHUCQbNrFJENRrMMPRo\n"
    "-----END PUBLIC KEY-----\n";
// kPublicPEM's point in compressed form (0x03, then x).
constexpr std::string_view kCompressedPublicPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADwkd+yAZdwFaNS161NxltminoTD+e\n"
    "o94dxSl5hvwyKyU=\n"
    "-----END PUBLIC KEY-----\n";

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// DER of the signature whose integers have the contents `r` and `s` (hex).
std::string Signature(std::string_view r, std::string_view s) {
  const std::string rb = Unhex(r), sb = Unhex(s);
  std::string body = "\x02" + std::string(1, static_cast<char>(rb.size())) +
                     rb + "\x02" +
                     std::string(1, static_cast<char>(sb.size())) + sb;
  return "\x30" + std::string(1, static_cast<char>(body.size())) + body;
}

std::string FlipBit(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

std::string PublicKeyPEM(std::string_view der) {
  return "-----BEGIN PUBLIC KEY-----\n" + Base64Encode(der) +
         "\n-----END PUBLIC KEY-----\n";
}

std::string KeyDER() {
  Result<PemBlock> block = ReadPemBlock(kPublicPEM);
  EXPECT_OK(block);
  return block ? block->bytes : "";
}

TEST(EcdsaTest, FixedSignaturesAreCheckedStrictly) {
  Result<EcdsaPublicKey> key = EcdsaPublicKey::FromPEM(kPublicPEM);
  ASSERT_OK(key);
  const Sha256Digest digest = Sha256(kMessage);
  const std::string long_sig = Signature(kLongR, kLongS);
  struct Case {
    std::string name, der;
    bool valid;
  };
  const Case cases[] = {
      {"33-byte integers", long_sig, true},
      {"31-byte r", Signature(kShortR, kShortS), true},
      {"other s", Signature(kLongR, kLongSNegated), true},

      {"bit flipped in r", FlipBit(long_sig, 10), false},
      {"bit flipped in s", FlipBit(long_sig, long_sig.size() - 1), false},
      {"r and s swapped", Signature(kLongS, kLongR), false},
      {"empty", "", false},
      {"cut short", long_sig.substr(0, long_sig.size() - 1), false},
      {"trailing byte", long_sig + '\0', false},
      {"long-form length", "\x30\x81" + long_sig.substr(1), false},
      {"set, not sequence", "\x31" + long_sig.substr(1), false},
      {"r not an integer", Signature(kShortR, kShortS).replace(2, 1, "\x04"),
       false},
      {"r padded with a zero", Signature("00" + std::string(kShortR), kShortS),
       false},
      {"r negative", Signature(kLongR.substr(2), kLongS), false},
      {"r zero", Signature("00", kShortS), false},
      {"r the order", Signature(kOrder, kShortS), false},
      {"r over 32 bytes",
       Signature("01" + std::string(kLongR.substr(2)), kLongS), false},
      {"s zero", Signature(kShortR, "00"), false},
      {"nothing after r", "\x30\x23" + long_sig.substr(2, 0x23), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key->VerifyDigest(digest, c.der), c.valid);
  }
  EXPECT_FALSE(key->VerifyDigest(Sha256("korvane 1.7.76"), long_sig));
}

TEST(EcdsaTest, PublicKeyLabelAndSurroundingTextAreNotChecked) {
  const std::string pem(kPublicPEM);
  std::string relabelled = pem;
  for (std::string_view edge : {"BEGIN ", "END "}) {
    const size_t at = relabelled.find(edge) + edge.size();
    relabelled.replace(at, 10, "EC PUBLIC KEY");
  }
  for (const std::string& text :
       {"\n  " + pem + "\n\n", relabelled,
        "comment line\n" + pem + std::string(kEd25519PublicPEM)}) {
    SCOPED_TRACE(text);
    Result<EcdsaPublicKey> key = EcdsaPublicKey::FromPEM(text);
    ASSERT_OK(key);
    EXPECT_TRUE(
        key->VerifyDigest(Sha256(kMessage), Signature(kShortR, kShortS)));
  }
}

TEST(EcdsaTest, RefusesTextsThatAreNotAnEcdsaP256PublicKey) {
  const std::string der = KeyDER();
  std::string other_algorithm = der;
  // id-ecPublicKey (1.2.840.10045.2.1) becomes 1.2.840.10045.2.99.
  const size_t oid = other_algorithm.find("\x3d\x02\x01");
  ASSERT_NE(oid, std::string::npos);
  other_algorithm[oid + 2] = 99;
  struct Case {
    std::string name;
    std::string pem;
    const Sentinel* kind;  // nullptr: a failure of no kind.
  };
  const Case cases[] = {
      {"empty", "", &kNoPEMBlock},
      {"no block", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rX",
       &kNoPEMBlock},
      {"no END line", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n",
       &kNoPEMBlock},
      {"Ed25519", std::string(kEd25519PublicPEM), &kNotECDSA},
      {"unknown algorithm", PublicKeyPEM(other_algorithm), &kNotECDSA},
      {"block is not a key",
       "-----BEGIN PUBLIC KEY-----\naGVsbG8gd29ybGQ=\n-----END PUBLIC KEY-----",
       nullptr},
      {"cut short", PublicKeyPEM(der.substr(0, der.size() - 1)), nullptr},
      {"trailing data", PublicKeyPEM(der + std::string("\x05\x00", 2)),
       nullptr},
      {"P-384", std::string(kP384PublicPEM), nullptr},
      {"compressed point", std::string(kCompressedPublicPEM), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EcdsaPublicKey> key = EcdsaPublicKey::FromPEM(c.pem);
    ASSERT_FALSE(key);
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(key.error(), *c.kind)) << key.error().text();
    } else {
      EXPECT_EQ(key.error().kind(), nullptr) << key.error().text();
      EXPECT_FALSE(key.error().text().empty());
    }
  }
}

// OpenSSL and Windows' CNG refuse a point off the curve when they read
// the key; wine's CNG takes it, and then no signature checks out with it.
TEST(EcdsaTest, PointOffTheCurveIsRefusedOrVerifiesNothing) {
  const std::string der = KeyDER();
  Result<EcdsaPublicKey> key =
      EcdsaPublicKey::FromPEM(PublicKeyPEM(FlipBit(der, der.size() - 1)));
  if (!key) {
    EXPECT_EQ(key.error().kind(), nullptr) << key.error().text();
    return;
  }
  const Sha256Digest digest = Sha256(kMessage);
  EXPECT_FALSE(key->VerifyDigest(digest, Signature(kLongR, kLongS)));
  EXPECT_FALSE(key->VerifyDigest(digest, Signature(kShortR, kShortS)));
}

}  // namespace
}  // namespace korvane::crypto
