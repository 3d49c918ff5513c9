// Sync cycles end to end: the engine reads the simulator over HTTP and
// uploads into the cloud stand-in, and both sides' books are compared.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sync_fixture.h"

namespace korvane::synctest {
namespace {

// Plays whole cycles of both sides and judges each by the run report, the saved cursors, the
// cloud's view and, in places, the log or the raw request bodies. Start comes first in each test,
// since the simulator, stores and engine are used only after it. A test then changes Tally's data,
// the settings, the clock or the upload path and runs Cycle again. What must happen in the middle
// of a cycle goes into an OnRequest callback, which picks its moment by the request's type and
// company. A company's own failure lands in its report, while the outcome's error is kept for the
// cycle as a whole.
TEST_F(SyncTest, FirstCycleIsFullAndTheSecondUploadsOnlyWhatChanged) {
  Start();
  LogCapture log;
  sync::CycleOutcome first = Cycle();
  ASSERT_FALSE(first.error) << first.error->text();
  ASSERT_EQ(first.report->Companies.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(CompanyName(i));
    const sync::CompanyReport& r = Of(first, CompanyName(i));
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
    // VouchersScanned counts what was read and Vouchers what was uploaded. They are equal here
    // because the cloud started empty; a later full scan can read everything and upload little.
    EXPECT_EQ(r.VouchersScanned, TallyVouchers(i));
    EXPECT_EQ(r.Vouchers, TallyVouchers(i));
    EXPECT_GT(r.Ledgers, 0);
    EXPECT_TRUE(r.FinancialsUploaded);
    EXPECT_EQ(Count(CloudView(i), "vouchers"), TallyVouchers(i));
    // The cursor ends at the company's highest alter ID, which is the point the next incremental
    // pull starts from.
    const auto cursor = state_->Get(CompanyName(i), "vouchers");
    EXPECT_EQ(cursor.LastAlterID,
              sim_->data().Companies()[static_cast<size_t>(i)].last_alter_id);
  }
  EXPECT_TRUE(first.report->Succeeded());
  EXPECT_TRUE(status_.Snapshot().contains("lastRun"));
  ExpectBooksAgree();

  // Tally changes: two vouchers altered and three added in company 0.
  std::vector<std::string> guids;
  sim_->data().ForEachVoucher(0, books_.first_day, LastDay(), 0, 0,
                              [&](const tally_sim::Voucher& v) {
                                // Returning false ends the walk. After the first voucher the size
                                // is 1, so it goes on; after the second it is 2, so it stops with
                                // two GUIDs.
                                guids.push_back(v.guid);
                                return guids.size() < 2;
                              });
  for (const std::string& g : guids) {
    ASSERT_OK(sim_->data().AlterVoucher(
        0, g, [](tally_sim::Voucher& v) { v.narration = "edited"; }));
  }
  for (int i = 0; i < 3; ++i) sim_->data().AddVoucher(0, LastDay());

  // The simulator keeps the bodies of all requests, so this count marks where the second cycle's
  // requests begin.
  const size_t before = sim_->request_bodies().size();
  sync::CycleOutcome second = Cycle();
  ASSERT_FALSE(second.error);
  const sync::CompanyReport& changed = Of(second, CompanyName(0));
  EXPECT_TRUE(changed.Errors.empty());
  // Two altered and three added make five; the vouchers that did not change are not sent again.
  EXPECT_EQ(changed.Vouchers, 5);
  EXPECT_EQ(changed.Ledgers, 0);  // From the cache.
  EXPECT_FALSE(changed.FinancialsUploaded);
  EXPECT_EQ(Of(second, CompanyName(1)).Vouchers, 0);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));
  ExpectBooksAgree();
  // Both log checks match exact durations and counts, so a change to the wording, the refresh
  // interval or the number of edits above has to be carried over here.
  EXPECT_TRUE(log.Contains("masters read 0s ago")) << log.Text();
  EXPECT_TRUE(
      log.Contains("filtered cycle (filtered=true) — 5 changed of 5 "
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
  // An upper bound of 7: one company list, plus at most three requests for each of the two
  // companies. Fewer would pass as well.
  EXPECT_LE(idle.size(), 1u + 2u * 3u) << idle.size();
}

// The first `n` voucher GUIDs of company `i`, in date order.
std::vector<std::string> FirstGuids(tally_sim::DataSet& data, int i,
                                    const tally_sim::DataOptions& books,
                                    size_t n) {
  std::vector<std::string> out;
  data.ForEachVoucher(
      i, books.first_day,
      Date(std::chrono::year(2100), std::chrono::January, std::chrono::day(1)),
      0, 0, [&](const tally_sim::Voucher& v) {
        // The GUID is added before the count is checked, so n must be at least 1. If the company
        // has fewer than n vouchers, the walk runs out and all of them are returned; callers that
        // index into the result depend on there being enough.
        out.push_back(v.guid);
        return out.size() < n;
      });
  return out;
}

// Compares the whole event name and ignores order and count, so an earlier SYNC_FAILED does not
// hide a later SYNC_RECOVERED. A company without events gives false.
bool HasEvent(const devcloud::CompanyView& v, std::string_view event) {
  for (const auto& e : v.events) {
    if (e.event == event) return true;
  }
  return false;
}

TEST_F(SyncTest, AlteredLedgerArrivesOnceTheMastersCacheHasExpired) {
  sync::EngineOptions o = FastEngine();
  // One hour lies below the two hours the clock is moved later, and those two hours are still
  // below the full-scan interval. Only the masters fall due, so the ledger read is seen apart from
  // a full scan.
  o.masters_max_age = std::chrono::hours(1);
  Start(SmallBooks(), o);
  ASSERT_FALSE(Cycle().error);
  const std::string party = sim_->data().Ledgers(0).back().name;
  ASSERT_OK(sim_->data().AlterLedger(
      0, party, [](tally_sim::Ledger& l) { l.parent = "Sundry Creditors"; }));
  // Asks the cloud again on each call, so it serves before and after the upload. The std::string
  // around "(missing)" is needed because a lambda without a stated return type must return the
  // same type everywhere.
  auto parent_in_cloud = [&] {
    for (const auto& l : CloudView(0).ledgers) {
      if (l.name == party) return l.parent;
    }
    return std::string("(missing)");
  };

  sync::CycleOutcome cached = Cycle();
  EXPECT_EQ(Of(cached, CompanyName(0)).Ledgers, 0);
  // The edit is already in Tally, but the cached masters spare the ledger read. The check relies
  // on the chosen ledger having had another parent to begin with.
  EXPECT_NE(parent_in_cloud(), "Sundry Creditors");

  Advance(std::chrono::hours(2));
  sync::CycleOutcome fresh = Cycle();
  const sync::CompanyReport& r = Of(fresh, CompanyName(0));
  EXPECT_GT(r.Ledgers, 0);
  EXPECT_FALSE(r.FinancialsUploaded);  // Still within the full-scan interval.
  EXPECT_EQ(parent_in_cloud(), "Sundry Creditors");
}

TEST_F(SyncTest, LostLocalStateAdoptsTheCloudCursorInsteadOfReuploading) {
  Start();
  ASSERT_FALSE(Cycle().error);
  // Taken before the new voucher is added, so that voucher gets top + 1. If top were 120, the
  // cloud would still offer cursor 120 and only voucher 121 would count as new.
  const int64_t top = sim_->data().Companies()[0].last_alter_id;
  ASSERT_OK(state_->ResetAll());  // As after a reinstall.
  sim_->data().AddVoucher(0, LastDay());

  sync::CycleOutcome out = Cycle();
  const sync::CompanyReport& r = Of(out, CompanyName(0));
  ASSERT_TRUE(r.Errors.empty());
  EXPECT_EQ(r.VouchersScanned, TallyVouchers(0));  // A full scan ...
  EXPECT_EQ(r.Vouchers, 1);  // ... that uploads only what is new.
  EXPECT_EQ(state_->Get(CompanyName(0), "vouchers").LastAlterID, top + 1);
  ExpectBooksAgree();
}

TEST_F(SyncTest, ResyncMarkRereadsEverythingOnceAndIsCleared) {
  Start();
  ASSERT_FALSE(Cycle().error);
  ASSERT_OK(state_->MarkFullResync(CompanyName(0)));
  sync::CycleOutcome resync = Cycle();
  const sync::CompanyReport& r = Of(resync, CompanyName(0));
  EXPECT_GT(r.Ledgers, 0);
  // Unlike after lost local state, the cloud's cursor does not hold back what is already there: a
  // marked company uploads all its vouchers again.
  EXPECT_EQ(r.Vouchers, TallyVouchers(0));
  EXPECT_TRUE(r.FinancialsUploaded);
  EXPECT_FALSE(state_->FullResyncPending(CompanyName(0)));
  EXPECT_EQ(Of(resync, CompanyName(1)).Vouchers, 0);  // Incremental.
  // The repeated upload replaces the cloud's vouchers rather than adding to them, so the count
  // stays the same.
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));
}

