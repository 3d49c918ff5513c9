/*
 * Runs the console server on loopback and checks over HTTP what it answers, refuses, saves and
 * logs. The fixture opens real settings, session and sync-state stores in a temporary folder, puts
 * a stub in Tally's place and gives the server a clock that the tests move by hand. A test adjusts
 * options_, the stores and the Deps, then calls Start, which copies the options into the server
 * and reads back its address and console key. Requests go through Do, which adds that key; Page
 * adds a browser's own headers and Stranger puts another key in its place. Several tests stop the
 * server themselves, because its threads still use locals of the test.
 */
#include "ui/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/client.h"
#include "auth/session.h"
#include "config/console_key.h"
#include "config/settings.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/strings.h"
#include "diaglog/diaglog.h"
#include "net/http_client.h"
#include "provision/client.h"
#include "state/cursor_store.h"
#include "sync/status.h"
#include "tally/stub_tally_test_util.h"
#include "testing/loopback.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "ui/internal.h"

namespace korvane::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The stub gives this answer to whatever it is asked. It names one company and holds no licence
// serial, so a licence read succeeds in reaching Tally but finds no serial.
constexpr std::string_view kCompanies =
    "<ENVELOPE><BODY><DATA><COLLECTION>"
    "<COMPANY NAME=\"Acme\"><NAME>Acme</NAME></COMPANY>"
    "</COLLECTION></DATA></BODY></ENVELOPE>";

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, on
  // which contains() is false, so a plain-text answer fails an expectation instead of throwing
  // here.
  json Json() const { return json::parse(body, nullptr, false); }
  // Header names compare without regard to ASCII case, and the first match wins. A missing header
  // and an empty one both give "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFoldASCII(k, name)) return v;
    }
    return "";
  }
};

// The constructor prepares the stores, the stub and the clock but starts no server, so that a test
// can still change options_, save settings or sign in before the server first reads them.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    SetLogToStderr(false);
    auto settings = config::Store::Open(dir_.path() / "settings.json");
    EXPECT_OK(settings);
    settings_ = std::move(settings).value();
    auto sessions = auth::Store::NewStore(dir_.path() / "session.json");
    EXPECT_OK(sessions);
    sessions_ = std::move(sessions).value();
    auto state = state::Store::Open(dir_.path() / "sync-state.json");
    EXPECT_OK(state);
    state_ = std::move(state).value();
    tally_ =
        std::make_unique<tally::stub::StubTally>([this](const std::string&) {
          // Tests compare this count to show whether a request to the console led to one to Tally.
          // It is atomic because the stub's handler does not run in the test's own flow.
          ++tally_requests_;
          return tally::stub::StubTally::Reply{200, std::string(kCompanies)};
        });
    // Every test binds a free port: the default one is taken here.
    taken_fd_ = testing::ListenLoopback(1, taken_port_);
    options_.default_port = taken_port_;
    config::Settings s = settings_->Current();
    // Port 0 selects options_.default_port, which taken_fd_ is holding, so Server::Start has to
    // fall back to a free port. Any other value here would be tried first.
    s.ConfigPort = 0;
    EXPECT_OK(settings_->Save(s));
    // This clock stands still until Advance moves it, so whatever the server times by `now`, such
    // as its cached Tally probe, runs out only when a test says so. The watcher's pauses pass in
    // real time all the same.
    options_.now = [this] {
      return Context::Clock::time_point(
          Context::Clock::duration(clock_.load()));
    };
  }
  ~ConsoleTest() override {
    // The server stops first, while the stores, the stub and the clock its threads use still
    // exist. A test that has already stopped it loses nothing, since Stop may be repeated.
    if (server_) server_->Stop(Context::Background());
    if (taken_fd_ >= 0) ::close(taken_fd_);
    SetLogToStderr(true);
  }

  // Leaves Auth, Provision, Updater and the callables unset, so a test sees how a handler answers
  // without them unless it fills them in. The pointers stay owned by the fixture.
  Deps BaseDeps() {
    Deps d;
    d.Settings = settings_.get();
    d.Session = sessions_.get();
    d.Status = &status_;
    d.Gateway = &tally_->gateway();
    d.State = state_.get();
    return d;
  }

  // A failed assertion in here ends only this helper, not the test that called it. Changes to
  // options_ after this call no longer reach the server.
  void Start(Deps d) {
    server_ = std::make_unique<Server>(std::move(d), options_);
    auto url = server_->Start();
    ASSERT_OK(url);
    url_ = *url;
    port_ = std::stoi(server_->addr().substr(server_->addr().find(':') + 1));
    // Read only after Server::Start, which makes the key file when there is none yet, as in each
    // test's fresh folder.
    auto key = config::ReadConsoleKey(settings_->Path());
    ASSERT_OK(key);
    key_ = *key;
  }
  void Start() { Start(BaseDeps()); }

  // Writes the session straight into the store the server shares, so no ticket or cloud is needed
  // and it works before Start as well as while the server runs.
  void SignIn() {
    auth::Session s;
    s.SessionToken = "token";
    s.User.Email = "owner@example.in";
    ASSERT_OK(sessions_->Save(s));
  }

  // A request of the user's own: with the console key unless `headers`
  // give one.
  Answer Do(std::string method, std::string path, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.method = std::move(method);
    req.url = url_ + path.substr(1);
    req.body = std::move(body);
    req.headers = std::move(headers);
    if (std::none_of(req.headers.begin(), req.headers.end(), [](auto& h) {
          return h.first == config::kConsoleKeyHeader;
        })) {
      req.headers.emplace_back(std::string(config::kConsoleKeyHeader), key_);
    }
    auto res = http_->Do(Context::Background(), req);
    EXPECT_OK(res);
    // A request that got no answer gives status 0, which matches none of the expected statuses.
    if (!res) return {};
    return {res->status, res->Header("Content-Type"), res->body, res->headers};
  }
  // The same without the key, or with `key`.
  Answer Stranger(std::string method, std::string path, std::string key = "") {
    // The header is passed even when `key` is empty, because its mere presence keeps Do from
    // adding the real key.
    return Do(std::move(method), std::move(path), "",
              {{std::string(config::kConsoleKeyHeader), key}});
  }
  // A request as a browser sends it for the page's own script. The origin must carry the port the
  // server is bound to, since the gate refuses another port of the same machine.
  Answer Page(std::string method, std::string path, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    headers.emplace_back("Origin", origin);
    headers.emplace_back("Sec-Fetch-Site", "same-origin");
    return Do(std::move(method), std::move(path), std::move(body),
              std::move(headers));
  }
  // The settings as the page reads them, and their tag.
  std::pair<json, std::string> ReadSettings() {
    Answer a = Page("GET", "/api/settings");
    EXPECT_EQ(a.status, 200);
    return {a.Json(), a.Header("ETag")};
  }
  // A save must name the record it is based on: `tag` comes from ReadSettings or from the ETag of
  // the save before. Once the settings have changed in between, the tag is stale and the save gets
  // a 409.
  Answer SaveSettings(const json& record, const std::string& tag) {
    return Page("POST", "/api/settings", record.dump(), {{"If-Match", tag}});
  }

  void Advance(std::chrono::milliseconds d) {
    // clock_ holds raw clock ticks, so the milliseconds are converted first: on a clock that ticks
    // in nanoseconds, 5 s adds 5,000,000,000.
    clock_ += std::chrono::duration_cast<Context::Clock::duration>(d).count();
  }

  // Members are destroyed in reverse order, so the server goes before the options, stub and stores
  // it was given, and the stores go before the folder that holds their files.
  testing::TempDir dir_;
  std::unique_ptr<config::Store> settings_;
  std::unique_ptr<auth::Store> sessions_;
  std::unique_ptr<state::Store> state_;
  sync::Status status_;
  // Stands before tally_, whose handler counts into it, so that it outlives the stub.
  std::atomic<int> tally_requests_{0};
  std::unique_ptr<tally::stub::StubTally> tally_;
  std::atomic<Context::Clock::rep> clock_{1};
  ServerOptions options_;
  int taken_fd_ = -1;
  int taken_port_ = 0;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::string key_;
  int port_ = 0;
  // A kept-alive connection would hold up each test's stop by a second.
  std::unique_ptr<net::HttpClient> http_ =
      net::NewHttpClient({.keep_alive = false});
};

