// The console: a small web server on 127.0.0.1 that serves the page and
// the JSON API through which the user signs in, chooses companies, changes
// settings, starts and stops syncs and reads diagnostics. It has no sign-in
// of its own; every request first passes a gate that refuses other web
// sites and other host names, and everything but the page's own files
// needs the console key (see gate.h and config/console_key.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_config.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task_group.h"
#include "ui/gate.h"

namespace korvane {
namespace auth {
class Client;
class Store;
struct Session;
}  // namespace auth
namespace config {
class Store;
struct Settings;
}  // namespace config
namespace provision {
class Client;
}  // namespace provision
namespace state {
class Store;
}  // namespace state
namespace sync {
class Status;
}  // namespace sync
namespace tally {
class Gateway;
struct LicenseInfo;
}  // namespace tally
}  // namespace korvane

namespace korvane::ui {

// What an update check found, as the page is told it.
struct UpdateCheck {
  bool UpdateAvailable = false;  // "updateAvailable"
  std::string CurrentVersion;    // "currentVersion"
  std::string LatestVersion;     // "latestVersion", omitted when empty
  std::string Notes;             // "notes", omitted when empty
  bool Mandatory = false;        // "mandatory", omitted when false
  // "note", omitted when empty: why no update is offered although one may
  // exist (an installation the package manager updates).
  std::string Note;
  // The updater's own record of what to install, handed back to Apply.
  std::shared_ptr<const void> offer;
};

// Checks a freshly downloaded program file before it replaces this one.
using HealthCheck = std::function<Status(const std::filesystem::path&)>;

// The self-updater as the console uses it. Thread-safe.
class Updater {
 public:
  virtual ~Updater() = default;
  // A feed address and a verification key are both set.
  virtual bool Enabled() const = 0;
  virtual Result<UpdateCheck> Check(const Context& ctx) = 0;
  // Installs what `check` offered; the running program goes on running.
  virtual Status Apply(const Context& ctx, const HealthCheck& health,
                       const UpdateCheck& check) = 0;
};

// The services and callables the shell hands the console. Handlers test
// each before use; what a handler does without one is its own to say.
// Every service must outlive the server.
struct Deps {
  config::Store* Settings = nullptr;
  auth::Store* Session = nullptr;
  auth::Client* Auth = nullptr;
  provision::Client* Provision = nullptr;
  sync::Status* Status = nullptr;
  tally::Gateway* Gateway = nullptr;
  state::Store* State = nullptr;
  ui::Updater* Updater = nullptr;
  std::function<void()> RunNow;
  std::function<void(std::string)> RunNowCompany;
  std::function<void()> ResyncNow;
  std::function<void(std::string)> ResyncCompany;
  // Gives (stopped, the running cycle's company when it was left alone).
  std::function<std::pair<bool, std::string>(std::string_view)> StopSyncCompany;
  std::function<std::string()> CurrentCompany;
  // Runs the work only while no sync cycle holds Tally; false when one did.
  std::function<bool(const std::function<void()>&)> WhileTallyIdle;
  std::function<bool()> StopSync;
  // Stops the running sync cycle, waits for it to end, and runs the work
  // while none can start; gives whether one was stopped.
  std::function<bool(const std::function<void()>&)> StopSyncThen;
  HealthCheck UpdateHealthCheck;
  std::function<korvane::Status()> Restart;
  // Opens an address in the user's browser; false when it could not (or
  // this build cannot), so that the page says what really happened.
  std::function<bool(std::string_view)> OpenBrowser;
};

// Limits and pauses of the console; tests shrink them.
struct ServerOptions {
  using Duration = std::chrono::milliseconds;
  int default_port = 8420;  // Used when the settings give port 0.
  std::string version = std::string(build::kVersion);  // This program's.
  Duration reach_cache = std::chrono::seconds(10);
  Duration port_probe = std::chrono::seconds(3);
  Duration reach_probe = std::chrono::seconds(12);
  Duration watch_first = std::chrono::seconds(30);
  Duration watch_every = std::chrono::seconds(120);
  Duration install_retry = std::chrono::minutes(10);
  Duration license_cache = std::chrono::minutes(5);
  Duration restart_pause = std::chrono::milliseconds(700);
  // The cloud's "/health" probe of the System screen.
  Duration backend_probe = std::chrono::seconds(10);
  // At most one log line about refused requests this often.
  Duration refusal_log_every = std::chrono::minutes(1);
  // How long after the page's Sign in a ticket counts as that sign-in's,
  // and how long a session for a ticket that came unasked waits for the
  // user's answer.
  Duration signin_window = std::chrono::minutes(10);
  Duration held_for = std::chrono::minutes(10);
  std::function<Context::Clock::time_point()> now = [] {
    return Context::Clock::now();
  };
};

// "ui.port" in the folder of the settings file ("ui.port" alone for an
// empty path): the second copy of the connector reads the console's
// address there.
std::filesystem::path PortFilePath(const std::filesystem::path& settings_path);

struct Request;
struct Reply;

// Thread-safe: handlers run concurrently on the server's pool; each lock
// below guards only its own fields, and none is held across a request to
// Tally or the cloud except the installation attempt lock and the licence
// lock, which serialise whole attempts on purpose and guard no state that
// another handler reads.
class Server {
 public:
  explicit Server(Deps deps, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the console key beside the settings file (making it when there
  // is none), binds 127.0.0.1 at the configured port (a free one when that
  // is taken), writes the port file, starts the installation watcher and
  // serves. Gives "http://" + address + "/". Called once. Errors: the
  // console key's (config/console_key.h), "bind config server: %w".
  Result<std::string> Start();
  // Stops serving within the deadline of `ctx` (requests still running
  // then are cancelled), then removes the port file. Safe to repeat.
  void Stop(const Context& ctx);
  void SetRestart(std::function<korvane::Status()> restart);

  // The bound address, e.g. "127.0.0.1:8420"; empty before Start.
  std::string addr() const;

  // Exchanges the ticket of a sign-in link the program was started with.
  // No sign-in can be pending on a page then, so the session is held until
  // the user accepts or declines it on the page (see handleAuthTicket).
  // The outcome is logged.
  void HoldStartupTicket(const Context& ctx, std::string_view ticket);

  // Answers one request that has passed the gate. The HTTP layer calls it.
  Reply Handle(const Request& req);

  // The paths of the route table, in its order.
  static std::vector<std::string_view> RoutePaths();

  struct Http;  // The HTTP layer, kept out of this header (ui/http.h).

 private:
  enum class tallyState { Unknown = 0, Offline = 1, Busy = 2, Online = 3 };
  using Handler = Reply (Server::*)(const Request&);
  struct Route {
    std::string_view path;
    Handler handler;
  };
  static const Route kRoutes[];

  // The answer that refuses `req`, which reached the console at
  // 127.0.0.1:`port`, or nothing when it may pass: the gate's 403, or 401
  // without the console key. Each refusal is counted in refusals_.
  std::optional<Reply> Admit(const Request& req, int port);

  // The page, meta, status and settings.
  Reply handleIndex(const Request& req);
  Reply handleSettings(const Request& req);
  Reply handleStatus(const Request& req);
  Reply handleMeta(const Request& req);
  Reply handleConsoleKey(const Request& req);
  // A new console key, saved and in force; empty when there is no key
  // file or it could not be written (logged; the old key stays).
  std::string replaceConsoleKey();
  tallyState tallyStateCached(const Context& ctx, bool busy);
  bool portOpen(const Context& ctx);
  bool signedIn() const;

  // Sign-in and the account.
  Reply handleSession(const Request& req);
  Reply handleSignIn(const Request& req);
  Reply handleAuthTicket(const Request& req);
  Reply handleLogout(const Request& req);
  Reply handleHeldSignIn(const Request& req);
  // Whether `session` answers the sign-in the page started (which it then
  // ends): one is pending, and it does not switch from another account.
  bool signInAwaited(const auth::Session& session);
  // Makes `session` the signed-in one, with the clean-up of a sign-in.
  korvane::Status adoptSession(const Context& ctx,
                               const auth::Session& session);
  // Holds `session` for the user's answer, ending any held before.
  void holdSession(const Context& ctx, const auth::Session& session);
  // The held session, unless its time ran out; `take` removes it.
  std::shared_ptr<const auth::Session> heldSession(bool take);

  // Companies.
  Reply handleDetectCompanies(const Request& req);
  Reply handleProvisionCompany(const Request& req);
  Reply handleCompanyAuto(const Request& req);
  Reply handleCompanyClear(const Request& req);
  Reply handleCompanyDelete(const Request& req);
  // Runs `work` once no sync cycle runs and while none can start (Deps'
  // StopSyncThen; the work alone without one); gives whether a cycle was
  // stopped for it.
  bool withSyncStopped(const std::function<void()>& work);
  Reply handleHeldDeletion(const Request& req);
  struct ResolvedCompany;
  std::optional<Reply> companyFromRequest(const Request& req,
                                          ResolvedCompany& out);

  // The Tally installation.
  void watchInstallation(const Context& ctx);
  void registerInstallationIfReady(const Context& ctx);
  std::string ensureInstallation(const Context& ctx);
  void linkCompaniesToInstallation(const Context& ctx, std::string_view id);
  void forgetInstallation();
  std::optional<std::map<std::string, std::string>> cachedLicense(
      const Context& ctx, bool reachable);
  Reply handleDiagLicense(const Request& req);
  // Reads the installation identity from Tally, only while no sync cycle
  // holds it: nothing when one does.
  std::optional<Result<tally::LicenseInfo>> readLicenseWhenIdle(
      const Context& ctx);

  // Sync control and diagnostics.
  Reply handleRunNow(const Request& req);
  Reply handleResyncNow(const Request& req);
  Reply handleSyncPause(const Request& req);
  Reply handleSyncStop(const Request& req);
  Reply handleSystem(const Request& req);
  Reply handleDiagLog(const Request& req);
  Reply handleDiagOutstanding(const Request& req);

  // Updates.
  Reply handleUpdateCheck(const Request& req);
  Reply handleUpdateApply(const Request& req);
  Reply handleUpdateRestart(const Request& req);

  // Starts `work` on a task that Stop waits for.
  void Spawn(std::function<void(const Context&)> work);

  // Constant after construction (Restart aside, set once before Start).
  Deps d_;
  const ServerOptions options_;

  // Ends the watcher and background tasks, and requests still running
  // when Stop's deadline passes.
  std::pair<Context, std::function<void()>> life_ =
      WithCancel(Context::Background());

  RefusalLog refusals_{options_.refusal_log_every, options_.now};

  mutable std::mutex mu_;
  std::unique_ptr<Http> http_;  // Guarded by mu_; absent before Start.
  // Guarded by mu_; empty before Start or without a settings file, when
  // nothing that needs it is admitted.
  std::string key_;
  std::string addr_;                // Guarded by mu_.
  std::filesystem::path portFile_;  // Guarded by mu_; empty when none.
  bool stopped_ = false;            // Guarded by mu_.

  std::mutex reachMu_;
  std::optional<Context::Clock::time_point> reachAt_;  // Guarded by reachMu_.
  tallyState reachVal_ = tallyState::Unknown;          // Guarded by reachMu_.

  // Held for a whole registration attempt, so that attempts take turns;
  // taken before instMu_, never while holding it.
  std::mutex instAttemptMu_;
  std::mutex instMu_;       // Held only to read or write the fields below.
  std::string instID_;      // Guarded by instMu_.
  std::string instSerial_;  // Guarded by instMu_.
  std::optional<Context::Clock::time_point> instTried_;  // Guarded by instMu_.
  // Moves on at every forgetInstallation, so that an attempt begun for
  // the previous account stores nothing.
  uint64_t instGeneration_ = 0;  // Guarded by instMu_.

  // The sign-in the page started, and a session for a ticket that came
  // without one, held for the user's answer.
  std::mutex signinMu_;
  // Guarded by signinMu_.
  std::optional<Context::Clock::time_point> signinStarted_;
  std::shared_ptr<const auth::Session> held_;  // Guarded by signinMu_.
  Context::Clock::time_point heldAt_;          // Guarded by signinMu_.

  std::mutex licMu_;  // Held for a whole refresh.
  std::optional<Context::Clock::time_point> licAt_;        // Guarded by licMu_.
  std::optional<std::map<std::string, std::string>> lic_;  // Guarded by licMu_.

  // The watcher and other background tasks; joined by Stop.
  std::mutex spawn_mu_;  // Orders Spawn against Stop.
  TaskGroup tasks_;
};

}  // namespace korvane::ui
