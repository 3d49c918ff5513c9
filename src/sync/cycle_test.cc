/*
 * Checks the sync window calculation and the shortening of error text with tables of cases, using
 * neither Tally, the cloud nor stored state. Each window case fills in settings and a company,
 * then goes through resolveCompanyWindow, which calls resolveWindow itself, so the global rules
 * and the company's own dates are tested together. The current day is passed in as a value, so the
 * results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/engine.h"
#include "testing/dates.h"

namespace korvane::sync {
namespace {

using testing::Day;

using std::chrono::April;
using std::chrono::day;
using std::chrono::March;
using std::chrono::year;

TEST(WindowTest, FinancialYearAndSettingsDates) {
  struct Case {
    std::string name;
    Date today;
    std::string global_from, global_to, own_from, own_to;
    Window want;
    // Last and with a default, so that rows which close no year can leave it out.
    std::string closed = "";
  } cases[] = {
      {"march belongs to the year before",
       Day(2025, 3, 15),
       "",
       "",
       "",
       "",
       {Day(2024, 4, 1), Day(2025, 3, 15)}},
      {"the year just ended stays for its late entries",
       Day(2025, 4, 1),
       "",
       "",
       "",
       "",
       {Day(2024, 4, 1), Day(2025, 4, 1)}},
      {"until 30 september",
       Day(2025, 9, 30),
       "",
       "",
       "",
       "",
       {Day(2024, 4, 1), Day(2025, 9, 30)}},
      {"this financial year, as the console saves it, keeps them too",
       Day(2025, 6, 1),
       "2025-04-01",
       "",
       "",
       "",
       {Day(2024, 4, 1), Day(2025, 6, 1)}},
      {"first of october leaves the year just ended",
       Day(2025, 10, 1),
       "",
       "",
       "",
       "",
       {Day(2025, 4, 1), Day(2025, 10, 1)}},
      {"a closed year leaves at once",
       Day(2025, 6, 1),
       "",
       "",
       "",
       "",
       {Day(2025, 4, 1), Day(2025, 6, 1)},
       "2025-03-31"},
      {"an older closed year keeps the one just ended",
       Day(2025, 6, 1),
       "",
       "",
       "",
       "",
       {Day(2024, 4, 1), Day(2025, 6, 1)},
       "2024-03-31"},
      {"global dates",
       Day(2025, 6, 1),
       "2023-04-01",
       "2024-03-31",
       "",
       "",
       {Day(2023, 4, 1), Day(2024, 3, 31)}},
      {"unreadable global dates keep the defaults",
       Day(2025, 12, 1),
       "01-04-2023",
       "soon",
       "",
       "",
       {Day(2025, 4, 1), Day(2025, 12, 1)}},
      {"company dates win",
       Day(2025, 6, 1),
       "2023-04-01",
       "",
       "2024-01-01",
       "2024-02-01",
       {Day(2024, 1, 1), Day(2024, 2, 1)}},
      {"company start after its end falls back",
       Day(2025, 6, 1),
       "2023-04-01",
       "",
       "2024-05-01",
       "2024-02-01",
       {Day(2023, 4, 1), Day(2025, 6, 1)}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    config::Settings s;
    s.SyncFromDate = c.global_from;
    s.SyncToDate = c.global_to;
    s.ClosedYearEnd = c.closed;
    config::CompanySyncConfig company;
    company.TallyCompanyName = "Acme";
    company.SyncFromDate = c.own_from;
    company.SyncToDate = c.own_to;
    // Window equality compares both ends, so a wrong start or a wrong end fails the row.
    EXPECT_EQ(resolveCompanyWindow(s, company, c.today), c.want);
  }
}

TEST(FirstLineTest, CutsAtLineEndAndLength) {
  // At 200 bytes it is over the limit of 160, so 159 of them and the ellipsis remain. The row of
  // exactly 160 holds the other side of that limit: it must come back whole.
  const std::string long_line(200, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"one line", "one line"},
      {"first\r\nsecond", "first"},
      {"first\nsecond", "first"},
      {std::string(160, 'y'), std::string(160, 'y')},
      {long_line + "\nmore", std::string(159, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(firstLine(c.in), c.want);
  }
}

}  // namespace
}  // namespace korvane::sync