TEST_F(SyncTest, RejectedSyncKeyUnticksTheCompanyAndClearsItsMapping) {
  Start();
  // Provisioning the company again replaces its key; the old one is
  // refused from then on.
  auto [id, fresh] =
      provision_->EnsureCompanyWithKey(ctx_, CompanyName(0), "", "", "");
  ASSERT_OK(fresh);
  LogCapture log;
  sync::CycleOutcome out = Cycle();
  // A refused key is the failure of one company. The cycle itself ends without an error and goes
  // on to the second company.
  ASSERT_FALSE(out.error);
  const sync::CompanyReport& r = Of(out, CompanyName(0));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_NE(r.Errors[0].find("sync key rejected"), std::string::npos)
      << r.Errors[0];
  EXPECT_TRUE(Of(out, CompanyName(1)).Errors.empty());
  // Read from the store after the cycle, because the engine saves the cleared mapping there. Tick,
  // key and cloud ID have to go together.
  const config::CompanySyncConfig c = store_->Current().Companies[0];
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.SyncAPIKey, "");
  EXPECT_EQ(c.CloudCompanyID, "");
  EXPECT_TRUE(
      log.Contains("so its cloud mapping was cleared and it was "
                   "unticked"))
      << log.Text();
  // The next cycle leaves it alone.
  sync::CycleOutcome next = Cycle();
  // An unticked company is left out of the report altogether, not listed with an error or a
  // warning.
  EXPECT_EQ(next.report->Companies.size(), 1u);
}

