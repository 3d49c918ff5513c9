// Wall-clock instants with a zone offset (Go's time.Time in the forms this
// program needs), RFC 3339 text, and civil dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane {

// An instant: seconds since the Unix epoch plus nanoseconds, and the UTC
// offset of the zone it is shown in. The default value is the zero time,
// 0001-01-01T00:00:00Z (outside the range of a 64-bit nanosecond count).
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0 to 999,999,999.
  int32_t offset_seconds = 0;  // East of UTC; 0 is shown as "Z".

  static Time Now();  // In UTC.
  static Time FromSysTime(std::chrono::system_clock::time_point tp);
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The same instant shown in UTC.
  Time UTC() const { return {unix_seconds, nanos, 0}; }
  std::chrono::system_clock::time_point ToSysTime() const;

  // Equality is of the instant and its zone, as stored.
  friend bool operator==(const Time&, const Time&) = default;
};

// Go's RFC3339Nano: 2024-04-01T10:20:30.5Z, 2024-04-01T10:20:30+05:30; the
// fraction has its trailing zeros dropped and is left out when zero.
std::string FormatRFC3339(const Time& t);
// Reads RFC 3339 text with an optional fraction of up to nine digits.
Result<Time> ParseRFC3339(std::string_view text);

using Date = std::chrono::year_month_day;

// Strict YYYY-MM-DD, as Go's time.Parse("2006-01-02"): four-digit year,
// two-digit month and day, and a day that exists in that month.
Result<Date> ParseISODate(std::string_view text);
std::string FormatISODate(const Date& d);

// Today's date in the local zone.
Date LocalToday();

}  // namespace korvane
