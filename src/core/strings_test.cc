/*
 * Checks trimming and ASCII case handling, including invalid UTF-8 and multi-byte letters, and
 * then that money sums come out as the exact decimals.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

#include "core/gofmt.h"
#include "core/money.h"

namespace korvane {
namespace {

TEST(StringsTest, TrimSpaceLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Acme \t\n", "Acme"},
      {"\xc2\xa0"
       "Acme\xe3\x80\x80",
       "Acme"},                          // NBSP, ideographic space
      {"\xe2\x80\x83 x \xc2\x85", "x"},  // em space, NEL
      {"caf\xc3\xa9", "caf\xc3\xa9"},    // a non-space ending rune
      {"\xa0x\xa0", "\xa0x\xa0"},        // invalid bytes stay
      {" \v\f ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
  EXPECT_TRUE(EqualFoldASCII("TallyPort", "tallyport"));
  EXPECT_FALSE(EqualFoldASCII("tallyport", "tallyports"));
  // The bytes of the accented letter lie outside A to Z, so they pass unchanged.
  EXPECT_EQ(ToLowerASCII("AbC-Ä"), "abc-Ä");
  EXPECT_EQ(ToUpperASCII("aBc-ä"), "ABC-ä");
}

TEST(AmountSumTest, SumsTwoDecimalAmountsExactly) {
  double plain = 0;
  AmountSum exact;
  // In ten-thousandths these are 10001000, 2002000 and 183600, which add up to 12186600.
  for (double a : {1000.10, 200.20, 18.36}) {
    plain += a;
    exact += a;
  }
  EXPECT_NE(FormatFloat(plain), "1218.66");  // The drift this type avoids.
  EXPECT_EQ(FormatFloat(exact.value()), "1218.66");
  // 1000 and 2000 units give 3000, hence 0.3, where adding the doubles gives 0.30000000000000004.
  EXPECT_EQ(AmountSum().Add(0.1).Add(0.2).value(), 0.3);
  EXPECT_EQ(AmountSum().Add(-5.555).value(), -5.555);
}

}  // namespace
}  // namespace korvane
