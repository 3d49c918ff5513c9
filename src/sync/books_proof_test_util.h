// Test helper: books proof sums printed readably in failure messages.
#pragma once

#include <ostream>

#include "sync/books_proof.h"

namespace korvane::sync {

inline void PrintTo(const MonthSum& s, std::ostream* os) {
  *os << "{" << s.count << " vouchers, " << s.paise << " paise}";
}

inline void PrintTo(const MonthTotals& t, std::ostream* os) {
  *os << "{";
  for (const auto& [month, sum] : t.months()) {
    *os << " " << FormatMonth(month) << ": ";
    PrintTo(sum, os);
  }
  *os << " }";
}

}  // namespace korvane::sync
