/*
 * Checks that SummarizeBooks reduces a data set to the right counts, exact debit totals, masters
 * and digest for a span of days. The fixture starts from a data set that generates no vouchers,
 * and the test adds its own through Make, so each expected number can be worked out by hand. One
 * summary is taken first, then vouchers are removed and altered in the same data set, and a new
 * summary is compared with the earlier one after each round. The steps therefore depend on their
 * order.
 */
#include "summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset.h"
#include "testing/dates.h"
#include "testing/status_matchers.h"

namespace korvane::tally_sim {
namespace {

using testing::Day;

using tools::Decimal;

// Gives count and debit total as one string, so a single comparison checks both. A type with no
// entry gives "none", which differs from an entry whose total is zero, such as "1 0".
std::string Total(const tools::CompanyBooks& b, const std::string& type) {
  auto it = b.voucher_types.find(type);
  return it == b.voucher_types.end() ? "none"
                                     : std::to_string(it->second.count) + " " +
                                           it->second.debit_total.ToString();
}

// Books without generated vouchers, so that every voucher is made here.
class SummaryTest : public ::testing::Test {
 protected:
  static DataOptions Empty() {
    DataOptions o;
    o.ledgers = 4;
    o.stock_items = 2;
    o.vouchers_per_day = 0;
    o.days = 10;
    o.first_day = Day(2024, 4, 1);
    return o;
  }

  // A voucher of `type` on `day` with exactly these lines (debits
  // negative) and no goods.
  Voucher Make(Date day, const std::string& type, std::vector<LedgerLine> lines,
               bool cancelled = false) {
    // The voucher is first added with whatever content the data set gives it, then overwritten in
    // place, so it keeps the GUID it was added with.
    Voucher made = data_.AddVoucher(0, day);
    Result<Voucher> v = data_.AlterVoucher(0, made.guid, [&](Voucher& x) {
      x.type = type;
      x.ledger_lines = lines;
      x.inventory_lines.clear();
      x.cancelled = cancelled;
      x.optional = false;
    });
    // A failed alteration is recorded but does not stop the test; the caller then gets the voucher
    // as first added.
    EXPECT_OK(v);
    return v ? *v : made;
  }

