#include "crypto/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/status_matchers.h"

namespace korvane::crypto {
namespace {

TEST(PemTest, ReadsTheFirstBlockAmongOtherText) {
  struct Case {
    std::string name, text, label, bytes;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN A B-----\naGVsbG8=\n-----END A B-----\n", "A B",
       "hello"},
      {"body over lines, CRLF, blanks, text around",
       "comment\r\n  -----BEGIN X-----  \r\n aGVs\r\n\tbG8gd29y\t\r\nbGQ=\r\n"
       "-----END X-----\r\ntrailer",
       "X", "hello world"},
      {"second block ignored",
       "-----BEGIN A-----\nYQ==\n-----END A-----\n"
       "-----BEGIN B-----\nYg==\n-----END B-----\n",
       "A", "a"},
      {"empty body, no final line end", "-----BEGIN E-----\n-----END E-----",
       "E", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PemBlock> block = ReadPemBlock(c.text);
    ASSERT_OK(block);
    EXPECT_EQ(block->label, c.label);
    EXPECT_EQ(block->bytes, c.bytes);
  }
}

TEST(PemTest, RefusesTextsWithoutAWholeFirstBlock) {
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"base64 only", "aGVsbG8=\n"},
      {"no END line", "-----BEGIN A-----\naGVsbG8=\n"},
      {"END of another label", "-----BEGIN A-----\naGVsbG8=\n-----END B-----"},
      {"BEGIN not at a line start",
       "x -----BEGIN A-----\naGVsbG8=\n-----END A-----"},
      {"body not base64", "-----BEGIN A-----\naGVsbG8\n-----END A-----"},
      {"headers",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGVsbG8=\n"
       "-----END A-----"},
      // A broken first block is not passed over for a later one.
      {"first block broken",
       "-----BEGIN A-----\n!!\n-----END A-----\n"
       "-----BEGIN B-----\nYg==\n-----END B-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PemBlock> block = ReadPemBlock(c.text);
    ASSERT_FALSE(block);
    EXPECT_TRUE(Is(block.error(), kNoPEMBlock)) << block.error().text();
  }
}

}  // namespace
}  // namespace korvane::crypto