TEST_F(ConsoleTest, GateRefusesOtherSitesAndOtherHostNames) {
  Start();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  // The foreign host names carry the right port, so that only the name can be the cause of the
  // refusal.
  const std::vector<Case> cases = {
      // A name that some site points at 127.0.0.1 (DNS rebinding).
      {"rebinding, page", "GET", "/", {{"Host", "evil.example:" + port}}, 403},
      {"rebinding, api",
       "GET",
       "/api/status",
       {{"Host", "evil.example:" + port}, {"Sec-Fetch-Site", "same-origin"}},
       403},
      // A cross-site form post of a foreign sign-in ticket.
      {"cross-site form post",
       "POST",
       "/api/auth/ticket",
       {{"Origin", "http://evil.example"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"cross-site post, older browser",
       "POST",
       "/api/auth/ticket",
       {{"Origin", "http://evil.example"}},
       403},
      {"other port of this machine",
       "POST",
       "/api/sync/stop",
       {{"Origin", "http://127.0.0.1:1"}},
       403},
      {"sandboxed frame", "POST", "/api/sync/stop", {{"Origin", "null"}}, 403},
      // A cross-site GET carries no Origin; detection would ask Tally.
      {"cross-site get",
       "GET",
       "/api/tally/companies",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       403},
      {"same-site get",
       "GET",
       "/api/tally/companies",
       {{"Sec-Fetch-Site", "same-site"}},
       403},
      // What passes: the page itself, its own requests, the hand-off.
      {"page opened from the address bar",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "none"}},
       200},
      {"page's request",
       "POST",
       "/api/sync/stop",
       {{"Origin", "http://127.0.0.1:" + port},
        {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"page's request by name",
       "GET",
       "/api/meta",
       {{"Host", "localhost:" + port},
        {"Origin", "http://localhost:" + port},
        {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"second copy's hand-off", "POST", "/api/auth/ticket", {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Do adds the right console key to each case, so a 403 here comes from the host and origin
    // checks. The 400 of the hand-off shows that it passed the gate and that the handler itself
    // turned down the empty body.
    Answer a = Do(c.method, c.path, "", c.headers);
    EXPECT_EQ(a.status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(a.content_type, "application/json");
      EXPECT_TRUE(a.Json().contains("message")) << a.body;
    }
  }
  EXPECT_EQ(tally_requests_.load(), 0);
}

// Other users of the machine reach loopback too, and send neither Origin
// nor Sec-Fetch-Site: only the console key, which they cannot read, tells
// them from the user.
TEST_F(ConsoleTest, EveryApiRouteNeedsTheConsoleKey) {
  std::atomic<int> ran{0};
  Deps d = BaseDeps();
  d.RunNow = [&] { ++ran; };
  d.ResyncNow = [&] { ++ran; };
  d.StopSync = [&] {
    ++ran;
    return true;
  };
  d.OpenBrowser = [&](std::string_view) {
    ++ran;
    return false;
  };
  options_.refusal_log_every = 1min;
  // Signed in beforehand, because some routes also answer 401 to a user who is not; the 401s below
  // must come from the missing key alone.
  SignIn();
  LogCapture log;
  Start(d);
  const std::string settings_before = *ReadFile(settings_->Path());
  int refused = 0;
  // Walking the server's own route table brings a route added later under this test without a
  // change here.
  for (std::string_view path : Server::RoutePaths()) {
    if (path == "/") continue;
    ASSERT_TRUE(path.starts_with("/api/")) << path;
    for (std::string method : {"GET", "POST"}) {
      // No key, a wrong key, the true key cut to 63 characters and the true key with one character
      // too many: a comparison that looked only at the common part would let the last two pass.
      for (std::string key : {std::string(), std::string(64, '0'),
                              key_.substr(0, 63), key_ + "0"}) {
        SCOPED_TRACE(method + " " + std::string(path) + " key " + key);
        Answer a = Stranger(method, std::string(path), key);
        // Counted for the log line checked below, which has to account for each of these refusals.
        ++refused;
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.content_type, "application/json");
        EXPECT_THAT(a.Json().value("message", ""), HasSubstr("X-Korvane-Key"))
            << a.body;
      }
    }
  }
  EXPECT_EQ(ran.load(), 0) << "no handler ran";
  EXPECT_EQ(tally_requests_.load(), 0);
  EXPECT_EQ(*ReadFile(settings_->Path()), settings_before);
  // One line for them all, then one with the count once a minute passed.
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("ui: refused") != l.npos;
                          }),
            1)
      << log.Text();
  // The clock stood still during the loop, so only its first refusal was logged and the rest were
  // counted. The next refusal after a minute names itself and reports those others: 160 refusals
  // in the loop would give 159.
  Advance(1min);
  Stranger("GET", "/api/nothing-here");
  EXPECT_TRUE(
      log.Contains("ui: refused GET /api/nothing-here: no console "
                   "key, and " +
                   std::to_string(refused - 1) +
                   " other request(s) since the last such line"))
      << log.Text();

  // With the key the same requests are answered; the page's own files
  // need none.
  for (std::string path :
       {"/api/session", "/api/meta", "/api/sync/stop", "/api/auth/signin"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Do("POST", path).status, 200);
  }
  // Stopping and signing in each ran one callable. The sign-in still answers 200 although
  // OpenBrowser reported that no browser opened.
  EXPECT_EQ(ran.load(), 2) << "stop and the browser ran";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/", "text/html; charset=utf-8"},
      {"/main.js", "text/javascript; charset=utf-8"},
      {"/api.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"}};
  for (const auto& [path, type] : files) {
    SCOPED_TRACE(path);
    Answer a = Stranger("GET", path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, type);
    // With no-cache a browser may keep a copy but must ask before using it, so the files of an
    // earlier program version are not shown unasked.
    EXPECT_EQ(a.Header("Cache-Control"), "no-cache");
  }
  // The key is checked before the path is looked up: without it an unknown path gives 401, and
  // only a caller with the key gets the 404.
  EXPECT_EQ(Stranger("GET", "/index.html").status, 401);
  server_->Stop(Context::Background());  // Its threads count `ran`.
}

TEST_F(ConsoleTest, EveryAnswerForbidsFramingAndOutsideContent) {
  Start();
  // One answer from each way out of the server: a page file, a refusal for want of the key, a
  // handler, an unknown path and the gate's refusal of a host name. The headers must be on all
  // five.
  for (Answer a : {Stranger("GET", "/"), Stranger("GET", "/api/status"),
                   Do("GET", "/api/status"), Do("GET", "/api/nothing-here"),
                   Do("GET", "/", "", {{"Host", "evil.example"}})}) {
    SCOPED_TRACE(a.status);
    EXPECT_EQ(a.Header("Content-Security-Policy"),
              "default-src 'self'; style-src 'self'; frame-ancestors 'none'");
    // Says the same as frame-ancestors above, for browsers that do not know that directive.
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  }
}

// The HTTP library caps only a body whose length is given, and reads an
// oversized one to its end before refusing it; one without a length it
// reads until the connection ends. Such bodies are refused unread.
TEST_F(ConsoleTest, BodiesOfUnknownOrExcessiveLengthAreRefusedUnread) {
  Start();
  const std::string settings_before = *ReadFile(settings_->Path());
  // Written to a raw socket, because an HTTP client would set a correct length by itself. Host and
  // key are valid, so the refusals concern the body alone. The blank line that ends the head is
  // left to each case.
  const std::string head = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port_) +
                           "\r\nX-Korvane-Key: " + key_ +
                           "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string rest;  // The head's last lines, and what of the body is sent.
    std::string want;
  };
  // Chunk sizes are hexadecimal: 6400000 is 104857600 bytes, the same size that the second case
  // announces in decimal.
  const std::vector<Case> cases = {
      // 100 MiB announced as one chunk; a small part of it is sent.
      {"chunked",
       "Transfer-Encoding: chunked\r\n\r\n6400000\r\n" +
           std::string(64 * 1024, '{'),
       "HTTP/1.1 411"},
      {"too long", "Content-Length: 104857600\r\n\r\n{}", "HTTP/1.1 413"},
      {"beyond any number", "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413"},
      {"no length", "\r\n{}", "HTTP/1.1 411"},
      {"not a number", "Content-Length: 2x\r\n\r\n{}", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, head + c.rest));
    // The answer comes although the body never ends: it was not read.
    const std::string answer = testing::ReadUntil(fd, "\r\n\r\n");
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.want)) << answer;
  }
  // Each refused request was a settings save, so an unchanged file shows that none of them got as
  // far as the store.
  EXPECT_EQ(*ReadFile(settings_->Path()), settings_before);
  // A body of the allowed size with its length passes.
  auto [record, tag] = ReadSettings();
  EXPECT_EQ(SaveSettings(record, tag).status, 200);
}

