#include "core/local_time.h"

#include <windows.h>

#include <cstdint>

namespace korvane {

LocalTime ToLocalTime(std::chrono::system_clock::time_point tp) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                tp.time_since_epoch())
                .count();
  int64_t secs = us / 1'000'000;
  int micros = static_cast<int>(us % 1'000'000);
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  // FILETIME counts 100 ns steps from 1601-01-01 UTC; 11644473600 seconds
  // lie between that and 1970.
  const int64_t ticks = (secs + 11'644'473'600) * 10'000'000;
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (ticks < 0) return {1601, 1, 1, 0, 0, 0, micros};
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  if (!FileTimeToSystemTime(&ft, &utc)) return {1601, 1, 1, 0, 0, 0, micros};
  // The dynamic zone carries the rules of past years, so an old time gets
  // the offset that held in its year rather than this year's. The rules
  // of the year are taken out first and applied with the plain call, which
  // is what SystemTimeToTzSpecificLocalTimeEx does in one step; that one is
  // missing from some Windows-compatible systems (wine 8 among them).
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION year_rules{};
  const bool have_rules =
      GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
      GetTimeZoneInformationForYear(utc.wYear, &zone, &year_rules);
  if (!SystemTimeToTzSpecificLocalTime(have_rules ? &year_rules : nullptr, &utc,
                                       &local)) {
    local = utc;  // No zone to be had: UTC is the honest answer.
  }
  return {local.wYear,   local.wMonth,  local.wDay, local.wHour,
          local.wMinute, local.wSecond, micros};
}

}  // namespace korvane
