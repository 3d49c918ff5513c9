/*
 * Runs the cursor store against real files in temporary directories, so that what it keeps in
 * memory and what it saves are both checked. Most tests change one store and then open a second on
 * the same path, which shows only what reached the disk. Others compare the raw text, the file
 * mode or the absence of the file. The last groups cover damaged input, concurrent writers and a
 * writer stopped in the middle of a save.
 */
#include "state/cursor_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/file_util.h"
#include "testing/kill_while_saving.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::state {
namespace {

// Unwraps an opened store. Each call reads the file anew, so a second store on the same path
// shares no memory with the first.
std::unique_ptr<Store> OpenAt(const std::filesystem::path& p) {
  auto s = Store::Open(p);
  EXPECT_OK(s);
  return std::move(*s);
}

TEST(CursorStoreTest, UnknownCursorIsZero) {
  testing::TempDir tmp;
  auto store = OpenAt(tmp.path() / "sync-state.json");
  EXPECT_EQ(store->Get("Acme", "vouchers"), EntityCursor{});
  EXPECT_TRUE(store->Get("Acme", "vouchers").LastSyncedAt.IsZero());
  EXPECT_FALSE(store->FullResyncPending("Acme"));
  // Opening and reading must not create the file; it appears with the first saved change.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "sync-state.json"));
}

TEST(CursorStoreTest, AdvanceKeepsHigherIdAndStoredWindow) {
  testing::TempDir tmp;
  auto path = tmp.path() / "sync-state.json";
  auto store = OpenAt(path);
  auto first =
      store->AdvanceIfHigher("Acme", "vouchers", 500, 20, "2025-03-31");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->LastAlterID, 500);
  // The lower id must not move the cursor back: of 500 and 300 the stored 500 stays. The count is
  // still replaced by 7, and the empty window end leaves "2025-03-31" in place.
  auto second = store->AdvanceIfHigher("Acme", "vouchers", 300, 7, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->LastAlterID, 500);
  EXPECT_EQ(second->LastCount, 7);
  EXPECT_EQ(second->LastWindowTo, "2025-03-31");
  EXPECT_FALSE(second->LastSyncedAt.IsZero());
  EXPECT_EQ(second->LastSyncedAt.offset_seconds, 0);
  // What is on disk reads back the same.
  EXPECT_EQ(OpenAt(path)->Get("Acme", "vouchers"), *second);
}

TEST(CursorStoreTest, FileLayout) {
  testing::TempDir tmp;
  auto path = tmp.path() / "sync-state.json";
  auto store = OpenAt(path);
  // Half a second and a +05:30 offset are used because a writer that rounded to seconds or
  // converted to UTC would change this text.
  auto t = ParseRFC3339("2025-01-02T03:04:05.5+05:30");
  // Zeta goes in before Alpha, so the expected text shows sorting by name and not the order of
  // insertion. Its empty window end must leave "lastWindowTo" out.
  ASSERT_TRUE(store->Set("Zeta", "vouchers", {42, *t, 3, ""}));
  ASSERT_TRUE(store->Set("Alpha", "ledgers", {7, Time{}, 1, "2025-03-31"}));
  ASSERT_TRUE(store->MarkFullResync("New Co"));
  // The text is compared byte for byte, so indentation and the missing final newline count too.
  // "New Co" has a flag but no cursor, and still gets an empty "entities" object; the flag itself
  // appears only where it is set.
  EXPECT_EQ(*ReadFile(path), R"({
  "companies": {
    "Alpha": {
      "entities": {
        "ledgers": {
          "lastAlterId": 7,
          "lastSyncedAt": "0001-01-01T00:00:00Z",
          "lastCount": 1,
          "lastWindowTo": "2025-03-31"
        }
      }
    },
    "New Co": {
      "entities": {},
      "fullResyncPending": true
    },
    "Zeta": {
      "entities": {
        "vouchers": {
          "lastAlterId": 42,
          "lastSyncedAt": "2025-01-02T03:04:05.5+05:30",
          "lastCount": 3
        }
      }
    }
  }
})");
  // The time keeps its zone through a reload.
  EXPECT_EQ(OpenAt(path)->Get("Zeta", "vouchers").LastSyncedAt, *t);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Identity, held deletion and owed days survive a reload, are written