TEST_F(ConsoleTest, RoutesAnswerUnknownPathsAndWrongMethodsInPlainText) {
  Start();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"GET", "/api/nothing-here", 404, "404 page not found\n"},
      {"PUT", "/api/settings", 405, "method not allowed\n"},
      {"GET", "/api/auth/signin", 405, "method not allowed\n"},
      {"GET", "/api/company/clear", 405, "method not allowed\n"},
      {"GET", "/api/update/apply", 405, "method not allowed\n"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Page sends the key and the right origin, so the request passes the gate and the answer comes
    // from the routing: 404 for an unknown path, 405 for a known one with the wrong method.
    Answer a = Page(c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_FALSE(log.Contains("companies:")) << log.Text();
  // The page's own path answers these methods alike, unlike the API routes above.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    Answer a = Page(method, "/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    EXPECT_THAT(a.body, HasSubstr("<title>Korvane Connector</title>"));
  }
}

TEST_F(ConsoleTest, TakenPortFallsBackAndThePortFileNamesTheBoundAddress) {
  LogCapture log;
  Start();
  EXPECT_NE(port_, taken_port_);
  EXPECT_EQ(url_, "http://" + server_->addr() + "/");
  const auto port_file = dir_.path() / "ui.port";
  auto text = ReadFile(port_file);
  ASSERT_OK(text);
  EXPECT_EQ(*text, server_->addr());
  // Only the owner may read and write the file. The mask leaves out bits beyond the ordinary
  // permissions, such as set-user-ID.
  EXPECT_EQ(
      std::filesystem::status(port_file).permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(log.Contains("ui: 127.0.0.1:" + std::to_string(taken_port_) +
                           " unavailable ("))
      << log.Text();
  // Stopping removes the file, so that a second copy of the connector does not read an address
  // where nobody listens any more.
  server_->Stop(Context::Background());
  EXPECT_FALSE(std::filesystem::exists(port_file));
}

TEST_F(ConsoleTest, StatusHidesTheLastAccountsRunsWhileSignedOut) {
  Start();
  json signed_out = Page("GET", "/api/status").Json();
  EXPECT_EQ(signed_out["signedOut"], true);
  // Signed out, these keys are left out altogether rather than sent as null or empty.
  for (const char* key :
       {"lastRun", "cursors", "progress", "lastRunError", "consecutiveFailures",
        "currentCompany", "booksProof"}) {
    EXPECT_FALSE(signed_out.contains(key)) << key;
  }
  // The same server shows the runs at once, so the session is looked up for each status request
  // and not just at Start.
  SignIn();
  json signed_in = Page("GET", "/api/status").Json();
  EXPECT_EQ(signed_in["signedOut"], false);
  EXPECT_TRUE(signed_in.contains("lastRun"));
  EXPECT_TRUE(signed_in.contains("booksProof"));
  EXPECT_EQ(signed_in["tallyOnline"], true);
  EXPECT_EQ(signed_in["tallyBusy"], false);
}

TEST_F(ConsoleTest, StatusWithoutTallyGatewayLeavesTheBoardsFlag) {
  Deps d = BaseDeps();
  d.Gateway = nullptr;
  Start(d);
  // The page has to cope with a missing tallyBusy: without a gateway the key is absent, not false,
  // while tallyOnline is still sent.
  json status = Page("GET", "/api/status").Json();
  EXPECT_FALSE(status.contains("tallyBusy"));
  EXPECT_EQ(status["tallyOnline"], false);
}

TEST_F(ConsoleTest,
       StatusProbesTallyAtMostOncePerCacheTimeAndNeverWhileSyncing) {
  std::string current;
  std::mutex mu;
  // The server calls CurrentCompany on its own threads, hence the lock around `current`. A company
  // name there means that a sync is running; an empty one means idle.
  Deps d = BaseDeps();
  d.CurrentCompany = [&] {
    std::lock_guard lock(mu);
    return current;
  };
  Start(d);
  SignIn();
  EXPECT_EQ(Page("GET", "/api/status").Json()["tallyOnline"], true);
  Advance(5s);
  EXPECT_EQ(Page("GET", "/api/status").Json()["tallyOnline"], true);
  EXPECT_EQ(tally_requests_.load(), 1);

  {
    std::lock_guard lock(mu);
    current = "Acme";
  }
  // The only probe is now 25 s old and the cache holds for 10 s, yet no request follows while a
  // company is syncing. The first idle status further down makes the second one.
  Advance(20s);
  for (int i = 0; i < 3; ++i) {
    json busy = Page("GET", "/api/status").Json();
    EXPECT_EQ(busy["tallyBusy"], true);
    EXPECT_EQ(busy["currentCompany"], "Acme");
  }
  EXPECT_EQ(tally_requests_.load(), 1) << "only connection tests while busy";

  {
    std::lock_guard lock(mu);
    current.clear();
  }
  EXPECT_EQ(Page("GET", "/api/status").Json()["tallyBusy"], false);
  EXPECT_EQ(tally_requests_.load(), 2) << "the cache expired";
  tally_->Stop();
  // One second more than the cache time; sooner, the status could still give the "online" found
  // before the stub stopped.
  Advance(11s);
  json offline = Page("GET", "/api/status").Json();
  EXPECT_EQ(offline["tallyOnline"], false);
  EXPECT_EQ(offline["tallyBusy"], false);
  server_->Stop(Context::Background());  // Before `current` goes.
}

TEST_F(ConsoleTest, SettingsAreSavedWholeWithTheirProblems) {
  Start();
  auto [current, tag] = ReadSettings();
  EXPECT_EQ(current["tallyPort"], 9000);

  // Sent with a valid tag, so the 400 can only be about the broken JSON.
  Answer bad = Page("POST", "/api/settings", "{", {{"If-Match", tag}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.Json()["message"].get<std::string>(),
              ::testing::StartsWith("invalid JSON: "));

  // 70000 is above 65535, the highest port, but problems only warn: the record is saved as given
  // and the answer lists what is wrong with it.
  current["tallyPort"] = 70000;
  current.erase("tallyHost");
  Answer saved = SaveSettings(current, tag);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.Json()["saved"], true);
  EXPECT_THAT(saved.Json()["problems"].dump(), HasSubstr("tallyPort"));
  EXPECT_EQ(settings_->Current().TallyPort, 70000);
  EXPECT_EQ(settings_->Current().TallyHost, "") << "absent keys are empty";

  current["tallyPort"] = 9000;
  // The first save changed the record, so this one needs the tag that save returned; the tag read
  // at the start would be refused.
  Answer again = SaveSettings(current, saved.Header("ETag"));
  // With nothing to report, "problems" is null and not an empty list. The tallyHost that is still
  // missing does not count as one.
  EXPECT_EQ(again.Json()["problems"], nullptr) << again.body;
}

// A sync key never leaves the connector through the console, and a save
// made on an older read never writes old keys, ticks or periods back.
TEST_F(ConsoleTest, SettingsSavesKeepTheKeysAndRefuseStaleRecords) {
  config::Settings s = settings_->Current();
  config::CompanySyncConfig a, b;
  a.TallyCompanyName = "Acme";
  a.SyncAPIKey = "secret-key-of-acme";
  a.CloudCompanyID = "cloud-acme";
  a.Enabled = true;
  b.TallyCompanyName = "Beta";
  s.Companies = {a, b};
  ASSERT_OK(settings_->Save(s));
  Start();
  auto [read, tag] = ReadSettings();
  EXPECT_EQ(read.dump().find("secret-key"), std::string::npos) << read;
  EXPECT_FALSE(read["companies"][0].contains("syncApiKey"));
  EXPECT_EQ(read["companies"][0]["hasSyncKey"], true);
  EXPECT_EQ(read["companies"][1]["hasSyncKey"], false);
  EXPECT_EQ(read["companies"][0]["cloudCompanyId"], "cloud-acme");
  ASSERT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]+\""));

  const std::string file = *ReadFile(settings_->Path());
  // Without If-Match the server cannot tell which record the save was based on, so it answers 428
  // and writes nothing.
  EXPECT_EQ(Page("POST", "/api/settings", read.dump()).status, 428);
  EXPECT_EQ(*ReadFile(settings_->Path()), file) << "no save without If-Match";

  // Keys and cloud ids in a save are not taken: they are the server's.
  json edited = read;
  // The host and Beta's tick are ordinary edits and must be taken. The keys and cloud id among
  // them are dropped without an error, and the save as a whole still succeeds.
  edited["tallyHost"] = "tally.local";
  edited["companies"][0]["syncApiKey"] = "someone-elses-key";
  edited["companies"][0]["cloudCompanyId"] = "cloud-other";
  edited["companies"][1]["syncApiKey"] = "made-up";
  edited["companies"][1]["enabled"] = true;
  Answer saved = SaveSettings(edited, tag);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.Header("ETag"), tag);
  config::Settings now = settings_->Current();
  EXPECT_EQ(now.TallyHost, "tally.local");
  EXPECT_EQ(now.Companies[0].SyncAPIKey, "secret-key-of-acme");
  EXPECT_EQ(now.Companies[0].CloudCompanyID, "cloud-acme");
  EXPECT_EQ(now.Companies[1].SyncAPIKey, "");
  EXPECT_TRUE(now.Companies[1].Enabled);

  // Meanwhile the engine clears the key the cloud rejected: a save on the
  // read before that is refused with the current record.
  ASSERT_OK(settings_->Update([](config::Settings& cur) {
    cur.Companies[0].SyncAPIKey.clear();
    cur.Companies[0].Enabled = false;
    return OkStatus();
  }));
  const std::string cleared = *ReadFile(settings_->Path());
  // Both tags predate the cleared key: the one first read and the one the save returned. The 409
  // carries the current record with its tag, so the page can redo its edit without reading again.
  for (const std::string& stale : {tag, saved.Header("ETag")}) {
    Answer refused = SaveSettings(edited, stale);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.Json()["companies"][0]["hasSyncKey"], false)
        << refused.body;
    EXPECT_EQ(refused.Json()["companies"][0]["enabled"], false);
    EXPECT_EQ(refused.Header("ETag"), ReadSettings().second);
  }
  EXPECT_EQ(*ReadFile(settings_->Path()), cleared);
  EXPECT_EQ(cleared.find("secret-key"), std::string::npos);
}

