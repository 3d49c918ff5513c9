/*
 * Runs the local console server: it binds a port, decides which requests may pass, sends them to
 * handlers by path, and answers for status, settings and the console key. Start readies the key,
 * listens, records the address and then spawns the installation watch; Stop closes the listener,
 * cancels the shared life context and joins the tasks. Handle checks no key, so a request must
 * have passed Admit first. mu_ guards the key, the address and the listener, while the
 * reachability cache and the spawning of tasks have locks of their own.
 */
#include "ui/server.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "account/rules.h"
#include "auth/session.h"
#include "config/console_key.h"
#include "config/settings.h"
#include "core/build_config.h"
#include "core/file_util.h"
#include "core/gofmt.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "core/timeutil.h"
#include "crypto/secrets.h"
#include "crypto/sha256.h"
#include "diaglog/diaglog.h"
#include "state/cursor_store.h"
#include "sync/engine.h"
#include "sync/status.h"
#include "tally/client.h"
#include "tally/gateway.h"
#include "ui/http.h"
#include "ui/request.h"

namespace korvane::ui {

// Handle compares whole paths with this table, and RoutePaths lists the same rows, so a new
// handler needs a row here. The table says nothing of methods: a handler that accepts only some
// must check for itself.
const Server::Route Server::kRoutes[] = {
    {"/", &Server::handleIndex},
    {"/api/settings", &Server::handleSettings},
    {"/api/status", &Server::handleStatus},
    {"/api/meta", &Server::handleMeta},
    {"/api/session", &Server::handleSession},
    {"/api/auth/signin", &Server::handleSignIn},
    {"/api/auth/ticket", &Server::handleAuthTicket},
    {"/api/auth/logout", &Server::handleLogout},
    {"/api/auth/held", &Server::handleHeldSignIn},
    {"/api/tally/companies", &Server::handleDetectCompanies},
    {"/api/provision/company", &Server::handleProvisionCompany},
    {"/api/sync/run", &Server::handleRunNow},
    {"/api/sync/resync", &Server::handleResyncNow},
    {"/api/sync/pause", &Server::handleSyncPause},
    {"/api/sync/stop", &Server::handleSyncStop},
    {"/api/company/auto", &Server::handleCompanyAuto},
    {"/api/system", &Server::handleSystem},
    {"/api/diag/license", &Server::handleDiagLicense},
    {"/api/diag/log", &Server::handleDiagLog},
    {"/api/company/clear", &Server::handleCompanyClear},
    {"/api/company/delete", &Server::handleCompanyDelete},
    {"/api/company/deletions", &Server::handleHeldDeletion},
    {"/api/diag/outstanding", &Server::handleDiagOutstanding},
    {"/api/update/check", &Server::handleUpdateCheck},
    {"/api/update/apply", &Server::handleUpdateApply},
    {"/api/update/restart", &Server::handleUpdateRestart},
    {"/api/console/key", &Server::handleConsoleKey},
};

std::vector<std::string_view> Server::RoutePaths() {
  std::vector<std::string_view> paths;
  for (const Route& route : kRoutes) paths.push_back(route.path);
  return paths;
}

std::filesystem::path PortFilePath(const std::filesystem::path& settings_path) {
  return config::SiblingPath(settings_path, "ui.port");
}

Server::Server(Deps deps, ServerOptions options)
    : d_(std::move(deps)), options_(std::move(options)) {}

// Gives running requests three seconds. After an earlier Stop this one returns at once.
Server::~Server() {
  auto [ctx, release] =
      WithTimeout(Context::Background(), std::chrono::seconds(3));
  Stop(ctx);
  release();
}

void Server::SetRestart(std::function<korvane::Status()> restart) {
  d_.Restart = std::move(restart);
}

std::string Server::addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

Result<std::string> Server::Start() {
  std::string key;
  // Without a settings path the key stays empty, and Admit then lets through only the page's own
  // files.
  if (d_.Settings && !d_.Settings->Path().empty()) {
    Result<std::string> kept = config::EnsureConsoleKey(d_.Settings->Path());
    if (!kept) return std::move(kept).error();
    key = *std::move(kept);
  }
  int port =
      d_.Settings ? static_cast<int>(d_.Settings->Current().ConfigPort) : 0;
  // A configured port of 0 means the default one.
  if (port == 0) port = options_.default_port;
  Result<std::unique_ptr<Http>> http = Http::Listen(*this, port);
  if (!http) return Wrapf(http.error(), "bind config server: {}");

  std::filesystem::path port_file;
  const std::string address = (*http)->address();
  if (d_.Settings && !d_.Settings->Path().empty()) {
    const std::filesystem::path path = PortFilePath(d_.Settings->Path());
    // Failing to record the address does not stop the console. port_file then stays empty, so Stop
    // will not remove a file this run did not write.
    if (Status s = WriteFileAtomic(path, address); !s) {
      Logf("ui: could not record port for deep-link handoff: {}", s.error());
    } else {
      port_file = path;
    }
  }
  {
    // The key and address are stored before Serve, so the first request already finds the key that
    // Admit compares with.
    std::lock_guard lock(mu_);
    key_ = std::move(key);
    addr_ = address;
    portFile_ = port_file;
    http_ = std::move(*http);
    http_->Serve();
  }
  Spawn([this](const Context& ctx) { watchInstallation(ctx); });
  return "http://" + address + "/";
}

void Server::Stop(const Context& ctx) {
  std::unique_ptr<Http> http;
  std::filesystem::path port_file;
  {
    // The listener is moved out and mu_ released before Shutdown, because requests still being
    // finished may need mu_, as Admit does.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    http = std::move(http_);
    port_file = std::exchange(portFile_, {});
  }
  // Requests still running when the deadline passes are cancelled, so
  // that the graceful close cannot outlast it by more than their reaction.
  auto unregister = ctx.AfterFunc(life_.second);
  if (http) http->Shutdown();
  // Needed even after a graceful close: watchInstallation ends only with this context, and JoinAll
  // would otherwise wait for it without end.
  life_.second();
  unregister();
  {
    // Spawn checks the life context under this lock, so no task can start
    // once the join below has begun.
    std::lock_guard lock(spawn_mu_);
  }
  tasks_.JoinAll();
  if (!port_file.empty()) (void)RemoveFile(port_file);
}

void Server::Spawn(std::function<void(const Context&)> work) {
  std::lock_guard lock(spawn_mu_);
  // Work handed over after the stop is dropped without notice to the caller.
  if (life_.first.Done()) return;
  // The task owns its copy of the work and the context, so nothing of the caller's needs to
  // outlive this call.
  tasks_.Start([work = std::move(work), ctx = life_.first] { work(ctx); });
}

namespace {

// The page's own files, which anybody may load: the page holds nothing
// secret, and a browser cannot send the key when it opens an address.
const PageFile* PublicFile(std::string_view path) {
  for (const PageFile& f : PageFiles()) {
    // index.html is served only as "/", not under its own name. Other files need a slash and the
    // exact name: for a file app.js, "/app.js" has 7 bytes, which is 6 + 1, and the rest after the
    // slash is equal.
    if (f.name == "index.html"
            ? path == "/"
            : path.size() == f.name.size() + 1 && path.starts_with('/') &&
                  path.substr(1) == f.name) {
      return &f;
    }
  }
  return nullptr;
}

std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::optional<Reply> Server::Admit(const Request& req, int port) {
  // This gate comes before the test for public files, so it holds for them too.
  if (auto refusal = GateRefusal(req, port)) {
    refusals_.Refused(req.method + " " + req.path + ": " + *refusal);
    return jsonError(403, *refusal);
  }
  if (PublicFile(req.path) != nullptr) return std::nullopt;
  std::string key;
  {
    // Copied under the lock, since replaceConsoleKey may change the key while requests run.
    std::lock_guard lock(mu_);
    key = key_;
  }
  const std::string given = req.Header(config::kConsoleKeyHeader);
  // The test for an empty key matters: a request without the header gives empty text, which would
  // otherwise equal a key that was never set.
  if (!key.empty() && crypto::ConstantTimeEqual(given, key)) {
    return std::nullopt;
  }
  refusals_.Refused(req.method + " " + req.path + ": " +
                    (given.empty() ? "no console key" : "a wrong console key"));
  return jsonError(401,
                   "this console answers only its user: send the header "
                   "X-Korvane-Key with the key kept in console.key beside "
                   "the connector's settings.json");
}

Reply Server::Handle(const Request& req) {
  for (const Route& route : kRoutes) {
    if (route.path == req.path) return (this->*route.handler)(req);
  }
  // Page files other than "/" have no row in the table and are found here; an unknown path gets
  // its 404 from handleIndex.
  return handleIndex(req);
}

namespace {

// Company -> entity type ("vouchers", "ledgers", ...) -> the deletion that
// waits for the user's consent: how many, a few GUIDs, since when, and the
// digest the consent must name.
sync::EncodedJson HeldDeletionsJson(const state::Store& state) {
  sync::EncodedJson out;
  JsonWriter w(&out.text);
  w.BeginObject();
  for (const auto& [name, entities] : state.HeldDeletions()) {
    w.Key(name);
    w.BeginObject();
    for (const auto& [entity, held] : entities) {
      w.Key(entity);
      w.BeginObject();
      w.Field("count", held.Count);
      w.Key("sample");
      w.BeginArray();
      for (const std::string& g : held.Sample) w.String(g);
      w.EndArray();
      w.Field("heldAt", FormatRFC3339(held.HeldAt));
      w.Field("digest", held.Digest);
      w.Field("agreed", held.Agreed);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace

// Looks only at the stored session: a token that is present counts, without asking the cloud
// whether it still holds.
bool Server::signedIn() const {
  return d_.Session != nullptr && !d_.Session->Current().SessionToken.empty();
}

Reply Server::handleIndex(const Request& req) {
  const PageFile* file = PublicFile(req.path);
  if (file == nullptr) {
    // A missing start page is the server's own failure, hence 500, while other unknown paths are
    // the caller's.
    if (req.path == "/") return plainText(500, "config page missing");
    return plainText(404, "404 page not found");
  }
  Reply r;
  r.content_type = std::string(ContentType(file->name));
  // After an update the restarted connector serves new files under the
  // same names: the browser must ask again rather than keep old ones.
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = std::string(file->bytes);
  return r;
}

// Empty text means that nothing was replaced, for want of a settings path or because the new key
// could not be made.
std::string Server::replaceConsoleKey() {
  if (!d_.Settings || d_.Settings->Path().empty()) return "";
  Result<std::string> key = config::NewConsoleKey(d_.Settings->Path());
  if (!key) {
    Logf("ui: the console key could not be replaced: {}", key.error());
    return "";
  }
  {
    // Reached only once the new key exists, so after a failure the old one stays in force. From
    // here on, Admit refuses the old key.
    std::lock_guard lock(mu_);
    key_ = *key;
  }
  Logf(
      "ui: the console key was replaced; pages opened with the old one must "
      "be opened again");
  return *key;
}

// "korvane -open -new-key": whoever held the old key loses the console.
Reply Server::handleConsoleKey(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  const std::string key = replaceConsoleKey();
  if (key.empty()) return jsonError(500, "the console key was not replaced");
  return writeJSON(200, [&](JsonWriter& w) { w.Field("key", key); });
}

Reply Server::handleMeta(const Request&) {
  const std::filesystem::path config_path =
      d_.Settings ? d_.Settings->Path() : std::filesystem::path();
  const std::filesystem::path diag_dir = config_path.empty()
                                             ? std::filesystem::path()
                                             : config::DiagDir(config_path);
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("configPath", config_path.string());
    w.Field("diagDir", diag_dir.string());
    w.Field("logPath", diaglog::Path().string());
    w.Field("version", options_.version);
    w.Field("updateEnabled", d_.Updater != nullptr && d_.Updater->Enabled());
  });
}

Reply Server::handleStatus(const Request& req) {
  sync::StatusSnapshot snap;
  if (d_.Status) snap = d_.Status->Snapshot();
  const bool signed_in = signedIn();
  // Details of past and running syncs are withheld while nobody is signed in; the rest of the
  // snapshot still goes out.
  if (!signed_in) {
    for (std::string_view key : {"lastRun", "cursors", "progress", "booksProof",
                                 "lastRunError", "consecutiveFailures"}) {
      snap.erase(std::string(key));
    }
  }
  snap["signedOut"] = !signed_in;
  if (signed_in && d_.State)
    snap["heldDeletions"] = HeldDeletionsJson(*d_.State);
  // A sign-in waits for the user's answer (its account: /api/session).
  snap["signInHeld"] = heldSession(false) != nullptr;
  bool busy = false;
  if (auto it = snap.find("syncing"); it != snap.end()) {
    // get_if gives null when the entry holds another type, which then counts as not syncing.
    const bool* syncing = std::get_if<bool>(&it->second);
    busy = syncing != nullptr && *syncing;
  }
  if (signed_in && d_.CurrentCompany) {
    std::string current = d_.CurrentCompany();
    // A company being worked on counts as busy even if the snapshot does not say so, which keeps
    // tallyStateCached from sending Tally a request.
    busy = busy || !current.empty();
    snap["currentCompany"] = std::move(current);
  }
  const tallyState state = tallyStateCached(req.ctx, busy);
  // Unknown means there is no gateway, so both Tally fields are left out rather than guessed. Busy
  // counts as online: its port is open even though Tally gives no answer.
  if (state != tallyState::Unknown) {
    const bool online = state != tallyState::Offline;
    snap["tallyOnline"] = online;
    snap["tallyBusy"] = state == tallyState::Busy;
    if (d_.Status) d_.Status->SetTallyOnline(online);
  }
  Reply r;
  r.content_type = "application/json";
  r.body = sync::EncodeJson(snap) + "\n";
  return r;
}

// Needs a gateway: tallyStateCached checks for one before calling. The probe has its own time
// limit within that of the caller.
bool Server::portOpen(const Context& ctx) {
  auto [probe, release] = WithTimeout(ctx, options_.port_probe);
  const bool open = d_.Gateway->client().PortOpen(probe);
  release();
  return open;
}

// The busy path neither reads nor fills the cache, so a state seen during a sync is not kept for
// the calls after it.
Server::tallyState Server::tallyStateCached(const Context& ctx, bool busy) {
  if (d_.Gateway == nullptr) return tallyState::Unknown;
  // While a cycle runs, Tally gets no request from the console at all.
  if (busy) return portOpen(ctx) ? tallyState::Busy : tallyState::Offline;
  {
    // Released before the probe, so that a slow Tally does not hold up callers at this lock.
    std::lock_guard lock(reachMu_);
    if (reachAt_ && options_.now() - *reachAt_ < options_.reach_cache) {
      return reachVal_;
    }
  }
  tallyState state;
  {
    auto [probe, release] = WithTimeout(ctx, options_.reach_probe);
    // An answer means Online. Without one the port decides: open is Busy, closed is Offline.
    const bool answered = d_.Gateway->Reachable(probe);
    release();
    if (answered) {
      state = tallyState::Online;
    } else {
      state = portOpen(ctx) ? tallyState::Busy : tallyState::Offline;
    }
  }
  std::lock_guard lock(reachMu_);
  // Taken after the probe, so the time spent waiting for Tally does not shorten the life of the
  // cached value.
  reachAt_ = options_.now();
  reachVal_ = state;
  return state;
}

namespace {

// The version of a settings record that a save must name in If-Match: it
// changes with every field, the sync keys included, so that a save made on
// an older read (another tab's save, a sign-out, the engine clearing a
// rejected key or following a renamed company) is refused.
std::string SettingsTag(const config::Settings& s) {
  // The quotes belong to the tag, as HTTP requires of an ETag, and If-Match must bring them back
  // unchanged. The first 32 hex digits keep 128 bits of the digest.
  return "\"" + crypto::Sha256Hex(config::EncodeSettings(s)).substr(0, 32) +
         "\"";
}

// The record as the page reads it, without its sync keys, with its tag.
Reply SettingsReply(int status, const config::Settings& s) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.headers.emplace_back("ETag", SettingsTag(s));
  r.body = config::EncodeSettingsWithoutKeys(s) + "\n";
  return r;
}

}  // namespace

Reply Server::handleSettings(const Request& req) {
  if (req.method == "GET") {
    if (!d_.Settings) return jsonError(500, "no settings store");
    return SettingsReply(200, d_.Settings->Current());
  }
  if (req.method != "POST") return methodNotAllowed();
  const std::string tag(TrimSpace(req.Header("If-Match")));
  // Without a tag there is no telling which version the page edited, so the save is refused before
  // the body is read.
  if (tag.empty()) {
    return jsonError(428,
                     "a settings save needs If-Match with the ETag of the "
                     "settings it changes");
  }
  Result<config::Settings> next = config::DecodeWholeSettings(req.body);
  if (!next) return jsonError(400, "invalid JSON: " + next.error().text());
  if (!d_.Settings) return jsonError(500, "no settings store");
  std::optional<config::Settings> old, stale;
  std::vector<std::string> problems;
  Status saved = d_.Settings->Update([&](config::Settings& s) {
    // Compared inside the update, on the very record about to be replaced, and not on an earlier
    // copy.
    if (SettingsTag(s) != tag) {
      stale = s;
      return Status(Error("the settings changed since they were read"));
    }
    // Must come before the assignment below: the page was given the record without its sync keys,
    // so what it sends back cannot simply take the record's place.
    config::KeepServerOwnedFields(s, *next);
    // Problems do not block the save; they are returned beside "saved": true for the page to show.
    problems = next->Validate();
    old = s;
    s = *next;
    return OkStatus();
  });
  // Tested before `saved`, because a stale tag also makes the update fail and would otherwise end
  // as a 500. The 409 carries the current record and tag, so the page can start from them.
  if (stale) return SettingsReply(409, *stale);
  if (!saved) return jsonError(500, saved.error().text());
  // `old` is filled here: both a stale tag and a failed update have returned by now.
  if (d_.State) account::MarkChangedPeriods(*d_.State, *old, *next);
  Reply r = writeJSON(200, [&](JsonWriter& w) {
    w.Field("saved", true);
    w.Key("problems");
    // No problems is written as null, not as an empty array.
    if (problems.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const std::string& p : problems) w.String(p);
    w.EndArray();
  });
  // The new tag lets the page save again without reading the settings first.
  r.headers.emplace_back("ETag", SettingsTag(*next));
  return r;
}

}  // namespace korvane::ui
