// Exact decimal numbers, for sums of money that two programs must agree on
// to the last digit: a double cannot hold 0.1, and sums of doubles drift
// (15383.840000000002). Values are read from their decimal text and added
// digit by digit. Cheap to copy; not for arithmetic beyond sums.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::tools {

class Decimal {
 public:
  Decimal() = default;  // Zero.

  // Reads a JSON number ("-12.50", "1e+21", "1.5E-7") or an amount as
  // Tally writes it ("-1180.00"). Nothing for any other text, and for a
  // value that would need more than kMaxDigits digits written out.
  static std::optional<Decimal> Parse(std::string_view text);
  static constexpr size_t kMaxDigits = 400;

  Decimal& operator+=(const Decimal& other);
  friend Decimal operator+(Decimal a, const Decimal& b) { return a += b; }
  Decimal Abs() const;
  bool negative() const { return negative_; }

  // The shortest plain form: no exponent, no trailing zeros after the
  // point, no point in a whole number, "0" for zero ("1500.00" and "15e2"
  // both give "1500").
  std::string ToString() const;

  // Equal values compare equal, however they were written.
  friend bool operator==(const Decimal&, const Decimal&) = default;

 private:
  // The magnitude is digits_ (no leading zeros; empty for zero) divided by
  // 10^scale_, with no trailing zero digit while scale_ > 0, so that each
  // value has one form.
  bool negative_ = false;
  std::string digits_;
  size_t scale_ = 0;

  void Normalize();
};

}  // namespace korvane::tools
