// Per company and entity, how far uploads have got (sync-state.json), and
// a per-company request for a full re-sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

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

struct CompanyState {
  // Absent (written as null) only in files written by others; the store
  // always keeps a map.
  std::map<std::string, EntityCursor> Entities;
  bool FullResyncPending = false;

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

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  Status SaveFile();

  const std::filesystem::path path_;
  std::mutex save_mu_;  // Orders saves; held across the file write.
  mutable std::shared_mutex mu_;
  File file_;  // Guarded by mu_.
};

}  // namespace korvane::state
