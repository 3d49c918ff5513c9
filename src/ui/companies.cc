// The company mappings: detection of Tally's open companies (following
// companies renamed for a new financial year), provisioning in the cloud,
// ticking, and the two destructive operations, clear and delete.
#include "account/rules.h"
#include "auth/session.h"
#include "config/settings.h"
#include "core/gofmt.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"
#include "provision/client.h"
#include "state/cursor_store.h"
#include "sync/reconcile.h"
#include "sync/status.h"
#include "tally/gateway.h"
#include "ui/internal.h"
#include "ui/request.h"
#include "ui/server.h"

namespace korvane::ui {

// Filled by companyFromRequest for the clear and delete handlers, and only when the mapping has a
// cloud id that is not blank. It holds copies, so delete can still log and answer with the name
// after it has erased the mapping from the settings.
struct Server::ResolvedCompany {
  std::string name;
  config::CompanySyncConfig mapping;
};

namespace {

// Fifteen minutes for the one cloud call of a clear or delete. The handlers start it inside the
// withSyncStopped callback, so time spent before the callback runs does not use it up.
constexpr auto kCompanyOperationLimit = std::chrono::seconds(900);

std::string QueryCompany(const Request& req) {
  return std::string(TrimSpace(req.Query("company")));
}

}  // namespace

Reply Server::handleDetectCompanies(const Request& req) {
  if (d_.Gateway == nullptr) return jsonError(502, "no Tally gateway");
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(30));
  Result<std::vector<tally::Company>> listed = d_.Gateway->GetCompanies(ctx);
  release();
  if (!listed) return jsonError(502, listed.error().text());

  std::vector<config::Rename> renames;
  if (d_.Settings) {
    std::vector<std::string> names;
    for (const tally::Company& c : *listed) names.push_back(c.Name);
    // Reached only after a successful listing, so a failed read of Tally is never taken for an
    // empty set of open companies. All open names are passed together, and the returned pairs go
    // to the page as "renamed".
    renames = account::FollowRenamedCompanies(*d_.Settings, names);
  }
  return writeJSON(200, [&](JsonWriter& w) {
    w.Key("companies");
    w.BeginArray();
    for (const tally::Company& c : *listed) {
      w.BeginObject();
      w.Field("name", c.Name);
      w.Field("gstin", c.GstRegistrationNumber);
      w.Field("state", c.PriorStateName);
      w.EndObject();
    }
    w.EndArray();
    w.Key("renamed");
    // No renames, or no settings to follow them in, gives null rather than an empty array, so a
    // reader of this answer must accept both null and a list.
    if (renames.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const config::Rename& r : renames) {
      w.BeginObject();
      w.Field("from", r.from);
      w.Field("to", r.to);
      w.EndObject();
    }
    w.EndArray();
  });
}

Reply Server::handleProvisionCompany(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!signedIn())
    return jsonError(401, "sign in first to provision companies");
  std::string name, gstin, state;
  Status decoded =
      decodeBody(req.body, "ui.provisionBody", [&](ObjectReader& r) {
        r.Read("tallyCompanyName", name);
        r.Read("gstin", gstin);
        r.Read("state", state);
      });
  if (!decoded) return jsonError(400, "invalid JSON");
  if (name.empty()) return jsonError(400, "tallyCompanyName is required");
  if (d_.Provision == nullptr || d_.Settings == nullptr) {
    return jsonError(502, "provisioning is not available");
  }

  // One budget of 45 seconds covers all three steps below: if the installation takes 20 seconds,
  // provisioning and linking share the remaining 25.
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(45));
  const std::string installation = ensureInstallation(ctx);
  Result<std::string> company_id = account::ProvisionCompany(
      ctx, *d_.Provision, *d_.Settings, d_.State,
      {.name = name, .gstin = gstin, .state = state}, installation);
  if (!company_id) {
    release();
    // The cloud's failure, or a local step's after the cloud's success.
    const bool local = Is(company_id.error(), account::kProvisionedButNotKept);
    return jsonError(local ? 500 : 502, company_id.error().text());
  }
  // Runs only after provisioning succeeded, and its outcome does not enter the answer, which
  // reports the company as provisioned either way.
  linkCompaniesToInstallation(ctx, installation);
  release();
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("companyId", *company_id);
    w.Field("provisioned", true);
  });
}

