// Updates from the page: ask the feed, install, and restart into the new
// version. Without a configured updater the routes say so and do nothing.
#include <thread>

#include "core/build_config.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "ui/request.h"
#include "ui/server.h"

namespace korvane::ui {
namespace {

// Serves the page's update check, install and restart, which the page can ask for in that order.
// Check reports what the updater finds; apply checks again, installs that result and says through
// canRestart whether the restart route can follow; restart replies first and acts from a separate
// thread. All three work through hooks in d_, and an absent hook yields a plain answer instead of
// a call. This helper turns a check result into JSON, writing the flag and current version even
// when false or empty.
void WriteCheck(JsonWriter& w, const UpdateCheck& c) {
  w.Field("updateAvailable", c.UpdateAvailable);
  w.Field("currentVersion", c.CurrentVersion);
  w.FieldOmitEmpty("latestVersion", c.LatestVersion);
  w.FieldOmitEmpty("notes", c.Notes);
  w.FieldOmitEmpty("mandatory", c.Mandatory);
  w.FieldOmitEmpty("note", c.Note);
}

}  // namespace

Reply Server::handleUpdateCheck(const Request& req) {
  // The null test comes first, as Enabled() needs an object. Having no updater is a normal state
  // here: the answer is a 200 with enabled false, and the version comes from the options.
  if (d_.Updater == nullptr || !d_.Updater->Enabled()) {
    return writeJSON(200, [this](JsonWriter& w) {
      w.Field("updateAvailable", false);
      w.Field("currentVersion", options_.version);
      w.Field("enabled", false);
    });
  }
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(30));
  Result<UpdateCheck> check = d_.Updater->Check(ctx);
  // Released before the result is examined, so success and failure share one release.
  release();
  if (!check) return jsonError(502, check.error().text());
  return writeJSON(200, [&](JsonWriter& w) { WriteCheck(w, *check); });
}

Reply Server::handleUpdateApply(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (d_.Updater == nullptr || !d_.Updater->Enabled()) {
    return jsonError(400, "auto-update is not configured");
  }
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(300));
  // Checks afresh, so Apply gets a current result rather than what the page last showed. The 300
  // seconds cover check and install together.
  Result<UpdateCheck> check = d_.Updater->Check(ctx);
  if (!check) {
    release();
    return jsonError(502, check.error().text());
  }
  if (!check->UpdateAvailable) {
    release();
    return writeJSON(200, [](JsonWriter& w) {
      w.Field("applied", false);
      w.Field("message", "already up to date");
    });
  }
  Status applied = d_.Updater->Apply(ctx, d_.UpdateHealthCheck, *check);
  release();
  if (!applied) return jsonError(500, applied.error().text());
  const bool can_restart = static_cast<bool>(d_.Restart);
  const std::string message =
      can_restart ? "Update installed. Restart now to run version " +
                        check->LatestVersion + "."
                  : "Update installed. Restart the connector to run the new "
                    "version.";
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("applied", true);
    w.Field("version", check->LatestVersion);
    w.Field("canRestart", can_restart);
    w.Field("message", message);
  });
}

Reply Server::handleUpdateRestart(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!d_.Restart) {
    return jsonError(
        400, "this build cannot restart itself; quit and start it again");
  }
  // The answer must reach the page before this process goes away.
  std::function<korvane::Status()> restart = d_.Restart;
  // The thread holds its own copies of the hook and the pause, so it does not use the Server after
  // this handler returns.
  std::thread([restart, pause = options_.restart_pause] {
    std::this_thread::sleep_for(pause);
    if (Status s = restart(); !s) Logf("restart failed: {}", s.error());
  }).detach();
  return writeJSON(200, [](JsonWriter& w) {
    w.Field("restarting", true);
    w.Field("message",
            "Restarting. This page will reconnect in a few seconds.");
  });
}

}  // namespace korvane::ui
