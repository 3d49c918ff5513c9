/*
 * Boils vouchers and ledgers down to one snapshot of totals, then derives the snapshot's
 * idempotency key and its upload batch. Voucher amounts build up in the builder's two sums across
 * AddVouchers calls, while ledger balances are summed afresh in Finish. Finish leaves the
 * statement absent, so a caller that has one sets it before calling FinancialsKey, or the key
 * would not reflect it. FinancialsToBatch takes the key as given, so both must come from the same
 * snapshot.
 */
#include "sync/financials.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "cloud/sync_client.h"
#include "core/gofmt.h"
#include "core/result.h"
#include "core/strings.h"
#include "sync/mapping.h"
#include "tally/values.h"

namespace korvane::sync {
namespace {

// `word` must be lower case. Plain ASCII folding is enough: no other
// letter lower-cases into the letters of "sales" or "purchase".
bool ContainsFold(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  // The last start tried is s.size() - word.size(): for "GST Sales" and "sales" that is 9 - 5 = 4,
  // where the match lies.
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (EqualFoldASCII(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

struct Balances {
  AmountSum cash, bank, receivable, payable;
};

Balances BalancesOf(std::span<const tally::Ledger> ledgers,
                    const GroupResolver* resolver) {
  Balances b;
  for (const tally::Ledger& l : ledgers) {
    if (!l.ClosingBalance) continue;
    // Party types not tested below, such as "INCOME" or an empty one, add to no sum.
    const std::string_view party = PartyTypeFor(resolver, l.Parent);
    if (party == "CASH") {
      b.cash += *l.ClosingBalance;
    } else if (party == "BANK") {
      b.bank += *l.ClosingBalance;
    } else if (party == "SUNDRY_DEBTOR") {
      b.receivable += *l.ClosingBalance;
    } else if (party == "SUNDRY_CREDITOR") {
      b.payable += *l.ClosingBalance;
    }
  }
  return b;
}

// Without the zero padding 1 November and 11 January 2024 would both read "2024111".
std::string Compact(const Time& t) {
  const Date d = tally::DateOf(t);
  return fmt::format("{:04d}{:02d}{:02d}", int(d.year()), unsigned(d.month()),
                     unsigned(d.day()));
}

std::string Figure(const std::optional<double>& v) {
  return FormatFloat(v.value_or(0));
}

}  // namespace

void FinancialsBuilder::AddVouchers(std::span<const tally::Voucher> vouchers) {
  for (const tally::Voucher& v : vouchers) {
    if (v.IsCancelled) continue;
    // Two separate tests, not an either-or: "Sales Purchase Adjustment" adds its amount to both
    // totals.
    if (ContainsFold(v.VoucherTypeName, "sales")) sales_ += v.Amount;
    if (ContainsFold(v.VoucherTypeName, "purchase")) purchases_ += v.Amount;
  }
}

Financials FinancialsBuilder::Finish(const Time& from, const Time& to,
                                     std::span<const tally::Ledger> ledgers,
                                     const GroupResolver* resolver) const {
  const Balances b = BalancesOf(ledgers, resolver);
  // The absolute value is taken of the finished sum, not per ledger: debtors of 1000 and -250 give
  // 750, not 1250. Fields not named here stay absent.
  return {
      .PeriodStart = from,
      .PeriodEnd = to,
      .SalesTotal = sales_.value(),
      .PurchaseTotal = purchases_.value(),
      .CashBalance = b.cash.value(),
      .BankBalance = b.bank.value(),
      .ReceivableTotal = std::abs(b.receivable.value()),
      .PayableTotal = std::abs(b.payable.value()),
  };
}

Financials BuildFinancials(const Time& from, const Time& to,
                           std::span<const tally::Voucher> vouchers,
                           std::span<const tally::Ledger> ledgers,
                           const GroupResolver* resolver) {
  FinancialsBuilder builder;
  builder.AddVouchers(vouchers);
  return builder.Finish(from, to, ledgers, resolver);
}

// No lines still give an object with two keys, which StatementText encodes instead of returning
// "nostmt".
cloud::JsonObject PnLStatement(std::span<const tally::PnLLine> lines) {
  cloud::JsonArray out;
  out.reserve(lines.size());
  for (const tally::PnLLine& line : lines) {
    out.push_back(cloud::JsonObject{
        {"name", line.Name}, {"amount", line.Amount}, {"side", line.Side}});
  }
  return {{"source", "tally-pnl"}, {"lines", std::move(out)}};
}

std::string StatementText(const std::optional<cloud::JsonObject>& statement) {
  // The marker cannot be mistaken for a real statement, whose text starts with a brace.
  if (!statement || statement->empty()) return "nostmt";
  Result<std::string> text = cloud::EncodeJson(*statement);
  return text ? std::move(*text) : std::string("nostmt");
}

std::string PeriodText(const Time& from, const Time& to) {
  return Compact(from) + "-" + Compact(to);
}

// The order and form of the parts feed the key, so changing either changes the keys of unchanged
// books. The profits are left out.
std::string FinancialsFingerprint(const Financials& f) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", Figure(f.SalesTotal),
                     Figure(f.PurchaseTotal), Figure(f.CashBalance),
                     Figure(f.BankBalance), Figure(f.ReceivableTotal),
                     Figure(f.PayableTotal), StatementText(f.Statement));
}

// Company and period go in as parts of their own because the fingerprint holds neither.
std::string FinancialsKey(std::string_view company, const Financials& f) {
  return cloud::IdempotencyKeyFor("financials", company,
                                  PeriodText(f.PeriodStart, f.PeriodEnd),
                                  FinancialsFingerprint(f));
}

cloud::FinancialsBatch FinancialsToBatch(std::string key, std::string cursor,
                                         const Financials& f) {
  cloud::FinancialsBatch batch;
  batch.IdempotencyKey = std::move(key);
  batch.Cursor = std::move(cursor);
  batch.PeriodStart = isoDate(f.PeriodStart);
  batch.PeriodEnd = isoDate(f.PeriodEnd);
  batch.SalesTotal = f.SalesTotal;
  batch.PurchaseTotal = f.PurchaseTotal;
  batch.CashBalance = f.CashBalance;
  batch.BankBalance = f.BankBalance;
  batch.ReceivableTotal = f.ReceivableTotal;
  batch.PayableTotal = f.PayableTotal;
  batch.GrossProfit = f.GrossProfit;
  batch.NetProfit = f.NetProfit;
  batch.Statement = f.Statement;
  return batch;
}

}  // namespace korvane::sync
