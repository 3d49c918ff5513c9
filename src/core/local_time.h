// The local zone's civil time. One implementation per OS, chosen by CMake.
#pragma once

#include <chrono>

namespace korvane {

struct LocalTime {
  int year, month, day, hour, minute, second;  // month and day from 1
  int micros;
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point tp);

}  // namespace korvane
