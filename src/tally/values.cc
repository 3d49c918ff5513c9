/*
 * Turns value texts into bools, numbers and dates, and builds the escaped text and dates for
 * requests. parseInt64, Amount and ParseDate trim first and then demand that the rest match in
 * full, so trailing characters never give a partial value. Quantities pass through stripUnit and
 * then Amount, which hands the cleaned digits to ParseDecimal. ParseDate tries a row of Form
 * functions, each built on DateReader and MakeDate, and the resulting Time has a zero offset.
 */
#include "tally/values.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <string>
#include <system_error>

#include "core/strings.h"
#include "core/utf8.h"

namespace korvane::tally {
namespace {

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// A decimal floating-point number filling the whole text, finite.
std::optional<double> ParseDecimal(std::string_view s) {
  // from_chars takes no leading plus, so it is removed here. The check after it keeps "+-5" from
  // being read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // from_chars also reads "inf" and "nan"; an amount is never either.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' ||
          c == 'E' || c == '+')) {
      return std::nullopt;
    }
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v,
                                   std::chars_format::general);
  // from_chars stops at the first character that does not fit: in "1.5.5" it reads 1.5 and leaves
  // ".5", which the ptr test catches. "1e999" fails through ec as out of range.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

constexpr std::array<std::string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text, reading fields as Go's layouts do.
struct DateReader {
  std::string_view s;
  size_t pos = 0;