TEST_F(ConsoleTest, ChangedSyncPeriodMarksTheCompaniesItMoves) {
  config::Settings s = settings_->Current();
  s.SyncFromDate = "2024-04-01";
  s.SyncToDate = "2024-06-30";
  auto company = [](std::string name, std::string key, std::string from,
                    std::string to) {
    config::CompanySyncConfig c;
    c.TallyCompanyName = std::move(name);
    c.SyncAPIKey = std::move(key);
    c.Enabled = true;
    c.SyncFromDate = std::move(from);
    c.SyncToDate = std::move(to);
    return c;
  };
  // The general start moves from 2024-04-01 to 2024-01-01. "Follows" takes both dates from it and
  // moves. "Own dates" uses neither. "Own start" keeps 2024-05-01 and borrows only the end,
  // 2024-06-30, which stays. The blank key of "No key" counts as none, so that company is not
  // marked.
  s.Companies = {company("Follows", "k1", "", ""),
                 company("Own dates", "k2", "2024-05-01", "2024-05-31"),
                 company("No key", " ", "", ""),
                 company("Own start", "k3", "2024-05-01", "")};
  ASSERT_OK(settings_->Save(s));
  Start();
  LogCapture log;
  auto [next, tag] = ReadSettings();
  next["syncFromDate"] = "2024-01-01";
  ASSERT_EQ(SaveSettings(next, tag).status, 200);

  std::vector<std::string> marked;
  for (const char* name : {"Follows", "Own dates", "No key", "Own start"}) {
    // Asks the state store that the server shares, since the mark is kept there and not in the
    // settings.
    if (state_->FullResyncPending(name)) marked.push_back(name);
  }
  EXPECT_THAT(marked, ::testing::ElementsAre("Follows"));
  EXPECT_TRUE(log.Contains(
      "ui: \"Follows\" sync period changed (2024-04-01..2024-06-30 -> "
      "2024-01-01..2024-06-30); its next sync sends the whole period"))
      << log.Text();
}

