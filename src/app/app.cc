#include "app/app.h"

#include "cloud/service.h"
#include "core/build_config.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "diaglog/diaglog.h"
#include "net/http_client.h"

namespace korvane::app {

Result<std::unique_ptr<App>> App::New(
    const std::filesystem::path& settings_path, Timing timing) {
  const std::filesystem::path diag_dir = config::DiagDir(
      settings_path.empty() ? config::DefaultConfigPath() : settings_path);
  auto log_path = diaglog::Start(diag_dir);
  if (!log_path) {
    Logf(
        "connector: could not open a log file ({}); logs go nowhere on a "
        "windowsgui build, so diagnosis will be blind",
        log_path.error());
  } else {
    Logf("connector: version {} starting; logging to {}", build::kVersion,
         log_path->string());
  }

  std::unique_ptr<App> app(new App());
  app->timing_ = timing;
  auto store = config::Store::Open(settings_path);
  if (!store) return store.error();
  app->store_ = std::move(*store);

  const std::filesystem::path& path = app->store_->Path();
  auto session = auth::Store::NewStore(auth::DefaultSessionPath(path));
  if (!session) return session.error();
  app->session_ = std::move(*session);

  const cloud::BaseURLSource base_url =
      cloud::BaseURLFromSettings(*app->store_);
  app->auth_ = std::make_unique<auth::Client>(
      std::shared_ptr<net::HttpClient>(auth::NewSignInHTTPClient()), base_url,
      *app->session_);
  app->provision_ = std::make_unique<provision::Client>(*app->auth_);

  auto state = state::Store::Open(state::DefaultStatePath(path));
  if (!state) return state.error();
  app->state_ = std::move(*state);

  app->tally_ = std::make_unique<tally::Client>(*app->store_);
  tally::WindowTimings window;
  window.dump_dir = diag_dir;
  app->gateway_ = std::make_unique<tally::Gateway>(
      *app->tally_, std::chrono::seconds(20), window);
  app->cloud_ = std::make_unique<cloud::Client>(
      std::shared_ptr<net::HttpClient>(cloud::NewSyncHTTPClient()), base_url);
  return app;
}

App::~App() { Shutdown(); }

Result<std::pair<std::string, std::function<void()>>> App::StartBackground(
    const Context& ctx) {
  auto [background, cancel] = WithCancel(ctx);
  loop_cancel_ = cancel;
  // The sync loop and the console join here as they are built; until then
  // there is no background task and nothing for Shutdown to wait for.
  std::string address;
  if (!address.empty()) Logf("connector: config page at {}", address);
  return std::make_pair(address, cancel);
}

void App::Shutdown() {
  std::lock_guard lock(shutdown_mu_);
  if (loop_cancel_) loop_cancel_();
  if (loop_done_ && !loop_done_->WaitFor(timing_.loop_stop)) {
    Logf("connector: sync cycle still running after {}; exiting anyway",
         FormatDuration(timing_.loop_stop));
    if (loop_.joinable()) loop_.detach();
    return;
  }
  if (loop_.joinable()) loop_.join();
}

void WriteCursorsForUI(JsonWriter& w, const state::Snapshot& cursors) {
  w.BeginObject();
  for (const auto& [company, entities] : cursors) {
    w.Key(company);
    w.BeginObject();
    for (const auto& [entity, c] : entities) {
      w.Key(entity);
      w.BeginObject();
      w.Field("lastAlterId", c.LastAlterID);
      w.Field("lastSyncedAt", FormatRFC3339(c.LastSyncedAt));
      w.Field("lastCount", c.LastCount);
      w.Field("lastWindowTo", c.LastWindowTo);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

std::string CursorsForUI(const state::Store& store) {
  std::string out;
  JsonWriter w(&out);
  WriteCursorsForUI(w, store.Snapshot());
  return out;
}

}  // namespace korvane::app
