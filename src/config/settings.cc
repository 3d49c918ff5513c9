/*
 * Turns settings.json into a Settings record and back, checks it, and keeps the live copy. Text
 * passes through one field reader, ReadSettingsFields, and the record it starts from decides what
 * an absent key means: the defaults for the stored file, empty values for a record posted whole.
 * Store::Open reads, creates or repairs the file; later changes go through Save or Update, which
 * write the file before they publish the record in memory. Other functions work on records alone,
 * choosing a company's dates, recognising names changed for a new financial year, or carrying sync
 * keys into an incoming record.
 */
#include "config/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "core/build_config.h"
#include "core/file_util.h"
#include "core/gofmt.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/paths.h"

namespace korvane::config {
namespace {

// Both bounds are themselves allowed, and both sync directions share them; 14400 minutes are ten
// days.
constexpr int64_t kMinSyncMinutes = 5;
constexpr int64_t kMaxSyncMinutes = 14400;

bool IsRetiredBaseURL(std::string_view url) {
  for (std::string_view retired : build::kRetiredAPIBaseURLs) {
    if (url == retired) return true;
  }
  return false;
}

// Go's url.Parse rejects control characters, bad percent escapes and a
// malformed host:port; anything else parses. Gives the scheme or nothing.
std::optional<std::string> ParseURLScheme(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    auto hex = [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    };
    // The length is tested first: in "%4" the index i + 2 equals the size, so the text is refused
    // before url[i + 2] is read.
    if (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2])) {
      return std::nullopt;
    }
  }
  // From here nullopt means that the URL does not parse, and an empty text that it parses without
  // a scheme. Validate refuses both.
  size_t colon = url.find(':');
  if (colon == 0) return std::nullopt;  // "missing protocol scheme"
  if (colon == std::string_view::npos) return std::string();
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return std::string();
  }
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.') {
      return std::string();  // A path with a colon: no scheme.
    }
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The user part goes first, or the colon in "u:pw@h" would make "pw@h" look like a port.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    // A bracketed IPv6 host has colons of its own, so the port is sought only after the ']':
    // "[::1]:80" gives "80".
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      if (!after.empty()) port = after.substr(1);
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      port = authority.substr(c + 1);
    }
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(scheme);
}

// Empty text is a success holding no date, a valid text a success holding one, and the rest the
// parser's error. Callers must therefore test the result first and then the optional.
Result<std::optional<Date>> OptionalDate(const std::string& text) {
  if (text.empty()) return std::optional<Date>();
  auto d = ParseISODate(text);
  if (!d) return d.error();
  return std::optional<Date>(*d);
}

// `key_presence`: "hasSyncKey" in place of the key itself.
void EncodeCompany(JsonWriter& w, const CompanySyncConfig& c,
                   bool key_presence) {
  w.BeginObject();
  w.Field("tallyCompanyName", c.TallyCompanyName);
  if (key_presence) {
    w.Field("hasSyncKey", !c.SyncAPIKey.empty());
  } else {
    w.Field("syncApiKey", c.SyncAPIKey);
  }
  w.FieldOmitEmpty("cloudCompanyId", c.CloudCompanyID);
  w.FieldOmitEmpty("tallyGuid", c.TallyGUID);
  w.FieldOmitEmpty("gstin", c.Gstin);
  w.FieldOmitEmpty("state", c.State);
  w.Field("enabled", c.Enabled);
  w.FieldOmitEmpty("syncFromDate", c.SyncFromDate);
  w.FieldOmitEmpty("syncToDate", c.SyncToDate);
  w.EndObject();
}

Status ReadCompanyFields(const Json& obj, CompanySyncConfig& c) {
  ObjectReader r(obj, "CompanySyncConfig");
  r.Read("tallyCompanyName", c.TallyCompanyName);
  r.Read("syncApiKey", c.SyncAPIKey);
  r.Read("cloudCompanyId", c.CloudCompanyID);
  r.Read("tallyGuid", c.TallyGUID);
  r.Read("gstin", c.Gstin);
  r.Read("state", c.State);
  r.Read("enabled", c.Enabled);
  r.Read("syncFromDate", c.SyncFromDate);
  r.Read("syncToDate", c.SyncToDate);
  return r.status();
}

