#include "crypto/ecdsa_signing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/ecdsa.h"
#include "crypto/sha256.h"
#include "testing/status_matchers.h"

namespace korvane::crypto {
namespace {

class EcdsaSigningTest : public ::testing::Test {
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

TEST_F(EcdsaSigningTest, SignatureVerifiesOnlyForTheSignedDigestAndKey) {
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

TEST_F(EcdsaSigningTest, PrivateKeysAreNotPublicKeysAndViceVersa) {
  Result<EcdsaPublicKey> from_private =
      EcdsaPublicKey::FromPEM(pair_.private_pem);
  ASSERT_FALSE(from_private);
  EXPECT_EQ(from_private.error().kind(), nullptr)
      << from_private.error().text();

  const Sha256Digest digest = Sha256("x");
  Result<std::string> no_block = SignDigestEcdsa("not a key", digest);
  ASSERT_FALSE(no_block);
  EXPECT_TRUE(Is(no_block.error(), kNoPEMBlock));
  Result<std::string> public_only = SignDigestEcdsa(pair_.public_pem, digest);
  ASSERT_FALSE(public_only);
  EXPECT_EQ(public_only.error().kind(), nullptr) << public_only.error().text();
}

}  // namespace
}  // namespace korvane::crypto
