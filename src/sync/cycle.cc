// One sync cycle over the ticked companies: which to sync, whether Tally
// has them open (following its new-financial-year renames), each one's
// window, the company runs, and the health events the cloud alerts on.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/strings.h"
#include "sync/engine.h"

namespace korvane::sync {
namespace {

// A configured company that is not synced this cycle because of Tally's
// company list.
struct skippedCompany {
  std::string Name;
  std::string Reason;
  bool Fatal = false;  // Counts as the company's error, else a warning.
};

// Splits `selected` into those Tally has open and those it has not.
std::vector<skippedCompany> partitionByOpen(
    std::vector<config::CompanySyncConfig>& selected,
    Result<std::vector<tally::Company>> listed) {
  std::vector<skippedCompany> skipped;
  if (selected.empty()) return skipped;
  // With no company open Tally refuses the list rather than giving an
  // empty one; that is not a failure of any company.
  if (!listed && Is(listed.error(), tally::kTallyRefused)) {
    // `listed` is this function's own copy, so the caller still holds the refusal. The empty list
    // leads to the warning below instead of the fatal error.
    listed = std::vector<tally::Company>{};
  }
  std::vector<config::CompanySyncConfig> open;
  for (config::CompanySyncConfig& c : selected) {
    // After any other failure nobody knows what is open, so each selected company gets the error
    // and none is synced.
    if (!listed) {
      skipped.push_back(
          {c.TallyCompanyName,
           fmt::format("could not ask Tally which companies are open ({}), "
                       "so nothing was synced this cycle",
                       listed.error()),
           true});
      continue;
    }
    if (listed->empty()) {
      skipped.push_back({c.TallyCompanyName,
                         "Tally has no company open, so nothing was synced. "
                         "Open the company in TallyPrime and sync again.",
                         false});
      continue;
    }
    bool is_open = false;
    for (const tally::Company& t : *listed) {
      if (t.Name == c.TallyCompanyName) is_open = true;
    }
    if (is_open) {
      open.push_back(std::move(c));
    } else {
      skipped.push_back(
          {c.TallyCompanyName,
           fmt::format("{} is not open in Tally, so it was skipped. Open it "
                       "in TallyPrime and sync again.",
                       Quote(c.TallyCompanyName)),
           false});
    }
  }
  selected = std::move(open);
  return skipped;
}

// The company of that name in Tally's list; null when the list could not
// be read or lacks it.
const tally::Company* Listed(const Result<std::vector<tally::Company>>& listed,
                             std::string_view name) {
  if (!listed) return nullptr;
  auto it =
      std::find_if(listed->begin(), listed->end(),
                   [&](const tally::Company& t) { return t.Name == name; });
  // The pointer leads into `listed`, so it is good only while that vector lives unchanged.
  return it == listed->end() ? nullptr : &*it;
}

// Three cases give no date: a setting that could not be read, one that is not set, and 1 January
// of year 1. The caller then keeps its default for that end of the window.
std::optional<Date> SettingDate(const Result<std::optional<Date>>& d) {
  if (!d || !*d) return std::nullopt;
  if (**d ==
      Date{std::chrono::year(1), std::chrono::month(1), std::chrono::day(1)}) {
    return std::nullopt;
  }
  return **d;
}

}  // namespace

Engine::Engine(tally::Gateway& tally, const cloud::Client& cloud,
               config::Store& store, state::Store& state, Status& status,
               EngineOptions options)
    : tally_(tally),
      cloud_(cloud),
      store_(store),
      state_(state),
      status_(status),
      options_(options) {}

Date FinancialYearStart(const Date& day) {
  using std::chrono::April;
  // 15 March 2025 is before April, so its year starts on 1 April 2024; 1 April 2025 starts its
  // own.
  const std::chrono::year y =
      day.month() >= April ? day.year() : day.year() - std::chrono::years(1);
  return y / April / 1;
}

Window resolveWindow(const config::Settings& settings, const Date& today) {
  using namespace std::chrono;
  const Date year_start = FinancialYearStart(today);
  Window w{year_start, today};
  // A business posts to the year just ended for months after 1 April
  // (audit entries, tax corrections): it stays in the default period until
  // 30 September, or until the user says it is closed.
  const Date last_year_end{sys_days(year_start) - days(1)};
  const Date late_entries_until = year_start.year() / September / 30;
  const Result<Date> closed = ParseISODate(TrimSpace(settings.ClosedYearEnd));
  // On 1 June 2025 the year just ended closes on 31 March 2025. A closed date of 2025-03-31 or
  // later drops it from the window; 2024-03-31 is an older year and keeps it, as does a closed
  // date that cannot be read.
  if (!(late_entries_until < today) &&
      !(closed && !(*closed < last_year_end))) {
    w.from = FinancialYearStart(last_year_end);
  }
  const std::optional<Date> from = SettingDate(settings.From());
  const std::optional<Date> to = SettingDate(settings.To());
  // The console saves "this financial year" as its first day with no end:
  // that choice keeps the late entries too.
  const bool this_year = from && *from == year_start && !to;
  if (from && !this_year) w.from = *from;
  if (to) w.to = *to;
  return w;
}

Window resolveCompanyWindow(const config::Settings& settings,
                            const config::CompanySyncConfig& company,
                            const Date& today) {
  const Window global = resolveWindow(settings, today);
  Window w = global;
  auto [from, to] = config::Window(company, settings);
  // Compared as text: a date equal to the global setting leaves that end as resolveWindow made it.
  // Parsing it again would undo the room for late entries, where a start of 2025-04-01 had become
  // 2024-04-01.
  if (from != TrimSpace(settings.SyncFromDate)) {
    if (auto d = ParseISODate(from)) w.from = *d;
  }
  if (to != TrimSpace(settings.SyncToDate)) {
    if (auto d = ParseISODate(to)) w.to = *d;
  }
  // Own dates are dropped together, so 2024-05-01 to 2024-02-01 gives the whole global window and
  // not a mix. Equal ends pass: they are a window of one day.
  if (w.to < w.from) {
    Logf(
        "sync: {} has syncFrom after syncTo ({} > {}) — ignoring the "
        "per-company window and using the global one",
        Quote(company.TallyCompanyName), FormatISODate(w.from),
        FormatISODate(w.to));
    return global;
  }
  return w;
}

std::chrono::milliseconds Age(const Time& now, const Time& then) {
  // Seconds are widened to milliseconds, not nanoseconds, whose 64-bit count spans only about 292
  // years. From 10.2 s to 12.5 s this adds 2000 ms and 300 ms.
  return std::chrono::seconds(now.unix_seconds - then.unix_seconds) +
         std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::nanoseconds(now.nanos - then.nanos));
}