Status ReadSettingsFields(const Json& obj, Settings& s) {
  ObjectReader r(obj, "Settings");
  r.Read("apiBaseUrl", s.APIBaseURL);
  r.Read("tallyHost", s.TallyHost);
  r.Read("tallyPort", s.TallyPort);
  r.Read("tallyThrottleMs", s.TallyThrottleMs);
  r.Read("voucherChunkDays", s.VoucherChunkDays);
  r.Read("masterChunkSize", s.MasterChunkSize);
  r.Read("voucherChunkSize", s.VoucherChunkSize);
  r.Read("syncPaused", s.SyncPaused);
  r.Read("upSyncMinutes", s.UpSyncMinutes);
  r.Read("downSyncMinutes", s.DownSyncMinutes);
  r.Read("syncFromDate", s.SyncFromDate);
  r.Read("syncToDate", s.SyncToDate);
  r.Read("closedYearEnd", s.ClosedYearEnd);
  r.Read("configPort", s.ConfigPort);
  r.Read("updateFeedUrl", s.UpdateFeedURL);
  r.Read("autoUpdate", s.AutoUpdate);
  // An array replaces the list, so it is cleared first; otherwise the entries would join those `s`
  // already holds. A null empties the list and an absent key leaves it as it was.
  if (const Json* list = r.Find("companies")) {
    if (list->is_array()) {
      s.Companies.clear();
      for (const Json& item : *list) {
        Result<CompanySyncConfig> c = DecodeObjectField(
            item, "Settings.companies", "config.CompanySyncConfig",
            CompanySyncConfig{}, ReadCompanyFields);
        // One bad entry fails the whole record. Were it skipped, the next save would erase that
        // company and its key from the file.
        if (!c) return std::move(c).error();
        s.Companies.push_back(std::move(*c));
      }
    } else if (list->is_null()) {
      s.Companies.clear();
    } else {
      r.Mismatch("companies", *list, "[]config.CompanySyncConfig");
    }
  }
  return r.status();
}

Result<Settings> SettingsFromJson(const Json& doc) {
  return DecodeObject(doc, "config.Settings", Settings::Defaults(),
                      ReadSettingsFields);
}

// A file edited in another code page still loads, but a company name read
// so no longer matches the one in Tally: each such setting is named in the
// log.
Result<Settings> DecodeSettingsFile(const std::filesystem::path& path,
                                    std::string_view text) {
  Result<JsonDocument> doc = ParseJsonDocument(text);
  if (!doc) return std::move(doc).error();
  Result<Settings> s = SettingsFromJson(doc->value);
  if (!s) return s;
  for (const std::string& where : doc->repaired) {
    Logf(
        "connector: WARNING {}: {} held text that is not UTF-8; read with "
        "U+FFFD in its place",
        path.string(), Quote(where));
  }
  return s;
}

}  // namespace

Settings Settings::Defaults() {
  Settings s;
  s.APIBaseURL = std::string(build::kDefaultAPIBaseURL);
  return s;
}

