// The provisioning client: the account's cloud companies, their sync keys,
// and the registration of this Tally installation. A thin layer over the
// sign-in client's authorised request; it neither retries nor caches.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/client.h"
#include "core/context.h"
#include "core/result.h"

namespace korvane::provision {

// A company as the cloud returns it.
struct Company {
  std::string ID;                   // "id"
  std::string TenantID;             // "tenantId"
  std::string Name;                 // "name"
  std::string TallyGUID;            // "tallyGuid"
  std::string TallyName;            // "tallyName"
  std::string Gstin;                // "gstin"
  std::string State;                // "state"
  bool IsActive = false;            // "isActive"
  std::string SyncKeyIssuedAt;      // "syncKeyIssuedAt"
  std::string TallyInstallationID;  // "tallyInstallationId"

  friend bool operator==(const Company&, const Company&) = default;
};

struct Installation {
  std::string ID;            // "id"
  std::string SerialNumber;  // "serialNumber"
  std::string AccountID;     // "accountId"
  std::string Version;       // "version"
  std::string PlanName;      // "planName"

  friend bool operator==(const Installation&, const Installation&) = default;
};

// The answer of a sync-key request. SyncAPIKey is a secret: never log it.
struct SyncKeyResponse {
  std::string CompanyID;   // "companyId"
  std::string SyncAPIKey;  // "syncApiKey"
  std::string IssuedAt;    // "issuedAt"
};

// The body of an installation registration; "serialNumber" is always sent,
// the others are left out when empty.
struct registerInstallationReq {
  std::string SerialNumber;
  std::string AccountID;
  std::string Version;
  std::string PlanName;
  std::string MachineName;

  friend bool operator==(const registerInstallationReq&,
                         const registerInstallationReq&) = default;
};

// A registration request with white space trimmed from every value.
registerInstallationReq NewRegisterRequest(std::string_view serial,
                                           std::string_view account_id,
                                           std::string_view version,
                                           std::string_view plan_name,
                                           std::string_view machine_name);

// Go's url.PathEscape, so that an id is always exactly one path segment;
// "." and ".." are escaped too, so they cannot step out of the route.
std::string PathSegmentEscape(std::string_view segment);

// Unicode simple case folding comparison of two UTF-8 texts (Go's
// strings.EqualFold): "Straße" ~ "STRAßE", "K" ~ "k" ~ U+212A KELVIN SIGN,
// "s" ~ "S" ~ U+017F LONG S, Greek final sigma ~ sigma.
bool EqualFold(std::string_view a, std::string_view b);

// Thread-safe: holds no state of its own.
class Client {
 public:
  // `signin` must outlive the client.
  explicit Client(auth::Client& signin) : signin_(signin) {}

  // Every call fails, as the authorised request does, with
  // auth::ErrNotSignedIn or auth::ErrSessionExpired, with a transport error
  // as it is, or, for a failure status, with the service's message alone
  // (else the status line).
  Result<std::vector<Company>> List(const Context& ctx);
  // All six values are trimmed; empty ones are left out (name is always
  // sent).
  Result<Company> Create(const Context& ctx, std::string_view name,
                         std::string_view tally_name,
                         std::string_view tally_guid, std::string_view gstin,
                         std::string_view state,
                         std::string_view installation_id);
  Result<SyncKeyResponse> IssueSyncKey(const Context& ctx,
                                       std::string_view company_id);
  // Refuses an empty serial with "no Tally serial to register" without
  // contacting the cloud.
  Result<Installation> RegisterInstallation(const Context& ctx,
                                            const registerInstallationReq& req);
  Status LinkInstallation(const Context& ctx, std::string_view company_id,
                          std::string_view installation_id);
  Status ClearSyncedData(const Context& ctx, std::string_view company_id);
  // A 404 answer counts as success.
  Status DeleteCompanyPermanently(const Context& ctx,
                                  std::string_view company_id);

  // Finds the first listed company whose Tally name (or, when that is
  // empty, name) matches `name` (trimmed, case-folded), or creates one, and
  // issues a fresh sync key for it. Gives the company id (empty when no
  // company was found or made) and the new key or the error.
  std::pair<std::string, Result<std::string>> EnsureCompanyWithKey(
      const Context& ctx, std::string_view name, std::string_view gstin,
      std::string_view state, std::string_view installation_id);

 private:
  auth::Client& signin_;
};

}  // namespace korvane::provision
