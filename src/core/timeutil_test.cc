/*
 * Checks that RFC 3339 times and ISO dates survive the trip from text to value and back, and that
 * malformed text is refused. The tests are independent and mostly loop over tables of inputs.
 * SCOPED_TRACE names the input in hand, so a failure points at its table entry.
 */
#include "core/timeutil.h"

#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace korvane {
namespace {

TEST(TimeTest, ZeroTimeFormatsAsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, RFC3339RoundTrip) {
  for (const char* text :
       {"2024-04-01T10:20:30Z", "2024-04-01T10:20:30.5Z",
        "2024-04-01T10:20:30.123456789Z", "2024-04-01T10:20:30+05:30",
        "1999-12-31T23:59:59.01-08:00", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_OK(t);
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
  auto t = ParseRFC3339("2024-04-01T10:20:30+05:30");
  // The offset is taken off to reach UTC: 10:20:30 less 5:30 is 04:50:30 on the same day.
  EXPECT_EQ(FormatRFC3339(t->UTC()), "2024-04-01T04:50:30Z");
  for (const char* bad : {"", "2024-04-01", "2024-04-01T10:20:30",
                          "2024-04-01T25:00:00Z", "2024-04-01T10:20:30.Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

TEST(TimeTest, NowRoundTripsThroughSysTime) {
  Time now = Time::Now();
  EXPECT_EQ(Time::FromSysTime(now.ToSysTime()), now);
  // 1,700,000,000 falls in November 2023, so a machine whose clock is set earlier fails here.
  EXPECT_GT(now.unix_seconds, 1'700'000'000);
}

TEST(DateTest, StrictISODates) {
  auto d = ParseISODate("2024-02-29");
  ASSERT_TRUE(d);
  EXPECT_EQ(FormatISODate(*d), "2024-02-29");
  struct Case {
    const char* in;
    const char* err;
  } bad[] = {
      {"2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2024-13-01", "parsing time \"2024-13-01\": month out of range"},
      {"01/04/2025",
       "parsing time \"01/04/2025\" as \"2006-01-02\": cannot parse "
       "\"01/04/2025\" as \"2006-01-02\""},
      {" 2024-01-01", nullptr},
      {"2024-1-01", nullptr},
      {"", nullptr},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto r = ParseISODate(c.in);
    ASSERT_FALSE(r);
    // A null err means that only the refusal is checked, not its wording.
    if (c.err) {
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace korvane
