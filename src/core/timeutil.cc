/*
 * Converts between instants, RFC 3339 text and civil dates by counting seconds and days from the
 * Unix epoch. Formatting shifts the instant by its offset, splits it into a day and a second of
 * that day, and prints the offset after them; parsing goes the other way and takes the offset off
 * again. Digits does no checking of its own, so the parsers verify the characters before calling
 * it.
 */
#include "core/timeutil.h"

#include <fmt/format.h>

#include "core/local_time.h"

namespace korvane {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // An empty text is refused, although the loop finds nothing wrong with it.
  return !s.empty();
}

// Needs digits only, and at most nine of them to be sure that the result fits an int.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Civil fields of a count of seconds since the epoch.
struct Civil {
  Date date;
  int64_t secs_of_day;
};

Civil ToCivil(int64_t unix_seconds) {
  int64_t d = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  // Division truncates toward zero, so times before the epoch borrow a day: -1 gives day -1 and
  // second 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --d;
  }
  return {Date(sys_days(days(d))), rem};
}

}  // namespace

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                tp.time_since_epoch())
                .count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // The same borrowing keeps nanos in range: -1 ns becomes second -1 and 999,999,999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<int32_t>(frac), 0};
}

std::chrono::system_clock::time_point Time::ToSysTime() const {
  // The cast drops what is finer than the clock's own tick.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds) +
          std::chrono::nanoseconds(nanos)));
}

std::string FormatRFC3339(const Time& t) {
  Civil c = ToCivil(t.unix_seconds + t.offset_seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                int(c.date.year()), unsigned(c.date.month()),
                                unsigned(c.date.day()), c.secs_of_day / 3600,
                                c.secs_of_day / 60 % 60, c.secs_of_day % 60);
  if (t.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns becomes "005000000" and then "005".
    // The trimming loop stops because nanos is not zero.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    // The sign is taken before the value is made positive, so -19800 prints as "-05:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&] {
    return Errorf("parsing time {}: not an RFC 3339 time",
                  fmt::format("\"{}\"", text));
  };
  // 2006-01-02T15:04:05
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    // Nineteen characters of date and time plus at least a "Z" make 20, so the fixed positions can
    // be read without more length checks.
    return fail();
  }
  std::string date_part(text.substr(0, 10));
  auto date = ParseISODate(date_part);
  if (!date) return fail();
  auto hh = text.substr(11, 2), mm = text.substr(14, 2),
       ss = text.substr(17, 2);
  if (!AllDigits(hh) || !AllDigits(mm) || !AllDigits(ss)) return fail();
  int h = Digits(hh), m = Digits(mm), s = Digits(ss);
  // A leap second, written as 60, is refused.
  if (h > 23 || m > 59 || s > 59) return fail();
  size_t i = 19;
  int32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0 || n > 9) return fail();
    nanos = Digits(text.substr(start, n));
    // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500,000,000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (i >= text.size()) return fail();
  int32_t offset = 0;
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    // Exactly six characters must be left, as in "+05:30", which also keeps the reads below within
    // the text.
    if (text.size() - i != 6 || text[i + 3] != ':') return fail();
    auto oh = text.substr(i + 1, 2), om = text.substr(i + 4, 2);
    if (!AllDigits(oh) || !AllDigits(om)) return fail();
    offset = (Digits(oh) * 3600 + Digits(om) * 60) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  if (i != text.size()) return fail();
  // Counts the fields as if they were UTC; taking off the offset gives the instant, so
  // 10:20:30+05:30 is stored as 04:50:30 UTC with offset 19800.
  int64_t local = sys_days(*date).time_since_epoch().count() * 86400LL +
                  h * 3600 + m * 60 + s;
  return Time{local - offset, nanos, offset};
}

Result<Date> ParseISODate(std::string_view text) {
  const std::string quoted = fmt::format("\"{}\"", text);
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      !AllDigits(text.substr(0, 4)) || !AllDigits(text.substr(5, 2)) ||
      !AllDigits(text.substr(8, 2))) {
    return Errorf(
        "parsing time {} as \"2006-01-02\": cannot parse {} as "
        "\"2006-01-02\"",
        quoted, quoted);
  }
  int y = Digits(text.substr(0, 4));
  unsigned mo = Digits(text.substr(5, 2));
  unsigned d = Digits(text.substr(8, 2));
  if (mo < 1 || mo > 12) {
    return Errorf("parsing time {}: month out of range", quoted);
  }
  Date date{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // ok() knows month lengths and leap years, so 2023-02-29 fails here while 2024-02-29 passes.
  if (d < 1 || !date.ok()) {
    return Errorf("parsing time {}: day out of range", quoted);
  }
  return date;
}

std::string FormatISODate(const Date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", int(d.year()), unsigned(d.month()),
                     unsigned(d.day()));
}

Date LocalToday() {
  // All three fields come from one clock reading, so midnight cannot fall between them.
  LocalTime t = ToLocalTime(std::chrono::system_clock::now());
  return Date{std::chrono::year(t.year), std::chrono::month(t.month),
              std::chrono::day(t.day)};
}

}  // namespace korvane
