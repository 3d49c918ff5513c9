// Exact sums of money. Amounts arrive as doubles read from decimal text
// ("15383.84"); adding them as doubles drifts (15383.840000000002), and
// that drift would be uploaded as it stands. AmountSum adds them in whole
// ten-thousandths of a unit, so sums of two-decimal amounts are exact.
#pragma once

#include <cmath>
#include <cstdint>

namespace korvane {

class AmountSum {
 public:
  // Ten-thousandths: two decimals beyond the paisa, for the odd rate-based
  // amount; exact for magnitudes up to about 9e11.
  static constexpr double kScale = 10000.0;

  AmountSum& Add(double amount) {
    units_ += std::llround(amount * kScale);
    return *this;
  }
  AmountSum& operator+=(double amount) { return Add(amount); }
  // The nearest double to the exact decimal sum (it prints as written).
  double value() const { return static_cast<double>(units_) / kScale; }

 private:
  int64_t units_ = 0;
};

}  // namespace korvane
