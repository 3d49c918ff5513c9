// The rules that tie a Tally company's mapping to a cloud account, written
// once for every caller (the console's handlers, korvane-sync-setup):
// provisioning, a new account unmapping the companies it does not own,
// sign-out forgetting the account's data, following companies Tally
// renamed, and a changed sync period forcing a full re-sync. Callers only
// translate their own requests into these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "core/context.h"
#include "core/result.h"

namespace korvane {
namespace provision {
class Client;
}  // namespace provision
namespace state {
class Store;
}  // namespace state
namespace sync {
class Status;
}  // namespace sync
}  // namespace korvane

namespace korvane::account {

// The kind of ProvisionCompany's errors after the cloud provisioned the
// company: a local step (saving the mapping, resetting its position)
// failed.
inline constexpr Sentinel kProvisionedButNotKept{
    "provisioned, but a local step failed"};

// A company as provisioning left it in the cloud.
struct Provisioned {
  std::string name;  // As Tally lists it.
  std::string gstin;
  std::string state;
  std::string cloud_id;
  std::string key;
};

// Puts a provisioned company into `s`: its mapping (added when missing)
// gets the cloud company, the sync key, Tally's GSTIN and state, and the
// tick; its own dates stay. True when it now maps to another cloud company
// than before (a new mapping included): its local sync position belongs to
// the old one and must start over.
bool MapProvisioned(config::Settings& s, const Provisioned& company);

// Provisions one company in the signed-in account: finds or creates its
// cloud company with a sync key (linked to `installation` when not empty),
// maps it in `settings` (MapProvisioned) and, when its cloud company
// changed, resets its sync position in `state` (when given). Gives the
// cloud company id. Errors: the provisioning's; of kind
// kProvisionedButNotKept, "provisioned, but saving settings failed: %w" and
// "provisioned, but the local sync position could not be reset: %w — press
// \"Re-sync everything\" to force a full upload".
Result<std::string> ProvisionCompany(const Context& ctx,
                                     provision::Client& provision,
                                     config::Store& settings,
                                     state::Store* state,
                                     const Provisioned& company,
                                     std::string_view installation);

// After a sign-in, nothing of another account is used under the new one:
// every mapping with a cloud company id or a sync key whose company the
// signed-in account does not list loses both and its tick, in one save. A
// listing that fails clears nothing. Outcomes are logged.
void ForgetMappingsNotOwnedBy(const Context& ctx, provision::Client& provision,
                              config::Store& settings);

// After a sign-out, this machine holds nothing of that account: every
// mapping loses its sync key, cloud company id and tick (keeping its name,
// Tally's facts and dates), every sync position and the last run are
// forgotten. Each step runs whatever the others did; failures are logged.
void ForgetAccountData(config::Store* settings, state::Store* state,
                       sync::Status* status);

// Makes the mappings follow the companies Tally renamed for a new
// financial year (config::FollowRenamedCompanies) among the open `names`,
// in one save, so that their keys and cloud companies stay attached. Gives
// the renames saved; none when nothing was renamed or the save failed
// (logged).
std::vector<config::Rename> FollowRenamedCompanies(
    config::Store& settings, const std::vector<std::string>& names);

// After a settings change: every provisioned company whose effective sync
// window moved between `before` and `after` sends its whole new window at
// its next sync (a newly included period lies below its sync cursor), and
// the change is logged.
void MarkChangedPeriods(state::Store& state, const config::Settings& before,
                        const config::Settings& after);

}  // namespace korvane::account