// only when set, and go with the company's reset.
TEST(CursorStoreTest, CompanyRecordsRoundTrip) {
  testing::TempDir tmp;
  auto path = tmp.path() / "sync-state.json";
  auto store = OpenAt(path);
  CompanyState want;
  want.Tally = {"guid-1", "20230401"};
  want.Held = {
      1200, {"g1", "g2"}, "abc", *ParseRFC3339("2026-03-01T10:00:00Z"), true};
  want.HeldMasters["ledgers"] = {
      2, {"l1", "l2"}, "def", *ParseRFC3339("2026-03-02T10:00:00Z"), false};
  want.OwedDays = {{{"2026-03-01", "2026-03-02"}, {"2026-03-09", "2026-03-09"}},
                   2,
                   {"g3: refused"}};
  // Only these four records are set. Entities and the re-sync flag keep their defaults in both
  // states, which lets the whole-struct comparison after the reload hold.
  ASSERT_TRUE(store->UpdateCompany("Acme", [&](CompanyState& c) {
    c.Tally = want.Tally;
    c.Held = want.Held;
    c.HeldMasters = want.HeldMasters;
    c.OwedDays = want.OwedDays;
  }));
  // A second company without such records, so that the key searches below would find a duplicate
  // if empty records were written.
  ASSERT_TRUE(store->Set("Plain", "vouchers", {1, Time{}, 1, ""}));
  auto reopened = OpenAt(path);
  EXPECT_EQ(reopened->Company("Acme"), want);
  EXPECT_EQ(reopened->HeldDeletions().size(), 1u);
  // The single Held record is reported under "vouchers", next to the entries of HeldMasters under
  // their own type names.
  EXPECT_EQ(reopened->HeldDeletions().at("Acme").at("vouchers").Count, 1200);
  EXPECT_EQ(reopened->HeldDeletions().at("Acme").at("ledgers").Count, 2);
  const std::string text = *ReadFile(path);
  // The first and last match coincide when the key occurs no more than once. They would also
  // coincide if it were absent, but the equality check after the reload rules that out.
  EXPECT_EQ(text.find("heldDeletion"), text.rfind("heldDeletion"));
  EXPECT_EQ(text.find("heldMasterDeletions"),
            text.rfind("heldMasterDeletions"));
  EXPECT_EQ(text.find("owed"), text.rfind("owed"));

  ASSERT_TRUE(reopened->ResetCompany("Acme"));
  EXPECT_EQ(reopened->Company("Acme"), CompanyState{});
}

TEST(CursorStoreTest, FlagsAndResets) {
  testing::TempDir tmp;
  auto path = tmp.path() / "sync-state.json";
  auto store = OpenAt(path);
  ASSERT_TRUE(store->MarkFullResync("Acme"));
  EXPECT_TRUE(store->FullResyncPending("Acme"));
  ASSERT_TRUE(store->ClearFullResync("Acme"));
  EXPECT_FALSE(store->FullResyncPending("Acme"));
  // Clearing a clear flag does not write the file.
  std::filesystem::remove(path);
  // With the file removed, any save would bring it back, so its absence afterwards proves that
  // neither call wrote. "Unknown" covers a company the store has no state for.
  ASSERT_TRUE(store->ClearFullResync("Acme"));
  ASSERT_TRUE(store->ClearFullResync("Unknown"));
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(store->Set("Acme", "vouchers", {5, Time::Now(), 1, ""}));
  ASSERT_TRUE(store->Set("Beta", "vouchers", {6, Time::Now(), 1, ""}));
  ASSERT_TRUE(store->ResetCompany("Acme"));
  // A reset removes the company's whole entry, not just its cursors, and leaves the others alone.
  EXPECT_EQ(store->Snapshot().count("Acme"), 0u);
  EXPECT_EQ(store->Snapshot().count("Beta"), 1u);
  ASSERT_TRUE(store->ResetAll());
  EXPECT_EQ(*ReadFile(path), "{\n  \"companies\": {}\n}");
}

