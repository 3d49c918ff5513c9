// The console as the run mode wires it: an App over the Tally simulator and
// the cloud stand-in, driven through its HTTP API as the page drives it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/app.h"
#include "cloud_fixture.h"
#include "config/console_key.h"
#include "config/settings.h"
#include "core/log.h"
#include "net/http_client.h"
#include "setup.h"
#include "state/cursor_store.h"
#include "sync/engine.h"
#include "tally-sim/simulator.h"
#include "tally/requests.h"
#include "testing/connector_process.h"

namespace korvane::consoletest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A company name as a query value.
std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Answer {
  int status = 0;
  json body;
};

class ConsoleE2ETest : public cloudtest::CloudFixture {
 protected:
  void SetUp() override {
    SetLogToStderr(false);
    tally_sim::SimulatorOptions o;
    o.data.companies = 2;
    o.data.ledgers = 10;
    o.data.stock_items = 5;
    o.data.vouchers_per_day = 5;
    o.data.days = 6;
    o.data.seed = 11;
    books_ = o.data;
    sim_ = std::make_unique<tally_sim::Simulator>(std::move(o));
    ASSERT_OK(sim_->Start());
    settings_path_ = dir_.path() / "connector" / "settings.json";
    config::Settings s = config::Settings::Defaults();
    s.TallyHost = "127.0.0.1";
    s.TallyPort = sim_->port();
    s.TallyThrottleMs = 0;
    s.APIBaseURL = server_->BaseURL();
    s.ConfigPort = 0;
    s.SyncPaused = true;  // Only the console's requests start cycles.
    s.SyncFromDate = FormatISODate(books_.first_day);
    s.SyncToDate = FormatISODate(Date(std::chrono::sys_days(books_.first_day) +
                                      std::chrono::days(books_.days - 1)));
    ASSERT_OK(WriteFileAtomic(settings_path_, config::EncodeSettings(s)));
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    app_.reset();
    if (sim_) sim_->Stop();
    SetLogToStderr(true);
  }

  void StartApp() {
    app::Timing timing;
    timing.console.default_port = 0;
    timing.console.now = [this] {
      return Context::Clock::now() + std::chrono::minutes(skew_minutes_.load());
    };
    timing.loop_stop = 10s;
    auto built = app::App::New(settings_path_, timing);
    ASSERT_OK(built);
    app_ = std::move(built).value();
    auto started = app_->StartBackground(Context::Background());
    ASSERT_OK(started);
    url_ = started->first;
    auto key = config::ReadConsoleKey(settings_path_);
    ASSERT_OK(key);
    key_ = *key;
  }

  // A request as the user's own programs send it: with the console key
  // unless `headers` give one of their own.
  Answer Do(std::string method, std::string path, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.method = std::move(method);
    req.url = url_ + path.substr(1);
    req.body = std::move(body);
    req.headers = std::move(headers);
    const bool keyed = std::any_of(
        req.headers.begin(), req.headers.end(),
        [](const auto& h) { return h.first == config::kConsoleKeyHeader; });
    if (!keyed) {
      req.headers.emplace_back(std::string(config::kConsoleKeyHeader), key_);
    }
    auto res = http_->Do(Context::Background(), req);
    EXPECT_OK(res);
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Signs in as the page does: its Sign in starts the sign-in, then the
  // browser's ticket arrives (handed over by a second copy).
  void SignIn(const std::string& email) {
    ASSERT_EQ(Do("POST", "/api/auth/signin").status, 200);
    Answer a = PostTicket(email);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.body["email"], email);
    ASSERT_FALSE(a.body.contains("held")) << a.body;
  }
  Answer PostTicket(const std::string& email) {
    return Do("POST", "/api/auth/ticket",
              json{{"ticket", Ticket(email)}}.dump());
  }

  // Provisions every company Tally lists, as the page does on ticking.
  std::vector<std::string> ProvisionAll() {
    std::vector<std::string> ids;
    Answer listed = Do("GET", "/api/tally/companies");
    EXPECT_EQ(listed.status, 200);
    for (const json& c : listed.body["companies"]) {
      Answer a = Do("POST", "/api/provision/company",
                    json{{"tallyCompanyName", c["name"]},
                         {"gstin", c["gstin"]},
                         {"state", c["state"]}}
                        .dump());
      EXPECT_EQ(a.status, 200) << a.body;
      ids.push_back(a.body.value("companyId", ""));
    }
    return ids;
  }

