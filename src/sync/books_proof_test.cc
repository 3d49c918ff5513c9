/*
 * Checks the arithmetic and the text forms of the books proof on values built in memory, with no
 * Tally and no cloud client. The tests follow the data's path: amounts are rounded and summed into
 * months, the cloud's texts are parsed into the same kind of totals, the two sides are compared,
 * and a finished proof is written as JSON. Each test builds its own totals, so their order does
 * not matter. ProveBooks, which joins these steps around a request, is not called here.
 */
#include "sync/books_proof.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/paise.h"
#include "sync/books_proof_test_util.h"
#include "testing/dates.h"
#include "testing/status_matchers.h"

namespace korvane::sync {
namespace {

using testing::Day;

Month M(int y, unsigned m) {
  return std::chrono::year{y} / std::chrono::month{m};
}

// Amounts go in as doubles and the sum is compared as rupee text. Three times 0.004 shows why the
// order matters: rounded first, each gives 0 paise and the total stays 0.00, while rounding the
// sum 0.012 would give 0.01. The last case pins the cap on a single amount: 1e20 counts as 10^13
// rupees.
TEST(BooksProofTest, EachAmountIsRoundedToPaiseAsWrittenThenAdded) {
  struct Case {
    const char* name;
    std::vector<double> amounts;
    std::string total;
  } cases[] = {
      {"sums of doubles drift, sums of paise do not", {0.1, 0.2}, "0.30"},
      {"a half paisa rounds away from zero", {0.125, -0.125}, "0.00"},
      // 1.005 is held as 1.00499999999999989...; as written it is 1.005.
      {"the decimal as written decides, not the double", {1.005}, "1.01"},
      {"negative amounts round the same way", {-1.005}, "-1.01"},
      {"each amount is rounded before the sum", {0.004, 0.004, 0.004}, "0.00"},
      {"a tiny amount", {1e-7}, "0.00"},
      {"large amounts keep their paise",
       {98765432109.99, 0.01},
       "98765432110.00"},
      {"paise below a rupee, negative", {-0.05}, "-0.05"},
      {"beyond any book: the bound", {1e20}, "10000000000000.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonthTotals t;
    for (double a : c.amounts) t.Add(Day(2026, 4, 10), a);
    // All amounts share one day, so one month must come out; stopping here keeps at() below from
    // throwing on a missing key.
    ASSERT_EQ(t.months().size(), 1u);
    const MonthSum& sum = t.months().at(M(2026, 4));
    // An amount that rounds to 0 paise still counts as a voucher.
    EXPECT_EQ(sum.count, static_cast<int64_t>(c.amounts.size()));
    EXPECT_EQ(cloud::PaiseText(sum.paise), c.total);
  }
}

TEST(BooksProofTest, VouchersFallIntoTheMonthOfTheirDate) {
  MonthTotals t;
  t.Add(Day(2026, 3, 31), 1);
  t.Add(Day(2026, 4, 1), 2);
  t.Add(Day(2026, 4, 30), 3);
  t.Add(Day(2026, 5, 1), 4);
  t.Add(Day(2025, 4, 15), 5);  // The same month a year before.
  // Each pair is the count, then paise: April 2026 holds 2 + 3 rupees, so {2, 500}.
  const std::map<Month, MonthSum> want = {
      {M(2025, 4), {1, 500}},
      {M(2026, 3), {1, 100}},
      {M(2026, 4), {2, 500}},
      {M(2026, 5), {1, 400}},
  };
  EXPECT_EQ(t.months(), want);
  EXPECT_EQ(FormatMonth(M(2026, 4)), "2026-04");
}

TEST(BooksProofTest, MonthsDifferByCountTotalOrPresence) {
  struct Case {
    const char* name;
    // Plain maps let a case state a month's sums directly, even {0, 0}, which no voucher could
    // produce.
    std::map<Month, MonthSum> tally, cloud;
    std::vector<Month> want;
  } cases[] = {
      {"equal", {{M(2026, 4), {3, 1000}}}, {{M(2026, 4), {3, 1000}}}, {}},
      {"a paisa apart",
       {{M(2026, 4), {3, 1000}}},
       {{M(2026, 4), {3, 1001}}},
       {M(2026, 4)}},
      {"the same total in another count",
       {{M(2026, 4), {3, 1000}}},
       {{M(2026, 4), {2, 1000}}},
       {M(2026, 4)}},
      {"only Tally has the month",
       {{M(2026, 4), {1, 0}}, {M(2026, 5), {1, 5}}},
       {{M(2026, 5), {1, 5}}},
       {M(2026, 4)}},
      {"only the cloud has the months",
       {{M(2026, 5), {1, 5}}},
       {{M(2026, 3), {1, 5}}, {M(2026, 5), {1, 5}}, {M(2026, 6), {2, 0}}},
       {M(2026, 3), M(2026, 6)}},
      {"an empty month is the same as none", {{M(2026, 4), {0, 0}}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonthTotals tally, cloud;
    for (const auto& [m, s] : c.tally) tally.Add(m, s);
    for (const auto& [m, s] : c.cloud) cloud.Add(m, s);
    EXPECT_EQ(DifferingMonths(tally, cloud), c.want);
  }
}

TEST(BooksProofTest, ReadsTheCloudsMonthsWithinTheWindow) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused, which differs from "0.00" read as 0 paise.
    std::optional<int64_t> paise;
  } totals[] = {
      {"123456.78", 12345678},
      {"-0.05", -5},
      {"17", 1700},
      {"1.5", 150},
      {"0.00", 0},
      {"1.234", {}},
      {"1.", {}},
      {".5", {}},
      {"-", {}},
      {"", {}},
      {"1,000.00", {}},
      {"+1.00", {}},
      {"1e3", {}},
      {"12345678901234567", {}},
  };
  for (const Case& c : totals) {
    EXPECT_EQ(ParsePaise(c.text), c.paise) << c.text;
  }

  // The window cuts into April and June, yet both months must be kept with their whole sums, since
  // only the month is compared with the window's ends.
  const Date from = Day(2026, 4, 15), to = Day(2026, 6, 2);
  auto read = CloudMonthTotals({{"2026-03", 9, "1.00"},  // before the window
                                {"2026-04", 2, "10.50"},
                                {"2026-06", 1, "-3.00"},
                                {"2026-07", 9, "1.00"}},
                               from, to);
  ASSERT_OK(read);
  const std::map<Month, MonthSum> want = {{M(2026, 4), {2, 1050}},
                                          {M(2026, 6), {1, -300}}};
  EXPECT_EQ(read->months(), want);

  EXPECT_FALSE(CloudMonthTotals({{"2026-4", 1, "1.00"}}, from, to).ok());
  EXPECT_FALSE(CloudMonthTotals({{"2026-13", 1, "1.00"}}, from, to).ok());
  // May lies inside the window and is well formed, so only the third decimal can cause this error.
  EXPECT_FALSE(CloudMonthTotals({{"2026-05", 1, "1.005"}}, from, to).ok());
}

TEST(BooksProofTest, JsonGivesTheCloudsColumnsOnlyWhenItAnswered) {
  BooksProof p;
  p.CheckedAt = testing::At("2026-05-03T10:00:00Z");
  p.From = Day(2026, 4, 1);
  p.To = Day(2026, 5, 3);
  p.Tally.Add(Day(2026, 4, 2), 100.5);
  p.Tally.Add(Day(2026, 5, 1), -2);
  p.CloudTotals.Add(Day(2026, 4, 2), 100.5);
  p.CloudTotals.Add(Day(2026, 4, 9), 1);
  // Set by hand, as WriteJson prints the list it is given. It fits the sums: April has 1 voucher
  // against 2, and May is missing on the cloud's side, which prints as 0 and "0.00".
  p.Differ = {M(2026, 4), M(2026, 5)};
  // Holds the proof by reference, so each call writes its state at that moment.
  auto encode = [&] {
    std::string out;
    JsonWriter w(&out);
    WriteJson(w, p);
    return out;
  };
  p.CloudState = BooksProof::Cloud::kAnswered;
  EXPECT_EQ(
      encode(),
      R"({"checkedAt":"2026-05-03T10:00:00Z","from":"2026-04-01",)"
      R"("to":"2026-05-03","tallyWhole":true,"cloud":"answered","months":[)"
      R"({"month":"2026-04","tallyCount":1,"tallyTotal":"100.50",)"
      R"("cloudCount":2,"cloudTotal":"101.50"},)"
      R"({"month":"2026-05","tallyCount":1,"tallyTotal":"-2.00",)"
      R"("cloudCount":0,"cloudTotal":"0.00"}],"differ":["2026-04","2026-05"]})");

  // CloudTotals stays filled on purpose: the cloud's columns must vanish because of the state, not
  // because there is nothing to print.
  p.CloudState = BooksProof::Cloud::kLacksPath;
  p.Differ.clear();
  p.TallyWhole = false;
  EXPECT_EQ(encode(),
            R"({"checkedAt":"2026-05-03T10:00:00Z","from":"2026-04-01",)"
            R"("to":"2026-05-03","tallyWhole":false,"cloud":"lacks-path",)"
            R"("months":[{"month":"2026-04","tallyCount":1,)"
            R"("tallyTotal":"100.50"},{"month":"2026-05","tallyCount":1,)"
            R"("tallyTotal":"-2.00"}],"differ":[]})");
}

}  // namespace
}  // namespace korvane::sync
