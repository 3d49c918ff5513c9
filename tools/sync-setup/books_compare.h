// Compares the two books summaries that korvane-tally-sim --summary and
// korvane-dev-cloud summary print, field by field, so that a person sees
// where the cloud's copy of the books differs from Tally's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::syncsetup {

// One line per field whose values differ or that one side lacks, in key
// order, e.g. `companies["Acme Traders"].vouchers: tally 300, cloud 299`
// ("missing" for a side without the field; values over 60 characters cut
// with "…"). Empty when the summaries agree. Errors: "tally summary: not
// a JSON object" (or "cloud summary: ...").
// With `company`, only that company's entries ("companies" and
// "deletedVouchers") and the span ("from", "to") are compared; the tally
// summary must list it: "tally summary: no company %q".
Result<std::vector<std::string>> CompareSummaries(
    std::string_view tally, std::string_view cloud,
    std::string_view company = {});

// The span and `company`'s entries of a summary, as pretty JSON (two-space
// indent, keys in the summary's order) ending in a line break. Errors:
// "summary: not a JSON object".
Result<std::string> CompanySummary(std::string_view summary,
                                   std::string_view company);

// The closing verdict: "books agree: yes", or the differences, each on a
// line of its own indented by two spaces, then "books agree: NO". Ends in
// a line break.
std::string Verdict(const std::vector<std::string>& differences);

}  // namespace korvane::syncsetup
