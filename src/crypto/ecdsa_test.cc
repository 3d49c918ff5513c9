#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/sha256.h"
#include "testing/status_matchers.h"

namespace korvane::crypto {
namespace {

// An Ed25519 key (RFC 8410 section 10.1): valid PKIX, but not ECDSA.
constexpr std::string_view kEd25519PublicPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

class EcdsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<EcdsaKeyPairPEM> pair = GenerateEcdsaP256Key();
    ASSERT_OK(pair);
    pair_ = *pair;
  }
  EcdsaPublicKey PublicKey() const {
    Result<EcdsaPublicKey> key = EcdsaPublicKey::FromPEM(pair_.public_pem);
    EXPECT_OK(key);
    return *key;
  }

  EcdsaKeyPairPEM pair_;
};

TEST_F(EcdsaTest, SignatureVerifiesOnlyForTheSignedDigestAndKey) {
  ASSERT_NE(pair_.private_pem.find("-----BEGIN PRIVATE KEY-----"),
            std::string::npos);
  ASSERT_NE(pair_.public_pem.find("-----BEGIN PUBLIC KEY-----"),
            std::string::npos);
  const Sha256Digest digest = Sha256("program bytes");
  Result<std::string> sig = SignDigestEcdsa(pair_.private_pem, digest);
  ASSERT_OK(sig);
  const EcdsaPublicKey key = PublicKey();
  EXPECT_TRUE(key.VerifyDigest(digest, *sig));

  EXPECT_FALSE(key.VerifyDigest(Sha256("other bytes"), *sig));
  EXPECT_FALSE(key.VerifyDigest(digest, sig->substr(0, sig->size() - 1)));
  EXPECT_FALSE(key.VerifyDigest(digest, *sig + '\0'));  // Not strict DER.
  EXPECT_FALSE(key.VerifyDigest(digest, ""));

  Result<EcdsaKeyPairPEM> other = GenerateEcdsaP256Key();
  ASSERT_OK(other);
  Result<EcdsaPublicKey> other_key = EcdsaPublicKey::FromPEM(other->public_pem);
  ASSERT_OK(other_key);
  EXPECT_FALSE(other_key->VerifyDigest(digest, *sig));
}

TEST_F(EcdsaTest, PublicKeyLabelAndSurroundingTextAreNotChecked) {
  std::string relabelled = pair_.public_pem;
  for (std::string_view edge : {"BEGIN ", "END "}) {
    const size_t at = relabelled.find(edge) + edge.size();
    relabelled.replace(at, 10, "EC PUBLIC KEY");
  }
  for (const std::string& pem :
       {"\n  " + pair_.public_pem + "\n\n", relabelled,
        "comment line\n" + pair_.public_pem + kEd25519PublicPEM.data()}) {
    SCOPED_TRACE(pem);
    EXPECT_OK(EcdsaPublicKey::FromPEM(pem));
  }
}

TEST_F(EcdsaTest, RefusesTextsThatAreNotAnEcdsaPublicKey) {
  struct Case {
    std::string name;
    std::string pem;
    const Sentinel* kind;  // nullptr: a parse failure of no kind.
  };
  const Case cases[] = {
      {"empty", "", &kNoPEMBlock},
      {"no block", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rX",
       &kNoPEMBlock},
      {"no END line", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n",
       &kNoPEMBlock},
      {"not ECDSA", std::string(kEd25519PublicPEM), &kNotECDSA},
      {"block is not a key",
       "-----BEGIN PUBLIC KEY-----\naGVsbG8gd29ybGQ=\n-----END PUBLIC KEY-----",
       nullptr},
      {"private key", pair_.private_pem, nullptr},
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

TEST_F(EcdsaTest, SigningNeedsAnEcdsaPrivateKey) {
  const Sha256Digest digest = Sha256("x");
  Result<std::string> no_block = SignDigestEcdsa("not a key", digest);
  ASSERT_FALSE(no_block);
  EXPECT_TRUE(Is(no_block.error(), kNoPEMBlock));
  Result<std::string> public_only = SignDigestEcdsa(pair_.public_pem, digest);
  EXPECT_FALSE(public_only);
}

}  // namespace
}  // namespace korvane::crypto
