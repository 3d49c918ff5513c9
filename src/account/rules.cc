/*
 * Keeps each company's local mapping in step with the cloud account by editing the settings store
 * and, where a mapping's cloud company or sync window changes, the stored sync positions.
 * Provisioning runs in a fixed order: cloud first, then the saved mapping, then the position, so a
 * late failure can be told from a cloud one. The edits made here happen inside callbacks given to
 * Update, and the callback's captured variables carry out what it found. Only ProvisionCompany
 * returns its failures; the other functions that save or reset log theirs and carry on or stop.
 */
#include "account/rules.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "provision/client.h"
#include "state/cursor_store.h"
#include "sync/engine.h"
#include "sync/status.h"

namespace korvane::account {

bool MapProvisioned(config::Settings& s, const Provisioned& company) {
  auto it = std::find_if(s.Companies.begin(), s.Companies.end(),
                         [&](const config::CompanySyncConfig& m) {
                           return m.TallyCompanyName == company.name;
                         });
  // push_back may move the vector's storage and leave the old iterator dangling, so it is taken
  // again from the end.
  if (it == s.Companies.end()) {
    s.Companies.push_back({.TallyCompanyName = company.name});
    it = s.Companies.end() - 1;
  }
  // Compare before the id is overwritten below. A new mapping starts with an empty id, so a
  // company provisioned as "c3" counts as moved, while a fresh key for the same id does not.
  const bool moved = it->CloudCompanyID != company.cloud_id;
  it->SyncAPIKey = company.key;
  it->CloudCompanyID = company.cloud_id;
  it->Gstin = company.gstin;
  it->State = company.state;
  it->Enabled = true;
  return moved;
}

Result<std::string> ProvisionCompany(const Context& ctx,
                                     provision::Client& provision,
                                     config::Store& settings,
                                     state::Store* state,
                                     const Provisioned& company,
                                     std::string_view installation) {
  auto [company_id, key] = provision.EnsureCompanyWithKey(
      ctx, company.name, company.gstin, company.state, installation);
  if (!key) return std::move(key).error();
  // Only the name, GSTIN and state of the caller's company count; its cloud id and key are
  // replaced by what the cloud returned.
  Provisioned done = company;
  done.cloud_id = company_id;
  done.key = *key;
  std::string previous_id;
  bool moved = false;
  Status saved = settings.Update([&](config::Settings& s) {
    // Read the old id before MapProvisioned replaces it. It serves the log line only and stays
    // empty for a company that had no mapping.
    for (const config::CompanySyncConfig& c : s.Companies) {
      if (c.TallyCompanyName == company.name) previous_id = c.CloudCompanyID;
    }
    moved = MapProvisioned(s, done);
    return OkStatus();
  });
  // This check must precede the reset: the callback may have set moved even though the save
  // failed, and the position still belongs to the mapping on record.
  if (!saved) {
    const Error cause = saved.error();
    return Error::Wrapped(
        "provisioned, but saving settings failed: " + cause.text(), cause,
        &kProvisionedButNotKept);
  }
  if (moved && state != nullptr) {
    // The new mapping is already saved here, so a second call would find the same cloud id and
    // skip the reset; the error text names the manual way out.
    if (Status s = state->ResetCompany(company.name); !s) {
      const Error cause = s.error();
      return Error::Wrapped(
          "provisioned, but the local sync position could not be reset: " +
              cause.text() +
              " — press \"Re-sync everything\" to force a full upload",
          cause, &kProvisionedButNotKept);
    }
    Logf(
        "provision: {} now maps to cloud company {} (was {}); local sync "
        "position reset",
        Quote(company.name), company_id, Quote(previous_id));
  }
  return company_id;
}

void ForgetMappingsNotOwnedBy(const Context& ctx, provision::Client& provision,
                              config::Store& settings) {
  Result<std::vector<provision::Company>> listed = provision.List(ctx);
  // A failed listing must not pass for an empty one, since an empty set of owned ids would clear
  // every mapping below.
  if (!listed) {
    Logf(
        "ui: could not list cloud companies after sign-in, leaving local "
        "mappings alone: {}",
        listed.error());
    return;
  }
  std::set<std::string, std::less<>> owned;
  for (const provision::Company& c : *listed) owned.insert(c.ID);
  int cleared = 0;
  Status saved = settings.Update([&](config::Settings& s) {
    for (config::CompanySyncConfig& c : s.Companies) {
      // Mappings with neither id nor key hold nothing to clear and stay out of the count. One with
      // a key but no id goes on to be cleared, as nothing ties it to this account.
      if (c.CloudCompanyID.empty() && c.SyncAPIKey.empty()) continue;
      if (!c.CloudCompanyID.empty() && owned.contains(c.CloudCompanyID)) {
        continue;
      }
      c.CloudCompanyID.clear();
      c.SyncAPIKey.clear();
      c.Enabled = false;
      ++cleared;
    }
    // Nothing to clear: nothing is saved.
    if (cleared == 0) return Status(Error("unchanged"));
    return OkStatus();
  });
  // Test the count before the status: with nothing to clear the callback itself returns an error,
  // which is no failure to log.
  if (cleared == 0) return;
  if (!saved) {
    Logf("ui: could not clear {} stale cloud mapping(s) after sign-in: {}",
         cleared, saved.error());
    return;
  }
  Logf(
      "ui: cleared {} cloud mapping(s) this account does not own; those "
      "companies are now unticked and not provisioned",
      cleared);
}

void ForgetAccountData(config::Store* settings, state::Store* state,
                       sync::Status* status) {
  if (settings != nullptr) {
    Status saved = settings->Update([](config::Settings& s) {
      for (config::CompanySyncConfig& c : s.Companies) {
        c.SyncAPIKey.clear();
        c.CloudCompanyID.clear();
        c.Enabled = false;
      }
      return OkStatus();
    });
    if (!saved) {
      Logf("ui: sign-out could not clear the companies' sync keys: {}",
           saved.error());
    }
  }
  if (state != nullptr) {
    if (Status s = state->ResetAll(); !s) {
      Logf("ui: sign-out could not clear the sync positions: {}", s.error());
    }
  }
  if (status != nullptr) status->ForgetAccount();
  Logf(
      "ui: signed out; this machine no longer holds that account's sync keys "
      "or sync history");
}

std::vector<config::Rename> FollowRenamedCompanies(
    config::Store& settings, const std::vector<std::string>& names) {
  Result<std::vector<config::Rename>> renames =
      config::FollowRenamedCompanies(settings, names);
  if (!renames) {
    Logf("companies: could not save the renamed companies: {}",
         renames.error());
    return {};
  }
  for (const config::Rename& r : *renames) {
    Logf(
        "companies: {} was renamed by Tally to {} (new financial year); "
        "following it so the sync key and cloud company stay attached",
        Quote(r.from), Quote(r.to));
  }
  return *renames;
}

void MarkChangedPeriods(state::Store& state, const config::Settings& before,
                        const config::Settings& after) {
  std::map<std::string, const config::CompanySyncConfig*> old_by_name;
  // The map points into the caller's earlier settings rather than copying them, so those must
  // outlive it.
  for (const config::CompanySyncConfig& c : before.Companies) {
    old_by_name[c.TallyCompanyName] = &c;
  }
  // One date serves both windows, so midnight passing during the loop cannot look like a changed
  // period.
  const Date today = LocalToday();
  for (const config::CompanySyncConfig& c : after.Companies) {
    auto it = old_by_name.find(c.TallyCompanyName);
    if (it == old_by_name.end() || TrimSpace(c.SyncAPIKey).empty()) continue;
    const sync::Window was =
        sync::resolveCompanyWindow(before, *it->second, today);
    const sync::Window now = sync::resolveCompanyWindow(after, c, today);
    // The resolved windows are compared, not the settings behind them, so an edit that yields the
    // same dates forces no re-sync.
    if (was == now) continue;
    if (Status s = state.MarkFullResync(c.TallyCompanyName); !s) {
      Logf(
          "ui: {} changed its sync period but a full re-sync could not be "
          "scheduled: {}",
          Quote(c.TallyCompanyName), s.error());
      continue;
    }
    Logf(
        "ui: {} sync period changed ({}..{} -> {}..{}); its next sync sends "
        "the whole period",
        Quote(c.TallyCompanyName), FormatISODate(was.from),
        FormatISODate(was.to), FormatISODate(now.from), FormatISODate(now.to));
  }
}

}  // namespace korvane::account
