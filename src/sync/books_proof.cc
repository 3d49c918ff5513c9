/*
 * Compares Tally's voucher counts and totals with the cloud's, month by month, and records the
 * outcome for display. ProveBooks asks the cloud, CloudMonthTotals turns the answer into the same
 * month map that Tally's vouchers were added to, and DifferingMonths walks the two maps together.
 * Money is held as whole paise throughout, so equality is exact. Failures to reach or read the
 * cloud are logged and kept in the proof's state, not returned as errors. WriteJson then renders
 * the proof.
 */
#include "sync/books_proof.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/paise.h"
#include "core/gofmt.h"
#include "core/log.h"

namespace korvane::sync {
namespace {

Month MonthOf(const Date& day) { return day.year() / day.month(); }

// Adding "-01" lets the date parser check year and month: "2025-03" is read as 2025-03-01 and
// gives March 2025. The length test refuses any text that is not seven characters long.
std::optional<Month> ParseMonth(std::string_view text) {
  Result<Date> first = ParseISODate(std::string(text) + "-01");
  if (text.size() != 7 || !first) return std::nullopt;
  return MonthOf(*first);
}

const char* CloudWord(BooksProof::Cloud c) {
  switch (c) {
    case BooksProof::Cloud::kAnswered:
      return "answered";
    case BooksProof::Cloud::kLacksPath:
      return "lacks-path";
    case BooksProof::Cloud::kUnread:
      // Leaves the switch for the shared return below, which also gives a value outside the enum a
      // word.
      break;
  }
  return "unread";
}

}  // namespace

std::string FormatMonth(const Month& m) {
  return fmt::format("{:04}-{:02}", static_cast<int>(m.year()),
                     static_cast<unsigned>(m.month()));
}

void MonthTotals::Add(const Date& day, double amount) {
  // Each voucher is turned into whole paise before it is added, so no floating-point error builds
  // up over a month.
  Add(MonthOf(day), MonthSum{1, cloud::AmountPaise(amount)});
}

void MonthTotals::Add(const Month& month, MonthSum sum) {
  // The first use of a month creates its entry at zero, so a month added with a zero sum still has
  // a row.
  MonthSum& m = months_[month];
  m.count += sum.count;
  m.paise += sum.paise;
}

// Reads a decimal amount without going through floating point: "-12.5" gives -1250 and "7" gives
// 700. Refused are an empty whole part (".5"), a point with nothing after it ("5."), more than two
// decimals and a leading plus.
std::optional<int64_t> ParsePaise(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view cents =
      point == std::string_view::npos ? "" : text.substr(point + 1);
  // Sixteen whole digits and two decimals make at most 18 digits, which fits in int64_t, so the
  // sums below cannot overflow.
  if (whole.empty() || whole.size() > 16 || cents.size() > 2 ||
      (point != std::string_view::npos && cents.empty())) {
    return std::nullopt;
  }
  int64_t paise = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    paise = paise * 10 + (c - '0');
  }
  // Runs twice whatever the text holds, filling missing decimals with zero: "12.5" goes from 12 to
  // 125 to 1250.
  for (size_t i = 0; i < 2; ++i) {
    const char c = i < cents.size() ? cents[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    paise = paise * 10 + (c - '0');
  }
  // The sign is applied last because a whole part of zero cannot carry it: "-0.50" must give -50.
  return negative ? -paise : paise;
}

// One unreadable month or total refuses the whole answer, even for a month outside the range,
// since the range is tested after parsing.
Result<MonthTotals> CloudMonthTotals(
    const std::vector<cloud::VoucherMonth>& months, const Date& from,
    const Date& to) {
  MonthTotals out;
  for (const cloud::VoucherMonth& m : months) {
    std::optional<Month> month = ParseMonth(m.Month);
    if (!month) return Errorf("the cloud named a month {}", Quote(m.Month));
    std::optional<int64_t> paise = ParsePaise(m.Total);
    if (!paise) {
      return Errorf("the cloud's total for {} is {}", m.Month, Quote(m.Total));
    }
    // The ends are compared as months, so a range starting on 15 March keeps all of the cloud's
    // March.
    if (*month < MonthOf(from) || MonthOf(to) < *month) continue;
    out.Add(*month, MonthSum{m.Count, *paise});
  }
  return out;
}

// A month missing on one side counts as zero there, so an entry that is itself zero makes no
// difference. The result is in month order.
std::vector<Month> DifferingMonths(const MonthTotals& tally,
                                   const MonthTotals& cloud) {
  std::vector<Month> out;
  auto ours = tally.months().begin();
  auto theirs = cloud.months().begin();
  const auto ours_end = tally.months().end();
  const auto theirs_end = cloud.months().end();
  // Both maps are in month order: one merge walk.
  while (ours != ours_end || theirs != theirs_end) {
    // The end tests come first, so a finished iterator is never read. With April and May here and
    // May and June in the cloud, the walk takes April alone, May from both, then June alone.
    if (theirs == theirs_end ||
        (ours != ours_end && ours->first < theirs->first)) {
      if (ours->second != MonthSum{}) out.push_back(ours->first);
      ++ours;
    } else if (ours == ours_end || theirs->first < ours->first) {
      if (theirs->second != MonthSum{}) out.push_back(theirs->first);
      ++theirs;
    } else {
      if (ours->second != theirs->second) out.push_back(ours->first);
      ++ours;
      ++theirs;
    }
  }
  return out;
}

void WriteJson(JsonWriter& w, const BooksProof& p) {
  const bool answered = p.CloudState == BooksProof::Cloud::kAnswered;
  // Joins the months of both sides; a month known to one side only keeps a zero sum for the other.
  std::map<Month, std::pair<MonthSum, MonthSum>> rows;
  for (const auto& [m, sum] : p.Tally.months()) rows[m].first = sum;
  if (answered) {
    for (const auto& [m, sum] : p.CloudTotals.months()) rows[m].second = sum;
  }
  w.BeginObject();
  w.Field("checkedAt", FormatRFC3339(p.CheckedAt));
  w.Field("from", FormatISODate(p.From));
  w.Field("to", FormatISODate(p.To));
  w.Field("tallyWhole", p.TallyWhole);
  w.Field("cloud", CloudWord(p.CloudState));
  w.Key("months");
  w.BeginArray();
  for (const auto& [m, sums] : rows) {
    w.BeginObject();
    w.Field("month", FormatMonth(m));
    w.Field("tallyCount", sums.first.count);
    w.Field("tallyTotal", cloud::PaiseText(sums.first.paise));
    // The cloud's columns are left out unless it answered, so that its zeros are not mistaken for
    // reported figures.
    if (answered) {
      w.Field("cloudCount", sums.second.count);
      w.Field("cloudTotal", cloud::PaiseText(sums.second.paise));
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("differ");
  w.BeginArray();
  for (const Month& m : p.Differ) w.String(FormatMonth(m));
  w.EndArray();
  w.EndObject();
}

// The caller's tally_whole is only recorded; it does not change the comparison, so a reader must
// weigh the differences with it.
BooksProof ProveBooks(const Context& ctx, const cloud::Client& cloud,
                      const config::CompanySyncConfig& company,
                      const Date& from, const Date& to, MonthTotals tally,
                      bool tally_whole, const Time& now) {
  BooksProof p;
  p.CheckedAt = now;
  p.From = from;
  p.To = to;
  p.TallyWhole = tally_whole;
  p.Tally = std::move(tally);
  const std::string& name = company.TallyCompanyName;
  auto months = cloud.GetVoucherMonths(ctx, company.SyncAPIKey,
                                       FormatISODate(from), FormatISODate(to));
  // Tested before other failures, because a cloud without this report gets a state of its own.
  if (!months && Is(months.error(), cloud::ErrNotTaken)) {
    Logf(
        "sync: {} the cloud does not report its monthly voucher totals; the "
        "Dashboard shows Tally's alone",
        Quote(name));
    p.CloudState = BooksProof::Cloud::kLacksPath;
    return p;
  }
  // A failed call and an answer that does not parse end in the same Result, so one branch handles
  // both.
  Result<MonthTotals> theirs =
      months ? CloudMonthTotals(*months, from, to)
             : Result<MonthTotals>(std::move(months).error());
  if (!theirs) {
    Logf("sync: {} could not read the cloud's monthly voucher totals: {}",
         Quote(name), theirs.error());
    // CloudState is left as constructed and Differ empty. An empty Differ therefore means
    // agreement only together with kAnswered.
    return p;
  }
  p.CloudState = BooksProof::Cloud::kAnswered;
  p.CloudTotals = std::move(theirs).value();
  p.Differ = DifferingMonths(p.Tally, p.CloudTotals);
  if (p.Differ.empty()) {
    Logf("sync: {} books agree with the cloud month by month ({}..{})",
         Quote(name), FormatISODate(from), FormatISODate(to));
  } else {
    std::string list;
    for (const Month& m : p.Differ) {
      if (!list.empty()) list += ", ";
      list += FormatMonth(m);
    }
    Logf("sync: {} the cloud's voucher totals differ from Tally's in {}",
         Quote(name), list);
  }
  return p;
}

}  // namespace korvane::sync
