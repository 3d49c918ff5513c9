/*
 * Reads decimal text into a sign, a digit string and a count of fractional digits, and adds such
 * values by column arithmetic on the characters. operator+= pads both numbers to one scale, adds
 * or subtracts the magnitudes, and lets Normalize bring the result back to its single form. Parse
 * reaches that form by itself, which is what lets the defaulted == compare field by field.
 */
#include "common/decimal.h"

#include <algorithm>
#include <cstdint>

namespace korvane::tools {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Magnitudes here are digit strings of the same scale without leading
// zeros, so the longer one is the larger.
int Compare(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string Add(const std::string& a, const std::string& b) {
  // One column more than the longer number, for the last carry: 999 + 1 fills all four, 5 + 3
  // gives "08", whose zero Normalize strips.
  std::string out(std::max(a.size(), b.size()) + 1, '0');
  int carry = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    int sum = carry;
    if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
    if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
    out[out.size() - 1 - i] = static_cast<char>('0' + sum % 10);
    carry = sum / 10;
  }
  return out;
}

// REQUIRES: a >= b.
std::string Subtract(const std::string& a, const std::string& b) {
  std::string out(a.size(), '0');
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // For 100 - 1 the columns from the right give -1, -1 and 0; each negative one gets 10 back and
    // borrows from the next, leaving "099".
    int diff = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) diff -= b[b.size() - 1 - i] - '0';
    borrow = diff < 0 ? 1 : 0;
    out[a.size() - 1 - i] = static_cast<char>('0' + diff + 10 * borrow);
  }
  return out;
}

}  // namespace

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::string digits;
  int64_t scale = 0;
  const size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) digits += text[i++];
  if (i == int_start) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_start = ++i;
    while (i < text.size() && IsDigit(text[i])) {
      digits += text[i++];
      ++scale;
    }
    if (i == frac_start) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool down = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      down = text[i++] == '-';
    }
    const size_t exp_start = i;
    int64_t exp = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Far beyond kMaxDigits it no longer matters how far.
      if (exp < 1000000) exp = exp * 10 + (text[i] - '0');
    }
    if (i == exp_start) return std::nullopt;
    scale += down ? exp : -exp;
  }
  if (i != text.size()) return std::nullopt;

  Decimal d;
  // Zero returns before the sign is stored, so "-0.00" equals "0".
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return d;  // Zero, whatever the exponent.
  const size_t last = digits.find_last_not_of('0');
  // Each trailing zero dropped lowers the scale by one: "1500.00" is 150000 at scale 2, then 15 at
  // scale -2, and the block below writes it out as 1500 at scale 0.
  scale -= static_cast<int64_t>(digits.size() - 1 - last);
  digits = digits.substr(first, last + 1 - first);
  if (scale < 0) {
    // Checked before the zeros are appended, so 1e999999 is refused without building a million
    // digits.
    if (static_cast<int64_t>(digits.size()) - scale >
        static_cast<int64_t>(kMaxDigits)) {
      return std::nullopt;
    }
    digits.append(static_cast<size_t>(-scale), '0');
    scale = 0;
  }
  if (scale > static_cast<int64_t>(kMaxDigits) || digits.size() > kMaxDigits) {
    return std::nullopt;
  }
  d.negative_ = negative;
  d.digits_ = std::move(digits);
  d.scale_ = static_cast<size_t>(scale);
  return d;
}

Decimal& Decimal::operator+=(const Decimal& other) {
  if (other.digits_.empty()) return *this;
  if (digits_.empty()) return *this = other;
  const size_t scale = std::max(scale_, other.scale_);
  // Equal scales make the digits line up: 12.5 + 0.25 becomes 1250 + 25 at scale 2. Both are
  // copies, so adding a number to itself works.
  const std::string a = digits_ + std::string(scale - scale_, '0');
  const std::string b = other.digits_ + std::string(scale - other.scale_, '0');
  if (negative_ == other.negative_) {
    digits_ = Add(a, b);
  } else if (int cmp = Compare(a, b); cmp == 0) {
    return *this = Decimal();
  } else if (cmp > 0) {
    digits_ = Subtract(a, b);
  } else {
    digits_ = Subtract(b, a);
    negative_ = other.negative_;
  }
  scale_ = scale;
  Normalize();
  return *this;
}

Decimal Decimal::Abs() const {
  Decimal d = *this;
  d.negative_ = false;
  return d;
}

std::string Decimal::ToString() const {
  if (digits_.empty()) return "0";
  std::string out;
  if (negative_) out += '-';
  if (digits_.size() > scale_) {
    const size_t whole = digits_.size() - scale_;
    out.append(digits_, 0, whole);
    if (scale_ > 0) {
      out += '.';
      out.append(digits_, whole);
    }
  } else {
    // Zeros fill the places between the point and the first digit: "5" at scale 3 gives 0.005.
    out.append("0.");
    out.append(scale_ - digits_.size(), '0');
    out += digits_;
  }
  return out;
}

void Decimal::Normalize() {
  const size_t first = digits_.find_first_not_of('0');
  if (first == std::string::npos) {
    *this = Decimal();
    return;
  }
  digits_.erase(0, first);
  // Zeros of a whole number stay, as they carry its size: 0.5 + 0.5 is "10" at scale 1 and becomes
  // "1", while "1500" at scale 0 is kept.
  while (scale_ > 0 && digits_.back() == '0') {
    digits_.pop_back();
    --scale_;
  }
}

}  // namespace korvane::tools
