// Typed values written as text in Tally's answers, and the text forms the
// requests need. None of these readers fails: an unreadable value is
// reported as absent (nullopt, zero or empty) and the caller decides what
// that means. All are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/timeutil.h"

namespace korvane::tally {

// Removes leading and trailing white space as Unicode defines it (ASCII
// blanks, U+0085, U+00A0 and the other space separators); the input must
// be UTF-8 for the non-ASCII forms to be recognised.
std::string_view TrimSpace(std::string_view s);

// "&", "<", ">" and '"' as entities, in one pass; the apostrophe is kept.
// Every character outside ASCII becomes a decimal character reference
// ("&#2361;"; a byte that is not UTF-8 becomes "&#65533;"), so that the
// request means the same under any charset Tally reads it in. ASCII
// control characters are left as they are (XML has no reference for most
// of them). Every user- or Tally-supplied value placed inside a request
// goes through it.
std::string Escape(std::string_view text);

// "Yes"/"true" in any case, or exactly "1", after trimming.
bool parseBool(std::string_view text);
// A signed decimal 64-bit integer after trimming; 0 when empty, not a
// number or out of range.
int64_t parseInt64(std::string_view text);

// An amount as Tally writes it: thousands commas, optional "Dr"/"Cr"
// suffix (a credit is negative). nullopt when there is no finite number.
std::optional<double> Amount(std::string_view text);
// The leading number of a quantity or rate ("12.5 Nos" -> "12.5",
// "100.00/Nos" -> "100.00"); the whole trimmed text when it has none.
std::string_view stripUnit(std::string_view text);
std::optional<double> quantityPtr(std::string_view text);
double quantityOrZero(std::string_view text);

// D-Mon-YYYY ("5-Jan-2025") from t's calendar date in its own zone: the
// form of every date in a request.
std::string FormatDate(const Time& t);
// Midnight UTC of the date written in any of Tally's forms (YYYYMMDD,
// YYYY-MM-DD, D-Mon-YYYY, D-Mon-YY, M/D/YYYY, D/M/YYYY, tried in that
// order); nullopt when none reads or the date does not exist.
std::optional<Time> ParseDate(std::string_view text);
// Midnight UTC of t's calendar date (taken in t's own zone).
Time day(const Time& t);
// Midnight UTC of a civil date, and the calendar date of t in its own zone.
Time TimeFromDate(const Date& d);
Date DateOf(const Time& t);

// The first text that is not empty after trimming, trimmed; empty if none.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts);

// "AlterID above 5", "AlterID 5-9", "AlterID up to 9" or "every AlterID"
// (0 means no bound).
std::string describeAlterIDRange(int64_t lo, int64_t hi);

}  // namespace korvane::tally
