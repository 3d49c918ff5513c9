// Test helpers: dates and times written the short way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "core/timeutil.h"

namespace korvane::testing {

// The calendar day y-m-d.
inline Date Day(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// An RFC 3339 time; a text that does not parse fails the test.
inline Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : Time{};
}

}  // namespace korvane::testing
