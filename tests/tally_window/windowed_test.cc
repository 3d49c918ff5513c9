/*
 * Fetches vouchers for a date window from an in-process simulator and checks that each arrives
 * once, or is counted as skipped, however the answers break off. The fetch starts with a key pass
 * that lists dates and AlterIDs, plans batches from it, and halves a batch that proves too heavy,
 * by date while it spans several days and then by AlterID. The fixture tests drive that whole path
 * and compare it with the simulator's books. The plan tests call the time budget, splitting and
 * dump helpers directly, without a simulator.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "core/file_util.h"
#include "core/log.h"
#include "tally-sim/simulator.h"
#include "tally/gateway.h"
#include "tally/values.h"
#include "tally/windowed_internal.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally {
namespace {

using namespace std::chrono_literals;
using tally_sim::Fault;
using tally_sim::Simulator;
using tally_sim::SimulatorOptions;

Time Day(const char* yyyymmdd) { return *ParseDate(yyyymmdd); }

// Pauses between halves shrink to a millisecond, and dumps of failed requests go to a directory
// the test can list and count.
WindowTimings FastTimings(const std::filesystem::path& dumps) {
  WindowTimings t;
  t.cold_min = 5s;  // Generous: a cut-off answer fails at once anyway.
  t.warm_min = 5s;
  t.split_pause = 1ms;
  t.dump_dir = dumps;
  return t;
}

// StartSim must run first in each test: the client, the company name and BookGUIDs all depend on
// the simulator it creates.
class WindowedFetchTest : public ::testing::Test {
 protected:
  void StartSim(SimulatorOptions o) {
    o.data.companies = 1;
    sim_ = std::make_unique<Simulator>(o);
    ASSERT_TRUE(sim_->Start());
    const int port = sim_->port();
    // The client keeps this function after StartSim returns, so the port is captured by value. A
    // reference to the local would dangle.
    client_ = std::make_unique<Client>(
        [port] {
          return Client::Address{"127.0.0.1", port};
        },
        nullptr, ClientTimings{.pauses = {1ms, 1ms}});
    company_ = sim_->data().Companies()[0].name;
  }

  // Every GUID of the books dated from..to.
  std::multiset<std::string> BookGUIDs(const char* from, const char* to) {
    std::multiset<std::string> out;
    sim_->data().ForEachVoucher(0, DateOf(Day(from)), DateOf(Day(to)), 0, 0,
                                [&](const tally_sim::Voucher& v) {
                                  out.insert(v.guid);
                                  // Returning true continues the walk; returning false ends it,
                                  // which a later test uses to take just one voucher.
                                  return true;
                                });
    return out;
  }

  testing::TempDir tmp_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Client> client_;
  std::string company_;
};

// A multiset keeps repeats, so comparing it with BookGUIDs fails on a voucher fetched twice as
// well as on one that is missing. A plain set would hide the repeat.
std::multiset<std::string> GUIDs(const std::vector<Voucher>& vs) {
  std::multiset<std::string> out;
  for (const auto& v : vs) out.insert(v.GUID);
  return out;
}

TEST_F(WindowedFetchTest, HeavyRequestsAreHalvedUntilEveryVoucherArrivesOnce) {
  SimulatorOptions o;
  // Six days of 20 make 120 vouchers, which batches of at most 50 turn into three requests. Two
  // days' 40 vouchers halve by date to 20 and then by AlterID to 10, which is within the limit of
  // 15.
  o.data.vouchers_per_day = 20;
  o.data.days = 6;
  o.heavy_above = 15;  // A single day (20) is too heavy: halved by AlterID.
  o.heavy_fault = Fault::kCutOff;
  StartSim(o);
  LogCapture log;
  std::vector<std::pair<int, int>> progress;
  Gateway gateway(*client_, std::chrono::seconds(20), FastTimings(tmp_.path()));
  auto got = gateway.GetVouchersWindowed(
      Context::Background(), company_, Day("20240401"), 50, Day("20240406"),
      [&](int d, int n) { progress.emplace_back(d, n); });
  ASSERT_OK(got);
  EXPECT_TRUE(got->skipped.empty());
  EXPECT_EQ(GUIDs(got->vouchers), BookGUIDs("20240401", "20240406"));
  EXPECT_EQ(got->vouchers.size(), 120u);
  EXPECT_TRUE(log.Contains("splitting the DATE range into")) << log.Text();
  EXPECT_TRUE(log.Contains("was too heavy")) << log.Text();
  EXPECT_TRUE(log.Contains("fetching in 3 request(s)")) << log.Text();
  ASSERT_FALSE(progress.empty());
  // Progress counts the planned batches, not the requests sent. It runs from 0 of 3 to 3 of 3 even
  // though halving sends many more.
  EXPECT_EQ(progress.front(), std::make_pair(0, 3));
  EXPECT_EQ(progress.back(), std::make_pair(3, 3));
  // Every failed request left a dump, and no more than ten are kept.
  size_t dumps = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    dumps += e.path().filename().string().starts_with("failed-request-");
  }
  EXPECT_GT(dumps, 0u);
  EXPECT_LE(dumps, 10u);
}

TEST_F(WindowedFetchTest, RangesThatStillFailAreSkippedAndReported) {
  SimulatorOptions o;
  // All 24 vouchers fit in one batch. It halves by date to 12 and by AlterID to 6, and there the
  // depth limit stops it with 6 still above the 4 allowed, leaving four ranges that fail.
  o.data.vouchers_per_day = 12;
  o.data.days = 2;
  o.heavy_above = 4;
  o.heavy_fault = Fault::kCutOff;
  StartSim(o);
  WindowTimings t = FastTimings(tmp_.path());
  t.max_depth = 2;  // Date halves, then one AlterID split: still too heavy.
  LogCapture log;
  auto got =
      GetVouchersWindowed(Context::Background(), *client_, company_,
                          Day("20240401"), 100, Day("20240402"), nullptr, t);
  ASSERT_OK(got);
  // Each of the four smallest ranges still breaks off; what it wrote before
  // that is kept, and only the rest is skipped and reported.
  ASSERT_EQ(got->skipped.size(), 4u);
  int64_t skipped = 0;
  for (const auto& s : got->skipped) {
    SCOPED_TRACE(s.String());
    skipped += s.Count;
    // Each smallest range held 6 vouchers. A count above 0 shows that something was lost, and one
    // below 6 that the part written before the break was kept.
    EXPECT_GT(s.Count, 0);
    EXPECT_LT(s.Count, 6);
    EXPECT_NE(s.String().find(fmt::format("({} voucher(s)): ", s.Count)),
              std::string::npos);
    EXPECT_TRUE(log.Contains(fmt::format("SKIPPING {} voucher(s)", s.Count)));
  }
  EXPECT_FALSE(got->vouchers.empty());
  // Vouchers read and vouchers skipped must add up to the whole of the books, so nothing is lost
  // without being counted.
  EXPECT_EQ(static_cast<int64_t>(got->vouchers.size()) + skipped, 24);
  std::multiset<std::string> read = GUIDs(got->vouchers);
  // Keeping part of a broken answer must not bring a voucher in twice: the distinct GUIDs are as
  // many as the GUIDs read.
  EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(),
            read.size());
}

TEST_F(WindowedFetchTest, FailuresNotWorthSplittingEndTheWindow) {
  SimulatorOptions o;
  o.data.vouchers_per_day = 5;
  o.data.days = 3;
  StartSim(o);
  // The hook sees the key pass first and queues the fault for the request after it. Queued before
  // the call, the fault would hit the key pass instead. The flag keeps later requests from queuing
  // another.
  bool first = true;
  sim_->OnRequest([&](const tally_sim::Request&) {
    if (first) sim_->QueueFaults({Fault::kHttp500});  // After the key pass.
    first = false;
  });
  auto got = GetVouchersWindowed(Context::Background(), *client_, company_,
                                 Day("20240401"), 100, Day("20240403"), nullptr,
                                 FastTimings(tmp_.path()));
  ASSERT_FALSE(got);
  // The message still names every AlterID, so the batch was given up without being narrowed. An
  // HTTP 500 ends the window, where a cut-off answer would be halved.
  EXPECT_TRUE(got.error().text().starts_with(
      "fetching vouchers for every AlterID: tally gateway returned HTTP 500"))
      << got.error().text();
}

TEST_F(WindowedFetchTest, EmptyRangeAnsweredWithOtherDatesFetchesNothing) {
  SimulatorOptions o;
  o.data.vouchers_per_day = 5;
  o.data.days = 3;
  StartSim(o);
  LogCapture log;
  // The books cover three days of April 2024, so nothing in them falls in this window. The
  // simulator answers with its 15 vouchers, 5 for each of 3 days, and all must be dropped by date.
  // The result is an empty success.
  auto got = GetVouchersWindowed(Context::Background(), *client_, company_,
                                 Day("20250101"), 100, Day("20250131"), nullptr,
                                 FastTimings(tmp_.path()));
  ASSERT_OK(got);
  EXPECT_TRUE(got->vouchers.empty());
  EXPECT_TRUE(
      log.Contains("holds no vouchers (Tally answered with 15 dated "
                   "outside the range"))
      << log.Text();
}

TEST_F(WindowedFetchTest, KeyPassFailureAndSince) {
  SimulatorOptions o;
  o.data.vouchers_per_day = 4;
  o.data.days = 2;
  StartSim(o);
  auto all = GetVouchersSince(Context::Background(), *client_, company_,
                              Day("20240401"), 0, Day("20240402"));
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 8u);
  int64_t max_id = 0;
  for (const auto& v : *all) max_id = std::max(max_id, v.AlterID);
  // The bound is exclusive: asking from the largest AlterID already read brings nothing back, so a
  // caller can pass on the last one it has seen.
  auto none = GetVouchersSince(Context::Background(), *client_, company_,
                               Day("20240401"), max_id, Day("20240402"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Queued before the call, so it hits the key pass. The message then speaks of planning, which
  // tells this failure from one while fetching a batch.
  sim_->QueueFaults({Fault::kHttp500});
  auto failed = GetVouchersWindowed(Context::Background(), *client_, company_,
                                    Day("20240401"), 100, Day("20240402"),
                                    nullptr, FastTimings(tmp_.path()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with(
      "planning vouchers for 1-Apr-2024..2-Apr-2024: "))
      << failed.error().text();
}

// A year of 300,000 vouchers in which no three days can be answered at once
// and one voucher breaks every request holding it: the halving reaches
// several levels, every other voucher arrives exactly once, and the poisoned
// one is reported as skipped.
TEST_F(WindowedFetchTest, ThreeHundredThousandVouchersThroughHalving) {
#ifdef KORVANE_SANITIZED
  GTEST_SKIP() << "too slow under the sanitizers; the plain build runs it";
#endif
  SimulatorOptions o;
  o.data.vouchers_per_day = 1000;
  o.data.days = 300;
  // One day's 1000 vouchers are within the limit but two days' 2000 are not. Halving by date is
  // therefore enough everywhere except on the poisoned voucher's day, which must be halved by
  // AlterID.
  o.heavy_above = 1200;
  o.heavy_fault = Fault::kCutOff;
  StartSim(o);
  std::string poisoned;
  sim_->data().ForEachVoucher(0, DateOf(Day("20240510")),
                              DateOf(Day("20240510")), 0, 0,
                              [&](const tally_sim::Voucher& v) {
                                poisoned = v.guid;
                                // Stops at the first voucher of the day, so exactly one is
                                // poisoned.
                                return false;
                              });
  sim_->PoisonVoucher(0, poisoned);
  SetLogToStderr(false);
  LogCapture log;
  auto got = GetVouchersWindowed(Context::Background(), *client_, company_,
                                 Day("20240401"), 3000, Day("20250125"),
                                 nullptr, FastTimings(tmp_.path()));
  // Restored before the assertions, since a failing ASSERT returns at once and would leave logging
  // off for later tests.
  SetLogToStderr(true);
  ASSERT_OK(got);
  ASSERT_EQ(got->skipped.size(), 1u);
  EXPECT_EQ(got->skipped[0].Count, 1);
  EXPECT_EQ(got->vouchers.size(), 299'999u);
  std::multiset<std::string> want = BookGUIDs("20240401", "20250125");
  // Erasing through the iterator removes a single entry. Erasing by value would remove every equal
  // one.
  want.erase(want.find(poisoned));
  EXPECT_EQ(GUIDs(got->vouchers), want);
  EXPECT_TRUE(log.Contains("splitting the DATE range into"));
  EXPECT_TRUE(log.Contains("was too heavy"));
  EXPECT_TRUE(log.Contains("SKIPPING 1 voucher(s)"));
  size_t dumps = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    dumps += e.path().filename().string().starts_with("failed-request-");
  }
  EXPECT_EQ(dumps, 10u);
}

TEST(WindowedPlanTest, Budgets) {
  // With no measured pace, 10 vouchers still get 90 s. 5000 get 180 s, or 36 ms each; at that rate
  // 20000 would need 720 s but get 600.
  WindowTimings t;
  EXPECT_EQ(requestBudget(10, 0ns, t), 90s);
  EXPECT_EQ(requestBudget(5000, 0ns, t), 180s);
  EXPECT_EQ(requestBudget(20000, 0ns, t), 600s);
  const auto best = std::chrono::nanoseconds(20s) / 1000;  // 20 ms each.
  // At 20 ms each, 500 vouchers take 10 s and are allowed ten times that. By the same factor 50
  // would get 10 s, but they are given 15.
  EXPECT_EQ(requestBudget(500, best, t), 100s);
  EXPECT_EQ(requestBudget(50, best, t), 15s);
}

TEST(WindowedPlanTest, Splits) {
  auto key = [](const char* d, int64_t id) {
    // A key holds its date as whole days since 1 January 1970. Midnight UTC on 1-Apr-2024 is
    // 1711929600 seconds, which is day 19814.
    return VoucherKey{static_cast<int32_t>(Day(d).unix_seconds / 86400), id};
  };
  // The keys are not in date order, so the split cannot count on sorted input. 1-Apr holds two of
  // the four, which puts the cut after that day. Within each half the keys keep their input order.
  std::vector<VoucherKey> keys = {key("20240403", 5), key("20240401", 1),
                                  key("20240402", 3), key("20240401", 2)};
  auto s = splitByDate(keys);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->left_first, Day("20240401"));
  EXPECT_EQ(s->left_last, Day("20240401"));
  EXPECT_EQ(s->right_first, Day("20240402"));
  EXPECT_EQ(s->right_last, Day("20240403"));
  EXPECT_EQ(s->left, (std::vector<VoucherKey>{keys[1], keys[3]}));
  EXPECT_EQ(s->right, (std::vector<VoucherKey>{keys[0], keys[2]}));
  // A single date cannot be divided by date, so there is no result. That is the case in which the
  // fetch turns to AlterIDs.
  EXPECT_FALSE(splitByDate(std::vector<VoucherKey>{keys[1], keys[3]}));

  struct Case {
    std::vector<int64_t> ids;
    std::optional<int64_t> want;
  } cases[] = {
      {{1, 2, 3, 4}, 2}, {{7, 7, 7}, std::nullopt}, {{5}, std::nullopt},
      {{1, 1, 1, 2}, 1}, {{1, 2, 2, 2, 2}, 1},      {{3, 3, 8, 8}, 3},
  };
  // The result is the highest AlterID of the lower half, and equal IDs are never parted. In 1, 2,
  // 2, 2, 2 the middle falls among the 2s; cutting at 2 would leave the upper half empty, so the
  // cut is at 1. When all IDs are equal there is no cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(splitAlterIDs(c.ids), c.want);
  }
  EXPECT_EQ(alterIDsOf(keys), (std::vector<int64_t>{1, 2, 3, 5}));
}

TEST(WindowedPlanTest, DumpsArePrunedToTheNewestTen) {
  testing::TempDir tmp;
  // The names differ only in the last digit of the time, so sorting them by name also sorts them
  // by age.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(WriteFileAtomic(tmp.path() / ("failed-request-20240101-00000" +
                                              std::to_string(i) + ".000.xml"),
                                "x"));
  }
  ASSERT_TRUE(WriteFileAtomic(tmp.path() / "other.xml", "keep"));
  LogCapture log;
  dumpFailedRequest(tmp.path(), "Acme", Day("20240401"), Day("20240402"), 0, 9,
                    "<ENVELOPE>\xe9</ENVELOPE>", Error("boom"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The new dump makes eleven, so the oldest, ending in 000000, is removed. Ten dumps and the
  // unrelated other.xml remain, which shows that pruning goes by the file name's prefix.
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names[0], "failed-request-20240101-000001.000.xml");
  EXPECT_EQ(names.back(), "other.xml");
  // The tags take 10 and 11 bytes and the single byte 0xE9 between them makes 22. That byte is
  // also the one counted as non-ASCII.
  EXPECT_TRUE(log.Contains("(22 bytes, sha256 ")) << log.Text();
  EXPECT_TRUE(log.Contains("1 non-ASCII byte(s)"));
  // A lower bound of 0 means none, so the range reads "up to 9" rather than "0 to 9".
  EXPECT_TRUE(log.Contains(
      "tally:   it was 1-Apr-2024..2-Apr-2024 AlterID up to 9 for \"Acme\"; "
      "cause: boom"))
      << log.Text();
}

}  // namespace
}  // namespace korvane::tally
