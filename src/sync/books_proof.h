// What the user sees as proof that the cloud holds Tally's books: after a
// full scan, for each month of the window, the number of vouchers and the
// total of their amounts on Tally's side beside the cloud's, as the cloud
// itself answers them (sync/vouchers/months), and the months that differ.
//
// Both sides count every voucher dated in the window, cancelled ones too,
// each with the amount it was uploaded with, rounded to paise before it is
// added (cloud/paise.h), so that equal books give equal totals to the
// paisa. Vouchers without a date belong to no month and are left out; a
// voucher without a GUID, which the cloud cannot hold, counts on Tally's
// side, so its month shows as differing, as it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/sync_client.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/timeutil.h"

namespace korvane::sync {

using Month = std::chrono::year_month;

// "YYYY-MM".
std::string FormatMonth(const Month& m);

// A month's vouchers: how many, and the sum of their amounts in paise.
struct MonthSum {
  int64_t count = 0;
  int64_t paise = 0;

  friend bool operator==(const MonthSum&, const MonthSum&) = default;
};

// Per month, the vouchers dated in it and their total.
class MonthTotals {
 public:
  // One voucher of `day`; the amount is rounded to paise first.
  void Add(const Date& day, double amount);
  // A month's sums as another side gives them, added to what is there.
  void Add(const Month& month, MonthSum sum);

  const std::map<Month, MonthSum>& months() const { return months_; }

  friend bool operator==(const MonthTotals&, const MonthTotals&) = default;

 private:
  std::map<Month, MonthSum> months_;
};

// The cloud's answer as totals. Months outside from..to are dropped.
// Errors: a month that is not YYYY-MM, or a total that is not rupees with
// at most two decimals, named with the month.
Result<MonthTotals> CloudMonthTotals(
    const std::vector<cloud::VoucherMonth>& months, const Date& from,
    const Date& to);

// Rupees with at most two decimals ("-1234.5", "17") in paise; nothing for
// any other text or one beyond int64's range.
std::optional<int64_t> ParsePaise(std::string_view text);

// The months whose count or total differ between the two sides, a month
// that one side lacks counting as empty there, in order.
std::vector<Month> DifferingMonths(const MonthTotals& tally,
                                   const MonthTotals& cloud);

// One company's proof, as the status board shows it.
struct BooksProof {
  enum class Cloud {
    kAnswered,   // the cloud gave its months
    kLacksPath,  // the cloud does not take the request (ErrNotTaken)
    kUnread,     // the request or its answer failed this time
  };

  Time CheckedAt;
  Date From;
  Date To;
  // Whether Tally gave every voucher it listed in the scan; when not, its
  // side may be short of the vouchers it could not export.
  bool TallyWhole = true;
  Cloud CloudState = Cloud::kUnread;
  MonthTotals Tally;
  MonthTotals CloudTotals;    // Empty unless kAnswered.
  std::vector<Month> Differ;  // Empty unless kAnswered.
};

// {"checkedAt", "from", "to", "tallyWhole", "cloud": "answered" |
// "lacks-path" | "unread", "months": [{"month", "tallyCount", "tallyTotal",
// and when answered "cloudCount", "cloudTotal"}], "differ": ["YYYY-MM"]}.
// Totals are rupees with two decimals, as text.
void WriteJson(JsonWriter& w, const BooksProof& proof);

// Asks the cloud for its months of from..to and sets them beside Tally's.
// Never fails: a cloud that cannot be read is logged and recorded as such.
BooksProof ProveBooks(const Context& ctx, const cloud::Client& cloud,
                      const config::CompanySyncConfig& company,
                      const Date& from, const Date& to, MonthTotals tally,
                      bool tally_whole, const Time& now);

}  // namespace korvane::sync
