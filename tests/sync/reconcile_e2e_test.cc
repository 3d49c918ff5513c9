// The periodic full scan makes the cloud equal to Tally again whatever the
// cursor passed by: deletions, vouchers entering the window, restores from
// an older backup, records the cloud refused; and deletes nothing on
// evidence that could be incomplete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_fixture.h"

namespace korvane::synctest {
namespace {

class ReconcileTest : public SyncTest {
 protected:
  // The first `n` vouchers of company 0, in date order.
  std::vector<std::string> Guids(size_t n) const {
    std::vector<std::string> out;
    sim_->data().ForEachVoucher(0, books_.first_day, LastDay(), 0, 0,
                                [&](const tally_sim::Voucher& v) {
                                  if (!v.cancelled) out.push_back(v.guid);
                                  return out.size() < n;
                                });
    return out;
  }

  // A cycle once the full-scan interval has passed, as the clock would.
  sync::CycleOutcome FullScanCycle() {
    Advance(std::chrono::hours(7));
    return Cycle();
  }

  // The books of both sides over from..to.
  void ExpectAgreeOver(Date from, Date to) {
    const tools::BooksSummary tally =
        tally_sim::SummarizeBooks(sim_->data(), from, to);
    auto cloud = server_->store().SummarizeBooks(from, to);
    ASSERT_OK(cloud);
    EXPECT_TRUE(tally == *cloud)
        << "tally:\n"
        << tools::WriteBooksSummary(tally) << "\ncloud:\n"
        << tools::WriteBooksSummary(*cloud);
  }
};

Date Plus(Date d, int days) {
  return Date(std::chrono::sys_days(d) + std::chrono::days(days));
}

TEST_F(ReconcileTest, FullScanRepairsWhatTheCursorPassedBy) {
  Start();
  ASSERT_FALSE(Cycle().error);
  const std::vector<std::string> guids = Guids(4);
  // Deleted; moved out of the window; a voucher dated after the window
  // that the cursor passes because later work came in; one the cloud
  // refuses for a while.
  ASSERT_OK(sim_->data().RemoveVoucher(0, guids[0]));
  ASSERT_OK(sim_->data().AlterVoucher(0, guids[1], [&](tally_sim::Voucher& v) {
    v.date = Plus(books_.first_day, -30);
  }));
  sim_->data().AddVoucher(0, Plus(LastDay(), 2));
  ASSERT_OK(sim_->data().AlterVoucher(
      0, guids[2], [](tally_sim::Voucher& v) { v.narration = "refused"; }));
  server_->store().Refuse({guids[2]});
  sim_->data().AddVoucher(0, LastDay());

  sync::CycleOutcome incremental = Cycle();
  ASSERT_FALSE(incremental.error);
  EXPECT_EQ(Of(incremental, CompanyName(0)).RecordsFailed, 1);
  server_->store().AcceptAll();
  // The date moves on: the voucher dated after the old window enters.
  config::Settings s = store_->Current();
  s.SyncToDate = FormatISODate(Plus(LastDay(), 3));
  ASSERT_OK(store_->Save(s));

  LogCapture log;
  sync::CycleOutcome full = FullScanCycle();
  ASSERT_FALSE(full.error);
  const sync::CompanyReport& r = Of(full, CompanyName(0));
  EXPECT_TRUE(r.Errors.empty());
  ExpectAgreeOver(books_.first_day, Plus(LastDay(), 3));
  EXPECT_EQ(
      Count(CloudView(0), "vouchers"),
      sim_->data().CountVouchers(0, books_.first_day, Plus(LastDay(), 3), 0, 0))
      << "two gone, the later one entered";
  EXPECT_NE(log.Text().find("removed 2 voucher(s) from the cloud"),
            std::string::npos)
      << log.Text();
  // Nothing differs any more: the next full scan sends nothing.
  http_->ClearLog();
  ASSERT_FALSE(FullScanCycle().error);
  EXPECT_TRUE(http_->Bodies("sync/deletions").empty());
  EXPECT_TRUE(http_->Bodies("sync/vouchers").empty());
}

TEST_F(ReconcileTest, RestoreFromAnOlderBackupIsNoticedAndReadAgain) {
  Start();
  ASSERT_FALSE(Cycle().error);
  sim_->data().Snapshot(0, "monday");
  const std::vector<std::string> guids = Guids(3);
  for (const std::string& g : guids) {
    ASSERT_OK(sim_->data().AlterVoucher(
        0, g, [](tally_sim::Voucher& v) { v.narration = "before restore"; }));
  }
  sim_->data().AddVoucher(0, LastDay());
  ASSERT_FALSE(Cycle().error);
  const int64_t cursor = state_->Get(CompanyName(0), "vouchers").LastAlterID;

  // After the restore, new work takes AlterIDs and GUIDs already seen.
  ASSERT_OK(sim_->data().Restore(0, "monday"));
  ASSERT_OK(sim_->data().AlterVoucher(
      0, guids[2], [](tally_sim::Voucher& v) { v.narration = "after"; }));
  sim_->data().AddVoucher(0, Plus(LastDay(), -1));
  ASSERT_LT(sim_->data().Companies()[0].last_alter_id, cursor);

  sync::CycleOutcome full = FullScanCycle();
  ASSERT_FALSE(full.error);
  EXPECT_TRUE(Warned(Of(full, CompanyName(0)),
                     "the books in Tally look restored from an older backup"));
  ExpectBooksAgree();
  EXPECT_EQ(state_->Get(CompanyName(0), "vouchers").LastAlterID,
            sim_->data().Companies()[0].last_alter_id);
  auto cloud_cursor =
      cloud_->GetCursors(ctx_, store_->Current().Companies[0].SyncAPIKey);
  ASSERT_OK(cloud_cursor);
  EXPECT_EQ(cloud_cursor->at("vouchers"),
            std::to_string(sim_->data().Companies()[0].last_alter_id))
      << "the cloud's cursor comes down too, so it is not adopted again";

  // The next edit takes an AlterID below the old cursor and still arrives
  // with an incremental cycle.
  ASSERT_OK(sim_->data().AlterVoucher(
      0, guids[0], [](tally_sim::Voucher& v) { v.narration = "next"; }));
  sync::CycleOutcome next = Cycle();
  ASSERT_FALSE(next.error);
  EXPECT_EQ(Of(next, CompanyName(0)).Vouchers, 1);
  ExpectBooksAgree();
}

TEST_F(ReconcileTest, RecordsTheCloudRefusedAreSentAgainBetweenFullScans) {
  Start();
  ASSERT_FALSE(Cycle().error);
  const std::string name = CompanyName(0);
  const std::vector<std::string> guids = Guids(2);
  for (const std::string& g : guids) {
    ASSERT_OK(sim_->data().AlterVoucher(
        0, g, [](tally_sim::Voucher& v) { v.narration = "refused"; }));
  }
  server_->store().Refuse({guids[0]});

  // Refused: its day is owed, and the cursor passes it all the same.
  sync::CycleOutcome first = Cycle();
  ASSERT_FALSE(first.error);
  EXPECT_EQ(Of(first, name).RecordsFailed, 1);
  EXPECT_TRUE(Warned(Of(first, name), "have not reached the cloud yet"));
  EXPECT_FALSE(state_->Company(name).OwedDays.empty());

  // Still refused for two more cycles: the third names them.
  ASSERT_FALSE(Cycle().error);
  sync::CycleOutcome third = Cycle();
  EXPECT_TRUE(
      Warned(Of(third, name), "for 3 cycles in a row and need attention"));
  EXPECT_EQ(state_->Company(name).OwedDays.FailedCycles, 3);

  // Taken again: the next incremental cycle sends it, and only it.
  server_->store().AcceptAll();
  http_->ClearLog();
  sync::CycleOutcome next = Cycle();
  ASSERT_FALSE(next.error);
  EXPECT_EQ(Of(next, name).Vouchers, 1);
  EXPECT_TRUE(Of(next, name).Warnings.empty());
  EXPECT_TRUE(state_->Company(name).OwedDays.empty());
  EXPECT_TRUE(http_->Bodies("sync/vouchers/days").empty()) << "no full scan";
  ExpectBooksAgree();
  // Nothing owed: an idle cycle asks the cloud for nothing more.
  http_->ClearLog();
  ASSERT_FALSE(Cycle().error);
  EXPECT_TRUE(http_->Bodies("sync/vouchers/keys").empty());
}

TEST_F(ReconcileTest, DeletingTheNewestVoucherIsNoRestore) {
  Start();
  const std::string newest = sim_->data().AddVoucher(0, LastDay()).guid;
  ASSERT_FALSE(Cycle().error);
  const int64_t cursor = state_->Get(CompanyName(0), "vouchers").LastAlterID;
  ASSERT_OK(sim_->data().RemoveVoucher(0, newest));

  sync::CycleOutcome full = FullScanCycle();
  ASSERT_FALSE(full.error);
  EXPECT_FALSE(
      Warned(Of(full, CompanyName(0)), "restored from an older backup"));
  EXPECT_EQ(state_->Get(CompanyName(0), "vouchers").LastAlterID, cursor);
  ExpectBooksAgree();
}

TEST_F(ReconcileTest, NothingIsDeletedOnIncompleteEvidenceOrWithoutConsent) {
  Start();
  ASSERT_FALSE(Cycle().error);
  const std::vector<std::string> guids = Guids(12);
  // A voucher Tally cannot export makes the scan incomplete: the deleted
  // one stays in the cloud.
  sim_->SetHeavy(12, tally_sim::Fault::kCutOff);
  sim_->PoisonVoucher(0, guids[11]);
  ASSERT_OK(sim_->data().RemoveVoucher(0, guids[0]));
  ASSERT_FALSE(FullScanCycle().error);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0) + 1);

