// Any bytes through the bills, profit-and-loss and licence readers, after
// the connector's answer clean-up: records or a parse error, never a crash,
// and the records keep their invariants (absolute amounts, merges that
// account for every bill, no serial left unmasked).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tally/bills.h"
#include "tally/bills_internal.h"
#include "tally/client.h"
#include "tally/license.h"
#include "tally/pnl.h"
#include "tally/values.h"

namespace {

using namespace korvane::tally;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckBills(const std::vector<Bill>& bills) {
  for (const Bill& b : bills) {
    Check(std::isfinite(b.Amount) && b.Amount >= 0 && b.Pending == b.Amount);
    Check(!b.LedgerName.empty() || !b.BillRef.empty());
  }
  auto [kept, folded] = MergeDuplicateBills(bills);
  Check(kept.size() + static_cast<size_t>(folded) == bills.size());
  size_t merged = 0;
  for (const Bill& b : kept) {
    Check(b.Merged >= 1);
    merged += static_cast<size_t>(b.Merged);
  }
  Check(merged == bills.size());
  Check(!DescribeMergedBills(kept).empty());
}

bool HasLongDigitRun(const std::string& s) {
  int run = 0;
  for (char c : s) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 6) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string clean = sanitizeTallyResponse(
      std::string(reinterpret_cast<const char*>(data), size));

  if (auto r = ParseBillsReport(clean, BillType::Receivable); r.ok()) {
    for (const Bill& b : *r) Check(b.BillType == BillType::Receivable);
    CheckBills(*r);
  }
  if (auto r = ParseBillsInferType(clean); r.ok()) {
    for (const Bill& b : *r) Check(b.Amount > 0);
    CheckBills(*r);
  }
  for (const PnLLine& l : ParsePnL(clean)) {
    Check(!l.Name.empty() && l.Amount >= 0);
    Check(l.Side == "debit" || l.Side == "credit");
  }
  (void)tallyStatus({clean, clean});

  const std::string masked = maskLicenseText(clean);
  Check(!HasLongDigitRun(masked));
  if (clean.find('@') == std::string::npos)
    Check(masked.size() == clean.size());
  (void)ParseLicenseValue(clean, "RESULT");

  // Credit periods and due dates over any text, from a fixed bill date.
  const std::string head = clean.substr(0, 64);
  (void)creditPeriodDays(head);
  const auto bill_date = ParseDate("31-Jan-2024");
  (void)billDueDate(head, head, *bill_date);
  return 0;
}