TEST_F(ConsoleTest, SyncControlNeedsASignInToStartButNotToStop) {
  std::vector<std::string> calls;
  std::mutex mu;
  auto record = [&](std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  };
  // RunNowCompany and ResyncNow stay unset: a run for one company then gets a 501 instead of
  // quietly running them all.
  Deps d = BaseDeps();
  d.RunNow = [&] { record("run all"); };
  d.ResyncCompany = [&](std::string c) { record("resync " + c); };
  d.StopSync = [&] {
    record("stop");
    return true;
  };
  d.StopSyncCompany = [&](std::string_view c) {
    record("stop " + std::string(c));
    return std::make_pair(false, std::string("A"));
  };
  Start(d);
  EXPECT_EQ(Page("POST", "/api/sync/run").status, 401);
  EXPECT_EQ(Page("POST", "/api/sync/stop").Json()["stopped"], true);
  SignIn();
  // The company name is trimmed, so two encoded spaces mean no company and the run covers all of
  // them; " B " below becomes "B".
  EXPECT_EQ(Page("POST", "/api/sync/run?company=%20%20").Json(),
            json({{"triggered", true}}));
  Answer per_company = Page("POST", "/api/sync/run?company=B");
  EXPECT_EQ(per_company.status, 501);
  EXPECT_EQ(per_company.Json()["message"],
            "per-company sync is not available in this build");
  EXPECT_EQ(Page("POST", "/api/sync/resync?company=%20B%20").Json(),
            json({{"triggered", true}, {"company", "B"}, {"full", true}}));
  // B was not the one syncing, so nothing is stopped, and the answer names A, whose cycle was left
  // alone.
  EXPECT_EQ(Page("POST", "/api/sync/stop?company=B").Json(),
            json({{"stopped", false}, {"company", "B"}, {"running", "A"}}));

  // Pausing also stops the cycle in progress, and the pause must show both in the saved settings
  // and on the status board.
  EXPECT_EQ(Page("POST", "/api/sync/pause", R"({"paused": true})").Json(),
            json({{"paused", true}, {"stoppedInFlight", true}}));
  EXPECT_TRUE(settings_->Current().SyncPaused);
  EXPECT_TRUE(std::get<bool>(status_.Snapshot()["paused"]));
  EXPECT_EQ(Page("POST", "/api/sync/pause", R"({"paused": false})").Json(),
            json({{"paused", false}, {"stoppedInFlight", false}}));
  EXPECT_EQ(Page("POST", "/api/sync/pause", "{").status, 400);
  server_->Stop(Context::Background());  // Its threads wrote `calls`.
  // The refused runs left no call. The last "stop" comes from pausing; ending the pause starts
  // nothing by itself.
  EXPECT_THAT(calls, ::testing::ElementsAre("stop", "run all", "resync B",
                                            "stop B", "stop"));
}