std::vector<std::string> Settings::Validate() const {
  std::vector<std::string> problems;
  auto scheme = ParseURLScheme(APIBaseURL);
  if (!scheme ||
      (!EqualFoldASCII(*scheme, "http") && !EqualFoldASCII(*scheme, "https"))) {
    problems.emplace_back("apiBaseUrl must be an absolute http(s) URL.");
  }
  if (TallyPort < 1 || TallyPort > 65535) {
    problems.emplace_back("tallyPort must be between 1 and 65535.");
  }
  if (UpSyncMinutes < kMinSyncMinutes || UpSyncMinutes > kMaxSyncMinutes) {
    problems.push_back(fmt::format("upSyncMinutes must be between {} and {}.",
                                   kMinSyncMinutes, kMaxSyncMinutes));
  }
  if (DownSyncMinutes < kMinSyncMinutes || DownSyncMinutes > kMaxSyncMinutes) {
    problems.push_back(fmt::format("downSyncMinutes must be between {} and {}.",
                                   kMinSyncMinutes, kMaxSyncMinutes));
  }
  auto from = From();
  auto to = To();
  // Both results must have succeeded and both dates be present before they are compared. A text
  // that is no date leaves the order unchecked and adds no problem here.
  if (from && to && *from && *to && **from > **to) {
    problems.emplace_back("syncFromDate must be on or before syncToDate.");
  }
  for (const auto& c : Companies) {
    if (c.TallyCompanyName.empty()) {
      problems.emplace_back(
          "a company mapping is missing its Tally company name.");
    }
    if (c.SyncAPIKey.empty()) {
      problems.push_back(fmt::format("company {} is missing its sync key.",
                                     Quote(c.TallyCompanyName)));
    }
  }
  return problems;
}

Result<std::optional<Date>> Settings::From() const {
  return OptionalDate(SyncFromDate);
}

Result<std::optional<Date>> Settings::To() const {
  return OptionalDate(SyncToDate);
}

std::pair<std::string, std::string> Window(const CompanySyncConfig& company,
                                           const Settings& settings) {
  // Start and end are chosen apart, so a company may combine its own start with the global end.
  // Its " 2024-06-01 " is used trimmed; "2024-13-01" is no date, so the global text is returned as
  // it stands.
  auto pick = [](const std::string& own, const std::string& global) {
    std::string_view trimmed = TrimSpace(own);
    if (!trimmed.empty() && ParseISODate(trimmed)) return std::string(trimmed);
    return global;
  };
  return {pick(company.SyncFromDate, settings.SyncFromDate),
          pick(company.SyncToDate, settings.SyncToDate)};
}

std::string BaseCompanyName(std::string_view name) {
  // Matches one suffix at the end of the name, in upper or lower case. The hyphen is required, so
  // "Acme (from 1-Apr-2024)" stays whole. Being static, the pattern is compiled only once.
  static const std::regex kSuffix(
      R"([\t\n\f\r ]*-[\t\n\f\r ]*\(from[\t\n\f\r ]+[^)]*\)[\t\n\f\r ]*$)",
      std::regex::ECMAScript | std::regex::icase);
  std::string current(TrimSpace(name));
  // Each pass takes off the last suffix. "Acme - (from 1-Apr-2024) - (from 1-Apr-2025)" loses the
  // 2025 part, then the 2024 part; the third pass changes nothing and returns "Acme". A changed
  // name is shorter, so the loop ends.
  for (;;) {
    std::string next(TrimSpace(std::regex_replace(
        current, kSuffix, "", std::regex_constants::format_first_only)));
    if (next == current) return current;
    current = std::move(next);
  }
}

bool IsRenamedForNewFY(std::string_view stored, std::string_view current) {
  stored = TrimSpace(stored);
  current = TrimSpace(current);
  if (stored.empty() || current.empty() || stored == current) return false;
  // The new name extends the old one, which also gives the direction: a later name never leads
  // back to an earlier. The prefix alone would let "Acme" match "Acme Traders", hence the
  // comparison of base names.
  if (!current.starts_with(stored)) return false;
  return BaseCompanyName(stored) == BaseCompanyName(current);
}

