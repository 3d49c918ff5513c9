// The windowed voucher fetch against Tally's harder habits: a voucher that
// breaks every request holding it, and answers broader than asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "sim_fixture.h"
#include "tally/values.h"
#include "tally/windowed.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

class WindowedQuirksTest : public SimTest {};

// The fetch must halve down to that voucher alone, skip it with its count,
// and bring every other voucher of the window exactly once.
TEST_F(WindowedQuirksTest, PoisonedVoucherIsSkippedAloneAndTheRestArriveOnce) {
  tally_sim::SimulatorOptions o = SmallBooks();
  o.data.vouchers_per_day = 16;
  o.data.days = 6;
  Start(o);
  sim().SetHeavy(0, tally_sim::Fault::kCutOff);
  Date first = data().options().first_day;
  Date last = Date(sys_days(first) + days(5));

  std::map<std::string, int64_t> books;  // GUID -> AlterID
  std::vector<tally_sim::Voucher> poisoned;
  data().ForEachVoucher(1, first, last, 0, 0, [&](const tally_sim::Voucher& v) {
    books[v.guid] = v.alter_id;
    // The fifth voucher of the second day and the last of the fifth.
    if (books.size() == 16 + 5 || books.size() == 5 * 16) poisoned.push_back(v);
    return true;
  });
  ASSERT_EQ(poisoned.size(), 2u);
  for (const auto& v : poisoned) sim().PoisonVoucher(1, v.guid);

  testing::TempDir dumps;
  WindowTimings t;
  t.split_pause = std::chrono::milliseconds(1);
  t.dump_dir = dumps.path();
  Result<WindowedVouchers> got =
      GetVouchersWindowed(ctx_, client(), CompanyName(1), TimeFromDate(first),
                          40, TimeFromDate(last), nullptr, t);
  ASSERT_OK(got);

  ASSERT_EQ(got->skipped.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const SkippedRange& s = got->skipped[i];
    int64_t id = poisoned[i].alter_id;
    SCOPED_TRACE(s.String());
    EXPECT_EQ(s.Count, 1);
    EXPECT_LT(s.Lo, id);
    EXPECT_TRUE(s.Hi == 0 || s.Hi >= id);
    books.erase(poisoned[i].guid);
  }
  std::map<std::string, int> seen;
  for (const Voucher& v : got->vouchers) ++seen[v.GUID];
  EXPECT_EQ(seen.size(), books.size());
  for (const auto& [guid, alter_id] : books) {
    EXPECT_EQ(seen[guid], 1) << guid << " AlterID " << alter_id;
  }

  // Each failed request left a dump; no more than ten are kept.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dumps.path())) {
    files += e.path().filename().string().starts_with("failed-request-");
  }
  EXPECT_EQ(files, 10u);
}

// Tally answering each batch with the days around it as well: the window
// still holds each of its vouchers, and no voucher twice.
TEST_F(WindowedQuirksTest, BroadAnswersAreDeduplicated) {
  tally_sim::SimulatorOptions o = SmallBooks();
  o.data.vouchers_per_day = 10;
  o.data.days = 12;
  o.answers.broad_days = 2;
  Start(o);
  Date first = Date(sys_days(data().options().first_day) + days(3));
  Date last = Date(sys_days(first) + days(5));
  std::set<std::string> books;
  data().ForEachVoucher(0, first, last, 0, 0, [&](const tally_sim::Voucher& v) {
    books.insert(v.guid);
    return true;
  });
  WindowTimings t;
  t.split_pause = std::chrono::milliseconds(1);
  testing::TempDir dumps;
  t.dump_dir = dumps.path();
  LogCapture log;
  Result<WindowedVouchers> got =
      GetVouchersWindowed(ctx_, client(), CompanyName(0), TimeFromDate(first),
                          15, TimeFromDate(last), nullptr, t);
  ASSERT_OK(got);
  EXPECT_TRUE(got->skipped.empty());
  std::map<std::string, int> seen;
  for (const Voucher& v : got->vouchers) ++seen[v.GUID];
  EXPECT_EQ(seen.size(), got->vouchers.size()) << "no voucher twice";
  for (const std::string& guid : books) EXPECT_EQ(seen[guid], 1) << guid;
  EXPECT_TRUE(log.Contains("Tally did not honour that filter")) << log.Text();
}