TEST_F(ConsoleTest, LogTailServesTheLastHalfMebibyte) {
  auto log_path = diaglog::Start(dir_.path() / "diag");
  ASSERT_OK(log_path);
  Start();
  {
    // The block closes the stream and so writes out its buffer before the request reads the file.
    std::ofstream out(*log_path, std::ios::app | std::ios::binary);
    out << std::string(1024, 'a') << std::string(600 * 1024, 'b') << "END\n";
  }
  Answer tail = Page("GET", "/api/diag/log");
  EXPECT_EQ(tail.status, 200);
  EXPECT_EQ(tail.content_type, "text/plain; charset=utf-8");
  // Half a mebibyte is 524288 bytes. The b's and "END" with its newline make 614404, so the tail
  // begins among the b's and reaches neither the a's nor earlier log lines.
  EXPECT_EQ(tail.body.size(), 524288u);
  EXPECT_TRUE(tail.body.ends_with("bbbEND\n"));
  EXPECT_EQ(tail.body.find('a'), std::string::npos);
}

// Offers version 1.8.0 when `offer` is set and otherwise reports its own version as the latest.
// Apply installs nothing and only counts, so a test can tell whether the server got that far.
class FakeUpdater : public Updater {
 public:
  bool Enabled() const override { return true; }
  Result<UpdateCheck> Check(const Context&) override {
    UpdateCheck c;
    c.CurrentVersion = "1.7.75";
    c.UpdateAvailable = offer;
    c.LatestVersion = offer ? "1.8.0" : "1.7.75";
    return c;
  }
  Status Apply(const Context&, const HealthCheck&,
               const UpdateCheck&) override {
    ++applied;
    return OkStatus();
  }
  // Read and written by the server's threads as well as the test's; the
  // socket between them is no synchronisation a race detector sees.
  std::atomic<bool> offer{false};
  std::atomic<int> applied{0};
};

