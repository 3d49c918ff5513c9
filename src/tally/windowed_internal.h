// The windowed fetch's steps, for its tests: budgets, halving and the
// dumps of failed requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"
#include "tally/keypass.h"
#include "tally/windowed.h"

namespace korvane::tally {

// The request budget for n expected vouchers, given the fastest time per
// voucher seen so far in the window (0: none yet).
std::chrono::milliseconds requestBudget(int64_t n,
                                        std::chrono::nanoseconds best,
                                        const WindowTimings& timings);

// Halving helpers.
struct DateSplit {
  std::vector<VoucherKey> left, right;
  Time left_first, left_last, right_first, right_last;
};
std::optional<DateSplit> splitByDate(std::span<const VoucherKey> keys);
std::vector<int64_t> alterIDsOf(std::span<const VoucherKey> keys);

// The split value: the left half holds the ids up to and including it.
std::optional<int64_t> splitAlterIDs(std::span<const int64_t> ids);

// A lost connection or a time-out is worth halving; a refusal, an HTTP
// status or a parse error is not.
bool worthSplitting(const Error& err);

// Deletes the oldest "failed-request-*.xml" files until `keep` remain.
void pruneFailDumps(const std::filesystem::path& dir, size_t keep);
void dumpFailedRequest(const std::filesystem::path& dir,
                       std::string_view company, const Time& from,
                       const Time& to, int64_t lo, int64_t hi,
                       std::string_view body, const Error& cause);

}  // namespace korvane::tally
