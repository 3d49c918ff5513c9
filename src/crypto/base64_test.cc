#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvane::crypto {
namespace {

using namespace std::string_view_literals;

TEST(Base64Test, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\x00\x3e\x3f"sv, "//4APj8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    Result<std::string> decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(Base64Test, DecodeSkipsLineEndsAndIgnoresSpareBits) {
  struct Case {
    std::string_view encoded, plain;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zm\n9vYg=\n=", "foob"},
      {"Zh==", "f"},  // Low bits of 'h' are not zero; still read.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    Result<std::string> decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(Base64Test, DecodeNamesTheOffendingByte) {
  struct Case {
    std::string_view encoded;
    int at;
  };
  const Case cases[] = {
      {"Zm9v!", 4},     // Not in the alphabet.
      {"Zm9", 0},       // Missing padding: the group's start.
      {"Zg", 0},        //
      {"Z===", 1},      // Padding after one character.
      {"Zg=", 3},       // Half the "==".
      {"Zg=x", 2},      // "=" not followed by "=".
      {"Zm8=Zm8=", 4},  // Data after the padding.
      {" Zm9v", 0},     // Spaces are not skipped.
      {"Zm9v-_", 4},    // The URL alphabet is another encoding.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    Result<std::string> decoded = Base64Decode(c.encoded);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(),
              "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

}  // namespace
}  // namespace korvane::crypto