TEST(CursorStoreTest, SnapshotIsIndependent) {
  testing::TempDir tmp;
  auto store = OpenAt(tmp.path() / "s.json");
  ASSERT_TRUE(store->Set("Acme", "vouchers", {5, Time::Now(), 1, ""}));
  Snapshot snap = store->Snapshot();
  // Writing to the copy must not reach the store, which still answers 5.
  snap["Acme"]["vouchers"].LastAlterID = 99;
  EXPECT_EQ(store->Get("Acme", "vouchers").LastAlterID, 5);
}

TEST(CursorStoreTest, DamagedFileLoadsEmptyAndIsReplaced) {
  testing::TempDir tmp;
  auto path = tmp.path() / "sync-state.json";
  // Three kinds of damage: JSON cut off halfway, text that is not JSON, and well-formed JSON
  // holding a time that cannot be parsed.
  for (std::string damaged : {"{\"companies\": {\"A\": ", "garbage",
                              R"({"companies": {"A": {"entities": {"v":
                                 {"lastSyncedAt": "yesterday"}}}}})"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(WriteFileAtomic(path, damaged));
    auto store = OpenAt(path);
    EXPECT_TRUE(store->Snapshot().empty());
    // Opening leaves the damaged bytes where they are; the next change is what replaces them.
    EXPECT_EQ(*ReadFile(path), damaged);
    ASSERT_TRUE(store->MarkFullResync("A"));
    EXPECT_TRUE(DecodeFile(*ReadFile(path)));
  }
  // A read error other than "missing" stops start-up.
  EXPECT_FALSE(Store::Open(tmp.path()));
}

TEST(CursorStoreTest, ConcurrentChangesAllReachTheFile) {
  testing::TempDir tmp;
  auto path = tmp.path() / "s.json";
  auto store = OpenAt(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread raises the id of its own company from 1 to 25. If an older state were written
      // over a newer one, some company would reload with an id below 25.
      for (int i = 1; i <= 25; ++i) {
        ASSERT_TRUE(store->AdvanceIfHigher("Co" + std::to_string(t), "vouchers",
                                           i, i, ""));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reloaded = OpenAt(path);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(reloaded->Get("Co" + std::to_string(t), "vouchers").LastAlterID,
              25);
  }
}

TEST(CursorStoreTest, KilledMidSaveNeverLeavesHalfWrittenFile) {
  testing::TempDir tmp;
  auto path = tmp.path() / "sync-state.json";
  testing::KillWhileSaving(
      path, 25,
      [&] {
        auto store = Store::Open(path);
        if (!store) return;
        // The loop has no end of its own and must be stopped from outside. Cycling through 40
        // names makes the file grow to 40 companies and then be rewritten at about that size.
        for (int64_t i = 0;; ++i) {
          (void)(*store)->AdvanceIfHigher("Company " + std::to_string(i % 40),
                                          "vouchers", i, i, "2025-03-31");
        }
      },
      [](const std::string& text) {
        // Text cut short does not decode, so a half-written file would fail here.
        auto f = DecodeFile(text);
        EXPECT_OK(f);
      });
}

TEST(CursorStoreTest, DefaultPathBesideSettings) {
  // With no settings path the result is the bare file name; otherwise the last path component is
  // replaced and the folder kept.
  EXPECT_EQ(DefaultStatePath(""), "sync-state.json");
  EXPECT_EQ(DefaultStatePath("/x/Korvane/settings.json"),
            "/x/Korvane/sync-state.json");
}

}  // namespace
}  // namespace korvane::state