std::string firstLine(std::string_view text) {
  // Without a line end the search gives npos and the whole text is kept; a text that begins with
  // one gives an empty result.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.size() <= 160) return std::string(text);
  return std::string(text.substr(0, 159)) + "…";
}

// A company that fails gets the error in its own report entry and the loop goes on; the outcome
// itself carries an error only when the named company is not found or the context ends. Renames
// are followed first, so `company` must be the name as it stands after them.
CycleOutcome Engine::runUpload(const Context& ctx, bool full,
                               std::string_view company) {
  config::Settings settings = store_.Current();
  auto report = std::make_shared<RunReport>();
  report->StartedAt = Time::Now();
  status_.SetSyncing(true);
  // The destructor clears the syncing flag on each way out, early returns included.
  struct ClearSyncing {
    Status& status;
    ~ClearSyncing() { status.SetSyncing(false); }
  } clear_syncing{status_};

  // One listing serves the whole cycle: renames, what is open, the identity check and the last
  // AlterID.
  auto listed = tally_.GetCompanies(ctx);
  // The renames were saved to the store, so the copy taken above has old names and must be read
  // again before the selection.
  if (listed && remapRenamedCompanies(*listed)) settings = store_.Current();

  std::vector<config::CompanySyncConfig> selected;
  for (const config::CompanySyncConfig& c : settings.Companies) {
    if (!c.Enabled) continue;
    if (TrimSpace(c.SyncAPIKey).empty()) {
      Logf(
          "sync: skipping {}: it is ticked but has no sync key, so there is "
          "nothing to upload with",
          Quote(c.TallyCompanyName));
      continue;
    }
    selected.push_back(c);
  }
  if (!company.empty()) {
    std::erase_if(selected, [&](const config::CompanySyncConfig& c) {
      return c.TallyCompanyName != company;
    });
    if (selected.empty()) {
      // When BaseCompanyName gives a different name, the error adds the advice on reconnecting
      // after a financial-year rename.
      const bool renamed = config::BaseCompanyName(company) != company;
      return {nullptr,
              Errorf("company {} is not configured or not enabled{}",
                     Quote(company),
                     renamed ? " — this looks like a new financial year in "
                               "Tally, which renames the company. Go to "
                               "Companies and press \"Detect companies in "
                               "Tally\" to reconnect it."
                             : "")};
    }
  }
  if (selected.empty()) Logf("sync: no companies configured to sync");

  // This call also cuts `selected` down to the open companies, so it must come before the loop
  // that syncs them. Skipped companies enter the report but do not reach reportHealth.
  for (const skippedCompany& s : partitionByOpen(selected, listed)) {
    Logf("sync: {}", s.Reason);
    CompanyReport r;
    r.CompanyName = s.Name;
    (s.Fatal ? r.Errors : r.Warnings).push_back(s.Reason);
    report->Companies.push_back(std::move(r));
  }

  // Read once, so a cycle that runs past midnight uses the same day for all its companies.
  const Date today = LocalToday();
  report->Companies.reserve(report->Companies.size() + selected.size());
  for (const config::CompanySyncConfig& c : selected) {
    // The partial report goes back to the caller without a finish time and is not set as the last
    // run.
    if (auto err = ctx.Err()) return {report, *err};
    report->Companies.emplace_back();
    CompanyReport& r = report->Companies.back();
    r.CompanyName = c.TallyCompanyName;
    const Window window = resolveCompanyWindow(settings, c, today);
    // Read before the run, so a mark that appears during a run that started without one is not
    // cleared and waits for the next cycle.
    const bool pending = state_.FullResyncPending(c.TallyCompanyName);
    const tally::Company* in_tally = Listed(listed, c.TallyCompanyName);
    // A mismatch leaves `run` an error: syncCompany is not called, and the failure is handled like
    // one of its own.
    korvane::Status run = checkCompanyIdentity(c, in_tally);
    if (run) {
      run = syncCompany(ctx, window, c, r, full || pending,
                        in_tally ? in_tally->LastVoucherAlterID : 0);
    }
    std::optional<Error> err;
    if (run) {
      // A failed run leaves the mark, so the next cycle is full again. If clearing fails, the run
      // still counts as successful and the full scan is repeated.
      if (pending) {
        if (auto s = state_.ClearFullResync(c.TallyCompanyName); !s) {
          Logf(
              "sync: {} finished its full re-sync but the mark could not be "
              "cleared: {}",
              Quote(c.TallyCompanyName), s.error());
        }
      }
      r.LastSyncedAt = Time::Now();
    } else {
      err = run.error();
      r.Errors.push_back(err->text());
      Logf("sync: company {} failed: {}", Quote(c.TallyCompanyName), *err);
      if (Is(*err, cloud::ErrSyncKeyRejected)) {
        forgetCloudMapping(c.TallyCompanyName, c.SyncAPIKey);
      }
    }
    reportHealth(ctx, c, err);
  }

  report->FinishedAt = Time::Now();
  Logf("sync: cycle finished: {} companies, {} vouchers, success={}",
       report->Companies.size(), report->TotalVouchers(), report->Succeeded());
  status_.SetLastRun(report, std::nullopt);
  return {report, std::nullopt};
}

