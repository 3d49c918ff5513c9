/*
 * Checks reconciliation's pure helpers on literal values, with no Tally, cloud or state file
 * behind them. The day comparison is the largest case: it fills a DayDigests as a scan would and
 * sets it against cloud sums built with the same digest function. The other tests fix the
 * boundaries that decide which days are read again, when a deletion waits for the user and when a
 * company counts as another one. They share no state.
 */
#include "sync/reconcile.h"

#include <gtest/gtest.h>

#include "cloud/voucher_digest.h"
#include "sync/engine.h"
#include "testing/dates.h"

namespace korvane::sync {
namespace {

using testing::Day;

TEST(ReconcileTest, DaysDifferByCountDigestOrPresenceWithinTheWindow) {
  DayDigests tally;
  tally.Add(Day(2025, 4, 1), "a", 10, "x");
  tally.Add(Day(2025, 4, 1), "b", 11, "x");
  tally.Add(Day(2025, 4, 2), "c", 12, "x");
  tally.Add(Day(2025, 4, 3), "d", 13, "x");
  tally.Add(Day(2025, 4, 3), "", 14, "x");  // Without a GUID: not compared.
  tally.Add(Day(2025, 4, 5), "f", 16, "new text");
  tally.Add(Day(2025, 5, 1), "e", 15, "x");  // Outside the window.
  // Adds the digests as unsigned numbers, which wrap on overflow, so the order of the vouchers
  // cannot change the sum.
  auto sum = [](std::initializer_list<std::pair<const char*, int64_t>> vs,
                std::string_view content = "x") {
    uint64_t d = 0;
    for (auto [g, id] : vs) d += cloud::VoucherDigest(g, id, content);
    return cloud::DigestText(d);
  };
  const std::vector<cloud::VoucherDay> cloud = {
      // The same two vouchers, summed in another order: equal.
      {"2025-04-01", 2, sum({{"b", 11}, {"a", 10}})},
      // Another version of c.
      {"2025-04-02", 1, sum({{"c", 9}})},
      {"2025-04-03", 1, sum({{"d", 13}})},
      // The same AlterID with other text, as after a restore.
      {"2025-04-05", 1, sum({{"f", 16}}, "old text")},
      // Only the cloud holds vouchers of the 4th.
      {"2025-04-04", 1, sum({{"x", 1}})},
      {"not a date", 1, "0"},
      {"2025-03-31", 1, "0"},
  };
  const Window window{Day(2025, 4, 1), Day(2025, 4, 30)};
  // The 3rd is equal because Tally's voucher without a GUID is left out of its count. The cloud
  // lists the 5th before the 4th, yet the result is in date order.
  EXPECT_EQ(
      DifferingDays(tally, cloud, window),
      (std::vector<Date>{Day(2025, 4, 2), Day(2025, 4, 4), Day(2025, 4, 5)}));

  DayDigests none;
  EXPECT_EQ(DifferingDays(none, {}, window), std::vector<Date>{});
  // The 1st, 2nd, 3rd and 5th of April; 1 May lies outside the window.
  EXPECT_EQ(DifferingDays(tally, {}, window).size(), 4u)
      << "a cloud without vouchers differs on every day Tally has";
}

TEST(ReconcileTest, DaysJoinIntoRunsAcrossSmallGaps) {
  const std::vector<Date> days = {Day(2025, 4, 1), Day(2025, 4, 2),
                                  Day(2025, 4, 5), Day(2025, 4, 20),
                                  Day(2025, 5, 1)};
  EXPECT_EQ(DayRuns(days, 0),
            (std::vector<Window>{{Day(2025, 4, 1), Day(2025, 4, 2)},
                                 {Day(2025, 4, 5), Day(2025, 4, 5)},
                                 {Day(2025, 4, 20), Day(2025, 4, 20)},
                                 {Day(2025, 5, 1), Day(2025, 5, 1)}}));
  // Only the 3rd and 4th lie between 2 and 5 April, so a gap of 2 joins them. The other gaps are
  // 14 and 10 days, which 15 covers.
  EXPECT_EQ(DayRuns(days, 2),
            (std::vector<Window>{{Day(2025, 4, 1), Day(2025, 4, 5)},
                                 {Day(2025, 4, 20), Day(2025, 4, 20)},
                                 {Day(2025, 5, 1), Day(2025, 5, 1)}}));
  EXPECT_EQ(DayRuns(days, 15).size(), 1u);
  EXPECT_TRUE(DayRuns({}, 7).empty());
}

TEST(ReconcileTest, LargeDeletionsWaitForConsent) {
  struct Case {
    int64_t count, held;
    bool ask;
  } cases[] = {{1, 100, false},      {5, 100, false},     {6, 100, true},
               {500, 100000, false}, {501, 100000, true}, {1, 0, true}};
  // Both limits are exclusive: 5 of 100 and 500 of 100000 pass. 501 of 100000 is far below 5% but
  // over the fixed limit, and with nothing held a single deletion already asks.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " of " << c.held);
    EXPECT_EQ(DeletionNeedsConsent(c.count, c.held), c.ask);
  }
}

TEST(ReconcileTest, SameCompanyByGuidElseByBooksFrom) {
  struct Case {
    state::TallyIdentity was;
    tally::Company now;
    bool changed;
  } cases[] = {
      {{"g1", "20230401"}, {.BooksFrom = "20240401", .GUID = "g1"}, false},
      {{"g1", "20230401"}, {.BooksFrom = "20230401", .GUID = "g2"}, true},
      {{"", "20230401"}, {.BooksFrom = "20240401", .GUID = "g2"}, true},
      {{"g1", "20230401"}, {.BooksFrom = "20240401"}, true},
      {{"g1", ""}, {.BooksFrom = "20240401"}, false},
      {{}, {.BooksFrom = "20240401", .GUID = "g2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.was.GUID + "/" + c.was.BooksFrom + " -> " + c.now.GUID +
                 "/" + c.now.BooksFrom);
    EXPECT_EQ(!CompanyChanged(c.was, c.now).empty(), c.changed);
  }
}

TEST(ReconcileTest, DeletionDigestNamesTheSetWhateverItsOrder) {
  EXPECT_EQ(DeletionDigest({"a", "b", "c"}), DeletionDigest({"c", "a", "b"}));
  EXPECT_NE(DeletionDigest({"a", "b"}), DeletionDigest({"a", "b", "c"}));
  // Both sets hold the same letters, so the digest must keep the borders between GUIDs.
  EXPECT_NE(DeletionDigest({"ab"}), DeletionDigest({"a", "b"}));
}

}  // namespace
}  // namespace korvane::sync