// The user provisions again while a run still uses the old key: the
// refusal of the old key leaves the new mapping and the tick alone.
TEST_F(SyncTest, ARefusedOldKeyLeavesANewerMappingAlone) {
  Start();
  auto [id, fresh] =
      provision_->EnsureCompanyWithKey(ctx_, CompanyName(0), "", "", "");
  ASSERT_OK(fresh);
  const std::string first = CompanyName(0);
  std::atomic<bool> saved{false};
  sim_->OnRequest([&](const tally_sim::Request& req) {
    // The order of the two tests matters: exchange runs only for the first company's requests, so
    // a request for another company cannot use up the single shot. The run has already taken up
    // the old key by then, as the one error below shows.
    if (req.company != first || saved.exchange(true)) return;
    ASSERT_OK(store_->Update([&](config::Settings& s) {
      s.Companies[0].SyncAPIKey = *fresh;
      s.Companies[0].CloudCompanyID = id;
      return OkStatus();
    }));
  });
  sync::CycleOutcome out = Cycle();
  ASSERT_FALSE(out.error);
  ASSERT_EQ(Of(out, first).Errors.size(), 1u);
  const config::CompanySyncConfig c = store_->Current().Companies[0];
  // The refusal concerns the key the run used, while the store now holds another. A mapping may be
  // cleared only while it still carries the refused key, or the user's new one would be lost.
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.SyncAPIKey, *fresh);
  EXPECT_EQ(c.CloudCompanyID, id);
}