  // Reads exactly n digits. On failure neither pos nor out changes, because both are set only
  // after the last digit has passed.
  bool Digits(int n, int& out) {
    if (s.size() - pos < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // One digit, or two when the second is a digit too.
  bool OneOrTwo(int& out) {
    if (!Digits(1, out)) return false;
    // Takes at most two digits: of "123/" it reads 12 and leaves the 3, which the Lit call that
    // follows then refuses.
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      out = out * 10 + (s[pos] - '0');
      ++pos;
    }
    return true;
  }
  bool Lit(char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  }
  bool Month(int& out) {
    if (s.size() - pos < 3) return false;
    for (size_t m = 0; m < kMonths.size(); ++m) {
      if (EqualFoldASCII(s.substr(pos, 3), kMonths[m])) {
        pos += 3;
        out = static_cast<int>(m) + 1;
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return pos == s.size(); }
};

std::optional<Time> MakeDate(int y, int m, int d) {
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{unsigned(m)},
                                        std::chrono::day{unsigned(d)}};
  // ok() knows month lengths and leap years, so 29 February passes for 2024 and fails for 2023.
  if (m < 1 || m > 12 || d < 1 || !ymd.ok()) return std::nullopt;
  return TimeFromDate(ymd);
}

// The pivot is 69: 69 gives 1969 and 68 gives 2068.
int TwoDigitYear(int yy) { return yy >= 69 ? 1900 + yy : 2000 + yy; }

using DateForm = std::optional<Time> (*)(std::string_view);

std::optional<Time> FormCompact(std::string_view s) {  // 20240401
  DateReader r{s};
  int y, m, d;
  if (!r.Digits(4, y) || !r.Digits(2, m) || !r.Digits(2, d) || !r.AtEnd()) {
    return std::nullopt;
  }
  return MakeDate(y, m, d);
}

std::optional<Time> FormISO(std::string_view s) {  // 2024-04-01
  DateReader r{s};
  int y, m, d;
  if (!r.Digits(4, y) || !r.Lit('-') || !r.Digits(2, m) || !r.Lit('-') ||
      !r.Digits(2, d) || !r.AtEnd()) {
    return std::nullopt;
  }
  return MakeDate(y, m, d);
}

// d-Mon-YYYY or d-Mon-YY, the day with one or two digits (two_digit_day
// forces exactly two).
std::optional<Time> FormMonthName(std::string_view s, bool two_digit_day,
                                  bool four_digit_year) {
  DateReader r{s};
  int y, m, d;
  const bool day_ok = two_digit_day ? r.Digits(2, d) : r.OneOrTwo(d);
  if (!day_ok || !r.Lit('-') || !r.Month(m) || !r.Lit('-')) {
    return std::nullopt;
  }
  if (four_digit_year) {
    if (!r.Digits(4, y)) return std::nullopt;
  } else {
    if (!r.Digits(2, y)) return std::nullopt;
    y = TwoDigitYear(y);
  }
  if (!r.AtEnd()) return std::nullopt;
  return MakeDate(y, m, d);
}

std::optional<Time> FormSlashes(std::string_view s, bool month_first) {
  DateReader r{s};
  int a, b, y;
  if (!r.OneOrTwo(a) || !r.Lit('/') || !r.OneOrTwo(b) || !r.Lit('/') ||
      !r.Digits(4, y) || !r.AtEnd()) {
    return std::nullopt;
  }
  // The same two numbers are read either way; only their roles change. MakeDate refuses a month
  // above 12, which lets ParseDate fall back to the other order.
  return month_first ? MakeDate(y, a, b) : MakeDate(y, b, a);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return korvane::TrimSpace(s); }

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Tally reads a request in the charset its header names (ISO-8859-1);
      // a reference means the same character under any charset.
      const DecodedRune r = DecodeRune(text.substr(i));
      fmt::format_to(std::back_inserter(out), "&#{};",
                     static_cast<uint32_t>(r.rune));
      // Steps over the whole character, not one byte: the three bytes e0 a4 b9 become the single
      // reference "&#2361;".
      i += r.size;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

bool parseBool(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  return EqualFoldASCII(t, "yes") || EqualFoldASCII(t, "true") || t == "1";
}

int64_t parseInt64(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return 0;
  }
  if (t.empty()) return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // The end check turns "12a" into 0 instead of 12. A caller cannot tell a failed read from a
  // written 0.
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return v;
}

std::optional<double> Amount(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  bool credit = false;
  // A bare "Cr" passes this test too, but leaves an empty text, which ParseDecimal turns into
  // nullopt.
  if (t.size() > 1 && EndsWithFold(t, "Cr")) {
    t.remove_suffix(2);
    credit = true;
  } else if (t.size() > 1 && EndsWithFold(t, "Dr")) {
    t.remove_suffix(2);
  }
  std::string digits;
  digits.reserve(t.size());
  for (char c : t) {
    // Commas are dropped wherever they stand, so Indian grouping works like any other:
    // "12,34,567.89" becomes 1234567.89.
    if (c != ',') digits += c;
  }
  // Trims again for the blank between number and suffix: "1,234.50 Cr" is "1234.50 " at this
  // point, and ParseDecimal refuses blanks.
  const std::optional<double> v = ParseDecimal(TrimSpace(digits));
  if (!v) return std::nullopt;
  // The suffix fixes the sign of a credit, so "-500.00 cr" stays -500 instead of turning positive.
  // Without "Cr" the written sign stands: "-500.00 Dr" is also -500.
  return credit ? -std::fabs(*v) : *v;
}

std::string_view stripUnit(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  size_t n = 0;
  while (n < t.size()) {
    const char c = t[n];
    if (!((c >= '0' && c <= '9') || c == '+' || c == ',' || c == '-' ||
          c == '.')) {
      break;
    }
    ++n;
  }
  // With no leading number the whole text goes back, so that "Nos" reaches Amount and comes out as
  // nullopt, not as zero.
  return n == 0 ? t : t.substr(0, n);
}

std::optional<double> quantityPtr(std::string_view text) {
  return Amount(stripUnit(text));
}

double quantityOrZero(std::string_view text) {
  return quantityPtr(text).value_or(0);
}

Time TimeFromDate(const Date& d) {
  // Counts days from 1970-01-01 and multiplies by the 86400 seconds of a day: 2 January 1970 gives
  // 86400, and earlier dates give negative seconds.
  const std::chrono::sys_days days{d};
  return Time{static_cast<int64_t>(days.time_since_epoch().count()) * 86400, 0,
              0};
}

Date DateOf(const Time& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t days = local / 86400;
  // Integer division rounds toward zero, so a time before 1970 that is not at midnight must go
  // down one more day. For local = -1 the quotient is 0 and the remainder -1, which gives day -1,
  // 31 December 1969.
  if (local % 86400 < 0) --days;
  return Date{std::chrono::sys_days{std::chrono::days{days}}};
}

std::string FormatDate(const Time& t) {
  const Date d = DateOf(t);
  return fmt::format("{}-{}-{}", static_cast<unsigned>(d.day()),
                     kMonths[static_cast<unsigned>(d.month()) - 1],
                     static_cast<int>(d.year()));
}

std::optional<Time> ParseDate(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // Every form must use up the whole text, so "1-Apr-2024" cannot pass as year 20 with "24" left
  // over. Order decides only between the slash forms: "3/4/2024" is 4 March, while "13/4/2024" has
  // no month 13 and becomes 13 April.
  if (auto v = FormCompact(t)) return v;
  if (auto v = FormISO(t)) return v;
  if (auto v = FormMonthName(t, false, true)) return v;
  if (auto v = FormMonthName(t, true, true)) return v;
  if (auto v = FormMonthName(t, false, false)) return v;
  if (auto v = FormMonthName(t, true, false)) return v;
  if (auto v = FormSlashes(t, true)) return v;
  return FormSlashes(t, false);
}

Time day(const Time& t) { return TimeFromDate(DateOf(t)); }

std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view s : texts) {
    const std::string_view t = TrimSpace(s);
    if (!t.empty()) return t;
  }
  return {};
}

std::string describeAlterIDRange(int64_t lo, int64_t hi) {
  // The cases depend on their order: the next line may assume that hi is set, and the one after it
  // that lo is 0.
  if (lo != 0 && hi == 0) return fmt::format("AlterID above {}", lo);
  if (lo != 0) return fmt::format("AlterID {}-{}", lo, hi);
  if (hi != 0) return fmt::format("AlterID up to {}", hi);
  return "every AlterID";
}

}  // namespace korvane::tally