Reply Server::handleCompanyAuto(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  const std::string name = QueryCompany(req);
  if (name.empty()) return jsonError(400, "company is required");
  // Only the exact text "true" enables the company; other text, such as "1" or "TRUE", disables
  // it.
  const bool on = req.Query("on") == "true";
  if (d_.Settings == nullptr) {
    return jsonError(404, "that company is not configured here");
  }
  // Tells an unknown company apart from a failed save, since both can come back from Update as an
  // error. It is tested before saved for that reason: otherwise an unknown name could be answered
  // with 500 instead of 404.
  bool found = false;
  Status saved = d_.Settings->Update([&](config::Settings& s) {
    for (config::CompanySyncConfig& c : s.Companies) {
      if (c.TallyCompanyName != name) continue;
      found = true;
      c.Enabled = on;
      return OkStatus();
    }
    return Status(Error("not configured"));
  });
  if (!found) return jsonError(404, "that company is not configured here");
  if (!saved) return jsonError(500, "could not save: " + saved.error().text());
  Logf("companies: scheduled sync for {} -> {}", Quote(name), on);
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("company", name);
    w.Field("enabled", on);
  });
}

// Shared first step of clear and delete. A returned reply means the request is already answered
// and the caller must send it and stop; nullopt means out is filled and its cloud id is not blank.
// The first mapping with the name decides, as both outcomes of a match return at once.
std::optional<Reply> Server::companyFromRequest(const Request& req,
                                                ResolvedCompany& out) {
  if (req.method != "POST") return methodNotAllowed();
  const std::string name = QueryCompany(req);
  if (name.empty()) return jsonError(400, "company is required");
  Logf("companies: {} requested for {}", req.path, Quote(name));
  if (d_.Settings) {
    for (const config::CompanySyncConfig& c :
         d_.Settings->Current().Companies) {
      if (c.TallyCompanyName != name) continue;
      // Clear and delete address the cloud by this id, so an id of spaces only counts as missing,
      // and a found company without one gets 400 rather than the 404 for an unknown name.
      if (!TrimSpace(c.CloudCompanyID).empty()) {
        out.name = name;
        out.mapping = c;
        return std::nullopt;
      }
      Logf("companies: {} has no cloud company id; refusing", Quote(name));
      return jsonError(
          400,
          "This company has no cloud id saved, so there is nothing in the "
          "cloud to change. Press Provision on it first, then try again.");
    }
  }
  Logf("companies: no configured company named {}", Quote(name));
  return jsonError(404, "No configured company named \"" + name +
                            "\". If Tally renamed it for a new financial "
                            "year, press \"Detect companies in Tally\" first.");
}

// Passes on the hook's answer; without the hook the work runs at once and the answer is false. The
// callbacks capture the handlers' locals by reference and the handlers read failed right
// afterwards, so StopSyncThen must finish the work before it returns.
bool Server::withSyncStopped(const std::function<void()>& work) {
  if (!d_.StopSyncThen) {
    work();
    return false;
  }
  return d_.StopSyncThen(work);
}

Reply Server::handleCompanyClear(const Request& req) {
  ResolvedCompany company;
  if (auto answered = companyFromRequest(req, company)) return *answered;
  if (d_.Provision == nullptr) {
    return jsonError(502, "could not clear the cloud data: not signed in");
  }
  // A cycle still running would upload into the cleared company and write
  // its cursors back, so that its older vouchers never came again.
  std::optional<Reply> failed;
  const bool stopped = withSyncStopped([&] {
    auto [ctx, release] = WithTimeout(req.ctx, kCompanyOperationLimit);
    // The cloud is cleared before the cursors are reset, so a failure here returns with the local
    // sync position unchanged. A failure of the reset comes after the data is gone, hence its own
    // message and a 500 instead of 502.
    Status cleared = d_.Provision->ClearSyncedData(
        ctx, TrimSpace(company.mapping.CloudCompanyID));
    release();
    if (!cleared) {
      failed = jsonError(
          502, "could not clear the cloud data: " + cleared.error().text());
      return;
    }
    if (d_.State == nullptr) return;
    if (Status s = d_.State->ResetCompany(company.name); !s) {
      failed = jsonError(
          500,
          "cloud data cleared, but the local sync position could not be "
          "reset: " +
              s.error().text() +
              " — press \"Re-sync everything\" to force a full upload");
    }
  });
  if (stopped) {
    Logf("companies: stopped the sync in progress to clear {}",
         Quote(company.name));
  }
  if (failed) return *failed;
  if (d_.Status) d_.Status->ForgetBooksProof(company.name);
  Logf("companies: cleared cloud data and local sync position for {}",
       Quote(company.name));
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("cleared", true);
    w.Field("company", company.name);
  });
}

