#include "summary.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/strings.h"
#include "reports.h"

namespace korvane::tally_sim {
namespace {

using tools::Decimal;

// An amount as the answers write it, read back exactly.
Decimal AmountOf(int64_t paise) {
  return Decimal::Parse(FormatPaise(paise)).value_or(Decimal()).Abs();
}

// The GUID under which the cloud keeps a master that Tally lists without
// one: the connector makes one of the kind and the name (trimmed, in lower
// case). Its hashed form for texts over 64 characters is not made here:
// the simulator's names are short.
std::string SyntheticGuid(std::string_view kind, std::string_view name) {
  return "kvc:" + std::string(kind) + ":" + ToLowerASCII(TrimSpace(name));
}

template <typename Master>
std::string GuidOf(const Master& m, std::string_view kind) {
  return m.guid.empty() ? SyntheticGuid(kind, m.name) : m.guid;
}

// Ledger names to GUIDs, as the connector looks up the ledger of a line
// that names it only by name; a name no ledger has gets a synthetic GUID
// too.
using GuidsByName = std::map<std::string, std::string, std::less<>>;

std::string GuidOf(const GuidsByName& guids, std::string_view name) {
  auto it = guids.find(name);
  return it == guids.end() ? SyntheticGuid("ledger", name) : it->second;
}

// Tally names the parent of a primary master "&#4; Primary": once the
// control character is dropped, "Primary".
std::string ParentOf(const MasterBase& m) {
  return m.parent.empty() ? "Primary" : m.parent;
}

tools::SummaryVoucher SummaryOf(const Voucher& v, const GuidsByName& ledgers) {
  tools::SummaryVoucher s;
  s.guid = v.guid;
  s.date = FormatISODate(v.date);
  s.type = v.type;
  s.number = v.number;
  s.cancelled = v.cancelled;
  for (const LedgerLine& l : v.ledger_lines) {
    // A line is a debit when its amount is negative; the answers mark a
    // zero amount as not deemed positive, which reads as a credit.
    s.lines.push_back({l.ledger, l.amount_paise < 0, AmountOf(l.amount_paise),
                       GuidOf(ledgers, l.ledger)});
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

// `kind` names the masters in the summary, `tally_kind` in Tally.
template <typename Master>
void AddMasters(const std::vector<Master>& masters, std::string_view kind,
                std::string_view tally_kind, tools::CompanyBooks& books) {
  std::map<std::string, tools::SummaryMaster>& out =
      books.masters[std::string(kind)];
  for (const Master& m : masters) {
    out[GuidOf(m, tally_kind)] = {m.name, ParentOf(m)};
  }
}

void AddAllMasters(const DataSet& data, int c, tools::CompanyBooks& books) {
  AddMasters(data.Ledgers(c), "ledgers", "ledger", books);
  AddMasters(data.Groups(c), "groups", "group", books);
  AddMasters(data.StockItems(c), "stockItems", "stockitem", books);
  AddMasters(data.VoucherTypes(c), "voucherTypes", "vouchertype", books);
  AddMasters(data.CostCentres(c), "costCentres", "costcentre", books);
}

}  // namespace

tools::BooksSummary SummarizeBooks(const DataSet& data, Date from, Date to) {
  return SummarizeBooks(data, from, to, tools::SummaryOptions());
}

tools::BooksSummary SummarizeBooks(const DataSet& data, Date from, Date to,
                                   const tools::SummaryOptions& options) {
  tools::BooksSummary summary;
  summary.from = FormatISODate(from);
  summary.to = FormatISODate(to);
  const std::vector<CompanyInfo> companies = data.Companies();
  for (size_t i = 0; i < companies.size(); ++i) {
    const int c = static_cast<int>(i);
    tools::CompanyBooks& books = summary.companies[companies[i].name];
    GuidsByName ledgers;
    for (const Ledger& l : data.Ledgers(c)) {
      ledgers.emplace(l.name, GuidOf(l, "ledger"));
    }
    if (data.CountVouchers(c, from, to, 0, 0) <= options.list_vouchers_up_to) {
      books.voucher_list.emplace();
    }
    data.ForEachVoucher(c, from, to, 0, 0, [&](const Voucher& v) {
      books.AddVoucher(SummaryOf(v, ledgers));
      return true;
    });
    AddAllMasters(data, c, books);
    AddOpenBills(data, c, to, books);
    books.financials = true;
  }
  return summary;
}

}  // namespace korvane::tally_sim
