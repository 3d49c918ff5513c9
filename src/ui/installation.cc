// The Tally installation: its identity is read from Tally only while no
// sync cycle holds Tally, registered with the cloud once per account and
// process, and every provisioned company is linked to it.
#include <set>

#include "auth/session.h"
#include "config/settings.h"
#include "core/gofmt.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/paths.h"
#include "provision/client.h"
#include "tally/client.h"
#include "tally/gateway.h"
#include "tally/license.h"
#include "ui/internal.h"
#include "ui/request.h"
#include "ui/server.h"

namespace korvane::ui {

// The outer optional is empty when WhileTallyIdle returns false, which callers take as "try
// later". A read that ran and failed comes back as a filled optional holding an error.
std::optional<Result<tally::LicenseInfo>> Server::readLicenseWhenIdle(
    const Context& ctx) {
  std::optional<Result<tally::LicenseInfo>> info;
  auto read = [&] { info = tally::readLicense(ctx, *d_.Gateway); };
  // Without this hook there is nothing to wait for, so the read runs directly.
  if (!d_.WhileTallyIdle) {
    read();
  } else if (!d_.WhileTallyIdle(read)) {
    return std::nullopt;
  }
  return info;
}

// Runs as a background task until its context ends, which Sleep reports by returning false. Once
// an ID is held a round costs only a field check, yet the loop goes on, so that it registers again
// after forgetInstallation.
void Server::watchInstallation(const Context& ctx) {
  if (!ctx.Sleep(options_.watch_first)) return;
  while (!ctx.Done()) {
    registerInstallationIfReady(ctx);
    if (!ctx.Sleep(options_.watch_every)) return;
  }
}

void Server::registerInstallationIfReady(const Context& ctx) {
  if (d_.Gateway == nullptr || d_.Provision == nullptr || !signedIn()) return;
  {
    // ensureInstallation locks instMu_ itself, so this lock must end before that call.
    std::lock_guard lock(instMu_);
    if (!instID_.empty()) return;
  }
  // The 60 seconds cover the whole attempt: port test, licence read, registration and linking.
  auto [attempt, release] = WithTimeout(ctx, std::chrono::seconds(60));
  // A connection test only: Tally gets no request unless it listens.
  if (d_.Gateway->client().PortOpen(attempt)) (void)ensureInstallation(attempt);
  release();
}

// Gives the installation ID, or empty text while there is none. Failures are logged here, so
// callers need only test for emptiness.
std::string Server::ensureInstallation(const Context& ctx) {
  if (d_.Gateway == nullptr || d_.Provision == nullptr) return "";
  // Attempts take turns, so that callers wait for each other's result;
  // instMu_ is taken only to read and write the fields, so that the
  // session, sign-in and sign-out never wait for Tally or the cloud.
  std::lock_guard attempt(instAttemptMu_);
  uint64_t generation = 0;
  {
    std::lock_guard lock(instMu_);
    if (!instID_.empty()) return instID_;
    // With a retry time of ten minutes and a try at 12:00, a call at 12:04 returns empty text
    // without asking Tally, and one at 12:10 goes on.
    if (instTried_ && options_.now() - *instTried_ < options_.install_retry) {
      return "";
    }
    // forgetInstallation raises this count, so a different value later means the account changed
    // while instMu_ was free.
    generation = instGeneration_;
  }
  std::optional<Result<tally::LicenseInfo>> read = readLicenseWhenIdle(ctx);
  // instTried_ stays as it was, so the next call may try again without the retry wait.
  if (!read) {
    Logf(
        "ui: a sync is using Tally, so the licence will be read to register "
        "this installation later");
    return "";
  }
  const Result<tally::LicenseInfo>& info = *read;
  {
    std::lock_guard lock(instMu_);
    // The wait starts after a read that ran, failed or not, so neither a bad read nor a refused
    // registration is repeated on each call. A newer generation must not inherit this try's time.
    if (instGeneration_ == generation) instTried_ = options_.now();
  }
  if (!info) {
    Logf(
        "ui: could not read the Tally licence to register the installation: {}",
        info.error());
    return "";
  }
  const std::string serial(TrimSpace(info->SerialNumber));
  if (serial.empty()) {
    Logf(
        "ui: Tally reported no licence serial, so this company will not be "
        "linked to an installation");
    return "";
  }
  // A host name that cannot be read does not stop the registration: empty text goes in its place.
  Result<std::string> host = platform::HostName();
  const provision::registerInstallationReq request =
      provision::NewRegisterRequest(serial, info->AccountID, info->Version,
                                    info->PlanName,
                                    host ? *host : std::string());
  Result<provision::Installation> registered =
      d_.Provision->RegisterInstallation(ctx, request);
  if (!registered) {
    Logf("ui: could not register the Tally installation: {}",
         registered.error());
    return "";
  }
  {
    std::lock_guard lock(instMu_);
    // Signed out or in again meanwhile: that account registers afresh.
    if (instGeneration_ != generation) return "";
    instID_ = registered->ID;
    instSerial_ = serial;
  }
  Logf("ui: registered Tally installation {} (serial {})", registered->ID,
       maskSerial(serial));
  linkCompaniesToInstallation(ctx, registered->ID);
  return registered->ID;
}

void Server::linkCompaniesToInstallation(const Context& ctx,
                                         std::string_view id) {
  if (id.empty() || d_.Provision == nullptr || d_.Settings == nullptr) return;
  std::set<std::string, std::less<>> provisioned;
  for (const config::CompanySyncConfig& c : d_.Settings->Current().Companies) {
    // Both values are needed: an ID without a sync key does not count as provisioned.
    if (!c.CloudCompanyID.empty() && !c.SyncAPIKey.empty()) {
      provisioned.insert(c.CloudCompanyID);
    }
  }
  if (provisioned.empty()) return;
  Result<std::vector<provision::Company>> listed = d_.Provision->List(ctx);
  if (!listed) {
    Logf("ui: could not list cloud companies to link them to this Tally: {}",
         listed.error());
    return;
  }
  for (const provision::Company& c : *listed) {
    // Companies already linked to this ID are passed over, so running this again sends nothing for
    // them.
    if (!provisioned.contains(c.ID) || c.TallyInstallationID == id) continue;
    if (Status s = d_.Provision->LinkInstallation(ctx, c.ID, id); !s) {
      Logf("ui: could not link {} to this Tally installation: {}",
           Quote(c.Name), s.error());
      continue;
    }
    Logf("ui: linked {} to Tally installation {}", Quote(c.Name), id);
  }
}

void Server::forgetInstallation() {
  std::lock_guard lock(instMu_);
  instID_.clear();
  instSerial_.clear();
  instTried_.reset();
  // Clearing the fields is not enough: an attempt already under way would write its old ID back.
  // The raised count makes it drop the result.
  ++instGeneration_;
}

std::optional<std::map<std::string, std::string>> Server::cachedLicense(
    const Context& ctx, bool reachable) {
  if (!reachable || d_.Gateway == nullptr) return std::nullopt;
  // Held through the read, so that simultaneous callers wait and then share one result.
  std::lock_guard lock(licMu_);
  if (licAt_ && options_.now() - *licAt_ < options_.license_cache) return lic_;
  std::optional<Result<tally::LicenseInfo>> read = readLicenseWhenIdle(ctx);
  // The last known details stand in while a sync uses Tally; licAt_ is not moved, so the next call
  // tries again.
  if (!read) return lic_;
  const Result<tally::LicenseInfo>& info = *read;
  // Set before the result is looked at, so a failed read is also kept, as no details, for the
  // cache time.
  licAt_ = options_.now();
  if (!info) Logf("ui: could not read Tally licence details: {}", info.error());
  lic_.reset();
  if (info && info->Known()) {
    lic_ = std::map<std::string, std::string>{
        {"version", info->Version},
        {"serial", maskSerial(info->SerialNumber)},
        {"accountId", info->AccountID},
        {"planName", info->PlanName},
    };
  }
  return lic_;
}

// Goes past the copy that cachedLicense keeps, so each request runs the diagnosis again.
Reply Server::handleDiagLicense(const Request& req) {
  if (d_.Gateway == nullptr) return jsonError(503, "no Tally gateway");
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(60));
  tally::LicenseDiag diag = tally::GetLicenseDiag(ctx, *d_.Gateway);
  release();
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("known", diag.info.Known());
    w.Field("version", diag.info.Version);
    w.Field("serial", maskSerial(diag.info.SerialNumber));
    w.Key("attempts");
    w.BeginArray();
    for (const tally::LicenseAttempt& a : diag.attempts) tally::WriteJson(w, a);
    w.EndArray();
  });
}

}  // namespace korvane::ui
