// The connector's reads over the simulator's full answers, which carry the
// fields, keys and nested lists Tally writes beside what was fetched, give
// the same records as over lean answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tally/bills.h"
#include "tally/masters.h"
#include "tally/pnl.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "tally/vouchers.h"
#include "tally/windowed.h"

namespace korvane::tally {
namespace {

// Everything the connector reads of one company.
struct Books {
  std::vector<Company> companies;
  // The same ledgers read by two routes, in one request and in chunks; kept apart so that a
  // difference in either route shows up by itself.
  std::vector<Ledger> ledgers, chunked_ledgers;
  std::vector<Group> groups;
  std::vector<StockItem> stock_items;
  std::vector<VoucherType> voucher_types;
  std::vector<CostCentre> cost_centres;
  std::vector<VoucherKey> keys;
  // Filled by GetVouchersWindowed and GetVouchersSince in turn, so both ways of reading vouchers
  // are compared.
  std::vector<Voucher> vouchers, vouchers_since;
  std::vector<Bill> bills;
  std::vector<PnLLine> pnl;
  // Size of one raw voucher answer. It is expected to differ between the two readings, and so
  // shows that the detail setting took effect.
  size_t voucher_answer_bytes = 0;
};

class AnswerDetailTest : public SimTest {
 protected:
  // A failed read fails the test but not at once: it yields an empty list, so the remaining reads
  // still run and report their own errors.
  template <typename T>
  static std::vector<T> Must(Result<std::vector<T>> r) {
    EXPECT_OK(r);
    return r ? std::move(r).value() : std::vector<T>{};
  }

  // Makes the same calls with the same arguments each time, so two results differ only if the
  // simulator's answers did.
  Books ReadAll(const std::string& company, const Time& from, const Time& to) {
    Books b;
    b.companies = Must(gateway().GetCompanies(ctx_));
    b.ledgers = Must(gateway().GetLedgers(ctx_, company));
    b.chunked_ledgers = Must(gateway().GetLedgersChunked(ctx_, company, 7));
    b.groups = Must(gateway().GetGroups(ctx_, company));
    b.stock_items = Must(gateway().GetStockItemsChunked(ctx_, company, 5));
    b.voucher_types = Must(gateway().GetVoucherTypes(ctx_, company));
    b.cost_centres = Must(gateway().GetCostCentres(ctx_, company));
    Result<KeyPass> keys = voucherKeys(ctx_, client(), company, from, to);
    EXPECT_OK(keys);
    if (keys) b.keys = keys->keys.ToVector();
    Result<WindowedVouchers> window =
        GetVouchersWindowed(ctx_, client(), company, from, 40, to);
    EXPECT_OK(window);
    if (window) b.vouchers = std::move(window->vouchers);
    b.vouchers_since =
        Must(GetVouchersSince(ctx_, client(), company, from, 60, to));
    b.bills = Must(GetOutstanding(ctx_, gateway(), company, to, {}));
    Result<ProfitAndLoss> pnl =
        GetProfitAndLoss(ctx_, gateway(), company, from, to, {});
    EXPECT_OK(pnl);
    if (pnl) b.pnl = pnl->lines;
    // Sent directly and left unparsed, since only the length of the answer is wanted.
    Result<std::string> answer =
        client().Send(ctx_, VouchersRequest(company, from, to, 0, 0));
    EXPECT_OK(answer);
    if (answer) b.voucher_answer_bytes = answer->size();
    return b;
  }
};

TEST_F(AnswerDetailTest, FullAnswersGiveTheSameRecordsAsLean) {
  tally_sim::SimulatorOptions o = SmallBooks();
  o.data.vouchers_per_day = 25;
  o.answers.noise_every = 5;  // Stray characters land elsewhere in full.
  Start(o);
  const std::string company = CompanyName(1);
  const Date first = data().options().first_day;
  const Time from = TimeFromDate(first);
  // Both ends count: first_day plus 9 makes ten days, and at 25 vouchers a day that is 250.
  const Time to =
      TimeFromDate(Date(std::chrono::sys_days(first) + std::chrono::days(9)));

  // Must come before SetAnswerDetail, which affects the answers that follow. The books are not
  // altered in between, so both readings see the same data.
  const Books lean = ReadAll(company, from, to);
  sim().SetAnswerDetail(tally_sim::AnswerDetail::kFull);
  const Books full = ReadAll(company, from, to);

  // Two empty lists would compare equal and prove nothing, so the lean reading must first be shown
  // to hold records.
  ASSERT_EQ(lean.vouchers.size(), 250u);
  ASSERT_FALSE(lean.vouchers_since.empty());
  ASSERT_FALSE(lean.bills.empty());
  ASSERT_FALSE(lean.pnl.empty());
  // Full answers are much heavier than lean ones.
  EXPECT_GT(full.voucher_answer_bytes, lean.voucher_answer_bytes * 3 / 2);

  EXPECT_EQ(full.companies, lean.companies);
  EXPECT_EQ(full.ledgers, lean.ledgers);
  EXPECT_EQ(full.chunked_ledgers, lean.chunked_ledgers);
  EXPECT_EQ(full.groups, lean.groups);
  EXPECT_EQ(full.stock_items, lean.stock_items);
  EXPECT_EQ(full.voucher_types, lean.voucher_types);
  EXPECT_EQ(full.cost_centres, lean.cost_centres);
  EXPECT_EQ(full.keys, lean.keys);
  EXPECT_EQ(full.bills, lean.bills);
  EXPECT_EQ(full.pnl, lean.pnl);
  EXPECT_EQ(full.vouchers_since, lean.vouchers_since);
  // Has to stop the test on a mismatch: the loop indexes both lists by the lean size and would run
  // past the end of a shorter full list.
  ASSERT_EQ(full.vouchers.size(), lean.vouchers.size());
  for (size_t i = 0; i < lean.vouchers.size(); ++i) {
    // Compared one at a time so that a failure names the voucher by its GUID.
    SCOPED_TRACE(lean.vouchers[i].GUID);
    EXPECT_EQ(full.vouchers[i], lean.vouchers[i]);
  }
}

}  // namespace
}  // namespace korvane::tally
