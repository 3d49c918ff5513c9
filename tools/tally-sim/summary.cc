#include "summary.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "reports.h"

namespace korvane::tally_sim {
namespace {

using tools::Decimal;

// An amount as the answers write it, read back exactly.
Decimal AmountOf(int64_t paise) {
  return Decimal::Parse(FormatPaise(paise)).value_or(Decimal()).Abs();
}

tools::SummaryVoucher SummaryOf(const Voucher& v) {
  tools::SummaryVoucher s;
  s.guid = v.guid;
  s.date = FormatISODate(v.date);
  s.type = v.type;
  s.number = v.number;
  s.cancelled = v.cancelled;
  for (const LedgerLine& l : v.ledger_lines) {
    // A line is a debit when its amount is negative; the answers mark a
    // zero amount as not deemed positive, which reads as a credit.
    s.lines.push_back({l.ledger, l.amount_paise < 0, AmountOf(l.amount_paise)});
  }
  return s;
}

void AddOpenBills(const DataSet& data, int company, Date as_of,
                  tools::CompanyBooks& books) {
  // The connector keeps one bill per party, side, reference and date.
  std::set<std::tuple<std::string, bool, std::string, Date>> seen;
  for (const OpenBill& b : OutstandingBills(data, company, as_of)) {
    seen.emplace(b.party, b.receivable, b.ref, b.date);
    books.open_bills_pending += AmountOf(b.amount_paise);
  }
  books.open_bills = static_cast<int64_t>(seen.size());
}

}  // namespace

tools::BooksSummary SummarizeBooks(const DataSet& data, Date from, Date to) {
  tools::BooksSummary summary;
  summary.from = FormatISODate(from);
  summary.to = FormatISODate(to);
  const std::vector<CompanyInfo> companies = data.Companies();
  for (size_t i = 0; i < companies.size(); ++i) {
    const int c = static_cast<int>(i);
    tools::CompanyBooks& books = summary.companies[companies[i].name];
    data.ForEachVoucher(c, from, to, 0, 0, [&](const Voucher& v) {
      books.AddVoucher(SummaryOf(v));
      return true;
    });
    books.ledgers = static_cast<int64_t>(data.Ledgers(c).size());
    books.groups = static_cast<int64_t>(data.Groups(c).size());
    AddOpenBills(data, c, to, books);
    books.financials = true;
    for (const Voucher& v : data.RemovedVouchers(c)) {
      if (v.date < from || v.date > to) continue;
      summary.deleted_vouchers[companies[i].name].push_back(SummaryOf(v));
    }
  }
  return summary;
}

}  // namespace korvane::tally_sim
