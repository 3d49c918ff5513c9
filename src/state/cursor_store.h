// Per company and entity, how far uploads have got (sync-state.json), and
// per company: a request for a full re-sync, which company Tally answered
// for it, a deletion waiting for the user's consent, and the days whose
// vouchers are still owed to the cloud.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timeutil.h"

namespace korvane::state {

struct EntityCursor {
  int64_t LastAlterID = 0;
  Time LastSyncedAt;  // Zero time when never synced.
  int64_t LastCount = 0;
  std::string LastWindowTo;  // omitted when empty

  friend bool operator==(const EntityCursor&, const EntityCursor&) = default;
};

// What Tally answered about the company when it was first synced; a
// different company opened under the same name answers otherwise.
struct TallyIdentity {
  std::string GUID;       // omitted when empty
  std::string BooksFrom;  // As Tally gave it (YYYYMMDD); omitted when empty

  bool empty() const { return GUID.empty() && BooksFrom.empty(); }
  friend bool operator==(const TallyIdentity&, const TallyIdentity&) = default;
};

// Records the cloud holds and Tally no longer does (vouchers, or masters
// of one entity type), too many to remove without the user's consent.
// Digest names exactly this set of GUIDs, so that a consent given to one
// set never removes another.
struct HeldDeletion {
  int64_t Count = 0;                // Zero: nothing is held.
  std::vector<std::string> Sample;  // A few of the GUIDs, for the page.
  std::string Digest;
  Time HeldAt;
  bool Agreed = false;

  friend bool operator==(const HeldDeletion&, const HeldDeletion&) = default;
};

// Whole days, both ends inclusive, YYYY-MM-DD.
struct DayRange {
  std::string From;
  std::string To;

  friend bool operator==(const DayRange&, const DayRange&) = default;
};

// Days whose vouchers have not all reached the cloud: a range Tally could
// not export, a chunk the cloud answered with failures. They are compared
// with the cloud again each cycle until they arrive.
struct Owed {
  std::vector<DayRange> Days;         // In order, not overlapping.
  int64_t FailedCycles = 0;           // Cycles in a row that left them owed.
  std::vector<std::string> Failures;  // Samples of the cloud's answers.

  bool empty() const { return Days.empty(); }
  friend bool operator==(const Owed&, const Owed&) = default;
};

struct CompanyState {
  // Absent (written as null) only in files written by others; the store
  // always keeps a map.
  std::map<std::string, EntityCursor> Entities;
  bool FullResyncPending = false;
  TallyIdentity Tally;  // "tallyCompany", omitted when empty
  HeldDeletion Held;    // "heldDeletion", omitted when nothing is held
  // Masters held, by entity type ("ledgers", ...): "heldMasterDeletions",
  // omitted when empty. Entries hold a Count above zero.
  std::map<std::string, HeldDeletion> HeldMasters;
  Owed OwedDays;  // "owed", omitted when empty

  friend bool operator==(const CompanyState&, const CompanyState&) = default;
};

struct File {
  std::map<std::string, CompanyState> Companies;
};

using Snapshot = std::map<std::string, std::map<std::string, EntityCursor>>;

// The file's text: two-space indentation, map keys sorted.
std::string EncodeFile(const File& f);
// Reads the file's text; an error when it is not a valid state file.
Result<File> DecodeFile(std::string_view text);

// sync-state.json beside the settings file ("sync-state.json" alone for an
// empty settings path).
std::filesystem::path DefaultStatePath(
    const std::filesystem::path& settings_path);

// Thread-safe. Changes are made in memory under the write lock and then
// saved outside it; a failed save keeps the change in memory (the next save
// writes it) and is returned to the caller.
class Store {
 public:
  // A missing file starts empty; a damaged one starts empty too and is
  // replaced at the next change. Other read errors are returned unchanged.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);

  const std::filesystem::path& Path() const { return path_; }

  // The cursor, or the zero cursor when there is none.
  EntityCursor Get(std::string_view company, std::string_view entity) const;
  Status Set(std::string_view company, std::string_view entity,
             const EntityCursor& cursor);
  // Keeps the larger AlterID; always stamps the time (UTC now) and count;
  // keeps the stored window end when `window_to` is empty.
  Result<EntityCursor> AdvanceIfHigher(std::string_view company,
                                       std::string_view entity,
                                       int64_t alter_id, int64_t count,
                                       std::string_view window_to);
  Status ResetCompany(std::string_view company);
  Status ResetAll();
  Status MarkFullResync(std::string_view company);
  bool FullResyncPending(std::string_view company) const;
  // Saves only when the flag was set.
  Status ClearFullResync(std::string_view company);
  // An independent copy of every cursor (flags left out).
  state::Snapshot Snapshot() const;

  // A copy of the company's state (empty when it has none).
  CompanyState Company(std::string_view company) const;
  // Changes the company's state with `change` under the lock, then saves.
  Status UpdateCompany(std::string_view company,
                       const std::function<void(CompanyState&)>& change);
  // Company -> entity type ("vouchers", "ledgers", ...) -> the deletion
  // held, for the companies that have one.
  std::map<std::string, std::map<std::string, HeldDeletion>> HeldDeletions()
      const;

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  Status SaveFile();

  const std::filesystem::path path_;
  std::mutex save_mu_;  // Orders saves; held across the file write.
  mutable std::shared_mutex mu_;
  File file_;  // Guarded by mu_.
};

}  // namespace korvane::state