TEST_F(ConsoleTest, UpdateRoutesSayWhenNoUpdaterIsConfigured) {
  Start();
  EXPECT_EQ(Page("GET", "/api/meta").Json()["updateEnabled"], false);
  // With no updater to ask, the version comes from ServerOptions, by default build::kVersion, so
  // this text has to change along with it.
  EXPECT_EQ(Page("GET", "/api/update/check").Json(),
            json({{"updateAvailable", false},
                  {"currentVersion", "1.7.75"},
                  {"enabled", false}}));
  Answer apply = Page("POST", "/api/update/apply");
  EXPECT_EQ(apply.status, 400);
  EXPECT_EQ(apply.Json()["message"], "auto-update is not configured");
  Answer restart = Page("POST", "/api/update/restart");
  EXPECT_EQ(restart.status, 400);
  EXPECT_EQ(restart.Json()["message"],
            "this build cannot restart itself; quit and start it again");
}

TEST_F(ConsoleTest, UpdateApplyInstallsOnlyANewerVersion) {
  FakeUpdater updater;
  Deps d = BaseDeps();
  d.Updater = &updater;
  Start(d);
  // The apply route makes its own check first and ends there when nothing newer is offered; the
  // count at the end shows that this first call never reached Apply.
  EXPECT_EQ(Page("POST", "/api/update/apply").Json(),
            json({{"applied", false}, {"message", "already up to date"}}));
  updater.offer = true;
  // canRestart is false because Deps has no Restart, and the message therefore asks the user to
  // restart.
  EXPECT_EQ(Page("POST", "/api/update/apply").Json(),
            json({{"applied", true},
                  {"version", "1.8.0"},
                  {"canRestart", false},
                  {"message",
                   "Update installed. Restart the connector to run the new "
                   "version."}}));
  EXPECT_EQ(updater.applied.load(), 1);
}

