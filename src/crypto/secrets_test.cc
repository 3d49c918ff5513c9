#include "crypto/secrets.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/hex.h"

namespace korvane::crypto {
namespace {

TEST(Pbkdf2Test, MatchesPublishedVectors) {
  // RFC 7914 section 11, PBKDF2-HMAC-SHA256 with a 64-byte key.
  struct Case {
    std::string_view password, salt;
    int iterations;
    std::string_view hex;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::array<std::uint8_t, 64> key{};
    ASSERT_TRUE(Pbkdf2HmacSha256(c.password, c.salt, c.iterations, key));
    EXPECT_EQ(HexLower(key), c.hex);
  }
}

TEST(Pbkdf2Test, RefusesZeroIterationsAndEmptyKey) {
  std::array<std::uint8_t, 32> key{};
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", "salt", 0, key));
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", "salt", 1, std::span<std::uint8_t>()));
}

TEST(ConstantTimeEqualTest, ComparesWholeValues) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "token ", false},
      {"", "x", false},
      // A NUL ends neither value.
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.a)) + " vs " +
                 ::testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

TEST(RandomBytesTest, FillsTheWholeBufferWithFreshBytes) {
  // Two 32-byte draws that agree, or a buffer left zero, would mean the
  // generator is not being read (chance otherwise: 2^-256).
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(32));
  EXPECT_NE(b, std::vector<std::uint8_t>(32));
}

}  // namespace
}  // namespace korvane::crypto
