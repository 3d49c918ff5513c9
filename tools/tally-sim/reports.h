// Figures of the simulated books that Tally gives as reports rather than
// collections: the open bills of customers and suppliers, the profit and
// loss statement, and the licence values. Pure functions over a DataSet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"

namespace korvane::tally_sim {

// One open bill, as Tally's bill-wise details list it.
struct OpenBill {
  std::string party;
  std::string ref;
  Date date;
  Date due;
  std::string credit_period;  // "30 Days"
  int64_t amount_paise = 0;  // Receivables negative (debit), payables positive.
  bool receivable = true;
};

// The unsettled sales and purchase invoices dated up to as_of, in date
// order. Roughly every third invoice counts as settled.
std::vector<OpenBill> OutstandingBills(const DataSet& data, int company,
                                       Date as_of);

// A row of Tally's listing of bills. Now and then Tally lists one bill in
// two rows (two allocations to the same reference); their amounts add up.
struct BillRow {
  const OpenBill* bill;
  int64_t amount_paise;
};
std::vector<BillRow> BillRows(const std::vector<OpenBill>& bills);

// A line of the profit and loss statement for the period: debits
// negative, as Tally writes them. `sub` lines carry their amount in the
// sub-amount column.
struct PnLRow {
  std::string name;
  int64_t amount_paise = 0;
  bool sub = false;
};
std::vector<PnLRow> ProfitAndLoss(const DataSet& data, int company, Date from,
                                  Date to);

}  // namespace korvane::tally_sim