korvane::Status Engine::checkCompanyIdentity(
    const config::CompanySyncConfig& company, const tally::Company* now) {
  if (now == nullptr) return OkStatus();
  const std::string& name = company.TallyCompanyName;
  const state::TallyIdentity was = state_.Company(name).Tally;
  if (const std::string changed = CompanyChanged(was, *now); !changed.empty()) {
    // The remembered identity is not touched here, so the next cycle refuses this company again.
    return Errorf(
        "the company open in Tally as {} is not the one synced before ({}); "
        "it is not synced, so that another company's books are not mixed "
        "into this cloud company's or deleted from it. Open the company "
        "synced before in TallyPrime, or, if the cloud should hold this "
        "company's books instead, press \"Clear & rebuild\" on the "
        "Companies screen",
        Quote(name), changed);
  }
  const state::TallyIdentity seen{now->GUID, now->BooksFrom};
  // An empty answer must not overwrite what is remembered, and an unchanged one needs no write.
  if (seen.empty() || seen == was) return OkStatus();
  if (!was.empty()) {
    Logf("sync: {} now answers books from {} (GUID {}); remembered",
         Quote(name), seen.BooksFrom, seen.GUID);
  }
  if (auto s = state_.UpdateCompany(
          name, [&](state::CompanyState& st) { st.Tally = seen; });
      !s) {
    Logf("sync: could not remember which company {} is: {}", Quote(name),
         s.error());
  }
  return OkStatus();
}