TEST_F(SyncTest, TallyClosingMidCycleFailsTheCompanyUntilItComesBack) {
  Start();
  std::atomic<bool> closed{false};
  const std::string second = CompanyName(1);
  sim_->OnRequest([&](const tally_sim::Request& req) {
    // The second company's ledger request is the trigger, so the first company has already been
    // synced when the simulator stops listening. The exchange comes last and is reached only by a
    // matching request.
    if (req.collection_type == "Ledger" && req.company == second &&
        !closed.exchange(true)) {
      sim_->StopListening();
    }
  });
  sync::CycleOutcome down = Cycle();
  ASSERT_FALSE(down.error);
  EXPECT_TRUE(Of(down, CompanyName(0)).Errors.empty());
  ASSERT_EQ(Of(down, second).Errors.size(), 1u);
  // The cursor stays at 0, so the next cycle reads this company from the start. Only Tally is
  // down, which is why the failure event can still reach the cloud.
  EXPECT_EQ(state_->Get(second, "vouchers").LastAlterID, 0);
  EXPECT_TRUE(HasEvent(CloudView(1), "SYNC_FAILED"));

  sim_->OnRequest(nullptr);
  ASSERT_OK(sim_->ResumeListening());
  sync::CycleOutcome up = Cycle();
  ASSERT_FALSE(up.error);
  EXPECT_TRUE(Of(up, second).Errors.empty());
  EXPECT_EQ(Count(CloudView(1), "vouchers"), TallyVouchers(1));
  EXPECT_TRUE(HasEvent(CloudView(1), "SYNC_RECOVERED"));
  ExpectBooksAgree();
}

TEST_F(SyncTest, VoucherTallyCannotExportIsSkippedReportedAndPassed) {
  Start();
  // The fifth voucher in date order, so healthy vouchers stand on both sides of it and must still
  // arrive.
  const std::string poisoned = FirstGuids(sim_->data(), 0, books_, 5).back();
  sim_->SetHeavy(12, tally_sim::Fault::kCutOff);
  sim_->PoisonVoucher(0, poisoned);
  sync::CycleOutcome out = Cycle();
  ASSERT_FALSE(out.error);
  const sync::CompanyReport& r = Of(out, CompanyName(0));
  // A voucher that Tally cannot export is a warning, not an error; otherwise one bad record would
  // keep the company's cursor from ever moving on.
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_NE(r.Warnings[0].find("1 voucher(s) could not be exported"),
            std::string::npos)
      << r.Warnings[0];
  EXPECT_EQ(r.Vouchers, TallyVouchers(0) - 1);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0) - 1);
  // The cursor passes the skipped voucher, as the warning says.
  EXPECT_EQ(state_->Get(CompanyName(0), "vouchers").LastAlterID,
            sim_->data().Companies()[0].last_alter_id);

  // Its day is asked for again by the next cycles, incremental as they
  // are, until Tally gives it.
  ASSERT_FALSE(Cycle().error);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0) - 1);
  sim_->RepairVoucher(0, poisoned);
  // The cursor is already past the repaired voucher, so a pull by alter ID alone would not bring
  // it. It comes because its day is still owed.
  sync::CycleOutcome repaired = Cycle();
  ASSERT_FALSE(repaired.error);
  EXPECT_TRUE(Of(repaired, CompanyName(0)).Warnings.empty());
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));
  // Once the voucher has arrived the day must leave the list, or later cycles would go on asking
  // for it.
  EXPECT_TRUE(state_->Company(CompanyName(0)).OwedDays.empty());
}

