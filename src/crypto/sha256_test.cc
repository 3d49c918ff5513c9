#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/hex.h"

namespace korvane::crypto {
namespace {

std::string HexOf(const Sha256Digest& d) { return HexLower(d); }

// Feeds `data` to a hasher in pieces of `piece` bytes.
Sha256Digest Pieces(std::string_view data, size_t piece) {
  Sha256Hasher h;
  for (size_t i = 0; i < data.size(); i += piece) {
    h.Update(data.substr(i, piece));
  }
  return h.Finish();
}

// FIPS 180-2 appendix B examples, and a message with a NUL inside, which a
// C-string interface would cut short.
struct Vector {
  std::string_view message;
  std::string_view hex;
};
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string_view("a\0b", 3),
     "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
};

TEST(Sha256Test, MatchesKnownDigestsWholeAndInPieces) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(::testing::PrintToString(std::string(v.message)));
    EXPECT_EQ(Sha256Hex(v.message), v.hex);
    EXPECT_EQ(HexOf(Sha256(v.message)), v.hex);
    for (size_t piece : {1, 3, 64}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(HexOf(Pieces(v.message, piece)), v.hex);
    }
  }
}

TEST(Sha256Test, MillionAsFedIncrementally) {
  const std::string a(1000000, 'a');
  const std::string_view want =
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  // 1000 is not a multiple of the 64-byte block, 997 not of anything.
  EXPECT_EQ(HexOf(Pieces(a, 1000)), want);
  EXPECT_EQ(HexOf(Pieces(a, 997)), want);
  EXPECT_EQ(Sha256Hex(a), want);
}

TEST(Sha256Test, FinishStartsOverAndMovedHasherKeepsItsState) {
  Sha256Hasher h;
  h.Update("ab");
  Sha256Hasher moved = std::move(h);
  moved.Update("c");
  EXPECT_EQ(HexOf(moved.Finish()), kVectors[1].hex);
  EXPECT_EQ(HexOf(moved.Finish()), kVectors[0].hex);
  moved.Update("abc");
  EXPECT_EQ(HexOf(moved.Finish()), kVectors[1].hex);
}

}  // namespace
}  // namespace korvane::crypto
