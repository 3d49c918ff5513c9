/*
 * Splits a clock reading into local calendar fields and microseconds.
 */
#include "core/local_time.h"

#include <time.h>

namespace korvane {

LocalTime ToLocalTime(std::chrono::system_clock::time_point tp) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                tp.time_since_epoch())
                .count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  int micros = static_cast<int>(us % 1'000'000);
  // Division truncates toward zero, so times before 1970 borrow a second: -1 microsecond becomes
  // second -1 and 999,999 microseconds.
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     micros};
}

}  // namespace korvane
