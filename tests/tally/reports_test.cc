// Outstanding bills, profit and loss and the installation identity read
// from the simulator, with each request shape answering, refusing,
// answering empty or failing, as Tally's do.
#include "tally-sim/reports.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/gofmt.h"
#include "sim_fixture.h"
#include "tally/bills.h"
#include "tally/license.h"
#include "tally/pnl.h"
#include "tally/values.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

using tally_sim::LicenceMode;
using tally_sim::ShapeMode;
using ::testing::HasSubstr;

// Every test works on the same books: SetUp fills 40 days and starts the simulator. A test then
// sets how each request shape answers, calls the connector, and compares what it parsed with
// figures computed straight from the simulator's own data.
class ReportsTest : public SimTest {
 protected:
  void SetUp() override {
    tally_sim::SimulatorOptions o = SmallBooks();
    o.data.days = 40;
    o.data.vouchers_per_day = 6;
    Start(o);
    // The first day is itself one of the 40, so the last day of the books is 39 days after it.
    as_of_ = Date(std::chrono::sys_days(data().options().first_day) +
                  std::chrono::days(39));
  }

  // The simulator's open bills as the connector should report them, after
  // bills listed in two rows are summed: receivables, then payables.
  std::vector<tally_sim::OpenBill> Expected(int company) {
    std::vector<tally_sim::OpenBill> all =
        tally_sim::OutstandingBills(data(), company, as_of_);
    // ExpectBills compares by position, so the order inside each half must survive. std::partition
    // gives no such promise and could make equal lists look different.
    std::stable_partition(
        all.begin(), all.end(),
        [](const tally_sim::OpenBill& b) { return b.receivable; });
    return all;
  }

  // Compares position by position, so both the content and the order of the bills are checked. An
  // ASSERT in here ends only this helper, not the test that called it.
  void ExpectBills(const std::vector<Bill>& got, int company) {
    // The raw answer lists some bills twice, so it has to be merged before its length or positions
    // mean anything. The count of folded rows shows that the data really held such a case.
    auto [merged, folded] = MergeDuplicateBills(got);
    EXPECT_GT(folded, 0) << "some bills are listed in two rows";
    std::vector<tally_sim::OpenBill> want = Expected(company);
    // The loop indexes merged by the length of want, so a difference in length has to stop here.
    ASSERT_EQ(merged.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const tally_sim::OpenBill& w = want[i];
      const Bill& b = merged[i];
      SCOPED_TRACE(w.ref);
      EXPECT_EQ(b.BillRef, w.ref);
      EXPECT_EQ(b.LedgerName, w.party);
      EXPECT_EQ(b.BillType,
                w.receivable ? BillType::Receivable : BillType::Payable);
      EXPECT_EQ(DateOf(b.BillDate), w.date);
      ASSERT_TRUE(b.DueDate.has_value());
      EXPECT_EQ(DateOf(*b.DueDate), w.due);
      // Amounts are compared in whole paise. As a double, 1.15 * 100 is 114.99999999999999, which
      // rounding brings back to 115. The sign is dropped because BillType already tells receivable
      // from payable.
      EXPECT_EQ(std::llround(b.Amount * 100), std::llabs(w.amount_paise));
    }
  }

  // Starts from default ReportOptions, so a case states all three bill shapes and inherits nothing
  // from the case before it.
  void Shapes(ShapeMode by_name, ShapeMode collection, ShapeMode by_id) {
    tally_sim::ReportOptions r;
    r.bills_by_name = by_name;
    r.bills_collection = collection;
    r.bills_by_id = by_id;
    sim().SetReports(r);
  }

  Date as_of_;
  testing::TempDir diag_;
};