  DataSet data_{Empty()};
  const std::string name_ = "Sharma & Sons Traders";
};

TEST_F(SummaryTest, CountsTheVouchersOfTheSpanWithExactDebitTotals) {
  // One day before the span. If it leaked in, the Sales total would be 2179.3 instead of 1180.3.
  Make(Day(2024, 3, 31), "Sales", {{"Cash", -99900}, {"Sales @ 5%", 99900}});
  Make(Day(2024, 4, 1), "Sales",
       {{"Mehta & Co", -118000},
        {"Sales @ 18%", 100000},
        {"Output IGST", 18000}});
  // 0.10 + 0.20 as doubles is 0.30000000000000004.
  Make(Day(2024, 4, 5), "Sales", {{"Cash", -10}, {"Sales @ 5%", 10}});
  Make(Day(2024, 4, 5), "Sales", {{"Cash", -20}, {"Sales @ 5%", 20}});
  Voucher receipt = Make(
      Day(2024, 4, 5), "Receipt",
      {{"Union Co-operative Bank - CA 4412", -25050}, {"Mehta & Co", 25050}});
  // Falls on the last day of the span, so it shows that the end date is inclusive. A cancelled
  // voucher still counts, but with no lines it adds nothing to the debits.
  Make(Day(2024, 4, 10), "Journal", {}, /*cancelled=*/true);
  Voucher late =
      Make(Day(2024, 4, 11), "Receipt", {{"Cash", -500}, {"Rent", 500}});

  const tools::BooksSummary before =
      SummarizeBooks(data_, Day(2024, 4, 1), Day(2024, 4, 10));
  EXPECT_EQ(before.from, "2024-04-01");
  EXPECT_EQ(before.to, "2024-04-10");
  ASSERT_EQ(before.companies.size(), 1u);
  const tools::CompanyBooks& books = before.companies.at(name_);
  EXPECT_EQ(books.vouchers, 5);
  EXPECT_EQ(books.voucher_types.size(), 3u);
  // Debits of 118000, 10 and 20 paise make 118030, which is 1180.30 and prints without the
  // trailing zero.
  EXPECT_EQ(Total(books, "Sales"), "3 1180.3");
  EXPECT_EQ(Total(books, "Receipt"), "1 250.5");
  EXPECT_EQ(Total(books, "Journal"), "1 0");
  EXPECT_EQ(books.masters.at("ledgers").size(), 30u);  // 26, and 4 parties.
  EXPECT_EQ(books.masters.at("groups").size(), 31u);
  EXPECT_EQ(books.masters.at("stockItems").size(), 2u);
  // Every line carries its ledger's GUID, and each master its name and
  // parent under its GUID.
  ASSERT_TRUE(books.voucher_list);
  EXPECT_EQ(books.voucher_list->size(), 5u);
  const tools::SummaryVoucher::Line& bank =
      books.voucher_list->at(receipt.guid).lines[0];
  ASSERT_TRUE(books.masters.at("ledgers").contains(bank.ledger_guid));
  EXPECT_EQ(books.masters.at("ledgers").at(bank.ledger_guid).name,
            "Union Co-operative Bank - CA 4412");
  EXPECT_EQ(books.masters.at("ledgers").at(bank.ledger_guid).parent,
            "Bank Accounts");
  EXPECT_EQ(books.open_bills, 0);  // No invoices: nothing is billed.
  EXPECT_EQ(books.open_bills_pending, Decimal());
  EXPECT_TRUE(books.financials);
  tools::SummaryOptions unlisted;
  // One less than the five vouchers in the span, so the list is left out.
  unlisted.list_vouchers_up_to = 4;
  EXPECT_FALSE(
      SummarizeBooks(data_, Day(2024, 4, 1), Day(2024, 4, 10), unlisted)
          .companies.at(name_)
          .voucher_list);

  // Deleting takes a voucher out of the books; outside the span it
  // changes nothing.
  ASSERT_OK(data_.RemoveVoucher(0, receipt.guid));
  ASSERT_OK(data_.RemoveVoucher(0, late.guid));
  const tools::BooksSummary after =
      SummarizeBooks(data_, Day(2024, 4, 1), Day(2024, 4, 10));
  EXPECT_EQ(after.companies.at(name_).vouchers, 4);
  EXPECT_EQ(Total(after.companies.at(name_), "Receipt"), "none");
  EXPECT_FALSE(after.companies.at(name_).voucher_list->contains(receipt.guid));
  // The earlier summary still shows two sales and a receipt, so it is a snapshot that later
  // removals leave alone.
  EXPECT_EQ(books.days.at("2024-04-05").count, 3);
  EXPECT_EQ(after.companies.at(name_).days.at("2024-04-05").count, 2);
  EXPECT_NE(after, before);

  // A change of one paisa shows in the total and the digest.
  std::string first_sale;
  // Only one voucher is dated 1 April, the three-line sale, so the line indexes used below are
  // valid.
  data_.ForEachVoucher(0, Day(2024, 4, 1), Day(2024, 4, 1), 0, 0,
                       [&](const Voucher& v) {
                         first_sale = v.guid;
                         return false;
                       });
  ASSERT_OK(data_.AlterVoucher(0, first_sale, [](Voucher& v) {
    // Debits are negative, so this raises the debit by one paisa; the tax line rises by the same
    // amount and the lines still sum to zero.
    v.ledger_lines[0].amount_paise -= 1;
    v.ledger_lines[2].amount_paise += 1;
  }));
  const tools::BooksSummary changed =
      SummarizeBooks(data_, Day(2024, 4, 1), Day(2024, 4, 10));
  const tools::CompanyBooks& altered = changed.companies.at(name_);
  // 118030 paise plus 1 is 118031, with the count unchanged.
  EXPECT_EQ(Total(altered, "Sales"), "3 1180.31");
  EXPECT_NE(altered.voucher_digest, after.companies.at(name_).voucher_digest);
}

}  // namespace
}  // namespace korvane::tally_sim
