// Compares the two books summaries that korvane-tally-sim --summary and
// korvane-dev-cloud summary print, field by field, so that a person sees
// where the cloud's copy of the books differs from Tally's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::syncsetup {

// The differences, one per line, from the coarse to the fine:
// - the span, then each total whose values differ or that one side lacks,
//   in key order,
//   e.g. `companies["Acme Traders"].vouchers: tally 300, cloud 299`
//   ("missing" for a side without the field; values over 60 characters
//   cut with "…"); a company one side lacks takes one line;
// - per company, each day whose vouchers differ:
//   `companies.Acme: day 2024-04-03: tally 7 vouchers, cloud 6` (", digests
//   differ" when the counts agree);
// - when both summaries list the vouchers, each differing voucher with
//   what differs: `companies.Acme: voucher GUID 2024-04-03 Sales SAL/17:
//   missing in the cloud` (or "missing in Tally", or the fields, e.g.
//   `date: tally "2024-04-03", cloud "2024-04-02"`, `cancelled: ...`,
//   `number: ...`, `type: ...`, `ledger GUID: Cash tally "G1", cloud "G2"`,
//   `amount/lines: tally [Cash DR 100, Sales CR 100], cloud [...]` (each
//   list cut at 120 characters), joined
//   by "; "); when only the days say that vouchers differ, a line that
//   says how to list them;
// - each differing master: `companies.Acme: ledger GUID "Cash": missing in
//   the cloud` (or "missing in Tally", `name: tally "Cash", cloud "Cash
//   A/c"`, `parent: ...`).
// Days, vouchers and masters are listed up to 20 each per company, then
// counted: `companies.Acme: 35 more differing vouchers`. Empty when the
// summaries agree. A voucher list that only one side has is no difference.
// Errors: "tally summary: not a JSON object" (or "cloud summary: ...").
// With `company`, only that company's entry and the span ("from", "to")
// are compared; the tally summary must list it: "tally summary: no company
// %q".
Result<std::vector<std::string>> CompareSummaries(
    std::string_view tally, std::string_view cloud,
    std::string_view company = {});

// The span and `company`'s entries of a summary, as pretty JSON (two-space
// indent, keys in the summary's order) ending in a line break; "days",
// "voucherList" and each kind of "masters" are given by their sizes.
// Errors: "summary: not a JSON object".
Result<std::string> CompanySummary(std::string_view summary,
                                   std::string_view company);

// The closing verdict: "books agree: yes", or the differences, each on a
// line of its own indented by two spaces, then "books agree: NO". Ends in
// a line break.
std::string Verdict(const std::vector<std::string>& differences);

}  // namespace korvane::syncsetup
