// The application object: builds every long-lived service once, starts the
// background work and stops it in order.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/release.h"
#include "auth/client.h"
#include "auth/session.h"
#include "cloud/sync_client.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/task_group.h"
#include "provision/client.h"
#include "selfupdate/updater.h"
#include "state/cursor_store.h"
#include "sync/engine.h"
#include "sync/scheduler.h"
#include "sync/status.h"
#include "tally/client.h"
#include "tally/gateway.h"
#include "ui/server.h"

namespace korvane::app {

// Pauses and limits of the orderly stop and of the sync loop; tests
// shrink them.
struct Timing {
  std::chrono::milliseconds console_stop = std::chrono::seconds(3);
  std::chrono::milliseconds loop_stop = std::chrono::seconds(20);
  // Deadlines of the cycles that the four sync-now triggers start.
  std::chrono::milliseconds sync_now_limit = std::chrono::hours(2);
  std::chrono::milliseconds resync_now_limit = std::chrono::hours(6);
  sync::SchedulerTiming scheduler;
  sync::EngineOptions engine;
  ui::ServerOptions console;
  // A self-check run of a new program file, and the pause before this
  // process ends once its replacement has started.
  std::chrono::milliseconds health_check_limit = std::chrono::seconds(15);
  // The update loop's first pass after start, and the pause between passes.
  std::chrono::milliseconds update_first = std::chrono::minutes(2);
  std::chrono::milliseconds update_every = std::chrono::hours(6);
  std::chrono::milliseconds restart_exit_pause =
      std::chrono::milliseconds(1500);
};

// Not thread-safe for construction; the services it owns guard themselves.
// Shutdown may be called more than once and from any thread.
class App {
 public:
  // Builds the services for the settings file at `settings_path` (empty:
  // the default path). Starts the diagnostic log in the diagnostic folder
  // beside that file (config::DiagDir), where failed requests are dumped
  // too. Starts no listener and no task. Errors of the stores are returned
  // unchanged.
  static Result<std::unique_ptr<App>> New(
      const std::filesystem::path& settings_path, Timing timing = {},
      Release release = {});
  ~App();

  // Starts the console, then the background work under `ctx`: the sync
  // loop. Gives the console page's address and a function that cancels the
  // background context. Errors: the console's ("bind config server: %w");
  // nothing is started then.
  Result<std::pair<std::string, std::function<void()>>> StartBackground(
      const Context& ctx);

  // Stops the background work: the console within its deadline, then the
  // sync loop, waited for at most the loop-stop limit.
  void Shutdown();

  // Exchanges a sign-in ticket given at start-up (nothing for an empty
  // one), within 30 s, into a session that the console holds until the
  // user accepts it there: no page can have started that sign-in, and any
  // web page can open a sign-in link. The outcome is logged.
  void HandleStartupTicket(std::string_view ticket);

  // Each starts one sync cycle on a task of its own and returns at once:
  // all ticked companies or one, normally or as a full resync. A cycle
  // already running makes the scheduler refuse (and log). The tasks do not
  // end with Shutdown; the App waits for them when it is destroyed, after
  // cancelling them.
  void TriggerSyncNow();
  void TriggerResyncNow();
  void TriggerSyncNowCompany(std::string company);
  void TriggerResyncCompany(std::string company);

  config::Store& Store() { return *store_; }
  auth::Store& Session() { return *session_; }
  auth::Client& Auth() { return *auth_; }
  provision::Client& Provision() { return *provision_; }
  tally::Gateway& Gateway() { return *gateway_; }
  cloud::Client& Cloud() { return *cloud_; }
  state::Store& State() { return *state_; }
  sync::Engine& Engine() { return *engine_; }
  sync::Scheduler& Scheduler() { return *scheduler_; }
  sync::Status& Status() { return *status_; }
  ui::Server& UI() { return *ui_; }
  selfupdate::Updater& Updater() { return *updater_; }

  // Releases the single-instance lock; may be empty.
  std::function<void()> ReleaseInstance;
  // This process's arguments after the program name, given again to the
  // copy that a restart starts. Set by the entry point.
  std::vector<std::string> Arguments;

  // Stops this copy and starts the program file in its place, with the same
  // arguments, in the program's folder; this process ends shortly after.
  // Errors (nothing is stopped for the first): "cannot locate my own
  // executable: %w"; "could not start the new version: %w", after which
  // the services stay stopped and the process waits for its stop signal.
  korvane::Status restartSelf();

  // Checks the feed after `update_first`, then every `update_every`, and
  // installs a newer version when the settings allow automatic updates
  // (read at every pass). Returns when `ctx` ends. Never restarts.
  void autoUpdateLoop(const Context& ctx);

 private:
  App() = default;
  // The console's services and callables, this App's triggers among them.
  ui::Deps ConsoleDeps();
  void BuildUpdater();
  void UpdatePass(const Context& ctx);
  void Trigger(bool full, std::string company, std::chrono::milliseconds limit);

  Timing timing_;
  Release release_;
  // The program file, found at start: an installed update moves the
  // running file aside, and the restart and later updates must name the
  // path that now holds the new one.
  Result<std::filesystem::path> program_ = Error("not looked up");
  // In the order they are built; each may refer to those before it.
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<auth::Store> session_;
  std::unique_ptr<auth::Client> auth_;
  std::unique_ptr<provision::Client> provision_;
  std::unique_ptr<state::Store> state_;
  std::unique_ptr<tally::Client> tally_;
  std::unique_ptr<tally::Gateway> gateway_;
  std::unique_ptr<cloud::Client> cloud_;
  std::unique_ptr<sync::Status> status_;
  std::unique_ptr<sync::Engine> engine_;
  std::unique_ptr<sync::Scheduler> scheduler_;
  std::unique_ptr<selfupdate::Updater> updater_;
  std::unique_ptr<ui::Updater> console_updater_;  // The console's view of it.
  std::unique_ptr<ui::Server> ui_;

  // Set by StartBackground before its tasks start; read-only afterwards.
  std::function<void()> loop_cancel_;
  std::shared_ptr<Context>
      loop_done_;  // Ends when the background loop returns.

  std::mutex shutdown_mu_;   // Makes concurrent Shutdown calls take turns.
  std::thread loop_;         // Guarded by shutdown_mu_ once started.
  std::thread update_loop_;  // Guarded by shutdown_mu_ once started.

  // Ends the trigger tasks when the App goes away.
  std::pair<Context, std::function<void()>> triggers_ =
      WithCancel(Context::Background());
  TaskGroup trigger_tasks_;
};

// Runs the program file at `program` with "-selfcheck" and passes when it
// exits 0 within `limit` (killed then). Error: "new binary failed
// self-check: %v (%s)" with the failure and the program's output.
Status healthCheckNewBinary(const std::filesystem::path& program,
                            std::chrono::milliseconds limit);

// The cursor map shown by the status board: company -> entity -> an object
// with exactly "lastAlterId", "lastSyncedAt", "lastCount", "lastWindowTo".
void WriteCursorsForUI(JsonWriter& w, const state::Snapshot& cursors);
std::string CursorsForUI(const state::Store& store);

}  // namespace korvane::app