  // Asks for a sync and waits for a finished run of `company`.
  json SyncAndWait(const std::string& company) {
    for (int i = 0; i < 1500; ++i) {
      json status = Do("GET", "/api/status").body;
      const json& run = status["lastRun"];
      if (run.is_object()) {
        for (const json& c : run["companies"]) {
          if (c["companyName"] == company) return c;
        }
      }
      if (status["syncing"] == false) {
        Do("POST", "/api/sync/run?company=" + Escape(company));
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no finished run of " << company;
    return {};
  }

  config::Settings Settings() { return app_->Store().Current(); }
  std::string CompanyName(int i) {
    return sim_->data().Companies()[static_cast<size_t>(i)].name;
  }

  tally_sim::DataOptions books_;
  std::unique_ptr<tally_sim::Simulator> sim_;
  std::filesystem::path settings_path_;
  std::unique_ptr<app::App> app_;
  std::string url_;
  std::string key_;
  std::unique_ptr<net::HttpClient> http_ =
      net::NewHttpClient({.keep_alive = false});
  std::atomic<int> skew_minutes_{0};  // Moves the console's clock on.
};

TEST_F(ConsoleE2ETest, AnAccountProvisionsSyncsAndSignsOutWithoutATrace) {
  StartApp();
  SignIn("owner@example.in");
  json session = Do("GET", "/api/session").body;
  EXPECT_EQ(session["loggedIn"], true);
  EXPECT_EQ(session["tenantName"], "Traders");

  const std::vector<std::string> ids = ProvisionAll();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  config::Settings s = Settings();
  ASSERT_EQ(s.Companies.size(), 2u);
  for (const config::CompanySyncConfig& c : s.Companies) {
    EXPECT_TRUE(c.Enabled);
    EXPECT_FALSE(c.SyncAPIKey.empty());
  }
  // Provisioning registered this Tally with the cloud and linked both.
  session = Do("GET", "/api/session").body;
  EXPECT_FALSE(session["tallyInstallationId"].get<std::string>().empty());
  EXPECT_EQ(session["tallySerial"], "*****5678");
  auto account = AccountOf("owner@example.in");
  for (const std::string& id : ids) {
    EXPECT_EQ(View(account, id).company.installation_id,
              session["tallyInstallationId"].get<std::string>());
  }

  json report = SyncAndWait(CompanyName(0));
  EXPECT_GT(report["vouchers"].get<int>(), 0);
  EXPECT_FALSE(app_->State().Snapshot().empty());
  EXPECT_TRUE(Do("GET", "/api/status").body.contains("cursors"));

  const std::string before = key_;
  Answer out = Do("POST", "/api/auth/logout");
  EXPECT_EQ(out.body["loggedIn"], false);
  EXPECT_EQ(out.body["stoppedSync"], false);
  // Sign-out replaces the console key: the old one opens nothing.
  key_ = out.body.value("consoleKey", "");
  EXPECT_EQ(key_, *config::ReadConsoleKey(settings_path_));
  EXPECT_NE(key_, before);
  EXPECT_EQ(Do("GET", "/api/meta", "",
               {{std::string(config::kConsoleKeyHeader), before}})
                .status,
            401);
  for (const config::CompanySyncConfig& c : Settings().Companies) {
    SCOPED_TRACE(c.TallyCompanyName);
    EXPECT_FALSE(c.Enabled);
    EXPECT_EQ(c.SyncAPIKey, "");
    EXPECT_EQ(c.CloudCompanyID, "");
    EXPECT_FALSE(c.Gstin.empty()) << "Tally's facts stay";
  }
  EXPECT_TRUE(app_->State().Snapshot().empty());
  json status = Do("GET", "/api/status").body;
  EXPECT_EQ(status["signedOut"], true);
  EXPECT_FALSE(status.contains("lastRun"));
  EXPECT_EQ(Do("GET", "/api/session").body["tallyInstallationId"], "");
}

// Any web page can open a sign-in link: a ticket that the page's Sign in
// did not ask for, or that would switch accounts, is held and changes
// nothing until the user accepts it.
TEST_F(ConsoleE2ETest, ATicketThePageDidNotAskForChangesNothingUntilAccepted) {
  StartApp();
  SignIn("owner@example.in");
  ProvisionAll();
  const std::string settings = *ReadFile(settings_path_);
  const std::string session =
      *ReadFile(settings_path_.parent_path() / "session.json");
  auto unchanged = [&] {
    EXPECT_EQ(*ReadFile(settings_path_), settings);
    EXPECT_EQ(*ReadFile(settings_path_.parent_path() / "session.json"),
              session);
  };

  Answer unasked = PostTicket("attacker@example.in");
  EXPECT_EQ(unasked.status, 200) << unasked.body;
  EXPECT_EQ(unasked.body["held"], true);
  EXPECT_EQ(unasked.body["loggedIn"], true) << "still the owner";
  unchanged();
  json now = Do("GET", "/api/session").body;
  EXPECT_EQ(now["email"], "owner@example.in");
  EXPECT_EQ(now["held"]["email"], "attacker@example.in");
  EXPECT_EQ(Do("GET", "/api/status").body["signInHeld"], true);

  // Declined: ended, and nothing else happens.
  EXPECT_EQ(Do("POST", "/api/auth/held", R"({"accept": false})").status, 200);
  unchanged();
  EXPECT_FALSE(Do("GET", "/api/session").body.contains("held"));
  EXPECT_EQ(Do("POST", "/api/auth/held", R"({"accept": true})").status, 404);

  // Left unanswered: it lapses, and is ended at the cloud as a No would.
  {
    LogCapture log;
    EXPECT_EQ(PostTicket("lapsing@example.in").body["held"], true);
    skew_minutes_ = 11;
    EXPECT_EQ(Do("GET", "/api/status").body["signInHeld"], false);
    skew_minutes_ = 0;
    for (int i = 0; i < 500 && !log.Contains("waited unanswered"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(log.Contains(
        "ui: the sign-in for lapsing@example.in waited unanswered and was "
        "ended"))
        << log.Text();
    unchanged();
  }

  // Even after the page's Sign in, another account's ticket is asked about.
  ASSERT_EQ(Do("POST", "/api/auth/signin").status, 200);
  EXPECT_EQ(PostTicket("second@example.in").body["held"], true);
  unchanged();
  LogCapture log;
  Answer accepted = Do("POST", "/api/auth/held", R"({"accept": true})");
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body["email"], "second@example.in");
  EXPECT_EQ(Do("GET", "/api/session").body["email"], "second@example.in");
  for (const config::CompanySyncConfig& c : Settings().Companies) {
    EXPECT_EQ(c.SyncAPIKey, "") << "mappings the new account does not own";
  }
  EXPECT_TRUE(log.Contains("ui: cleared 2 cloud mapping(s)")) << log.Text();
}

TEST_F(ConsoleE2ETest, SigningInAgainToTheSameAccountKeepsItsMappings) {
  StartApp();
  SignIn("owner@example.in");
  ProvisionAll();
  const config::Settings before = Settings();
  SignIn("owner@example.in");
  EXPECT_EQ(Settings(), before);
  EXPECT_FALSE(before.Companies[0].SyncAPIKey.empty());
}

TEST_F(ConsoleE2ETest, ClearingAndDeletingACompany) {
  StartApp();
  SignIn("owner@example.in");
  const std::vector<std::string> ids = ProvisionAll();
  const std::string name = CompanyName(0);
  SyncAndWait(name);
  auto account = AccountOf("owner@example.in");
  ASSERT_GT(View(account, ids[0]).vouchers.size(), 0u);

  const std::string query = "?company=" + Escape(name);
  Answer cleared = Do("POST", "/api/company/clear" + query);
  EXPECT_EQ(cleared.body, json({{"cleared", true}, {"company", name}}));
  EXPECT_EQ(View(account, ids[0]).vouchers.size(), 0u);
  EXPECT_EQ(app_->State().Get(name, "vouchers").LastAlterID, 0);
  EXPECT_TRUE(Settings().Companies[0].Enabled) << "the mapping is kept";

  Answer deleted = Do("POST", "/api/company/delete" + query);
  EXPECT_EQ(deleted.body, json({{"deleted", true}, {"company", name}}));
  ASSERT_EQ(Settings().Companies.size(), 1u);
  EXPECT_NE(Settings().Companies[0].TallyCompanyName, name);

  // A company the cloud already lost is still removed here.
  const std::string other = CompanyName(1);
  ASSERT_OK(app_->Provision().DeleteCompanyPermanently(Context::Background(),
                                                       ids[1]));
  Answer lost = Do("POST", "/api/company/delete?company=" + Escape(other));
  EXPECT_EQ(lost.status, 200) << lost.body;
  EXPECT_TRUE(Settings().Companies.empty());

  Answer unknown = Do("POST", "/api/company/clear?company=Nobody");
  EXPECT_EQ(unknown.status, 404);
}

// A clear pressed while the company's first sync still uploads: the cycle
// is stopped and has ended before the cloud clears, so it writes neither
// the cloud's data nor the cursors back, and the next sync brings every
// voucher again.
TEST_F(ConsoleE2ETest, ClearDuringASyncLosesNothing) {
  StartApp();
  SignIn("owner@example.in");
  const std::vector<std::string> ids = ProvisionAll();
  const std::string name = CompanyName(0);
  auto account = AccountOf("owner@example.in");
  // Each voucher upload waits, so that the clear comes mid-sync.
  ASSERT_OK(server_->AddFault(
      {.method = "POST", .path = "sync/vouchers", .delay = 300ms, .times = 4}));
  Do("POST", "/api/sync/run?company=" + Escape(name));
  bool uploading = false;
  for (int i = 0; i < 500 && !uploading; ++i) {
    uploading = !View(account, ids[0]).vouchers.empty();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(uploading);

  Answer cleared = Do("POST", "/api/company/clear?company=" + Escape(name));
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  // Once no cycle runs, nothing of the stopped one came back.
  for (int i = 0; i < 500; ++i) {
    if (Do("GET", "/api/status").body["syncing"] == false) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(View(account, ids[0]).vouchers.size(), 0u);
  EXPECT_EQ(app_->State().Get(name, "vouchers").LastAlterID, 0);

  server_->ClearFaults();
  const sync::Window window = sync::resolveWindow(Settings(), LocalToday());
  const auto want = static_cast<size_t>(
      sim_->data().CountVouchers(0, window.from, window.to, 0, 0));
  size_t held = 0;
  for (int i = 0; i < 1500 && held != want; ++i) {
    if (Do("GET", "/api/status").body["syncing"] == false) {
      Do("POST", "/api/sync/run?company=" + Escape(name));
    }
    std::this_thread::sleep_for(20ms);
    held = View(account, ids[0]).vouchers.size();
  }
  EXPECT_EQ(held, want);
}

TEST_F(ConsoleE2ETest, StatusOnlyTestsTallysPortWhileACycleRuns) {
  StartApp();
  SignIn("owner@example.in");
  ProvisionAll();
  auto company_lists = [this] {
    int n = 0;
    for (const std::string& body : sim_->request_bodies()) {
      if (body.find(tally::kCompaniesName) != std::string::npos) ++n;
    }
    return n;
  };
  // Two idle requests within the cache's life probe Tally once.
  const int before_idle = company_lists();
  Do("GET", "/api/status");
  Do("GET", "/api/status");
  EXPECT_EQ(company_lists(), before_idle + 1);

  sim_->SetLatency(30ms, 0us);
  Do("POST", "/api/sync/run");
  json status;
  for (int i = 0; i < 500; ++i) {
    status = Do("GET", "/api/status").body;
    if (status.value("currentCompany", "") != "" &&
        status["progress"].is_object() && !status["progress"].empty()) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(status["currentCompany"], "all companies");
  const int lists = company_lists();
  const int64_t connections = sim_->connections();
  for (int i = 0; i < 5; ++i) {
    status = Do("GET", "/api/status").body;
    if (status["currentCompany"] == "") break;
    EXPECT_EQ(status["tallyBusy"], true);
  }
  // The System screen neither asks Tally nor calls it faulty meanwhile.
  const json tally_row = Do("GET", "/api/system").body["requirements"][3];
  if (Do("GET", "/api/status").body["currentCompany"] != "") {
    EXPECT_EQ(tally_row["ok"], true) << tally_row;
    EXPECT_THAT(tally_row["found"].get<std::string>(),
                ::testing::HasSubstr("busy with this connector's sync"));
  }
  EXPECT_EQ(company_lists(), lists) << "no request, only connection tests";
  EXPECT_GT(sim_->connections(), connections);
  Do("POST", "/api/sync/stop");
}

// Neither a web page nor another user's program (which can reach loopback
// but cannot read the console key) can sign the connector in to its
// account.
TEST_F(ConsoleE2ETest, AForeignSiteOrAnotherUserCannotPostItsTicket) {
  StartApp();
  const std::string body =
      json{{"ticket", Ticket("attacker@example.in")}}.dump();
  Answer site = Do("POST", "/api/auth/ticket", body,
                   {{"Origin", "http://evil.example"},
                    {"Content-Type", "text/plain"},
                    {"Sec-Fetch-Site", "cross-site"},
                    {std::string(config::kConsoleKeyHeader), key_}});
  EXPECT_EQ(site.status, 403);
  for (const std::string& key :
       std::vector<std::string>{"", std::string(64, '0')}) {
    Answer user = Do("POST", "/api/auth/ticket", body,
                     {{std::string(config::kConsoleKeyHeader), key}});
    EXPECT_EQ(user.status, 401) << user.body;
  }
  EXPECT_EQ(Do("GET", "/api/session").body["loggedIn"], false);
}

// A Tally without a serial is asked again no sooner than ten minutes later,
// unless somebody signs in again in between.
TEST_F(ConsoleE2ETest, InstallationRegistrationBacksOffWhileTallyHasNoSerial) {
  tally_sim::ReportOptions unlicensed;
  unlicensed.licence = tally_sim::LicenceMode::kUnlicensed;
  sim_->SetReports(unlicensed);
  auto licence_reads = [this] {
    int n = 0;
    for (const std::string& body : sim_->request_bodies()) {
      if (body.find("SerialNumber") != std::string::npos) ++n;
    }
    return n;
  };
  StartApp();
  SignIn("owner@example.in");
  LogCapture log;
  ProvisionAll();  // Two companies: the second finds the back-off.
  const int reads = licence_reads();
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(log.Contains("ui: Tally reported no licence serial"))
      << log.Text();
  EXPECT_EQ(Do("GET", "/api/session").body["tallyInstallationId"], "");
  ProvisionAll();
  EXPECT_EQ(licence_reads(), reads) << "within ten minutes";

  sim_->SetReports(tally_sim::ReportOptions{});
  skew_minutes_ = 11;
  ProvisionAll();
  EXPECT_GT(licence_reads(), reads);
  json session = Do("GET", "/api/session").body;
  EXPECT_FALSE(session["tallyInstallationId"].get<std::string>().empty());

  // A new sign-in forgets the installation and may register at once.
  SignIn("owner@example.in");
  EXPECT_EQ(Do("GET", "/api/session").body["tallyInstallationId"], "");
  ProvisionAll();
  EXPECT_NE(Do("GET", "/api/session").body["tallyInstallationId"], "");
}

TEST_F(ConsoleE2ETest, DiagnosticsReadTallyAndTheCloud) {
  StartApp();
  json system = Do("GET", "/api/system").body;
  ASSERT_EQ(system["requirements"].size(), 5u) << system;
  const json& tally_row = system["requirements"][3];
  EXPECT_EQ(tally_row["ok"], true);
  EXPECT_EQ(tally_row["found"],
            "connected on 127.0.0.1:" + std::to_string(sim_->port()));
  EXPECT_EQ(system["requirements"][4]["found"], "connected");
  EXPECT_EQ(system["tally"]["serial"], "*****5678");
  EXPECT_GT(system["info"]["cpuCores"].get<int>(), 0);

  json licence = Do("GET", "/api/diag/license").body;
  EXPECT_EQ(licence["known"], true);
  EXPECT_EQ(licence["serial"], "*****5678");
  EXPECT_FALSE(licence["attempts"].empty());

  EXPECT_EQ(Do("GET", "/api/diag/outstanding").status, 400)
      << "no company ticked yet";
  json bills =
      Do("GET", "/api/diag/outstanding?company=" + Escape(CompanyName(0))).body;
  EXPECT_EQ(bills["company"], CompanyName(0));
  EXPECT_FALSE(bills["winner"].get<std::string>().empty()) << bills;
  EXPECT_GT(
      bills["receivableCount"].get<int>() + bills["payableCount"].get<int>(),
      0);
}

// The browser's road: the stand-in's sign-in page gives a zendrik:// link,
// the desktop starts a second copy of the program with it, and that copy
// hands the ticket to the running one.
TEST_F(ConsoleE2ETest, BrowserSignInReachesTheRunningCopy) {
  const std::filesystem::path home = dir_.path() / "home";
  testing::Connector running = testing::StartConnector(
      home, {"-config", settings_path_.string()}, "running");
  ASSERT_TRUE(running.WaitFor("connector (headless): running"));
  // The running copy's console, as the page reaches it.
  auto console = [&](std::string method, std::string path,
                     std::string body = "") {
    net::Request req;
    req.method = std::move(method);
    req.url =
        "http://" + *ReadFile(settings_path_.parent_path() / "ui.port") + path;
    req.headers = {{std::string(config::kConsoleKeyHeader),
                    *config::ReadConsoleKey(settings_path_)}};
    req.body = std::move(body);
    auto res = http_->Do(Context::Background(), req);
    EXPECT_OK(res);
    return res ? res->status : 0;
  };
  // The user presses Sign in on the page.
  ASSERT_EQ(console("POST", "/api/auth/signin"), 200);

  auto http = net::NewHttpClient({});
  auto ticket = syncsetup::RequestSignInTicket(
      Context::Background(), *http, server_->BaseURL(), "browser@example.in",
      "pw-browser", "Browser User", "Browser Traders");
  ASSERT_OK(ticket);
  testing::RunResult second = testing::Finish(
      testing::StartConnector(home,
                              {"-config", settings_path_.string(),
                               "zendrik://auth?ticket=" + *ticket},
                              "second"),
      false);
  EXPECT_EQ(WEXITSTATUS(second.status), 0) << second.err;
  EXPECT_NE(second.err.find("connector: delivered the sign-in ticket to the "
                            "running instance"),
            std::string::npos)
      << second.err;
  testing::RunResult first = testing::Finish(running, true);
  EXPECT_NE(first.err.find("ui: sign-in ticket exchanged for "
                           "browser@example.in"),
            std::string::npos)
      << first.err;
  auto session = ReadFile(settings_path_.parent_path() / "session.json");
  ASSERT_OK(session);
  EXPECT_NE(session->find("browser@example.in"), std::string::npos);

  // With no copy running, the one the desktop starts exchanges the ticket
  // itself before its console starts, but no page asked for that sign-in:
  // it waits there until the user accepts it.
  auto again = syncsetup::RequestSignInTicket(
      Context::Background(), *http, server_->BaseURL(), "later@example.in",
      "pw-later", "Later User", "Later Traders");
  ASSERT_OK(again);
  testing::Connector alone = testing::StartConnector(
      home,
      {"-config", settings_path_.string(), "zendrik://auth?ticket=" + *again},
      "alone");
  ASSERT_TRUE(alone.WaitFor("connector (headless): running"));
  session = ReadFile(settings_path_.parent_path() / "session.json");
  ASSERT_OK(session);
  EXPECT_EQ(session->find("later@example.in"), std::string::npos);
  EXPECT_EQ(console("POST", "/api/auth/held", R"({"accept": true})"), 200);
  testing::RunResult alone_run = testing::Finish(alone, true);
  EXPECT_NE(alone_run.err.find("ui: a sign-in for later@example.in arrived "
                               "that was not started on the console"),
            std::string::npos)
      << alone_run.err;
  session = ReadFile(settings_path_.parent_path() / "session.json");
  ASSERT_OK(session);
  EXPECT_NE(session->find("later@example.in"), std::string::npos);
}

}  // namespace
}  // namespace korvane::consoletest
