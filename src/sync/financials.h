// The financial summary posted on every full scan: sales and purchase totals
// of the window's vouchers, cash, bank, receivable and payable balances of
// the ledgers, and Tally's own profit-and-loss statement when it gave one;
// with the idempotency key that changes only when the figures or the
// statement change.
//
// Pure functions of their inputs: no input or output, no locks. Money is
// summed exactly (AmountSum), so the same books always give the same figures
// and so the same key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/upload_records.h"
#include "core/money.h"
#include "core/timeutil.h"
#include "sync/group_resolver.h"
#include "tally/masters.h"
#include "tally/pnl.h"
#include "tally/vouchers.h"

namespace korvane::sync {

// One snapshot. The six totals are always present when built here; the
// profits are never computed and stay absent.
struct Financials {
  Time PeriodStart;
  Time PeriodEnd;
  std::optional<double> SalesTotal;
  std::optional<double> PurchaseTotal;
  std::optional<double> CashBalance;      // Signed, as Tally gives balances.
  std::optional<double> BankBalance;      // Signed.
  std::optional<double> ReceivableTotal;  // Absolute value of the sum.
  std::optional<double> PayableTotal;     // Absolute value of the sum.
  std::optional<double> GrossProfit;
  std::optional<double> NetProfit;
  // Tally's profit-and-loss statement (PnLStatement), when it gave one.
  std::optional<cloud::JsonObject> Statement;

  friend bool operator==(const Financials&, const Financials&) = default;
};

// Sums a window's vouchers as they arrive, batch by batch, so that the
// window is never held whole. Not thread-safe: one builder per run.
class FinancialsBuilder {
 public:
  // Adds the Amount of every voucher that is not cancelled to the sales
  // total when its type name holds "sales", and to the purchase total when
  // it holds "purchase", in any case ("Sales Return" and "Purchase Order"
  // count as they are). Optional vouchers count.
  void AddVouchers(std::span<const tally::Voucher> vouchers);

  // The summary of the vouchers added so far and of the ledgers' closing
  // balances, each ledger classified by PartyTypeFor(resolver, its Parent)
  // (`resolver` may be null: name rules only). The statement is left
  // absent. May be called more than once.
  Financials Finish(const Time& from, const Time& to,
                    std::span<const tally::Ledger> ledgers,
                    const GroupResolver* resolver) const;

 private:
  AmountSum sales_;
  AmountSum purchases_;
};

// FinancialsBuilder over one list of vouchers.
Financials BuildFinancials(const Time& from, const Time& to,
                           std::span<const tally::Voucher> vouchers,
                           std::span<const tally::Ledger> ledgers,
                           const GroupResolver* resolver);

// Tally's statement as posted: {"source": "tally-pnl", "lines": [{"name",
// "amount", "side"}, ...]} with the lines in Tally's order. Callers leave
// the snapshot's Statement absent when Tally gave no lines.
cloud::JsonObject PnLStatement(std::span<const tally::PnLLine> lines);

// The statement as compact JSON with its keys sorted, so that equal
// statements give equal texts; "nostmt" when it is absent, empty (the batch
// leaves an empty one out) or cannot be encoded.
std::string StatementText(const std::optional<cloud::JsonObject>& statement);

// "YYYYMMDD-YYYYMMDD" of the period's calendar dates.
std::string PeriodText(const Time& from, const Time& to);

// The six totals in Go's %v form ("1e+06"; an absent one as 0) and the
// statement text, joined by "|".
std::string FinancialsFingerprint(const Financials& f);

// The snapshot's idempotency key: IdempotencyKeyFor("financials", company,
// PeriodText, FinancialsFingerprint). Equal figures and statements over the
// same period give equal keys.
std::string FinancialsKey(std::string_view company, const Financials& f);

// The batch that carries the snapshot: the period as YYYY-MM-DD (isoDate),
// the eight numbers as they are and the statement.
cloud::FinancialsBatch FinancialsToBatch(std::string key, std::string cursor,
                                         const Financials& f);

}  // namespace korvane::sync