TEST_F(SyncTest, FailedChunkLeavesBothCursorsAndTheRepeatIsADuplicate) {
  Start();
  // The second request fails, and the error names it chunk 1 because chunks are counted from 0.
  // Chunk 0 has reached the cloud by then.
  http_->FailNth("sync/vouchers", 2);
  sync::CycleOutcome failed = Cycle(false, CompanyName(0));
  ASSERT_FALSE(failed.error);
  const sync::CompanyReport& r = Of(failed, CompanyName(0));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_NE(r.Errors[0].find("upload vouchers chunk 1: "), std::string::npos)
      << r.Errors[0];
  EXPECT_FALSE(r.FinancialsUploaded);
  EXPECT_EQ(state_->Get(CompanyName(0), "vouchers").LastAlterID, 0);
  // The chunk that went through carried no cursor, so the cloud has none
  // to offer the next run.
  const std::string key = store_->Current().Companies[0].SyncAPIKey;
  auto cursors = cloud_->GetCursors(ctx_, key);
  ASSERT_OK(cursors);
  EXPECT_FALSE(cursors->contains("vouchers"));
  // Copied before ClearLog below empties the record, as the first chunk's key is compared with the
  // repeat's.
  const std::vector<std::string> first = http_->Bodies("sync/vouchers");

  http_->FailNth("", 0);
  http_->ClearLog();
  sync::CycleOutcome repeat = Cycle(false, CompanyName(0));
  ASSERT_TRUE(Of(repeat, CompanyName(0)).Errors.empty());
  const std::vector<std::string> again = http_->Bodies("sync/vouchers");
  // With at least three chunks the loop below sees a first, a middle and a last one.
  ASSERT_GE(again.size(), 3u);
  // Same chunk, same key: the cloud recognises the repeat.
  auto key_of = [](const std::string& body) {
    return nlohmann::json::parse(body)["idempotencyKey"].get<std::string>();
  };
  EXPECT_EQ(key_of(first[0]), key_of(again[0]));
  for (size_t i = 0; i < again.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the last chunk may carry the cursor. Of three chunks, 0 and 1 have none and 2 has it,
    // so a run that breaks off never moves the cloud's cursor past vouchers it has not received.
    EXPECT_EQ(nlohmann::json::parse(again[i]).contains("cursor"),
              i + 1 == again.size());
  }
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));
  const int64_t top = sim_->data().Companies()[0].last_alter_id;
  EXPECT_EQ(state_->Get(CompanyName(0), "vouchers").LastAlterID, top);
  // Compares this company alone, because both cycles were limited to it.
  EXPECT_TRUE(TallyBooks().companies.at(CompanyName(0)) ==
              CloudBooks().companies.at(CompanyName(0)));
  cursors = cloud_->GetCursors(ctx_, key);
  ASSERT_OK(cursors);
  EXPECT_EQ((*cursors)["vouchers"], std::to_string(top));
}

TEST_F(SyncTest, ProgressIsShownWhileACompanyRunsAndClearedAfter) {
  Start();
  std::mutex mu;
  std::vector<std::string> phases;
  const std::string first = CompanyName(0);
  // Samples the status board whenever Tally is asked for something, so a phase that sends no
  // request would go unseen. Requests sent before this company has progress to show are passed
  // over.
  sim_->OnRequest([&](const tally_sim::Request&) {
    sync::StatusSnapshot snap = status_.Snapshot();
    const auto& progress = std::get<sync::ProgressMap>(snap["progress"]);
    auto it = progress.find(first);
    if (it == progress.end()) return;
    std::lock_guard lock(mu);
    // Stores a phase only when it differs from the one before: A, A, B, A is kept as A, B, A.
    if (phases.empty() || phases.back() != it->second.Phase) {
      phases.push_back(it->second.Phase);
    }
  });
  ASSERT_FALSE(Cycle().error);
  sim_->OnRequest(nullptr);
  std::lock_guard lock(mu);
  std::string all;
  for (const auto& p : phases) all += p + "\n";
  EXPECT_NE(all.find("reading voucher dates"), std::string::npos) << all;
  EXPECT_NE(all.find("fetching vouchers (batch 1 of "), std::string::npos)
      << all;
  EXPECT_NE(all.find("financial snapshot"), std::string::npos) << all;
  sync::StatusSnapshot after = status_.Snapshot();
  EXPECT_TRUE(std::get<sync::ProgressMap>(after["progress"]).empty());
  EXPECT_FALSE(std::get<bool>(after["syncing"]));
}

