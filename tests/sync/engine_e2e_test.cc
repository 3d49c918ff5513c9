// Sync cycles end to end: the engine reads the simulator over HTTP and
// uploads into the cloud stand-in, and both sides' books are compared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_fixture.h"

namespace korvane::synctest {
namespace {

TEST_F(SyncTest, FirstCycleIsFullAndTheSecondUploadsOnlyWhatChanged) {
  Start();
  LogCapture log;
  sync::CycleOutcome first = Cycle();
  ASSERT_FALSE(first.error) << first.error->text();
  ASSERT_EQ(first.report->Companies.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(CompanyName(i));
    const sync::CompanyReport& r = Of(first, CompanyName(i));
    EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
    EXPECT_EQ(r.VouchersScanned, TallyVouchers(i));
    EXPECT_EQ(r.Vouchers, TallyVouchers(i));
    EXPECT_GT(r.Ledgers, 0);
    EXPECT_TRUE(r.FinancialsUploaded);
    EXPECT_EQ(Count(CloudView(i), "vouchers"), TallyVouchers(i));
    const auto cursor = state_->Get(CompanyName(i), "vouchers");
    EXPECT_EQ(cursor.LastAlterID,
              sim_->data().Companies()[static_cast<size_t>(i)].last_alter_id);
  }
  EXPECT_TRUE(first.report->Succeeded());
  EXPECT_TRUE(status_.Snapshot().contains("lastRun"));

  // Tally changes: two vouchers altered and three added in company 0.
  std::vector<std::string> guids;
  sim_->data().ForEachVoucher(0, books_.first_day, LastDay(), 0, 0,
                              [&](const tally_sim::Voucher& v) {
                                guids.push_back(v.guid);
                                return guids.size() < 2;
                              });
  for (const std::string& g : guids) {
    ASSERT_OK(sim_->data().AlterVoucher(
        0, g, [](tally_sim::Voucher& v) { v.narration = "edited"; }));
  }
  for (int i = 0; i < 3; ++i) sim_->data().AddVoucher(0, LastDay());

  const size_t before = sim_->request_bodies().size();
  sync::CycleOutcome second = Cycle();
  ASSERT_FALSE(second.error);
  const sync::CompanyReport& changed = Of(second, CompanyName(0));
  EXPECT_TRUE(changed.Errors.empty());
  EXPECT_EQ(changed.Vouchers, 5);
  EXPECT_EQ(changed.Ledgers, 0);  // From the cache.
  EXPECT_FALSE(changed.FinancialsUploaded);
  EXPECT_EQ(Of(second, CompanyName(1)).Vouchers, 0);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));
  EXPECT_TRUE(log.Contains("masters read 0s ago")) << log.Text();
  EXPECT_TRUE(log.Contains("filtered cycle (filtered=true) — 5 changed of 5 "
                           "returned; financials refresh in 5h59m0s"))
      << log.Text();

  // Gentle on Tally: the company list, one voucher request per company and
  // the bill shapes; no masters, no key pass, no report.
  const std::vector<std::string> bodies = sim_->request_bodies();
  std::vector<std::string> idle(bodies.begin() + static_cast<long>(before),
                                bodies.end());
  for (const std::string& b : idle) {
    EXPECT_EQ(b.find("Profit"), std::string::npos);
    EXPECT_EQ(b.find("<TYPE>Ledger"), std::string::npos);
  }
  EXPECT_LE(idle.size(), 1u + 2u * 3u) << idle.size();
}

}  // namespace
}  // namespace korvane::synctest
