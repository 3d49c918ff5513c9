// The outstanding bills' pieces: the request shapes, the readers of rows,
// credit periods and due dates, and the diagnostics files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timeutil.h"
#include "tally/bills.h"
#include "tally/xml.h"

namespace korvane::tally {

// The three request shapes, in the order they are tried: "report-by-name",
// "collection", "report-by-id". Raw answers are saved into `diag_dir`
// (nothing is saved when it is empty).
std::vector<billCandidate> billCandidates(
    std::string_view company, const Time& from, const Time& to,
    const std::filesystem::path& diag_dir);

// "STATUS " and the text of the first <STATUS> element of the first text
// that has one; "no-status" when none has.
std::string tallyStatus(std::initializer_list<std::string_view> texts);

// Saves the first 2 MiB of `text` as dir/name, owner-only, replacing an
// earlier file. Best effort: every failure is ignored, and an empty dir
// saves nothing.
void writeBillsDiag(const std::filesystem::path& dir, std::string_view name,
                    std::string_view text);

// The elements that stand for bills in a collection answer.
std::vector<Node> billRows(const Node& root);
bool looksLikeBillRow(const Node& node);

// A credit period such as "30 Days", "2 Weeks", "1 Month", "2 Years" (a
// bare number is days). nullopt when it does not read or is not above 0.
struct CreditPeriod {
  int64_t days = 0;
  int64_t months = 0;
};
std::optional<CreditPeriod> creditPeriodDays(std::string_view text);

// The due date written in `due`, else the bill date plus the credit period
// written in `due` or in `credit`; nullopt without either, without a bill
// date, or past the year 9999.
std::optional<Time> billDueDate(std::string_view due, std::string_view credit,
                                const Time& bill_date);

}  // namespace korvane::tally