  // Whole again: it goes.
  sim_->RepairVoucher(0, guids[11]);
  ASSERT_FALSE(FullScanCycle().error);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));

  // More than 5% of the window: held, and the user is told.
  for (size_t i = 1; i < 6; ++i) {
    ASSERT_OK(sim_->data().RemoveVoucher(0, guids[i]));
  }
  sync::CycleOutcome held = FullScanCycle();
  ASSERT_FALSE(held.error);
  EXPECT_TRUE(Warned(Of(held, CompanyName(0)),
                     "5 voucher(s) are in the cloud but no longer in Tally"));
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0) + 5);
}

TEST_F(ReconcileTest, AHeldDeletionGoesOnlyWithConsentToThatVerySet) {
  Start();
  ASSERT_FALSE(Cycle().error);
  const std::string name = CompanyName(0);
  const std::vector<std::string> guids = Guids(8);
  for (size_t i = 0; i < 5; ++i)
    ASSERT_OK(sim_->data().RemoveVoucher(0, guids[i]));
  ASSERT_FALSE(FullScanCycle().error);
  const state::HeldDeletion held = state_->Company(name).Held;
  ASSERT_EQ(held.Count, 5);
  EXPECT_EQ(held.Sample.size(), 5u);
  EXPECT_FALSE(held.Agreed);

  // A consent to another set than the one held is refused.
  EXPECT_TRUE(Is(sync::AgreeToHeldDeletion(*state_, name, "0000").error(),
                 sync::kHeldDeletionChanged));
  // Agreed, but one more is deleted before the scan: the set shown is not
  // the set found, so nothing goes and the user is asked again.
  ASSERT_OK(sync::AgreeToHeldDeletion(*state_, name, held.Digest));
  ASSERT_OK(sim_->data().RemoveVoucher(0, guids[5]));
  ASSERT_FALSE(Cycle().error) << "the consent makes the next cycle a full scan";
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0) + 6);
  const state::HeldDeletion again = state_->Company(name).Held;
  EXPECT_EQ(again.Count, 6);
  EXPECT_FALSE(again.Agreed);

  // Agreed to what is held: the next cycle removes exactly those, without
  // uploading anything again, and nothing is held any more.
  ASSERT_OK(sync::AgreeToHeldDeletion(*state_, name, again.Digest));
  http_->ClearLog();
  ASSERT_FALSE(Cycle().error);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));
  EXPECT_TRUE(http_->Bodies("sync/vouchers").empty());
  EXPECT_EQ(state_->Company(name).Held.Count, 0);
  ExpectBooksAgree();
}