TEST_F(SyncTest, StopInTheMiddleOfACompanyEndsTheCycleWithoutMovingCursors) {
  Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::string first = CompanyName(0);
  // The init-capture gives the callback its own copy of cancel, which is a structured binding;
  // before C++20 a lambda could not capture one directly.
  sim_->OnRequest([&, cancel = cancel](const tally_sim::Request& req) {
    if (req.collection_type == "Voucher" && req.company == first) cancel();
  });
  // Calls the engine itself rather than Cycle, which takes no context, so that the cancellable one
  // can be passed in.
  sync::CycleOutcome out = engine_->runUpload(ctx, false, "");
  sim_->OnRequest(nullptr);
  // Cancelling ends the whole cycle and so sets the outcome's error, unlike a company's own
  // failure, which leaves it empty.
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(Is(*out.error, kCanceled)) << out.error->text();
  ASSERT_EQ(out.report->Companies.size(), 1u);  // The second not reached.
  EXPECT_FALSE(Of(out, first).Errors.empty());
  EXPECT_EQ(state_->Get(first, "vouchers").LastAlterID, 0);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), 0);
}

TEST_F(SyncTest, VouchersChangedDuringAFullScanComeWithTheNextPull) {
  Start();
  config::Settings s = store_->Current();
  s.VoucherChunkSize = 10;  // Several batches.
  ASSERT_OK(store_->Save(s));
  const std::vector<std::string> guids =
      FirstGuids(sim_->data(), 0, books_, 100);
  // Both indexes count from the end: with 100 GUIDs they are 97 and 95. The list must hold at
  // least five, or the subtraction would wrap around.
  const std::string edited = guids[guids.size() - 3];
  const std::string deleted = guids[guids.size() - 5];
  std::atomic<int> batches{0};
  const std::string first = CompanyName(0);
  sim_->OnRequest([&](const tally_sim::Request& req) {
    // The key pass asks for at most two fields per voucher, while a batch asks for more. Telling
    // them apart puts the change after both vouchers have been listed but before they are fetched.
    const bool key_pass = req.fetch.size() <= 2;
    // batches++ stands last, so it counts only this company's real batches. The first finds 0 and
    // goes on to make the changes; each later one returns here.
    if (req.collection_type != "Voucher" || req.company != first || key_pass ||
        batches++ != 0) {
      return;
    }
    (void)sim_->data().AlterVoucher(
        0, edited, [](tally_sim::Voucher& v) { v.narration = "late edit"; });
    (void)sim_->data().RemoveVoucher(0, deleted);
  });
  sync::CycleOutcome scan = Cycle(false, first);
  sim_->OnRequest(nullptr);
  const sync::CompanyReport& r = Of(scan, first);
  ASSERT_TRUE(r.Errors.empty()) << r.Errors.front();
  ASSERT_FALSE(r.Warnings.empty());
  EXPECT_NE(r.Warnings[0].find("did not come back"), std::string::npos)
      << r.Warnings[0];
  // The cursor stays below what the scan could not see.
  const int64_t top = sim_->data().Companies()[0].last_alter_id;
  // The late edit gave its voucher a new alter ID. Had the cursor moved up to top, the next pull
  // would start beyond that edit and miss it.
  EXPECT_LT(state_->Get(first, "vouchers").LastAlterID, top);

  sync::CycleOutcome next = Cycle(false, first);
  const sync::CompanyReport& n = Of(next, first);
  ASSERT_TRUE(n.Errors.empty());
  EXPECT_TRUE(n.Warnings.empty());
  EXPECT_GE(n.Vouchers, 1);
  EXPECT_EQ(state_->Get(first, "vouchers").LastAlterID, top);
  EXPECT_EQ(Count(CloudView(0), "vouchers"), TallyVouchers(0));
  EXPECT_TRUE(TallyBooks().companies.at(first) ==
              CloudBooks().companies.at(first));
}