std::vector<Rename> FollowRenamedCompanies(
    std::vector<CompanySyncConfig>& companies,
    const std::vector<std::string>& tally_names) {
  std::vector<Rename> renames;
  for (CompanySyncConfig& c : companies) {
    if (c.TallyCompanyName.empty()) continue;
    if (std::find(tally_names.begin(), tally_names.end(), c.TallyCompanyName) !=
        tally_names.end()) {
      continue;
    }
    const std::string* follow = nullptr;
    int candidates = 0;
    // Counts all matches and does not stop at the first. If "Gamma" is listed with a 2025 and a
    // 2026 suffix, the count is 2 and the mapping stays, since a wrong guess would tie the key to
    // another company's books.
    for (const std::string& name : tally_names) {
      if (IsRenamedForNewFY(c.TallyCompanyName, name)) {
        follow = &name;
        ++candidates;
      }
    }
    if (candidates != 1) continue;
    renames.push_back({c.TallyCompanyName, *follow});
    c.TallyCompanyName = *follow;
  }
  return renames;
}

Result<std::vector<Rename>> FollowRenamedCompanies(
    Store& store, const std::vector<std::string>& tally_names) {
  std::vector<Rename> renames;
  Status saved = store.Update([&](Settings& next) {
    renames = FollowRenamedCompanies(next.Companies, tally_names);
    // Nothing renamed: nothing to write.
    if (renames.empty()) return Status(Error("nothing renamed"));
    return OkStatus();
  });
  // The callback's "nothing renamed" error serves only to make Update skip the write, so the empty
  // list is tested before `saved`. An error with renames present comes from the save itself.
  if (renames.empty()) return renames;
  if (!saved) return std::move(saved).error();
  return renames;
}