// The user agrees to remove from the cloud the records (vouchers, or
// masters of one kind) a comparison found gone from Tally and held back as
// too many to remove unasked; the company's next cycle, started now,
// removes them.
Reply Server::handleHeldDeletion(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!signedIn())
    return jsonError(401, "You are signed out. Sign in to sync.");
  const std::string name = QueryCompany(req);
  if (name.empty()) return jsonError(400, "company is required");
  std::string digest;
  Status decoded =
      decodeBody(req.body, "ui.heldDeletionBody",
                 [&](ObjectReader& r) { r.Read("digest", digest); });
  if (!decoded)
    return jsonError(400, "invalid JSON: " + decoded.error().text());
  if (digest.empty()) return jsonError(400, "digest is required");
  if (d_.State == nullptr) return jsonError(500, "no sync state");
  // The digest comes from the page and ties the user's agreement to one held deletion.
  // kHeldDeletionChanged is answered with 409, which lets the page tell it from other failures,
  // answered with 500.
  Status agreed = sync::AgreeToHeldDeletion(*d_.State, name, digest);
  if (!agreed) {
    return jsonError(Is(agreed.error(), sync::kHeldDeletionChanged) ? 409 : 500,
                     agreed.error().text());
  }
  Logf(
      "companies: the user agreed to remove from the cloud the records of "
      "{} that Tally no longer holds",
      Quote(name));
  // The agreement is already stored, so without this hook only the immediate start is lost.
  if (d_.RunNowCompany) d_.RunNowCompany(name);
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("agreed", true);
    w.Field("company", name);
  });
}

Reply Server::handleCompanyDelete(const Request& req) {
  ResolvedCompany company;
  if (auto answered = companyFromRequest(req, company)) return *answered;
  if (d_.Provision == nullptr) {
    return jsonError(502, "could not delete the company: not signed in");
  }
  const std::string cloud_id(TrimSpace(company.mapping.CloudCompanyID));
  // As for a clear: no cycle may still write the company's cursors.
  std::optional<Reply> failed;
  withSyncStopped([&] {
    auto [ctx, release] = WithTimeout(req.ctx, kCompanyOperationLimit);
    // Logged before the call, so the attempt and its cloud id are on record even if the deletion
    // fails or never returns.
    Logf("companies: deleting {} permanently (cloud id {})",
         Quote(company.name), cloud_id);
    Status deleted = d_.Provision->DeleteCompanyPermanently(ctx, cloud_id);
    release();
    if (!deleted) {
      failed = jsonError(
          502, "could not delete the company: " + deleted.error().text());
      return;
    }
    // The cloud company is gone by now, so cleaning up goes on whatever the reset returns;
    // stopping here would leave a mapping to a company that no longer exists.
    if (d_.State) (void)d_.State->ResetCompany(company.name);
    if (d_.Status) d_.Status->ForgetBooksProof(company.name);
    if (d_.Settings == nullptr) return;
    Status saved = d_.Settings->Update([&](config::Settings& s) {
      // Removes every mapping with this name, where companyFromRequest took the first: from A, B,
      // A, deleting A leaves B. Finding none still counts as success.
      std::erase_if(s.Companies, [&](const config::CompanySyncConfig& c) {
        return c.TallyCompanyName == company.name;
      });
      return OkStatus();
    });
    if (!saved) {
      failed = jsonError(500,
                         "company deleted from the cloud, but it could not be "
                         "removed from local settings: " +
                             saved.error().text());
    }
  });
  if (failed) return *failed;
  Logf("companies: deleted {} permanently", Quote(company.name));
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("deleted", true);
    w.Field("company", company.name);
  });
}

}  // namespace korvane::ui