// Vouchers deleted and altered in Tally while the window is fetched: the
// deleted one is counted as missing (and warned), the altered one comes back
// with an AlterID above the key pass's largest, which the result gives so
// that a cursor never passes over a voucher edited mid-scan.
TEST_F(WindowedQuirksTest, ChangesDuringTheFetchAreCountedAndCapped) {
  tally_sim::SimulatorOptions o = SmallBooks();
  o.data.vouchers_per_day = 10;
  o.data.days = 6;
  Start(o);
  const Date first = data().options().first_day;
  const Date last = Date(sys_days(first) + days(5));
  std::vector<tally_sim::Voucher> books;
  data().ForEachVoucher(2, first, last, 0, 0, [&](const tally_sim::Voucher& v) {
    books.push_back(v);
    return true;
  });
  ASSERT_EQ(books.size(), 60u);
  int64_t books_max = 0;
  for (const auto& v : books) books_max = std::max(books_max, v.alter_id);
  const std::string deleted = books[55].guid, altered = books[45].guid;
  const int64_t deleted_id = books[55].alter_id;
  const int64_t altered_id = books[45].alter_id;
  bool changed = false;
  sim().OnRequest([&](const tally_sim::Request& req) {
    const bool key_pass = req.fetch.size() <= 2;
    if (changed || key_pass || req.collection_type != "Voucher") return;
    changed = true;  // After the key pass, before the first batch.
    ASSERT_TRUE(data().RemoveVoucher(2, deleted));
    ASSERT_TRUE(data().AlterVoucher(
        2, altered, [](tally_sim::Voucher& v) { v.narration += "!"; }));
  });

  WindowTimings t;
  t.split_pause = std::chrono::milliseconds(1);
  LogCapture log;
  Result<WindowedVouchers> got =
      GetVouchersWindowed(ctx_, client(), CompanyName(2), TimeFromDate(first),
                          20, TimeFromDate(last), nullptr, t);
  ASSERT_OK(got);
  EXPECT_TRUE(changed);
  EXPECT_EQ(got->max_alter_id, books_max);
  EXPECT_EQ(got->missing, 1);
  // The altered voucher's old key is unmatched too, so the lowest of the
  // two stands for both: either way the next pull asks again from there.
  EXPECT_EQ(got->lowest_missing, std::min(deleted_id, altered_id));
  EXPECT_EQ(got->vouchers.size(), 59u);
  for (const Voucher& v : got->vouchers) {
    EXPECT_NE(v.GUID, deleted);
    if (v.GUID == altered) {
      EXPECT_GT(v.AlterID, got->max_alter_id);
    }
  }
  EXPECT_TRUE(log.Contains("did not come back")) << log.Text();

  // Nothing changed: nothing missing.
  sim().OnRequest(nullptr);
  got = GetVouchersWindowed(ctx_, client(), CompanyName(2), TimeFromDate(first),
                            20, TimeFromDate(last), nullptr, t);
  ASSERT_OK(got);
  EXPECT_EQ(got->missing, 0);
  EXPECT_EQ(got->lowest_missing, 0);
  EXPECT_GT(got->max_alter_id, books_max);
}

// Streamed, the window hands over each batch as it is read: every voucher
// once, no batch larger than Tally's answer to it, the key pass's largest
// AlterID known from the first batch on; a sink that fails ends the window
// with its error and nothing more is asked of Tally.
TEST_F(WindowedQuirksTest, StreamedWindowHandsOverEachBatchOnce) {
  tally_sim::SimulatorOptions o = SmallBooks();
  o.data.vouchers_per_day = 12;
  o.data.days = 8;
  Start(o);
  const Date first = data().options().first_day;
  const Date last = Date(sys_days(first) + days(7));
  std::set<std::string> books;
  int64_t books_max = 0;
  data().ForEachVoucher(0, first, last, 0, 0, [&](const tally_sim::Voucher& v) {
    books.insert(v.guid);
    books_max = std::max(books_max, v.alter_id);
    return true;
  });
  WindowTimings t;
  t.split_pause = std::chrono::milliseconds(1);

  std::map<std::string, int> seen;
  std::vector<WindowBatch> calls;
  size_t largest = 0;
  auto got = StreamVouchersWindowed(
      ctx_, client(), CompanyName(0), TimeFromDate(first), 30,
      TimeFromDate(last), nullptr,
      [&](std::vector<Voucher> batch,
          const WindowBatch& at) -> korvane::Status {
        calls.push_back(at);
        largest = std::max(largest, batch.size());
        for (const Voucher& v : batch) ++seen[v.GUID];
        return OkStatus();
      },
      t);
  ASSERT_OK(got);
  EXPECT_TRUE(got->vouchers.empty());
  EXPECT_EQ(got->max_alter_id, books_max);
  ASSERT_EQ(calls.size(), static_cast<size_t>(calls.front().total));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].index, static_cast<int>(i));
    EXPECT_EQ(calls[i].max_alter_id, books_max);
  }
  EXPECT_LE(largest, 30u);
  EXPECT_EQ(seen.size(), books.size());
  for (const std::string& guid : books) EXPECT_EQ(seen[guid], 1) << guid;

  const int64_t before = sim().requests();
  int handed = 0;
  auto failed = StreamVouchersWindowed(
      ctx_, client(), CompanyName(0), TimeFromDate(first), 30,
      TimeFromDate(last), nullptr,
      [&](std::vector<Voucher>, const WindowBatch&) -> korvane::Status {
        ++handed;
        return Error("upload vouchers chunk 1: cloud returned 500");
      },
      t);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "upload vouchers chunk 1: cloud returned 500");
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(sim().requests() - before, 2) << "the key pass and one batch";
}

}  // namespace
}  // namespace korvane::tally