TEST_F(ReportsTest, OutstandingBillsComeFromTheFirstShapeThatHasThem) {
  struct Case {
    const char* name;
    ShapeMode by_name, collection, by_id;
  };
  // Each later case leaves one shape able to give the whole answer. In the second, the report by
  // id would fail, so the bills must come from the collection. In the third, the first shape gives
  // only half and the second fails, which leaves the report by id.
  const Case cases[] = {
      {"report by name", ShapeMode::kAnswer, ShapeMode::kAnswer,
       ShapeMode::kAnswer},
      {"collection after a refusal", ShapeMode::kRefuse, ShapeMode::kAnswer,
       ShapeMode::kFail},
      {"report by id after a half answer and a failure",
       ShapeMode::kFailPayable, ShapeMode::kFail, ShapeMode::kAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shapes(c.by_name, c.collection, c.by_id);
    // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this one.
    LogCapture log;
    Result<std::vector<Bill>> got = GetOutstanding(
        ctx_, gateway(), CompanyName(0), TimeFromDate(as_of_), diag_.path());
    ASSERT_OK(got);
    ExpectBills(*got, 0);
    // Half an answer must be dropped whole and logged. Kept alongside the later full answer, it
    // would upset the count in ExpectBills.
    if (c.by_name == ShapeMode::kFailPayable) {
      EXPECT_TRUE(log.Contains("gave only half an answer")) << log.Text();
    }
  }
}

TEST_F(ReportsTest, NoBillsIsZeroOnlyWhenTallySaysItsReportRan) {
  // Every shape runs and reports nothing, which is a real zero: the result is a success holding an
  // empty list, not an error.
  Shapes(ShapeMode::kEmpty, ShapeMode::kEmpty, ShapeMode::kEmpty);
  Result<std::vector<Bill>> zero = GetOutstanding(
      ctx_, gateway(), CompanyName(1), TimeFromDate(as_of_), diag_.path());
  ASSERT_OK(zero);
  EXPECT_TRUE(zero->empty());

  // A half answer, a refusal and a failure say nothing about the books.
  Shapes(ShapeMode::kFailPayable, ShapeMode::kRefuse, ShapeMode::kFail);
  Result<std::vector<Bill>> unknown = GetOutstanding(
      ctx_, gateway(), CompanyName(1), TimeFromDate(as_of_), diag_.path());
  ASSERT_FALSE(unknown);
  // The kind of error and its full text are both checked. The count of 3 in the text shows that
  // each shape was tried before giving up.
  EXPECT_TRUE(Is(unknown.error(), errOutstandingUnavailable));
  EXPECT_EQ(
      unknown.error().text(),
      fmt::format(
          "outstanding: no Tally request shape produced a usable response "
          "for {} (tried 3 shapes)",
          Quote(CompanyName(1))));
}

TEST_F(ReportsTest, ProfitAndLossLinesMatchTheBooks) {
  Date from = data().options().first_day;
  // Computed for the same company and period as the request below, so the two lists can be
  // compared line by line.
  std::vector<tally_sim::PnLRow> rows =
      tally_sim::ProfitAndLoss(data(), 0, from, as_of_);
  struct Case {
    ShapeMode by_name, by_id;
    bool lines;
    bool error;
  };
  // An answer by id serves after either a refusal or a failure by name. An empty report after a
  // refusal is a valid result with no lines. When the first shape fails and the second refuses,
  // the call fails.
  const Case cases[] = {
      {ShapeMode::kAnswer, ShapeMode::kFail, true, false},
      {ShapeMode::kRefuse, ShapeMode::kAnswer, true, false},
      {ShapeMode::kFail, ShapeMode::kAnswer, true, false},
      {ShapeMode::kRefuse, ShapeMode::kEmpty, false, false},
      {ShapeMode::kFail, ShapeMode::kRefuse, false, true},
  };
  for (const Case& c : cases) {
    // The index comes from pointer arithmetic, which works because c is a reference into the
    // array. A copy would have an unrelated address.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    tally_sim::ReportOptions r;
    r.pnl_by_name = c.by_name;
    r.pnl_by_id = c.by_id;
    sim().SetReports(r);
    Result<ProfitAndLoss> got =
        GetProfitAndLoss(ctx_, gateway(), CompanyName(0), TimeFromDate(from),
                         TimeFromDate(as_of_), diag_.path());
    if (c.error) {
      ASSERT_FALSE(got);
      // The first shape's HTTP failure is what the caller sees, not the refusal that followed it.
      EXPECT_EQ(
          got.error().text(),
          fmt::format("tally gateway returned HTTP 500 from {}", endpoint()));
      continue;
    }
    ASSERT_OK(got);
    if (!c.lines) {
      EXPECT_TRUE(got->lines.empty());
      continue;
    }
    ASSERT_EQ(got->lines.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      // The signed figure is split in two: -12345 paise must arrive as Amount 123.45 with Side
      // "debit". Only a figure below zero is a debit, so zero counts as a credit.
      EXPECT_EQ(std::llround(got->lines[i].Amount * 100),
                std::llabs(rows[i].amount_paise));
      EXPECT_EQ(got->lines[i].Side,
                rows[i].amount_paise < 0 ? "debit" : "credit");
    }
    // The loop compares amounts and sides but no names, so three names are pinned here by
    // position.
    EXPECT_EQ(got->lines[5].Name, "Closing Stock");
    EXPECT_EQ(got->lines[6].Name, "Gross Profit b/f");
    EXPECT_EQ(got->lines[7].Name, "Indirect Expenses");
  }
}

TEST_F(ReportsTest, InstallationIdentityThroughEitherRequest) {
  struct Case {
    LicenceMode mode;
    std::string serial, account;
    std::vector<std::string> attempts;
  };
  const std::string kFn = "licence function: SerialNumber";
  const std::string kColl = "company collection: SerialNumber";
  const std::string kAcc = "licence function: AccountID";
  // The attempts are listed in the order they must be made. The company collection is asked only
  // when the licence function gave no usable serial, and the account comes last in each case, even
  // when no serial was found.
  const Case cases[] = {
      {LicenceMode::kLicensed,
       "712345678",
       "accounts.owner@example.in",
       {kFn, kAcc}},
      {LicenceMode::kZeroSerial,
       "712345678",
       "accounts.owner@example.in",
       {kFn, kColl, kAcc}},
      {LicenceMode::kUnlicensed, "", "", {kFn, kColl, kAcc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    tally_sim::ReportOptions r;
    r.licence = c.mode;
    sim().SetReports(r);
    LicenseDiag diag = GetLicenseDiag(ctx_, gateway());
    EXPECT_EQ(diag.info.SerialNumber, c.serial);
    EXPECT_EQ(diag.info.AccountID, c.account);
    std::vector<std::string> names;
    for (const LicenseAttempt& a : diag.attempts) {
      names.push_back(a.Name);
      // The full serial belongs in diag.info only. The excerpts kept for diagnosis must not spell
      // it out, whichever request they came from.
      EXPECT_EQ(a.Excerpt.find("712345678"), std::string::npos)
          << "masked: " << a.Excerpt;
    }
    // Comparing the whole list catches a needless extra request as well as a missing or misplaced
    // one.
    EXPECT_EQ(names, c.attempts);
  }

  // A refused function is recorded and the collection still gives the serial.
  tally_sim::ReportOptions r;
  r.licence = LicenceMode::kFunctionRefused;
  sim().SetReports(r);
  LicenseDiag diag = GetLicenseDiag(ctx_, gateway());
  EXPECT_EQ(diag.info.SerialNumber, "712345678");
  // Both of the first two attempts are indexed below, so the test must stop here if there are
  // fewer.
  ASSERT_GE(diag.attempts.size(), 2u);
  EXPECT_THAT(diag.attempts[0].Error,
              HasSubstr("tally refused the licence request: "));
  EXPECT_TRUE(diag.attempts[1].Found);
}

}  // namespace
}  // namespace korvane::tally
