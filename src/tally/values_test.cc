/*
 * Checks the value readers and writers with fixed inputs, mostly as tables of a text and its
 * expected result. The tables mix ordinary forms with the edges where a reader must report an
 * absent value. Expected dates are built with TimeFromDate, so the date tests compare one path
 * through that function with another; the FormatDate checks tie it to literal text.
 */
#include "tally/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/dates.h"

namespace korvane::tally {
namespace {

using testing::Day;

// Pins the sign rules together: "Cr" always gives a negative, even after a minus, while "Dr"
// leaves the written sign alone. The refused texts include forms that other number parsers accept,
// such as "inf" and "0x10".
TEST(ValuesTest, AmountReadsSuffixesCommasAndSigns) {
  struct Case {
    std::string in;
    std::optional<double> want;
  } cases[] = {
      {"1,234.50 Cr", -1234.5},
      {"1,234.50 Dr", 1234.5},
      {"-500.00 Dr", -500},
      {"-500.00", -500},
      {"-500.00 cr", -500},
      {"500cr", -500},
      {" 12,34,567.89 ", 1234567.89},
      {"Cr", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1.5.5", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"1e999", std::nullopt},
      {"0x10", std::nullopt},
      {"+7", 7},
      {"0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Amount(c.in), c.want);
  }
}

TEST(ValuesTest, QuantitiesDropTheirUnits) {
  struct Case {
    std::string in;
    std::optional<double> want;
  } cases[] = {
      {"12.5 Nos", 12.5}, {"1,000 kg", 1000},    {"100.00/Nos", 100},
      {" -5 Nos", -5},    {"Nos", std::nullopt}, {"", std::nullopt},
      {"5", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quantityPtr(c.in), c.want);
    EXPECT_EQ(quantityOrZero(c.in), c.want.value_or(0));
  }
  // Without a number the trimmed text itself is returned, not an empty one.
  EXPECT_EQ(stripUnit("  Nos "), "Nos");
}

TEST(ValuesTest, BoolsAndIntegers) {
  EXPECT_TRUE(parseBool(" yes "));
  EXPECT_TRUE(parseBool("TRUE"));
  EXPECT_TRUE(parseBool("1"));
  EXPECT_FALSE(parseBool("No"));
  EXPECT_FALSE(parseBool("01"));
  EXPECT_FALSE(parseBool(""));

  EXPECT_EQ(parseInt64(" 42 "), 42);
  EXPECT_EQ(parseInt64("-7"), -7);
  EXPECT_EQ(parseInt64("+7"), 7);
  // The largest 64-bit value must still read; one more overflows and gives 0, not a clamped
  // maximum.
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt64("9223372036854775808"), 0);
  EXPECT_EQ(parseInt64("12a"), 0);
  EXPECT_EQ(parseInt64(""), 0);
}

// Covers the pivot of two-digit years from both sides (69 and 68) and the choice between the slash
// forms. "32/13/2024" fails in both orders, since neither number can be a month.
TEST(ValuesTest, ParseDateTriesTallysFormsInOrder) {
  struct Case {
    std::string in;
    std::optional<Time> want;
  } cases[] = {
      {"20240401", TimeFromDate(Day(2024, 4, 1))},
      {"2024-04-01", TimeFromDate(Day(2024, 4, 1))},
      {"1-Apr-2024", TimeFromDate(Day(2024, 4, 1))},
      {"01-apr-2024", TimeFromDate(Day(2024, 4, 1))},
      {"1-APR-24", TimeFromDate(Day(2024, 4, 1))},
      {"31-Dec-69", TimeFromDate(Day(1969, 12, 31))},
      {"1-Jan-68", TimeFromDate(Day(2068, 1, 1))},
      {"3/4/2024", TimeFromDate(Day(2024, 3, 4))},    // month first wins
      {"13/4/2024", TimeFromDate(Day(2024, 4, 13))},  // falls to day/month
      {" 29-Feb-2024 ", TimeFromDate(Day(2024, 2, 29))},
      {"20240230", std::nullopt},
      {"29-Feb-2023", std::nullopt},
      {"2024-4-1", std::nullopt},
      {"1-Apr-2024x", std::nullopt},
      {"", std::nullopt},
      {"32/13/2024", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDate(c.in), c.want);
  }
}

TEST(ValuesTest, FormatDateAndDayUseTheTimesOwnZone) {
  EXPECT_EQ(FormatDate(TimeFromDate(Day(2025, 1, 5))), "5-Jan-2025");
  EXPECT_EQ(FormatDate(TimeFromDate(Day(2025, 3, 31))), "31-Mar-2025");
  // 2024-03-31T20:00:00Z is already 1 April in India.
  Time t = TimeFromDate(Day(2024, 3, 31));
  t.unix_seconds += 20 * 3600;
  // 19800 seconds are 5 h 30 min, so 20:00 UTC on 31 March becomes 01:30 on 1 April.
  t.offset_seconds = 19800;
  EXPECT_EQ(FormatDate(t), "1-Apr-2024");
  EXPECT_EQ(day(t), TimeFromDate(Day(2024, 4, 1)));
  t.offset_seconds = 0;
  EXPECT_EQ(day(t), TimeFromDate(Day(2024, 3, 31)));
  // This midnight is -86400 seconds, an exact multiple of a day, so DateOf must not take off a
  // further day.
  EXPECT_EQ(FormatDate(TimeFromDate(Day(1969, 12, 31))), "31-Dec-1969");
}

TEST(ValuesTest, EscapeTrimAndFirstNonEmpty) {
  EXPECT_EQ(Escape("A & B <Pvt> \"Ltd\" 's"),
            "A &amp; B &lt;Pvt&gt; &quot;Ltd&quot; 's");
  // Outside ASCII: references, whatever charset Tally reads the request
  // in; a stray byte as U+FFFD; ASCII controls left alone.
  EXPECT_EQ(Escape("\xe0\xa4\xb9 \xe2\x82\xb9 caf\xc3\xa9 \xf0\x9f\x98\x80"),
            "&#2361; &#8377; caf&#233; &#128512;");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xe9 escape.
  EXPECT_EQ(Escape("a\xe9"
                   "b\x01\t"),
            "a&#65533;b\x01\t");
  // The blanks are U+00A0 in front and a tab with U+2003 behind, so trimming has to work on whole
  // characters, not bytes.
  EXPECT_EQ(TrimSpace("\xc2\xa0 Cash\t\xe2\x80\x83"), "Cash");
  EXPECT_EQ(TrimSpace("\xc2\xa0"), "");
  EXPECT_EQ(TrimSpace("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(firstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", "  "}), "");
}

TEST(ValuesTest, DescribeAlterIDRange) {
  EXPECT_EQ(describeAlterIDRange(5, 0), "AlterID above 5");
  EXPECT_EQ(describeAlterIDRange(5, 9), "AlterID 5-9");
  EXPECT_EQ(describeAlterIDRange(0, 9), "AlterID up to 9");
  EXPECT_EQ(describeAlterIDRange(0, 0), "every AlterID");
}

}  // namespace
}  // namespace korvane::tally