TEST_F(ReconcileTest, AnotherCompanyUnderTheSameNameIsNotSynced) {
  Start();
  ASSERT_FALSE(Cycle().error);
  const std::string name = CompanyName(0);
  const state::TallyIdentity seen = state_->Company(name).Tally;
  EXPECT_EQ(seen.GUID, sim_->data().Companies()[0].guid);
  EXPECT_FALSE(seen.BooksFrom.empty());

  // What the first sync remembered no longer matches what Tally answers.
  ASSERT_OK(state_->UpdateCompany(
      name, [](state::CompanyState& c) { c.Tally.GUID = "another-company"; }));
  ASSERT_OK(sim_->data().RemoveVoucher(0, Guids(1)[0]));
  http_->ClearLog();
  sync::CycleOutcome full = FullScanCycle();
  const sync::CompanyReport& r = Of(full, name);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_NE(r.Errors[0].find("is not the one synced before"), std::string::npos)
      << r.Errors[0];
  EXPECT_TRUE(http_->Bodies("sync/deletions").empty());
  EXPECT_TRUE(http_->Bodies("sync/vouchers").empty());
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0) + 1);
}

TEST_F(ReconcileTest, ACloudWithoutThePathsWarnsAndNothingFails) {
  Start();
  ASSERT_FALSE(Cycle().error);
  ASSERT_OK(server_->AddFault({.method = "POST",
                               .path = "sync/deletions",
                               .status = 404,
                               .message = "no such route"}));
  ASSERT_OK(sim_->data().RemoveVoucher(0, Guids(1)[0]));
  sync::CycleOutcome full = FullScanCycle();
  ASSERT_FALSE(full.error);
  const sync::CompanyReport& r = Of(full, CompanyName(0));
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_TRUE(Warned(r,
                     "the cloud service does not take deletions yet; 1 "
                     "vouchers deleted in Tally are still in it"));

  ASSERT_OK(server_->AddFault(
      {.method = "GET", .path = "sync/vouchers/days", .status = 404}));
  sync::CycleOutcome without = FullScanCycle();
  ASSERT_FALSE(without.error);
  EXPECT_TRUE(Of(without, CompanyName(0)).Errors.empty());
}

}  // namespace
}  // namespace korvane::synctest