// True tells runUpload to reload its settings. After a failed save the cycle goes on with the old
// names, so a company listed only under its new name is skipped as not open.
bool Engine::remapRenamedCompanies(const std::vector<tally::Company>& listed) {
  if (listed.empty()) return false;
  std::vector<std::string> names;
  for (const tally::Company& t : listed) names.push_back(t.Name);
  Result<std::vector<config::Rename>> renames =
      config::FollowRenamedCompanies(store_, names);
  if (!renames) {
    Logf("sync: could not save the renamed companies: {}", renames.error());
    return false;
  }
  for (const config::Rename& r : *renames) {
    Logf(
        "sync: {} was renamed by Tally to {} for a new financial year; "
        "following it so the sync key and cloud company stay attached",
        Quote(r.from), Quote(r.to));
  }
  return !renames->empty();
}

void Engine::forgetCloudMapping(std::string_view company,
                                std::string_view refused_key) {
  bool changed = false;
  // `refused_key` must not point into the settings edited here, since clearing the key would
  // change it under the comparison; runUpload passes its own copy.
  auto saved = store_.Update([&](config::Settings& next) -> korvane::Status {
    for (config::CompanySyncConfig& c : next.Companies) {
      // A key provisioned again while the run used the old one stays.
      if (c.TallyCompanyName != company || c.SyncAPIKey != refused_key) {
        continue;
      }
      if (c.SyncAPIKey.empty() && c.CloudCompanyID.empty()) break;
      c.SyncAPIKey.clear();
      c.CloudCompanyID.clear();
      c.Enabled = false;
      changed = true;
    }
    // This error only says that no entry matched; `changed` is tested before `saved` below, so it
    // is not logged as a failed save.
    if (!changed) return Errorf("nothing to clear");
    return OkStatus();
  });
  if (!changed) return;
  if (!saved) {
    Logf("sync: could not clear the rejected sync key for {}: {}",
         Quote(company), saved.error());
    return;
  }
  Logf(
      "sync: the cloud rejected the sync key for {}, so its cloud mapping "
      "was cleared and it was unticked. Tick it again on the Companies "
      "screen.",
      Quote(company));
}

// Reports a change of state, not each run: success, failure, failure, success sends SYNC_FAILED at
// the second and SYNC_RECOVERED at the fourth.
void Engine::reportHealth(const Context& ctx,
                          const config::CompanySyncConfig& company,
                          const std::optional<Error>& err) {
  // A run cut short says nothing about the company's health, so the memory stays as it was.
  if (ctx.Done()) return;
  const std::string& name = company.TallyCompanyName;
  bool was_failing = false;
  {
    // Held for the map alone, not during the call to the cloud.
    std::lock_guard lock(healthMu_);
    auto it = lastFailed_.find(name);
    // A company this engine has no memory of counts as healthy: a first success is silent, a first
    // failure is reported.
    was_failing = it != lastFailed_.end() && it->second;
    lastFailed_[name] = err.has_value();
  }
  std::string event, message, dedupe;
  if (err && !was_failing) {
    event = "SYNC_FAILED";
    message = fmt::format("Korvane could not sync {}: {}", name,
                          firstLine(err->text()));
    // The day is in UTC, as in fail:2025-06-01, and may differ from the local day used for
    // windows. Another failure on that day carries the same key.
    dedupe = "fail:" + FormatISODate(Date(std::chrono::floor<std::chrono::days>(
                           std::chrono::system_clock::now())));
  } else if (!err && was_failing) {
    event = "SYNC_RECOVERED";
    message = fmt::format("{} is syncing normally again.", name);
  } else {
    return;
  }
  if (auto s =
          cloud_.ReportEvent(ctx, company.SyncAPIKey, event, message, dedupe);
      !s) {
    Logf("sync: could not report {} for {}: {}", event, Quote(name), s.error());
  }
}

}  // namespace korvane::sync