TEST_F(SyncTest, CompanyRenamedForANewFinancialYearIsFollowed) {
  Start();
  ASSERT_FALSE(Cycle().error);
  const std::string old_name = CompanyName(0);
  const std::string new_name = old_name + " - (from 1-Apr-2025)";
  sim_->data().RenameCompany(0, new_name);
  LogCapture log;
  sync::CycleOutcome out = Cycle();
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(log.Contains("was renamed by Tally to")) << log.Text();
  const config::CompanySyncConfig c = store_->Current().Companies[0];
  EXPECT_EQ(c.TallyCompanyName, new_name);
  EXPECT_TRUE(c.Enabled);
  // The report is filed under the new name, so the rename has to be settled before the company is
  // synced.
  const sync::CompanyReport& r = Of(out, new_name);
  EXPECT_TRUE(r.Errors.empty() && r.Warnings.empty());

  // Asking for the old name now gets the new-year hint only when the name
  // carries the suffix.
  sync::CycleOutcome stale = Cycle(false, new_name + "x");
  ASSERT_TRUE(stale.error);
  EXPECT_EQ(stale.error->text().find("new financial year"), std::string::npos);
  sync::CycleOutcome hinted =
      Cycle(false, CompanyName(1) + " - (from 1-Apr-2026)");
  ASSERT_TRUE(hinted.error);
  EXPECT_NE(hinted.error->text().find("new financial year"), std::string::npos);
}

TEST_F(SyncTest, CompanyListProblemsSkipEveryCompany) {
  Start();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string reason;
    bool fatal;
  } cases[] = {
      {"no company open: Tally refuses the list",
       [&] { sim_->SetNoCompanyOpen(true); },
       "Tally has no company open, so nothing was synced.", false},
      {"the list cannot be read",
       [&] {
         // The cases share one fixture and run in order, so this one first undoes what the case
         // before it set.
         sim_->SetNoCompanyOpen(false);
         sim_->QueueFaults({tally_sim::Fault::kHttp500});
       },
       "could not ask Tally which companies are open (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    sync::CycleOutcome out = Cycle();
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.report->Companies.size(), 2u);
    for (const sync::CompanyReport& r : out.report->Companies) {
      // A fatal problem is looked for in Errors and fails the run. The other is only a warning,
      // and the run still counts as succeeded although nothing was uploaded.
      const auto& where = c.fatal ? r.Errors : r.Warnings;
      ASSERT_EQ(where.size(), 1u);
      EXPECT_NE(where[0].find(c.reason), std::string::npos) << where[0];
      EXPECT_EQ(r.Vouchers, 0);
    }
    EXPECT_EQ(out.report->Succeeded(), !c.fatal);
  }
}

TEST_F(SyncTest, OpenBillsGoUpAsOneRunInChunks) {
  sync::EngineOptions o = FastEngine();
  // A small chunk makes a few bills span several uploads: ten would go up as 4, 4 and 2.
  o.bill_chunk = 4;
  Start(SmallBooks(), o);
  sync::CycleOutcome out = Cycle(false, CompanyName(0));
  const sync::CompanyReport& r = Of(out, CompanyName(0));
  ASSERT_TRUE(r.Errors.empty());
  const std::vector<std::string> bodies = http_->Bodies("sync/outstanding");
  ASSERT_GE(bodies.size(), 2u) << "too few open bills to test chunking";
  int64_t items = 0;
  std::string run;
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    const auto b = nlohmann::json::parse(bodies[i]);
    items += static_cast<int64_t>(b["items"].size());
    if (i == 0) run = b["syncRunId"].get<std::string>();
    EXPECT_EQ(b["syncRunId"], run);
    // The flag may be missing, which counts as false. Only the last body may have it set, since
    // that marks the run as complete.
    EXPECT_EQ(b.value("finalChunk", false), i + 1 == bodies.size());
  }
  EXPECT_TRUE(run.starts_with("outstanding-"));
  // Needs a second pass, because each chunk states the total of the whole run, and that sum is
  // known only once all the bodies have been read.
  for (const std::string& body : bodies) {
    EXPECT_EQ(nlohmann::json::parse(body)["runItemCount"], items);
  }
  EXPECT_EQ(r.Outstanding, items);
  EXPECT_EQ(static_cast<int64_t>(CloudView(0).open_bills.size()), items);
}

}  // namespace
}  // namespace korvane::synctest
