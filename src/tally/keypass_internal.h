// The key pass's parts that the windowed fetch and the tests use: the
// keys of one batch, and the scanner's pieces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/timeutil.h"
#include "tally/keypass.h"

namespace korvane::tally {

// Whether the scanner may use the processor's widest searches (where it has
// them; otherwise it uses narrower ones). Gives the previous setting. Only
// for tests, which try both; not thread-safe.
bool SetWideScanForTesting(bool allowed);

// The AlterID in a voucher tag's attribute text: after the first
// ALTERID=", tabs and spaces skipped, the decimal digits that follow.
bool alterIDFromAttrs(std::string_view attrs, int64_t& out);

// Puts keys in (day, AlterID) order.
void SortKeys(std::span<VoucherKey> keys);

// The keys a planned batch expects (what batchKeys gives), from keys in
// SortKeys order: found by binary search instead of a pass over every key,
// so that fetching thousands of batches is not quadratic.
std::vector<VoucherKey> sortedBatchKeys(std::span<const VoucherKey> sorted,
                                        const VoucherBatch& batch);

// The keys a batch (or half of one) expects: days from..to, AlterIDs above
// lo (when lo >= 1) and up to hi (when hi >= 1).
std::vector<VoucherKey> batchKeys(std::span<const VoucherKey> keys,
                                  const Time& from, const Time& to, int64_t lo,
                                  int64_t hi);

}  // namespace korvane::tally
