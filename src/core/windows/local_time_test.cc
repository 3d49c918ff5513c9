#include "core/local_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// The local time agrees with the C runtime's for a winter and a summer
// day of this year (the runtime applies this year's rules, as does the
// zone for a time of this year).
TEST(LocalTimeWindowsTest, AgreesWithTheRuntimeThisYear) {
  // The runtime reads a TZ variable in a form of its own ("PST8PDT"), which
  // a TZ meant for other systems' programs would mislead; without one it
  // asks the system.
  ASSERT_EQ(_putenv("TZ="), 0);
  _tzset();
  const auto now = std::chrono::system_clock::now();
  const __time64_t this_year = std::chrono::system_clock::to_time_t(now);
  struct tm utc {};
  ASSERT_EQ(_gmtime64_s(&utc, &this_year), 0);
  for (int month : {1, 7}) {
    SCOPED_TRACE(month);
    struct tm at = utc;
    at.tm_mon = month - 1;
    at.tm_mday = 15;
    at.tm_hour = 12;
    const __time64_t t = _mkgmtime64(&at);
    ASSERT_NE(t, -1);
    struct tm want {};
    ASSERT_EQ(_localtime64_s(&want, &t), 0);
    const LocalTime got =
        ToLocalTime(std::chrono::system_clock::from_time_t(t) + 123456us);
    EXPECT_EQ(got.year, want.tm_year + 1900);
    EXPECT_EQ(got.month, want.tm_mon + 1);
    EXPECT_EQ(got.day, want.tm_mday);
    EXPECT_EQ(got.hour, want.tm_hour);
    EXPECT_EQ(got.minute, want.tm_min);
    EXPECT_EQ(got.second, want.tm_sec);
    EXPECT_EQ(got.micros, 123456);
  }
}

}  // namespace
}  // namespace korvane
