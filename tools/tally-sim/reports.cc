/*
 * Works out report figures by replaying a company's vouchers from 1900 up to the closing date
 * through ForEachVoucher. Bills come straight from the invoices met on the way, and BillRows
 * spreads them over listing rows that point back into the bill vector, which must outlive them.
 * The profit and loss statement carries stock quantities along the walk, so it needs the vouchers
 * in date order. Amounts are signed paise, debits negative.
 */
#include "reports.h"

#include <map>

namespace korvane::tally_sim {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// OutstandingBills takes the bill's amount from the first ledger line, so that line has to be the
// party's.
bool IsInvoice(const Voucher& v) {
  return !v.cancelled && !v.optional && !v.inventory_lines.empty() &&
         !v.ledger_lines.empty() && v.ledger_lines.front().ledger == v.party;
}

// The primary group of every ledger, through the group tree.
std::map<std::string, std::string> PrimaryGroups(const DataSet& data,
                                                 int company) {
  std::map<std::string, std::string> parent;
  for (const Group& g : data.Groups(company)) parent[g.name] = g.parent;
  std::map<std::string, std::string> out;
  for (const Ledger& l : data.Ledgers(company)) {
    std::string group = l.parent;
    // parent[group] adds an empty entry for an unknown group, which ends the climb; the cap of 16
    // steps ends it for a tree that loops.
    for (int depth = 0; depth < 16 && !parent[group].empty(); ++depth) {
      group = parent[group];
    }
    out[l.name] = group;
  }
  return out;
}

}  // namespace

std::vector<OpenBill> OutstandingBills(const DataSet& data, int company,
                                       Date as_of) {
  std::vector<OpenBill> bills;
  Date earliest{std::chrono::year{1900}, std::chrono::January,
                std::chrono::day{1}};
  data.ForEachVoucher(company, earliest, as_of, 0, 0, [&](const Voucher& v) {
    if (!IsInvoice(v) || v.alter_id % 3 == 0) return true;
    OpenBill b;
    b.party = v.party;
    b.ref = v.number;
    b.date = v.date;
    // AlterID 5 gives 45 days (5 % 4 is 1) and AlterID 4 gives 30, so the same books give the same
    // terms.
    int credit_days = v.alter_id % 4 == 1 ? 45 : 30;
    b.credit_period = std::to_string(credit_days) + " Days";
    b.due = Date(sys_days(v.date) + days(credit_days));
    b.amount_paise = v.ledger_lines.front().amount_paise;
    b.receivable = b.amount_paise < 0;
    bills.push_back(std::move(b));
    return true;
  });
  return bills;
}

std::vector<BillRow> BillRows(const std::vector<OpenBill>& bills) {
  std::vector<BillRow> rows;
  for (size_t i = 0; i < bills.size(); ++i) {
    int64_t a = bills[i].amount_paise;
    // Bills 4, 15, 26 and so on are split: -100 becomes -33 and -67, and the subtraction keeps the
    // sum exact.
    if (i % 11 == 4 && (a > 1 || a < -1)) {
      int64_t part = a / 3;
      rows.push_back({&bills[i], part});
      rows.push_back({&bills[i], a - part});
    } else {
      rows.push_back({&bills[i], a});
    }
  }
  return rows;
}

std::vector<PnLRow> ProfitAndLoss(const DataSet& data, int company, Date from,
                                  Date to) {
  std::map<std::string, std::string> primary = PrimaryGroups(data, company);
  std::map<std::string, int64_t> by_group;
  std::map<std::string, int64_t> qty;  // Item quantities, in thousandths.
  int64_t opening_stock = 0;
  std::map<std::string, int64_t> rate;
  for (const StockItem& it : data.StockItems(company)) {
    qty[it.name] = it.opening_milli;
    rate[it.name] = it.rate_paise;
  }
  Date earliest{std::chrono::year{1900}, std::chrono::January,
                std::chrono::day{1}};
  auto stock_value = [&] {
    int64_t v = 0;
    // 2500 thousandths at 400 paise are worth 1000 paise.
    for (const auto& [name, q] : qty) v += q * rate[name] / 1000;
    return v;
  };
  bool opened = false;
  data.ForEachVoucher(company, earliest, to, 0, 0, [&](const Voucher& v) {
    // The opening value is taken before the first voucher of the period moves stock; a cancelled
    // voucher can trigger it too.
    if (!opened && v.date >= from) {
      opening_stock = stock_value();
      opened = true;
    }
    if (v.cancelled || v.optional) return true;
    for (const InventoryLine& in : v.inventory_lines) {
      // A debit (negative) line brings goods in, a credit takes them out.
      qty[in.item] += in.amount_paise < 0 ? in.qty_milli : -in.qty_milli;
    }
    if (v.date < from) return true;
    for (const LedgerLine& l : v.ledger_lines)
      by_group[primary[l.ledger]] += l.amount_paise;
    return true;
  });
  // Without a voucher in the period, opening and closing stock are equal.
  if (!opened) opening_stock = stock_value();
  int64_t closing_stock = stock_value();

  std::vector<PnLRow> rows;
  rows.push_back({"Opening Stock", -opening_stock, false});
  for (const char* g : {"Purchase Accounts", "Direct Expenses"}) {
    rows.push_back({g, by_group[g], false});
  }
  rows.push_back({"Sales Accounts", by_group["Sales Accounts"], false});
  rows.push_back({"Direct Incomes", by_group["Direct Incomes"], false});
  rows.push_back({"Less: Closing Stock", closing_stock, true});
  // Sums the rows pushed so far, so the trading rows must come before this: -100 - 500 + 800 + 150
  // gives a gross profit of 350.
  int64_t gross = 0;
  for (const PnLRow& r : rows) gross += r.amount_paise;
  rows.push_back({"Add: Gross Profit b/f:", gross, false});
  rows.push_back({"Indirect Expenses:", by_group["Indirect Expenses"], false});
  rows.push_back({"Indirect Incomes:", by_group["Indirect Incomes"], false});
  rows.push_back(
      {"Nett Profit",
       gross + by_group["Indirect Expenses"] + by_group["Indirect Incomes"],
       false});
  return rows;
}

}  // namespace korvane::tally_sim
