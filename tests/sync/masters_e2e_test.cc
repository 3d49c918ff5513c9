// Masters deleted in Tally leave the cloud when the masters are next read
// whole, and only then: never from a read that broke off, never a master
// without its GUID, and a large deletion only with the user's consent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/gofmt.h"
#include "core/strings.h"
#include "sync/reconcile.h"
#include "sync_fixture.h"
#include "tally/masters.h"

namespace korvane::synctest {
namespace {

class MastersTest : public SyncTest {
 protected:
  // Ledgers no voucher uses, as Tally deletes only those; made before the
  // first cycle, so that the cloud holds them.
  std::vector<std::string> UnusedLedgers(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      tally_sim::Ledger l;
      l.name = "Unused Traders " + std::to_string(i);
      l.parent = "Sundry Debtors";
      names.push_back(sim_->data().AddLedger(0, l).name);
    }
    return names;
  }
  void DeleteLedger(const std::string& name) {
    ASSERT_OK(
        sim_->data().RemoveMaster(0, tally_sim::MasterKind::kLedger, name));
  }

  // A cycle once the masters read last have aged out.
  sync::CycleOutcome MastersCycle() {
    Advance(std::chrono::hours(7));
    return Cycle();
  }

  int64_t TallyLedgers() const {
    return static_cast<int64_t>(sim_->data().Ledgers(0).size());
  }
  int64_t CloudLedgers() { return Count(CloudView(0), "ledgers"); }
  // How many of company 0's ledgers in the cloud have this GUID.
  int64_t CloudKeyed(const std::string& guid) {
    auto held = cloud_->GetMasterKeys(
        ctx_, store_->Current().Companies[0].SyncAPIKey, "ledgers");
    EXPECT_OK(held);
    return held ? std::count(held->begin(), held->end(), guid) : -1;
  }
};

TEST_F(MastersTest, ALedgerDeletedInTallyLeavesTheCloudAtTheNextMastersRead) {
  Start();
  const std::string gone = UnusedLedgers(1)[0];
  ASSERT_FALSE(Cycle().error);
  ASSERT_EQ(CloudLedgers(), TallyLedgers());
  DeleteLedger(gone);

  // The masters read last are still fresh: nothing is compared yet.
  http_->ClearLog();
  ASSERT_FALSE(Cycle().error);
  EXPECT_TRUE(http_->Bodies("sync/masters/keys").empty());
  EXPECT_EQ(CloudLedgers(), TallyLedgers() + 1);

  LogCapture log;
  sync::CycleOutcome read = MastersCycle();
  ASSERT_FALSE(read.error);
  EXPECT_TRUE(Of(read, CompanyName(0)).Warnings.empty());
  EXPECT_TRUE(log.Contains("removed 1 ledger(s) from the cloud")) << log.Text();
  ExpectBooksAgree();
  const std::vector<std::string> deletions = http_->Bodies("sync/deletions");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_NE(deletions[0].find(R"("entityType":"ledgers")"), std::string::npos)
      << deletions[0];

  // Equal now: the next read deletes nothing.
  http_->ClearLog();
  ASSERT_FALSE(MastersCycle().error);
  EXPECT_FALSE(http_->Bodies("sync/masters/keys").empty());
  EXPECT_TRUE(http_->Bodies("sync/deletions").empty());
}

TEST_F(MastersTest, NothingIsRemovedOnAnIncompleteReadNorWithoutAGUID) {
  Start();
  const std::vector<std::string> unused = UnusedLedgers(2);
  std::string gone_guid;
  ASSERT_OK(sim_->data().AlterLedger(
      0, unused[1], [&](tally_sim::Ledger& l) { gone_guid = l.guid; }));
  ASSERT_OK(sim_->data().AlterLedger(
      0, unused[0], [](tally_sim::Ledger& l) { l.guid.clear(); }));
  const std::string synthetic = tally::SyntheticGUID("ledger", unused[0]);
  ASSERT_FALSE(Cycle().error);
  ASSERT_EQ(CloudKeyed(synthetic), 1);
  for (const std::string& n : unused) DeleteLedger(n);
  const std::string name = CompanyName(0);

  // The ledgers' answer fails after their first request: the run fails,
  // and both stay.
  std::atomic<bool> armed = true;
  sim_->OnRequest([&](const tally_sim::Request& r) {
    if (EqualFoldASCII(r.collection_type, "Ledger") && r.company == name &&
        armed.exchange(false)) {
      sim_->QueueFaults({tally_sim::Fault::kHttp500});
    }
  });
  sync::CycleOutcome broken = MastersCycle();
  sim_->OnRequest(nullptr);
  ASSERT_FALSE(armed);
  EXPECT_FALSE(Of(broken, name).Errors.empty());
  EXPECT_EQ(CloudLedgers(), TallyLedgers() + 2);

  // Read whole: the ledger goes, but not one Tally sent without a GUID,
  // whose record is keyed by a GUID the connector made.
  ASSERT_FALSE(MastersCycle().error);
  EXPECT_EQ(CloudLedgers(), TallyLedgers() + 1);
  EXPECT_EQ(CloudKeyed(synthetic), 1);
  EXPECT_EQ(CloudKeyed(gone_guid), 0);
}

TEST_F(MastersTest, ALargeMasterDeletionWaitsForConsentToThatVerySet) {
  Start();
  const std::vector<std::string> unused = UnusedLedgers(4);
  ASSERT_FALSE(Cycle().error);
  const std::string name = CompanyName(0);
  for (size_t i = 0; i < 3; ++i) DeleteLedger(unused[i]);

  sync::CycleOutcome held = MastersCycle();
  ASSERT_FALSE(held.error);
  EXPECT_TRUE(Warned(Of(held, name),
                     "3 ledger(s) are in the cloud but no longer in Tally"));
  EXPECT_EQ(CloudLedgers(), TallyLedgers() + 3);
  const state::HeldDeletion kept = state_->Company(name).HeldMasters["ledgers"];
  ASSERT_EQ(kept.Count, 3);
  EXPECT_EQ(state_->Company(name).Held.Count, 0) << "vouchers hold nothing";

  // Agreed, but one more is deleted before the read: asked again.
  ASSERT_OK(sync::AgreeToHeldDeletion(*state_, name, kept.Digest));
  DeleteLedger(unused[3]);
  ASSERT_FALSE(Cycle().error) << "the consent makes the masters read again";
  EXPECT_EQ(CloudLedgers(), TallyLedgers() + 4);
  const state::HeldDeletion again =
      state_->Company(name).HeldMasters["ledgers"];
  EXPECT_EQ(again.Count, 4);
  EXPECT_FALSE(again.Agreed);

  // Agreed to what is held: the next cycle, masters fresh or not, removes
  // exactly those.
  ASSERT_OK(sync::AgreeToHeldDeletion(*state_, name, again.Digest));
  ASSERT_FALSE(Cycle().error);
  EXPECT_EQ(CloudLedgers(), TallyLedgers());
  EXPECT_TRUE(state_->Company(name).HeldMasters.empty());
  ExpectBooksAgree();
}

TEST_F(MastersTest, ACloudWithoutTheMastersListingLogsOnceAndNothingFails) {
  Start();
  const std::string gone = UnusedLedgers(1)[0];
  ASSERT_FALSE(Cycle().error);
  DeleteLedger(gone);
  ASSERT_OK(server_->AddFault(
      {.method = "GET", .path = "sync/masters/keys", .status = 404}));

  LogCapture log;
  sync::CycleOutcome read = MastersCycle();
  ASSERT_FALSE(read.error);
  const sync::CompanyReport& r = Of(read, CompanyName(0));
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_TRUE(r.Warnings.empty());
  int lines = 0;
  for (const std::string& l : log.Lines()) {
    if (l.find(Quote(CompanyName(0)) + " the cloud does not list") !=
        std::string::npos) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1) << log.Text();
  EXPECT_TRUE(http_->Bodies("sync/deletions").empty());
  EXPECT_EQ(CloudLedgers(), TallyLedgers() + 1);
}

}  // namespace
}  // namespace korvane::synctest
