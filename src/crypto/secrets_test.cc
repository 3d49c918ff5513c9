#include "crypto/secrets.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/hex.h"

namespace korvane::crypto {
namespace {

TEST(Pbkdf2Test, MatchesKnownVectors) {
  // RFC 7914 section 11, PBKDF2-HMAC-SHA256 with a 64-byte key, then
  // values from another implementation.
  const std::string kLongPassword(160, 'x');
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
      // An empty password or salt, which some libraries take only through
      // a non-null pointer, and a password longer than HMAC's block.
      {"", "salt", 2,
       "62384466264daadc4144018c6bd864648272b34da8980d31521ffcce92ae003b"
       "bf34cc19ec05e2408afd8c5fcdd3ba53b10bdff27d3956670f49e2b7d4b7755b"},
      {kLongPassword, "", 3,
       "6e99d80bd8ac763ebea1100dd24218b3570ae12f62278e07b398c76dce1f4bc3"
       "ea62abb9506c296e590275cc9cd455609c64d07c580327d9dc10e48df4e1444f"},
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
