// The user's configuration (settings.json) and the store that owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/timeutil.h"

namespace korvane::config {

// One Tally company the user has dealt with, and its cloud mapping.
struct CompanySyncConfig {
  std::string TallyCompanyName;
  std::string SyncAPIKey;
  std::string CloudCompanyID;  // omitted when empty
  std::string TallyGUID;       // omitted when empty
  std::string Gstin;           // omitted when empty
  std::string State;           // omitted when empty
  bool Enabled = false;
  std::string SyncFromDate;  // YYYY-MM-DD, omitted when empty
  std::string SyncToDate;    // YYYY-MM-DD, omitted when empty

  friend bool operator==(const CompanySyncConfig&,
                         const CompanySyncConfig&) = default;
};

struct Settings {
  std::string APIBaseURL;  // Defaults to the build's production URL.
  std::string TallyHost = "localhost";
  int64_t TallyPort = 9000;
  int64_t TallyThrottleMs = 400;
  int64_t VoucherChunkDays = 1;
  int64_t MasterChunkSize = 0;
  int64_t VoucherChunkSize = 3000;
  bool SyncPaused = false;
  int64_t UpSyncMinutes = 15;
  int64_t DownSyncMinutes = 60;
  std::string SyncFromDate;
  std::string SyncToDate;
  // The last day of a financial year the user has closed (YYYY-MM-DD;
  // empty: none). Until 30 September the default period keeps the year
  // just ended, for its late entries, unless that year is closed.
  std::string ClosedYearEnd;
  int64_t ConfigPort = 8420;
  std::string UpdateFeedURL;
  bool AutoUpdate = false;
  std::vector<CompanySyncConfig> Companies;

  // The defaults, with the build's base URL.
  static Settings Defaults();

  // Problems for the console, in a fixed order; empty when there are none.
  std::vector<std::string> Validate() const;
  // The global window's start and end: no date when the field is empty, an
  // error when it is not YYYY-MM-DD.
  Result<std::optional<Date>> From() const;
  Result<std::optional<Date>> To() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A company's effective window as two YYYY-MM-DD texts (either may be
// empty): its own dates when set and valid, else the global ones.
std::pair<std::string, std::string> Window(const CompanySyncConfig& company,
                                           const Settings& settings);

// The company name without Tally's new-financial-year suffixes
// ("Acme - (from 1-Apr-2025)" -> "Acme").
std::string BaseCompanyName(std::string_view name);
// Whether Tally renamed the stored company for a new financial year.
bool IsRenamedForNewFY(std::string_view stored, std::string_view current);

// A company that Tally renamed for a new financial year.
struct Rename {
  std::string from;
  std::string to;
};
// Makes each mapping whose name Tally no longer lists follow the one listed
// name that is that company renamed for a new financial year (none or
// several: it is left alone). Key, cloud id, tick and dates stay. Gives
// the renames made, in the mappings' order.
std::vector<Rename> FollowRenamedCompanies(
    std::vector<CompanySyncConfig>& companies,
    const std::vector<std::string>& tally_names);

class Store;
// The same in the stored settings, in one save, so that the keys and cloud
// companies stay attached. Gives the renames saved: none when nothing was
// renamed, the save's error when it failed.
Result<std::vector<Rename>> FollowRenamedCompanies(
    Store& store, const std::vector<std::string>& tally_names);

// The text form of settings.json (two-space indentation, field order).
std::string EncodeSettings(const Settings& s);
// Reads settings.json text over the defaults; keys match without regard
// to case and unknown keys are ignored.
Result<Settings> DecodeSettings(std::string_view text);
// The settings as the console's page sees them: EncodeSettings' form with
// "hasSyncKey" (whether the company has a sync key) in place of each
// company's "syncApiKey". Sync keys never leave the connector's files.
std::string EncodeSettingsWithoutKeys(const Settings& s);
// Gives each company of `next` the sync key and cloud company id of the
// company of the same name in `current` (the last of them), or none when
// `current` has no such company: those are set only by provisioning,
// sign-in and sign-out and the sync engine, never by a settings save.
void KeepServerOwnedFields(const Settings& current, Settings& next);
// Reads a settings record sent whole, as the console's page posts it: keys
// the text lacks take empty values (zero, false, empty text, no companies),
// not the defaults.
Result<Settings> DecodeWholeSettings(std::string_view text);

// <user config dir>/Korvane/settings.json, or ./Korvane/settings.json when
// the config dir is unknown.
std::filesystem::path DefaultConfigPath();

// Owns settings.json. Thread-safe: Current copies under a shared lock;
// saves are serialised and publish the record only once it is on disk.
class Store {
 public:
  // Loads (creating with defaults, repairing known problems) the file at
  // `path`, or at DefaultConfigPath() when empty. Errors: "read settings:
  // %w", "parse settings %s: %w", or the error of a needed save.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);

  const std::filesystem::path& Path() const { return path_; }
  Settings Current() const;
  // Writes `s` and makes it current; no validation. Errors are the failing
  // step's ("open …/settings.json.tmp: permission denied"); the old record
  // stays current on failure.
  Status Save(const Settings& s);
  // Read-change-save as one step under the store's own lock, so concurrent
  // writers never lose each other's changes. `change` may return an error
  // to abandon the update (nothing is saved). It must not call the store.
  Status Update(const std::function<Status(Settings&)>& change);

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  Status SaveLocked(const Settings& s);  // REQUIRES: save_mu_ held.

  const std::filesystem::path path_;
  std::mutex save_mu_;  // Orders saves and read-change-saves.
  mutable std::shared_mutex mu_;
  Settings current_;  // Guarded by mu_.
};

// The folder that holds settings.json: session.json, sync-state.json and
// ui.port lie beside it. "" for a bare file name.
std::filesystem::path SiblingPath(const std::filesystem::path& settings_path,
                                  std::string_view file_name);

// The diagnostic folder, "diag" beside the settings file: the log, the
// dumps of failed requests and of report answers. With the default
// settings path this is <user config dir>/Korvane/diag; a connector run
// on a settings file of its own keeps its diagnostics beside it.
std::filesystem::path DiagDir(const std::filesystem::path& settings_path);

}  // namespace korvane::config
