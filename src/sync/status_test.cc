/*
 * Checks the status board and its JSON through their public functions: the exact text of reports
 * and snapshots, what the setters change or leave alone, and what an old snapshot keeps once the
 * board moves on. Tests of the board change it, take a snapshot, and then read typed values with
 * Get or compare the encoded text, where key order and omitted keys matter too. The last two tests
 * use threads: one checks that the cursor provider runs outside the board's lock, the other runs
 * writers against readers and looks for half-made changes.
 */
#include "sync/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sync/books_proof.h"
#include "sync/status_test_util.h"
#include "testing/dates.h"

namespace korvane::sync {
namespace {

// EncodeJson takes only a snapshot, so a report on its own goes through a JsonWriter here.
std::string Encode(const RunReport& r) {
  std::string out;
  JsonWriter w(&out);
  WriteJson(w, r);
  return out;
}

// A fresh board already writes all its own keys. The cases differ only in "cursors", which sorts
// between "consecutiveFailures" and "lastRun".
TEST(StatusTest, SnapshotBeforeAnyCycle) {
  const std::string board_only =
      R"({"booksProof":{},"consecutiveFailures":0,"lastRun":null,)"
      R"("lastRunError":"","paused":false,"progress":{},"signedOut":false,)"
      R"("syncing":false,"tallyOnline":false})";
  const std::string with_cursors =
      R"({"booksProof":{},"consecutiveFailures":0,"cursors":{"Acme":{}},)"
      R"("lastRun":null,)"
      R"("lastRunError":"","paused":false,"progress":{},"signedOut":false,)"
      R"("syncing":false,"tallyOnline":false})";
  // The text must appear in the output as an object, not as a quoted string, because Snapshot
  // wraps it in EncodedJson.
  auto provider = [] { return std::string(R"({"Acme":{}})"); };
  struct Case {
    const char* name;
    std::vector<Status::CursorsProvider> providers;  // Installed in turn.
    std::string want;
  } cases[] = {
      {"no provider", {}, board_only},
      {"provider installed", {provider}, with_cursors},
      {"provider removed", {provider, nullptr}, board_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status board;
    // Only the last provider counts: a null one after a real one must leave the board as if none
    // had been installed.
    for (const auto& p : c.providers) board.SetCursorsProvider(p);
    EXPECT_EQ(EncodeJson(board.Snapshot()), c.want);
  }
}

// Compares the whole text, so a key that is moved, renamed or added fails the test until the
// expected text is changed with it.
TEST(ReportJsonTest, CompanyReportFieldOrderAndOmissions) {
  CompanyReport full;
  full.CompanyName = "A & B <Traders>";
  full.Ledgers = 1;
  full.StockItems = 2;
  full.VoucherTypes = 3;
  full.Groups = 4;
  full.CostCentres = 5;
  full.VouchersScanned = 9000;
  full.Vouchers = 2500;
  full.Outstanding = 7;
  full.FinancialsUploaded = true;
  full.RecordsFailed = 2;
  full.FailureSamples = {"bad voucher"};
  full.Errors = {"upload vouchers chunk 3: refused"};
  full.Warnings = {"w1", "w2"};
  full.OutstandingUnavailable = true;
  // 1743500000 seconds after the Unix epoch is 2025-04-01T09:33:20Z. The 500000000 nanoseconds add
  // half a second, written as .5 without trailing zeros.
  full.LastSyncedAt = Time{1743500000, 500000000, 0};

  struct Case {
    const char* name;
    CompanyReport report;
    std::string want;
  } cases[] = {
      {"empty lists and false flag left out, zero time kept",
       CompanyReport{.CompanyName = "Acme"},
       R"({"companyName":"Acme","ledgers":0,"stockItems":0,)"
       R"("voucherTypes":0,"groups":0,"costCentres":0,"vouchersScanned":0,)"
       R"("vouchers":0,"outstanding":0,"financialsUploaded":false,)"
       R"("outboxPushed":0,"outboxFailed":0,"recordsFailed":0,)"
       R"("lastSyncedAt":"0001-01-01T00:00:00Z"})"},
      {"every field", full,
       R"({"companyName":"A \u0026 B \u003cTraders\u003e","ledgers":1,)"
       R"("stockItems":2,"voucherTypes":3,"groups":4,"costCentres":5,)"
       R"("vouchersScanned":9000,"vouchers":2500,"outstanding":7,)"
       R"("financialsUploaded":true,"outboxPushed":0,"outboxFailed":0,)"
       R"("recordsFailed":2,"failureSamples":["bad voucher"],)"
       R"("errors":["upload vouchers chunk 3: refused"],)"
       R"("warnings":["w1","w2"],"outstandingUnavailable":true,)"
       R"("lastSyncedAt":"2025-04-01T09:33:20.5Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JsonWriter w(&out);
    WriteJson(w, c.report);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ReportJsonTest, RunReportWithoutCompaniesWritesNull) {
  // FinishedAt is left unset, and the zero time must still be written, as the first day of year 1.
  RunReport early{.StartedAt = Time{1743500000, 0, 0}};
  EXPECT_EQ(Encode(early),
            R"({"startedAt":"2025-04-01T09:33:20Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","companies":null})");

  RunReport two = early;
  // Sixty seconds after the start, so 09:33:20 becomes 09:34:20 in the text below.
  two.FinishedAt = Time{1743500060, 0, 0};
  two.Companies = {CompanyReport{.CompanyName = "A"},
                   CompanyReport{.CompanyName = "B"}};
  std::string out = Encode(two);
  // Matches pieces rather than the whole text. This one fixes the opening of the array with A in
  // first place; the next one fixes the comma between the two objects and B after it.
  EXPECT_NE(out.find(R"("finishedAt":"2025-04-01T09:34:20Z","companies":[{)"
                     R"("companyName":"A",)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(},{"companyName":"B",)"), std::string::npos) << out;
}

TEST(ReportTest, SucceededAndTotalVouchers) {
  CompanyReport ok{.CompanyName = "A", .Vouchers = 10};
  CompanyReport warned{.CompanyName = "B", .Vouchers = 5};
  warned.Warnings = {"not open in Tally"};
  CompanyReport failed{.CompanyName = "C", .Vouchers = 3};
  failed.Errors = {"fetch ledgers: refused"};
  // In the last case the failed company stands in the middle, so looking at only the first or last
  // company would give the wrong answer. Its vouchers still count: 10 + 3 + 5 = 18.
  struct Case {
    const char* name;
    std::vector<CompanyReport> companies;
    bool succeeded;
    int64_t vouchers;
  } cases[] = {
      {"no companies", {}, true, 0},
      {"warnings do not fail", {ok, warned}, true, 15},
      {"one failed company fails the run", {ok, failed, warned}, false, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport r{.Companies = c.companies};
    EXPECT_EQ(r.Succeeded(), c.succeeded);
    EXPECT_EQ(r.TotalVouchers(), c.vouchers);
  }
  EXPECT_TRUE(warned.Succeeded());
  EXPECT_FALSE(failed.Succeeded());
}

TEST(StatusTest, FailuresInARowAndForgetAccount) {
  Status board;
  EXPECT_EQ(board.RecordCycle(false), 1);
  EXPECT_EQ(board.RecordCycle(false), 2);
  // A success after two failures must take the count to 0, not down to 1, and the next failure
  // starts again at 1.
  EXPECT_EQ(board.RecordCycle(true), 0);
  EXPECT_EQ(board.RecordCycle(false), 1);
  EXPECT_EQ(board.RecordCycle(false), 2);
  EXPECT_EQ(board.RecordCycle(false), 3);

  auto run = std::make_shared<RunReport>();
  run->Companies = {CompanyReport{.CompanyName = "Acme"}};
  run->Companies[0].Errors = {"fetch ledgers: refused"};
  board.SetLastRun(run, Error("cycle failed"));
  // The pause flag and the progress are set only to show below that ForgetAccount leaves them
  // alone.
  board.SetPaused(true);
  board.SetProgress("Acme", "fetching masters", 1, 5);
  EXPECT_EQ(Get<int64_t>(board.Snapshot(), "consecutiveFailures"), 3);

  board.ForgetAccount();
  StatusSnapshot snap = board.Snapshot();
  EXPECT_EQ(Get<int64_t>(snap, "consecutiveFailures"), 0);
  EXPECT_EQ(Get<std::shared_ptr<const RunReport>>(snap, "lastRun"), nullptr);
  EXPECT_EQ(Get<std::string>(snap, "lastRunError"), "");
  EXPECT_TRUE(Get<bool>(snap, "paused"));
  EXPECT_EQ(Get<ProgressMap>(snap, "progress").size(), 1u);
  // The count itself was reset, not just its copy in the snapshot: otherwise this failure would be
  // the fourth in a row.
  EXPECT_EQ(board.RecordCycle(false), 1);
}

TEST(StatusTest, BooksProofsStayUntilReplacedOrForgotten) {
  Status board;
  // The voucher count goes into April's sum and is the only thing that differs between these
  // proofs, so it tells which one the board holds.
  auto proof = [](int64_t vouchers) {
    BooksProof p;
    p.CheckedAt = testing::At("2026-05-03T10:00:00Z");
    p.From = testing::Day(2026, 4, 1);
    p.To = testing::Day(2026, 4, 30);
    p.Tally.Add(std::chrono::year{2026} / std::chrono::April,
                MonthSum{vouchers, 100});
    return p;
  };
  // Gives the voucher count of the company's current proof, or -1 when it has none. The map is
  // copied into a local, so the iterator stays valid after the temporary snapshot is gone.
  auto vouchers = [&](std::string_view company) -> int64_t {
    const BooksProofMap proofs =
        Get<BooksProofMap>(board.Snapshot(), "booksProof");
    auto it = proofs.find(company);
    if (it == proofs.end()) return -1;
    // The proofs made here hold a single month, so the first entry is the April sum.
    return it->second->Tally.months().begin()->second.count;
  };
  board.SetBooksProof("Acme", proof(3));
  board.SetBooksProof("Beta", proof(5));
  board.SetLastRun(std::make_shared<RunReport>(), std::nullopt);
  board.SetProgress("Acme", "fetching vouchers", 1, 2);
  EXPECT_EQ(vouchers("Acme"), 3) << "other news leaves it";
  board.SetBooksProof("Acme", proof(4));
  EXPECT_EQ(vouchers("Acme"), 4);
  // Acme comes directly after the opening brace because the map is sorted by name and Beta follows
  // it.
  EXPECT_NE(EncodeJson(board.Snapshot()).find(R"("booksProof":{"Acme":{)"),
            std::string::npos);

  board.ForgetBooksProof("Acme");
  EXPECT_EQ(vouchers("Acme"), -1);
  // Dropping Acme's proof must not touch Beta's; only ForgetAccount, next, takes that one too.
  EXPECT_EQ(vouchers("Beta"), 5);
  board.ForgetAccount();
  EXPECT_TRUE(Get<BooksProofMap>(board.Snapshot(), "booksProof").empty());
}

// The steps cover all four moves between old and new value. The board starts with the flag false,
// so the first step, setting false, must report no change.
TEST(StatusTest, SetSignedOutReportsOnlyChanges) {
  Status board;
  struct Step {
    bool value;
    bool changed;
  } steps[] = {{false, false}, {true, true},   {true, false},
               {false, true},  {false, false}, {true, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "set " << s.value);
    EXPECT_EQ(board.SetSignedOut(s.value), s.changed);
    EXPECT_EQ(Get<bool>(board.Snapshot(), "signedOut"), s.value);
  }
}

TEST(StatusTest, SnapshotIsACopyThatSharesOnlyTheReport) {
  Status board;
  auto run = std::make_shared<RunReport>();
  run->Companies = {CompanyReport{.CompanyName = "Acme", .Vouchers = 2500}};
  board.SetLastRun(run, std::nullopt);
  board.SetSyncing(true);
  board.SetTallyOnline(true);
  board.SetProgress("Acme", "uploading vouchers (2500 changed of 9000 scanned)",
                    0, 2500);
  // The same phase again with done at 1000 must update the one entry for Acme, not add another.
  board.SetProgress("Acme", "uploading vouchers (2500 changed of 9000 scanned)",
                    1000, 2500);
  board.SetProgress("Bolt", "fetching masters", 0, 0);
  StatusSnapshot before = board.Snapshot();

  // From here the board moves on, and the snapshot taken before must show none of it.
  board.SetLastRun(nullptr, Error("Tally is not reachable at localhost:9000"));
  board.SetSyncing(false);
  board.ClearProgress("Acme");
  // A company that was never on the board must be passed over without effect.
  board.ClearProgress("Nobody");
  board.SetProgress("Bolt", "fetching masters", 1, 5);
  StatusSnapshot after = board.Snapshot();

  // Compares pointers: the old snapshot still holds the very report that was published, although
  // the board has let go of it.
  EXPECT_EQ(Get<std::shared_ptr<const RunReport>>(before, "lastRun"), run);
  EXPECT_EQ(Get<std::string>(before, "lastRunError"), "");
  EXPECT_TRUE(Get<bool>(before, "syncing"));
  // Records and Bytes are not given here, so they default to 0 and the comparison checks them as
  // well.
  EXPECT_EQ(
      Get<ProgressMap>(before, "progress"),
      (ProgressMap{
          {"Acme",
           {"uploading vouchers (2500 changed of 9000 scanned)", 1000, 2500}},
          {"Bolt", {"fetching masters", 0, 0}},
      }));

  EXPECT_EQ(Get<std::shared_ptr<const RunReport>>(after, "lastRun"), nullptr);
  EXPECT_EQ(Get<std::string>(after, "lastRunError"),
            "Tally is not reachable at localhost:9000");
  EXPECT_FALSE(Get<bool>(after, "syncing"));
  // Not set again after the first snapshot, so the null report and its error must not have
  // switched it off.
  EXPECT_TRUE(Get<bool>(after, "tallyOnline"));
  EXPECT_EQ(Get<ProgressMap>(after, "progress"),
            (ProgressMap{{"Bolt", {"fetching masters", 1, 5}}}));
  EXPECT_NE(EncodeJson(after).find(
                R"("progress":{"Bolt":{"phase":"fetching masters",)"
                R"("done":1,"total":5,"records":0,"bytes":0}})"),
            std::string::npos);
}

TEST(StatusTest, ProgressCountsStayWithTheirPhase) {
  Status board;
  board.SetProgress("Acme", "reading vouchers", 0, 8);
  board.SetProgressCounts("Acme", 1500, 2'000'000);
  // Repeating the phase moves done from 0 to 3 and must keep the 1500 records.
  board.SetProgress("Acme", "reading vouchers", 3, 8);
  EXPECT_EQ(
      Get<ProgressMap>(board.Snapshot(), "progress"),
      (ProgressMap{{"Acme", {"reading vouchers", 3, 8, 1500, 2'000'000}}}));

  // A new phase counts its own records; the bytes go on.
  board.SetProgress("Acme", "uploading vouchers", 0, 8);
  // Bolt has had no SetProgress call, so its entry is created by the counts alone.
  board.SetProgressCounts("Bolt", 7, 900);
  EXPECT_EQ(Get<ProgressMap>(board.Snapshot(), "progress"),
            (ProgressMap{{"Acme", {"uploading vouchers", 0, 8, 0, 2'000'000}},
                         {"Bolt", {"", 0, 0, 7, 900}}}));
  EXPECT_NE(EncodeJson(board.Snapshot())
                .find(R"("Acme":{"phase":"uploading vouchers","done":0,)"
                      R"("total":8,"records":0,"bytes":2000000})"),
            std::string::npos);
}

TEST(StatusTest, SnapshotValuesCanBeEditedBeforeEncoding) {
  Status board;
  board.SetLastRun(std::make_shared<RunReport>(), std::nullopt);
  // The caller owns this map; erasing and adding keys in it does not reach the board.
  StatusSnapshot snap = board.Snapshot();
  snap.erase("progress");
  snap.erase("booksProof");
  snap.erase("consecutiveFailures");
  snap["signedOut"] = true;
  // Spelled as std::string because a bare literal is a pointer, which converts to bool, and older
  // standard libraries would pick that alternative of the variant.
  snap["currentCompany"] = std::string("Acme");
  snap["tallyBusy"] = false;
  // The added keys take their sorted places: "currentCompany" comes first, and "tallyBusy" falls
  // between "syncing" and "tallyOnline".
  EXPECT_EQ(EncodeJson(snap),
            R"({"currentCompany":"Acme","lastRun":{)"
            R"("startedAt":"0001-01-01T00:00:00Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","companies":null},)"
            R"("lastRunError":"","paused":false,"signedOut":true,)"
            R"("syncing":false,"tallyBusy":false,"tallyOnline":false})");
}

// The cursor provider reads the cursor store under that store's lock; if the
// board held its own lock across the call, a writer blocked on the board
// while holding the store's lock would deadlock both.
TEST(StatusTest, CursorProviderRunsWithoutTheBoardsLock) {
  Status board;
  bool writer_got_in = false;
  std::future<void> writer;  // Outlives the provider's call, so never joined
                             // while the board could still hold its lock.
  board.SetCursorsProvider([&] {
    // Both calls need the board's lock exclusively. If Snapshot still held it shared, this thread
    // could not go on until the provider returned.
    writer = std::async(std::launch::async, [&] {
      board.SetPaused(true);
      board.SetProgress("Acme", "fetching masters", 0, 0);
    });
    // The time limit turns a deadlock into a failed check: after five seconds the provider returns
    // anyway, Snapshot can finish, and the writer gets its turn.
    writer_got_in =
        writer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return std::string("{}");
  });
  StatusSnapshot snap = board.Snapshot();
  EXPECT_TRUE(writer_got_in);
  EXPECT_EQ(Get<EncodedJson>(snap, "cursors").text, "{}");
  // The board's part of the picture was taken before the provider ran.
  EXPECT_FALSE(Get<bool>(snap, "paused"));
}

// Writers change related fields together; readers must never see half of a
// change, and the thread pass checks that every access is ordered.
TEST(StatusTest, ConcurrentWritersAndReadersSeeWholeChanges) {
  constexpr int kRounds = 2000;
  Status board;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Phase, done and total all carry the same number, so a mix of two calls shows up as a
      // mismatch in the reader.
      board.SetProgress("Acme", "batch " + std::to_string(i), i, i);
      // Makes the entry vanish now and then, so that readers also meet a missing one and one just
      // created again.
      if (i % 7 == 0) board.ClearProgress("Acme");
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto run = std::make_shared<RunReport>();
      // The voucher count equals the number in the error text, which ties each report to its own
      // error.
      run->Companies = {CompanyReport{.CompanyName = "Acme", .Vouchers = i}};
      board.SetLastRun(std::move(run), Error("run " + std::to_string(i)));
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      board.SetPaused(i % 2 == 0);
      (void)board.SetSignedOut(i % 3 == 0);
      board.SetTallyOnline(i % 5 == 0);
      board.SetSyncing(i % 2 == 1);
      (void)board.RecordCycle(i % 4 == 0);
      // Runs against the writer that publishes reports. It clears report and error under one lock,
      // so readers may see both or neither.
      if (i % 10 == 0) board.ForgetAccount();
      if (i % 50 == 0) {
        // Captures the number by value, since snapshots go on calling the provider after this
        // round of the loop has ended.
        board.SetCursorsProvider(
            [i] { return "{\"n\":" + std::to_string(i) + "}"; });
      }
    }
  });

  // Returns nothing, as the ASSERT macros require. A failed one ends only the reader it happens
  // in.
  auto read = [&] {
    int reads = 0;
    // Takes at least one snapshot even when the writers are done before this thread gets going.
    while (!stop.load() || reads == 0) {
      StatusSnapshot snap = board.Snapshot();
      ++reads;
      const auto& progress = Get<ProgressMap>(snap, "progress");
      if (auto it = progress.find("Acme"); it != progress.end()) {
        ASSERT_EQ(it->second.Done, it->second.Total);
        ASSERT_EQ(it->second.Phase, "batch " + std::to_string(it->second.Done));
      }
      const auto& run = Get<std::shared_ptr<const RunReport>>(snap, "lastRun");
      const auto& err = Get<std::string>(snap, "lastRunError");
      if (run) {
        // For round 12 the report totals 12 vouchers, so the error must read "run 12".
        ASSERT_EQ(err, "run " + std::to_string(run->TotalVouchers()));
      } else {
        // No report means either that none has been published yet or that ForgetAccount has just
        // run; in both cases the error must be empty too.
        ASSERT_EQ(err, "");
      }
      ASSERT_GE(Get<int64_t>(snap, "consecutiveFailures"), 0);
      // Encodes while the writers go on, which relies on a published report not changing any more.
      ASSERT_FALSE(EncodeJson(snap).empty());
    }
  };
  std::vector<std::jthread> readers;
  readers.emplace_back(read);
  readers.emplace_back(read);
  // The flag is set only after all writers have finished, so readers whose checks hold keep taking
  // snapshots until the last change is in.
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace korvane::sync
