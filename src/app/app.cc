/*
 * Wires the long-lived services into one App, runs their background threads and takes them down
 * again. App::New builds in dependency order, because later objects keep references or raw
 * pointers to earlier ones, and the console comes last with a bundle of pointers and callables.
 * StartBackground puts the sync loop and, with an enabled updater, the update loop on threads
 * under one cancellable context. Shutdown stops the console first and then those loops, while
 * triggered cycles run under a separate context that the destructor cancels. An update reaches the
 * updater from the loop or, through an adapter, from the console; restartSelf then replaces the
 * process.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <cstdlib>

#include "app/handoff.h"
#include "cloud/service.h"
#include "core/build_config.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "diaglog/diaglog.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace korvane::app {

Result<std::unique_ptr<App>> App::New(
    const std::filesystem::path& settings_path, Timing timing,
    Release release) {
  const std::filesystem::path diag_dir = config::DiagDir(
      settings_path.empty() ? config::DefaultConfigPath() : settings_path);
  // The log starts before any store is opened, so a start that fails further down has already left
  // its first lines there. Failing to open it is only logged, never returned.
  auto log_path = diaglog::Start(diag_dir);
  if (!log_path) {
    Logf(
        "connector: could not open a log file ({}); logs go nowhere on a "
        "windowsgui build, so diagnosis will be blind",
        log_path.error());
  } else {
    Logf("connector: version {} starting; logging to {}", release.version,
         log_path->string());
  }

  std::unique_ptr<App> app(new App());
  app->timing_ = timing;
  app->release_ = release;
  app->program_ = platform::ExecutablePath();
  // The console takes its version from its own options, so this has to happen before ui::Server is
  // built from timing_.console.
  app->timing_.console.version = release.version;
  auto store = config::Store::Open(settings_path);
  // An early return destroys a half-built App, so ~App and Shutdown must cope with services that
  // are still null, ui_ above all.
  if (!store) return store.error();
  app->store_ = std::move(*store);

  // Later paths derive from the file the store really opened, not from settings_path, which may be
  // empty. With k/settings.json the session goes to k/session.json and the cursors to
  // k/sync-state.json.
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

  app->status_ = std::make_unique<sync::Status>();
  // The provider keeps a raw pointer to the cursor store. That holds because state_ is declared
  // before status_ and is therefore destroyed after it.
  app->status_->SetCursorsProvider(
      [state = app->state_.get()] { return CursorsForUI(*state); });

  app->tally_ = std::make_unique<tally::Client>(*app->store_);
  tally::WindowTimings window;
  window.dump_dir = diag_dir;
  app->gateway_ = std::make_unique<tally::Gateway>(
      *app->tally_, std::chrono::seconds(20), window);
  app->cloud_ = std::make_unique<cloud::Client>(
      std::shared_ptr<net::HttpClient>(cloud::NewSyncHTTPClient()), base_url);
  app->engine_ = std::make_unique<sync::Engine>(*app->gateway_, *app->cloud_,
                                                *app->store_, *app->state_,
                                                *app->status_, timing.engine);
  // The two callables are the scheduler's questions: does the gateway answer, and is somebody
  // signed in. The session is read at each call, so signing in or out later counts without
  // rebuilding anything.
  app->scheduler_ = std::make_unique<sync::Scheduler>(
      *app->engine_,
      [gateway = app->gateway_.get()](const Context& c) {
        return gateway->Reachable(c);
      },
      *app->store_, *app->status_,
      [session = app->session_.get()] {
        return !session->Current().SessionToken.empty();
      },
      nullptr, timing.scheduler);
  // Must precede ConsoleDeps, which copies the raw console_updater_ pointer; in the other order
  // the console would be handed null.
  app->BuildUpdater();
  app->ui_ =
      std::make_unique<ui::Server>(app->ConsoleDeps(), app->timing_.console);
  // The raw pointer stays good when the unique_ptr is returned, since moving it does not move the
  // App itself.
  app->ui_->SetRestart([raw = app.get()] { return raw->restartSelf(); });
  return app;
}

namespace {

// The updater as the console uses it: the check's manifest travels in the
// console's record to the install.
class ConsoleUpdater final : public ui::Updater {
 public:
  explicit ConsoleUpdater(selfupdate::Updater& updater) : updater_(updater) {}

  bool Enabled() const override { return updater_.Enabled(); }
  Result<ui::UpdateCheck> Check(const Context& ctx) override {
    Result<selfupdate::CheckResult> r = updater_.Check(ctx);
    if (!r) return std::move(r).error();
    ui::UpdateCheck c;
    c.UpdateAvailable = r->UpdateAvailable;
    c.CurrentVersion = r->CurrentVersion;
    c.LatestVersion = r->LatestVersion;
    c.Notes = r->Notes;
    c.Mandatory = r->Mandatory;
    c.Note = r->Note;
    // Moved last, after the fields above were copied out of r. The console carries the result as
    // an opaque pointer that Apply casts back, so the install uses exactly the manifest that was
    // checked.
    c.offer = std::make_shared<selfupdate::CheckResult>(*std::move(r));
    return c;
  }
  korvane::Status Apply(const Context& ctx, const ui::HealthCheck& health,
                        const ui::UpdateCheck& check) override {
    // The cast is unchecked: the offer must be one that Check stored. An UpdateCheck without an
    // offer gives null and ends in the error below.
    auto offer =
        std::static_pointer_cast<const selfupdate::CheckResult>(check.offer);
    if (!offer) return Error("update: no update to apply");
    return updater_.Apply(ctx, health, *offer);
  }

 private:
  selfupdate::Updater& updater_;
};

}  // namespace

// Builds the updater once, from New, so a feed changed in the settings counts from the next start.
// The settings' feed wins over the release's. Bad keys or feeds are logged and replaced by empty
// values instead of failing the start.
void App::BuildUpdater() {
  const std::string from_settings = store_->Current().UpdateFeedURL;
  const std::string feed =
      from_settings.empty() ? release_.update_feed : from_settings;
  selfupdate::Options options;
  options.current_version = release_.version;
  if (program_) options.program_path = *program_;
  Result<std::string> pem =
      selfupdate::PublicKeyPEMFromBase64(release_.update_key_base64);
  if (!pem) {
    Logf("connector: auto-update disabled: {}", pem.error());
    // An empty key takes the error's place because *pem is read twice below, for the updater and
    // for the log line.
    pem = std::string();
  }
  auto updater = selfupdate::Updater::New(feed, *pem, options);
  if (!updater) {
    Logf("connector: auto-update disabled: {}", updater.error());
    // The value() call below relies on New accepting an empty feed and key.
    updater = selfupdate::Updater::New("", "", options);
  }
  updater_ = std::move(updater).value();
  if (updater_->Enabled()) {
    Logf("connector: auto-update armed (feed {}, current v{})", feed,
         release_.version);
  } else {
    // Reports the configured feed and key, even when the updater itself was built from blanks
    // after an error.
    Logf(
        "connector: auto-update INERT (feed set: {}, pinned key set: {}) — "
        "updates must be installed manually",
        !feed.empty(), !pem->empty());
  }
  console_updater_ = std::make_unique<ConsoleUpdater>(*updater_);
}

// Sleep gives false once the context has ended, so a cancel during a pause leaves without another
// pass. The pause is counted from the end of a pass: one that takes ten minutes moves the next by
// ten minutes.
void App::autoUpdateLoop(const Context& ctx) {
  if (!ctx.Sleep(timing_.update_first)) return;
  UpdatePass(ctx);
  while (ctx.Sleep(timing_.update_every)) UpdatePass(ctx);
}

// Errors are logged and dropped here; the next pass starts over with a fresh check.
void App::UpdatePass(const Context& ctx) {
  if (!store_->Current().AutoUpdate) return;
  Result<selfupdate::CheckResult> check = updater_->Check(ctx);
  if (!check) {
    Logf("update: check failed: {}", check.error());
    return;
  }
  if (!check->UpdateAvailable) return;
  Logf("update: applying {} -> {}", check->CurrentVersion,
       check->LatestVersion);
  korvane::Status applied = updater_->Apply(
      ctx,
      [limit = timing_.health_check_limit](const std::filesystem::path& p) {
        return healthCheckNewBinary(p, limit);
      },
      *check);
  if (!applied) {
    Logf("update: apply failed (rolled back if needed): {}", applied.error());
    return;
  }
  Logf("update: applied {}; restart to run the new version",
       check->LatestVersion);
}

// Everything handed over is a raw pointer or captures one. ui_ is declared after the services it
// uses and so is destroyed before them.
ui::Deps App::ConsoleDeps() {
  ui::Deps d;
  d.Settings = store_.get();
  d.Session = session_.get();
  d.Auth = auth_.get();
  d.Provision = provision_.get();
  d.Status = status_.get();
  d.Gateway = gateway_.get();
  d.State = state_.get();
  d.Updater = console_updater_.get();
  d.RunNow = [this] { TriggerSyncNow(); };
  d.RunNowCompany = [this](std::string c) {
    TriggerSyncNowCompany(std::move(c));
  };
  d.ResyncNow = [this] { TriggerResyncNow(); };
  d.ResyncCompany = [this](std::string c) {
    TriggerResyncCompany(std::move(c));
  };
  sync::Scheduler* scheduler = scheduler_.get();
  d.StopSyncCompany = [scheduler](std::string_view c) {
    return scheduler->StopCompany(c);
  };
  d.CurrentCompany = [scheduler] { return scheduler->CurrentCompany(); };
  d.WhileTallyIdle = [scheduler](const std::function<void()>& work) {
    return scheduler->WhileIdle(work);
  };
  d.StopSync = [scheduler] { return scheduler->StopInFlight(); };
  d.StopSyncThen = [scheduler](const std::function<void()>& work) {
    return scheduler->StopThen(work);
  };
  d.OpenBrowser = [](std::string_view url) { return openBrowser(url); };
  d.UpdateHealthCheck = [limit = timing_.health_check_limit](
                            const std::filesystem::path& program) {
    return healthCheckNewBinary(program, limit);
  };
  return d;
}

// A program that cannot be started, one that runs out of time and one with a non-zero exit all
// give the same error shape. Exit status 1 with the output "no disk" reads "new binary failed
// self-check: exit status 1 (no disk)".
Status healthCheckNewBinary(const std::filesystem::path& program,
                            std::chrono::milliseconds limit) {
  Result<platform::ProcessOutcome> ran =
      platform::RunWithDeadline(program, {"-selfcheck"}, limit);
  if (!ran) {
    return Errorf("new binary failed self-check: {} ({})", ran.error(), "");
  }
  if (ran->exit_code == 0 && !ran->timed_out) return OkStatus();
  // A timeout is named first, because the exit code of a killed program says nothing about its
  // self-check.
  const std::string failure =
      ran->timed_out ? fmt::format("no answer within {}", FormatDuration(limit))
                     : fmt::format("exit status {}", ran->exit_code);
  return Errorf("new binary failed self-check: {} ({})", failure, ran->output);
}

korvane::Status App::restartSelf() {
  const Result<std::filesystem::path>& exe = program_;
  if (!exe) return Wrapf(exe.error(), "cannot locate my own executable: {}");
  // The order matters: the console and loops stop, then the instance lock is released, and only
  // then does the new copy start. Started earlier, it could find the lock still held and quit.
  Shutdown();
  if (ReleaseInstance) ReleaseInstance();
  std::filesystem::path folder = exe->parent_path();
  // A bare file name has an empty parent path, which cannot serve as a working folder.
  if (folder.empty()) folder = ".";
  if (korvane::Status s = platform::StartDetached(*exe, Arguments, folder);
      !s) {
    return Wrapf(s.error(), "could not start the new version: {}");
  }
  Logf("connector: restarting as a new copy of {}", exe->string());
  // The pause lets the console's answer to the restart reach the page.
  std::thread([pause = timing_.restart_exit_pause] {
    std::this_thread::sleep_for(pause);
    // _Exit runs no destructors and no atexit handlers, so ~App does not run on this path. The
    // thread captures only the pause and needs nothing from the App.
    std::_Exit(0);
  }).detach();
  return OkStatus();
}

void App::HandleStartupTicket(std::string_view ticket) {
  if (ticket.empty()) return;
  auto [ctx, release] =
      WithTimeout(Context::Background(), std::chrono::seconds(30));
  ui_->HoldStartupTicket(ctx, ticket);
  release();
}

App::~App() {
  // Shutdown comes first so that the console stops handing in triggers. The cancel must precede
  // JoinAll, which could otherwise wait out a resync's limit of six hours.
  Shutdown();
  triggers_.second();
  trigger_tasks_.JoinAll();
}

Result<std::pair<std::string, std::function<void()>>> App::StartBackground(
    const Context& ctx) {
  Result<std::string> address = ui_->Start();
  if (!address) return std::move(address).error();
  auto [background, cancel] = WithCancel(ctx);
  // A context serves as a one-shot "loop has returned" signal, because Shutdown needs a wait with
  // a time limit and std::thread::join has none.
  auto [done, fire_done] = WithCancel(Context::Background());
  {
    // Held until both threads are stored, so a concurrent Shutdown sees either none of them or
    // all.
    std::lock_guard lock(shutdown_mu_);
    loop_cancel_ = cancel;
    loop_done_ = std::make_shared<Context>(done);
    loop_ = std::thread([this, background = background, fire_done] {
      scheduler_->Run(background);
      fire_done();
    });
    if (updater_->Enabled()) {
      update_loop_ = std::thread(
          [this, background = background] { autoUpdateLoop(background); });
    }
  }
  Logf("connector: config page at {}", *address);
  // The caller gets the same cancel that Shutdown uses; calling it ends the loops but leaves the
  // console up.
  return std::make_pair(*address, cancel);
}

void App::Shutdown() {
  std::lock_guard lock(shutdown_mu_);
  if (ui_) {
    auto [console, release] =
        WithTimeout(Context::Background(), timing_.console_stop);
    ui_->Stop(console);
    release();
  }
  if (loop_cancel_) loop_cancel_();
  // Null before StartBackground, when there is nothing to wait for. Only the sync loop is timed.
  if (loop_done_ && !loop_done_->WaitFor(timing_.loop_stop)) {
    Logf("connector: sync cycle still running after {}; exiting anyway",
         FormatDuration(timing_.loop_stop));
    // Detached because destroying a joinable std::thread terminates the process.
    if (loop_.joinable()) loop_.detach();
    if (update_loop_.joinable()) update_loop_.detach();
    return;
  }
  if (loop_.joinable()) loop_.join();
  // A pass in progress ends at its next look at the cancelled context.
  if (update_loop_.joinable()) update_loop_.join();
}

// An empty company stands for all ticked ones. The time limit starts when the task runs, and its
// context descends from triggers_, which is how the destructor reaches a cycle in progress.
void App::Trigger(bool full, std::string company,
                  std::chrono::milliseconds limit) {
  trigger_tasks_.Start([this, full, company = std::move(company), limit] {
    auto [ctx, release] = WithTimeout(triggers_.first, limit);
    (void)scheduler_->TryRunOnceCompany(ctx, full, company);
    release();
  });
}

void App::TriggerSyncNow() { Trigger(false, "", timing_.sync_now_limit); }
void App::TriggerResyncNow() { Trigger(true, "", timing_.resync_now_limit); }
void App::TriggerSyncNowCompany(std::string company) {
  Trigger(false, std::move(company), timing_.sync_now_limit);
}
void App::TriggerResyncCompany(std::string company) {
  Trigger(true, std::move(company), timing_.resync_now_limit);
}

// An empty snapshot gives "{}". A zero LastSyncedAt is written as "0001-01-01T00:00:00Z", not left
// out.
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
