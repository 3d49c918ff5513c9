// A generated voucher answer shaped like Tally's: CR LF line ends, space
// indentation, the flag fields Tally writes even when they were not asked
// for, empty .LIST elements, ledger lines with cost-centre allocations,
// inventory lines with batches, e-invoice details on some vouchers, names
// with "&" and non-ASCII letters, and a CMPINFO block.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::bench {

// Appends vouchers to `out` until it holds at least `target_bytes`; returns
// the number of vouchers. Deterministic for a given target.
size_t GenerateVoucherAnswer(size_t target_bytes, std::string& out);

}  // namespace korvane::bench
