// Amounts in whole paise, as the connector and the cloud count them when
// they compare their monthly voucher totals. Each amount is taken as it is
// written in the upload (the shortest decimal that reads back as the same
// double, which is what the sync records write) and rounded half away from
// zero to two decimals; the sums are then sums of integers, exact and the
// same in any order. The cloud service computes the same over what it
// stores, so both sides must keep to exactly this rule.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace korvane::cloud {

// Magnitudes from this many rupees up (no book holds one; a double no
// longer carries paise there) count as exactly this bound.
inline constexpr double kPaiseBoundRupees = 1e13;

// The amount in paise, rounded half away from zero. Not finite: 0.
inline int64_t AmountPaise(double amount) {
  if (!std::isfinite(amount)) return 0;
  if (std::fabs(amount) >= kPaiseBoundRupees) {
    const auto bound = static_cast<int64_t>(kPaiseBoundRupees) * 100;
    return amount < 0 ? -bound : bound;
  }
  std::array<char, 64> buf;
  const auto written =
      std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(amount),
                    std::chars_format::fixed);
  int64_t rupees = 0;
  const char* p = buf.data();
  for (; p < written.ptr && *p != '.'; ++p) rupees = rupees * 10 + (*p - '0');
  int64_t paise = rupees * 100;
  if (p < written.ptr) ++p;  // the point
  for (int place = 10; place >= 1; place /= 10) {
    if (p < written.ptr) paise += (*p++ - '0') * place;
  }
  if (p < written.ptr && *p >= '5') ++paise;
  return amount < 0 ? -paise : paise;
}

// Paise as rupees with exactly two decimals: "-1234.05".
inline std::string PaiseText(int64_t paise) {
  const uint64_t magnitude = paise < 0 ? 0 - static_cast<uint64_t>(paise)
                                       : static_cast<uint64_t>(paise);
  std::string out = paise < 0 ? "-" : "";
  out += std::to_string(magnitude / 100);
  out += '.';
  out += static_cast<char>('0' + magnitude % 100 / 10);
  out += static_cast<char>('0' + magnitude % 10);
  return out;
}

}  // namespace korvane::cloud