TEST_F(ConsoleTest, SystemReportAddsTallyAndCloudRows) {
  // Any answer from the cloud counts as connected, a 404 included: the
  // stub answers only POST.
  config::Settings s = settings_->Current();
  // Points the cloud address at the stub's port. The trailing slashes must not upset the probe,
  // and the report gives the address back just as it was saved.
  s.APIBaseURL = "http://127.0.0.1:" + std::to_string(tally_->port()) + "///";
  ASSERT_OK(settings_->Save(s));
  Start();
  json report = Page("GET", "/api/system").Json();
  ASSERT_EQ(report["requirements"].size(), 5u) << report;
  EXPECT_EQ(report["requirements"][3]["name"],
            "TallyPrime running with the gateway enabled");
  EXPECT_EQ(report["requirements"][3]["ok"], true);
  EXPECT_EQ(report["requirements"][4],
            json({{"name", "Internet connection to Korvane"},
                  {"found", "connected"},
                  {"ok", true},
                  {"warn", false}}));
  EXPECT_EQ(report["tally"], nullptr) << "the stub reports no licence";
  EXPECT_EQ(report["apiBaseUrl"], s.APIBaseURL);

  // The clock has not moved since the first report, so "not reachable" below shows that the report
  // asks Tally afresh instead of reusing an earlier result.
  tally_->Stop();
  // An address of blanks counts as none: the row says so instead of reporting a failed connection.
  s.APIBaseURL = " ";
  ASSERT_OK(settings_->Save(s));
  report = Page("GET", "/api/system").Json();
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["requirements"][3]["found"], "not reachable");
  EXPECT_THAT(report["requirements"][3]["hint"].get<std::string>(),
              HasSubstr("Port 9000."));
  EXPECT_EQ(report["requirements"][4]["found"], "no server configured");
}

TEST_F(ConsoleTest, InstallationWatcherReadsTallyOnlyForASignedInUser) {
  // Real pauses, since the watcher does not wait by the test's clock: the 50 ms below leave room
  // for some twenty rounds.
  options_.watch_first = 1ms;
  options_.watch_every = 2ms;
  auth::Client signin(
      std::shared_ptr<net::HttpClient>(net::NewHttpClient({})),
      [] { return std::string("http://127.0.0.1:1/api/v1/"); }, *sessions_);
  provision::Client provision(signin);
  Deps d = BaseDeps();
  d.Provision = &provision;
  LogCapture log;
  Start(d);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tally_requests_.load(), 0) << "signed out";
  SignIn();
  // Waits for the log line for about a second at most, so a slow machine has time while a quick
  // one goes on at once.
  for (int i = 0; i < 500 && !log.Contains("no licence serial"); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(log.Contains("ui: Tally reported no licence serial"))
      << log.Text();
  const int reads = tally_requests_.load();
  EXPECT_GT(reads, 0);
  std::this_thread::sleep_for(30ms);
  // The back-off is measured on the clock that stands still, so it cannot run out here, although
  // the watcher wakes many more times in these 30 ms.
  EXPECT_EQ(tally_requests_.load(), reads) << "backing off for ten minutes";
  server_->Stop(Context::Background());  // Before the clients it uses go.
}

// A licence read that Tally leaves hanging holds up only the registration
// that needs it, never the session's answer or a sign-out.
TEST_F(ConsoleTest, AStalledLicenceReadDelaysNeitherTheSessionNorSignOut) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> asked{0};
  // Replaces the fixture's stub before BaseDeps takes the address of its gateway. Each request
  // blocks in the handler until `release`, as when Tally accepts a question and does not answer.
  tally_ = std::make_unique<tally::stub::StubTally>([&](const std::string&) {
    ++asked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return tally::stub::StubTally::Reply{200, std::string(kCompanies)};
  });
  auto release = [&] {
    {
      // The flag changes under the lock, so a handler that has just tested it and is about to wait
      // cannot miss the notification.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  options_.watch_first = 1ms;
  // An hour between rounds leaves a single registration attempt in this test, the one that hangs.
  // Signing in before Start lets that first round go as far as the licence read.
  options_.watch_every = 1h;
  auth::Client signin(
      std::shared_ptr<net::HttpClient>(net::NewHttpClient({})),
      [] { return std::string("http://127.0.0.1:1/api/v1/"); }, *sessions_);
  provision::Client provision(signin);
  Deps d = BaseDeps();
  d.Provision = &provision;
  SignIn();
  LogCapture log;
  Start(d);
  // Waits up to about 4 s until the read is really hanging; otherwise the requests below would
  // prove nothing.
  for (int i = 0; i < 2000 && asked.load() == 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(asked.load(), 0) << "the watcher reads the licence";
  EXPECT_EQ(Page("GET", "/api/session").Json()["loggedIn"], true);
  EXPECT_EQ(Page("POST", "/api/auth/logout").status, 200);
  // The registration logs its outcome once the read ends, so a log without it shows that both
  // answers came while the read was still hanging.
  EXPECT_FALSE(log.Contains("licence")) << "answered while the read hung\n"
                                        << log.Text();
  release();
  server_->Stop(Context::Background());  // Before the clients it uses go.
  // The stub's handler uses the lock and the flag of this test, so it is stopped before they go.
  tally_->Stop();
}

TEST(MaskSerialTest, ShowsOnlyTheLastFourCharacters) {
  // Blanks around the serial go first, then each character but the last four becomes a star:
  // "12345" has one to hide and gives "*2345". A serial of four characters or fewer is shown
  // whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345678", "****5678"},
      {"1234", "1234"},
      {"  ab  ", "ab"},
      {"   ", ""},
      {"12345", "*2345"}};
  for (const auto& [serial, want] : cases) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(maskSerial(serial), want);
  }
}

}  // namespace
}  // namespace korvane::ui
