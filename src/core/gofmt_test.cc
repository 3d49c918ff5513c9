/*
 * Pins the exact text of quoted strings, durations and floats, with traced tables for the first
 * two and single values on both sides of the switch to exponent form for the last.
 */
#include "core/gofmt.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(GoFmtTest, Quote) {
  // The length 5 keeps the zero byte and the x after it; the no-break space literal is split so
  // that the b of break does not extend its hex escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Acme", "\"Acme\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9 \xe0\xa4\xb9", "\"caf\xc3\xa9 \xe0\xa4\xb9\""},  // kept
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"no\xc2\xa0"
       "break",
       "\"no\\u00a0break\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(GoFmtTest, Duration) {
  // 3601s leaves 1 second and 60 minutes, which become 0m and 1h: a zero unit stays once a larger
  // one is shown.
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},      {5ns, "5ns"},      {1500ns, "1.5\xc2\xb5s"},
      {350ms, "350ms"}, {1s, "1s"},        {2345ms, "2.345s"},
      {90s, "1m30s"},   {2h, "2h0m0s"},    {20s, "20s"},
      {-1s, "-1s"},     {3601s, "1h0m1s"}, {1ms + 500us, "1.5ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(GoFmtTest, FloatLikeGoPercentV) {
  EXPECT_EQ(FormatFloat(100), "100");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(123456), "123456");
  // Decimal exponent 6 switches the form; 123456, at 5, stays plain.
  EXPECT_EQ(FormatFloat(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
}

}  // namespace
}  // namespace korvane