namespace {

// Writes only the fields named here, so an unknown key in the file is gone after a save. The file
// needs `key_presence` false: the other form holds no sync keys, and loading it would untick every
// ticked company.
std::string Encode(const Settings& s, bool key_presence) {
  std::string out;
  JsonWriter w(&out, 2);
  w.BeginObject();
  w.Field("apiBaseUrl", s.APIBaseURL);
  w.Field("tallyHost", s.TallyHost);
  w.Field("tallyPort", s.TallyPort);
  // Always written: a throttle of 0 chosen by the user must survive a
  // restart (an absent key reads back as the default of 400).
  w.Field("tallyThrottleMs", s.TallyThrottleMs);
  w.FieldOmitEmpty("voucherChunkDays", s.VoucherChunkDays);
  w.FieldOmitEmpty("masterChunkSize", s.MasterChunkSize);
  w.Field("voucherChunkSize", s.VoucherChunkSize);
  w.FieldOmitEmpty("syncPaused", s.SyncPaused);
  w.Field("upSyncMinutes", s.UpSyncMinutes);
  w.Field("downSyncMinutes", s.DownSyncMinutes);
  w.FieldOmitEmpty("syncFromDate", s.SyncFromDate);
  w.FieldOmitEmpty("syncToDate", s.SyncToDate);
  w.FieldOmitEmpty("closedYearEnd", s.ClosedYearEnd);
  w.Field("configPort", s.ConfigPort);
  w.FieldOmitEmpty("updateFeedUrl", s.UpdateFeedURL);
  w.FieldOmitEmpty("autoUpdate", s.AutoUpdate);
  w.Key("companies");
  w.BeginArray();
  for (const auto& c : s.Companies) EncodeCompany(w, c, key_presence);
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace

std::string EncodeSettings(const Settings& s) { return Encode(s, false); }

std::string EncodeSettingsWithoutKeys(const Settings& s) {
  return Encode(s, true);
}

void KeepServerOwnedFields(const Settings& current, Settings& next) {
  // Overwrites whatever key and id the incoming record carries, so a page that was shown only
  // "hasSyncKey" cannot blank or replace them by posting the record back.
  for (CompanySyncConfig& c : next.Companies) {
    const CompanySyncConfig* kept = nullptr;
    for (const CompanySyncConfig& k : current.Companies) {
      if (k.TallyCompanyName == c.TallyCompanyName) kept = &k;
    }
    c.SyncAPIKey = kept ? kept->SyncAPIKey : "";
    c.CloudCompanyID = kept ? kept->CloudCompanyID : "";
  }
}

Result<Settings> DecodeSettings(std::string_view text) {
  Result<Json> doc = ParseJson(text);
  if (!doc) return std::move(doc).error();
  return SettingsFromJson(*doc);
}

Result<Settings> DecodeWholeSettings(std::string_view text) {
  // Clears the fields whose initialisers are not empty. A new field with such an initialiser must
  // be added here, or its default would stand in for a key the posted record lacks.
  Settings empty;
  empty.TallyHost.clear();
  empty.TallyPort = 0;
  empty.TallyThrottleMs = 0;
  empty.VoucherChunkDays = 0;
  empty.VoucherChunkSize = 0;
  empty.UpSyncMinutes = 0;
  empty.DownSyncMinutes = 0;
  empty.ConfigPort = 0;
  return DecodeJsonObject(text, "config.Settings", std::move(empty),
                          ReadSettingsFields);
}

std::filesystem::path DefaultConfigPath() {
  auto dir = platform::UserConfigDir();
  std::filesystem::path base = dir ? *dir : std::filesystem::path(".");
  return base / "Korvane" / "settings.json";
}

std::filesystem::path SiblingPath(const std::filesystem::path& settings_path,
                                  std::string_view file_name) {
  return settings_path.parent_path() / file_name;
}

std::filesystem::path DiagDir(const std::filesystem::path& settings_path) {
  return SiblingPath(settings_path, "diag");
}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  std::unique_ptr<Store> store(
      new Store(path.empty() ? DefaultConfigPath() : path));
  auto text = ReadFile(store->path_);
  if (!text) {
    // Only a missing file counts as a first start. After another read error, saving defaults could
    // overwrite settings that exist but cannot be read just now.
    if (!Is(text.error(), kNotExist)) {
      return Wrapf(text.error(), "read settings: {}");
    }
    if (Status s = store->Save(Settings::Defaults()); !s) return s.error();
    return store;
  }
  auto decoded = DecodeSettingsFile(store->path_, *text);
  if (!decoded) {
    return Wrapf(decoded.error(), "parse settings {}: {}",
                 store->path_.string());
  }
  Settings s = std::move(*decoded);
  bool repaired = false;
  for (auto& c : s.Companies) {
    // A key of spaces counts as none. Only the tick goes; the mapping keeps its name, dates and
    // cloud id.
    if (c.Enabled && TrimSpace(c.SyncAPIKey).empty()) {
      c.Enabled = false;
      repaired = true;
    }
  }
  if (s.APIBaseURL.empty() || IsRetiredBaseURL(TrimSpace(s.APIBaseURL))) {
    s.APIBaseURL = std::string(build::kDefaultAPIBaseURL);
    repaired = true;
  }
  // Save writes the repair and sets current_ as well. Without a repair the file keeps the user's
  // own text, and current_ needs no lock because no other thread has the store yet.
  if (repaired) {
    if (Status st = store->Save(s); !st) return st.error();
  } else {
    store->current_ = std::move(s);
  }
  return store;
}

Settings Store::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

Status Store::Save(const Settings& s) {
  std::lock_guard save_lock(save_mu_);
  return SaveLocked(s);
}

Status Store::SaveLocked(const Settings& s) {
  // The file comes first, so after a failed write current_ still holds the old record. mu_ is
  // taken only for the assignment, and readers do not wait for the disk.
  if (Status written = WriteFileAtomic(path_, EncodeSettings(s)); !written) {
    return written;
  }
  std::unique_lock lock(mu_);
  current_ = s;
  return {};
}

Status Store::Update(const std::function<Status(Settings&)>& change) {
  // Held from the copy to the save: if it were released between them, another writer's change
  // could slip in and be overwritten. The mutex is not recursive, so a `change` that called Save
  // or Update would lock it twice.
  std::lock_guard save_lock(save_mu_);
  Settings next = Current();
  // `change` edits a copy, so an error also discards edits it had already made.
  if (Status changed = change(next); !changed) return changed;
  return SaveLocked(next);
}

}  // namespace korvane::config
