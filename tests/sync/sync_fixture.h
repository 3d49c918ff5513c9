// The sync engine wired as the application wires it, between an
// in-process Tally simulator and the cloud stand-in, both on loopback
// ports. The user is signed in and the simulator's companies provisioned
// through the connector's own sign-in and provisioning clients, so every
// sync key is one the stand-in issued.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/client.h"
#include "auth/session.h"
#include "cloud/service.h"
#include "cloud/sync_client.h"
#include "cloud_fixture.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/log.h"
#include "provision/client.h"
#include "state/cursor_store.h"
#include "sync/engine.h"
#include "sync/status.h"
#include "tally-sim/simulator.h"
#include "tally-sim/summary.h"
#include "tally/client.h"
#include "tally/gateway.h"
#include "testing/status_matchers.h"

namespace korvane::synctest {

using namespace std::chrono_literals;

// Wraps the real HTTP client; fails chosen requests to the sync API with a
// lost connection, as a network that drops part-way would.
class FlakyHttp : public net::HttpClient {
 public:
  explicit FlakyHttp(std::unique_ptr<net::HttpClient> real)
      : real_(std::move(real)) {}

  // Fails the n-th (from 1) POST whose URL ends in `path_suffix`.
  void FailNth(std::string path_suffix, int n) {
    std::lock_guard lock(mu_);
    suffix_ = std::move(path_suffix);
    fail_at_ = n;
    seen_ = 0;
  }
  // Bodies of the requests whose URL's path (without its query) ends in
  // `path_suffix`, in order; a GET's is empty.
  std::vector<std::string> Bodies(std::string_view path_suffix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [url, body] : sent_) {
      const std::string_view path =
          std::string_view(url).substr(0, url.find('?'));
      if (path.ends_with(path_suffix)) out.push_back(body);
    }
    return out;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

  Result<net::Response> Do(const Context& ctx,
                           const net::Request& req) override {
    if (Fails(req)) {
      return Errorf("connection reset while sending {}", req.url);
    }
    return real_->Do(ctx, req);
  }
  Result<net::Response> Stream(
      const Context& ctx, const net::Request& req,
      const std::function<bool(const net::Response&)>& on_head,
      const std::function<bool(std::string_view)>& on_data) override {
    return real_->Stream(ctx, req, on_head, on_data);
  }

 private:
  bool Fails(const net::Request& req) {
    std::lock_guard lock(mu_);
    sent_.emplace_back(req.url, req.body);
    if (suffix_.empty() || !req.url.ends_with(suffix_)) return false;
    return ++seen_ == fail_at_;
  }

  std::unique_ptr<net::HttpClient> real_;
  mutable std::mutex mu_;
  std::string suffix_;                                     // Guarded by mu_.
  int fail_at_ = 0;                                        // Guarded by mu_.
  int seen_ = 0;                                           // Guarded by mu_.
  std::vector<std::pair<std::string, std::string>> sent_;  // Guarded by mu_.
};

class SyncTest : public cloudtest::CloudFixture {
 protected:
  static tally_sim::SimulatorOptions SmallBooks() {
    tally_sim::SimulatorOptions o;
    o.data.companies = 2;
    o.data.ledgers = 12;
    o.data.stock_items = 6;
    o.data.vouchers_per_day = 6;
    o.data.days = 8;
    o.data.seed = 7;
    return o;
  }

  static sync::EngineOptions FastEngine() {
    sync::EngineOptions o;
    o.voucher_chunk = 10;
    o.master_chunk = 7;
    return o;
  }

  void TearDown() override {
    if (sim_) sim_->Stop();
    SetLogToStderr(true);
  }

  // Starts the simulator, signs in, provisions every simulated company and
  // ticks it with its key, and builds the engine over it all.
  void Start(tally_sim::SimulatorOptions o = SmallBooks(),
             sync::EngineOptions engine = FastEngine()) {
    SetLogToStderr(false);
    books_ = o.data;
    sim_ = std::make_unique<tally_sim::Simulator>(std::move(o));
    ASSERT_OK(sim_->Start());

    auto store = config::Store::Open(dir_.path() / "client" / "settings.json");
    ASSERT_OK(store);
    store_ = std::move(store).value();
    auto sessions =
        auth::Store::NewStore(auth::DefaultSessionPath(store_->Path()));
    ASSERT_OK(sessions);
    sessions_ = std::move(sessions).value();
    signin_ = std::make_unique<auth::Client>(
        std::shared_ptr<net::HttpClient>(auth::NewSignInHTTPClient()),
        BaseURL(), *sessions_);
    provision_ = std::make_unique<provision::Client>(*signin_);
    ASSERT_OK(signin_->ExchangeTicket(ctx_, Ticket("owner@example.in")));

    config::Settings s = store_->Current();
    s.TallyHost = "127.0.0.1";
    s.TallyPort = sim_->port();
    s.TallyThrottleMs = 0;
    s.APIBaseURL = server_->BaseURL();
    s.SyncFromDate = FormatISODate(books_.first_day);
    s.SyncToDate = FormatISODate(LastDay());
    for (const auto& c : sim_->data().Companies()) {
      auto [id, key] =
          provision_->EnsureCompanyWithKey(ctx_, c.name, c.gstin, c.state, "");
      ASSERT_OK(key);
      config::CompanySyncConfig cfg;
      cfg.TallyCompanyName = c.name;
      cfg.SyncAPIKey = *key;
      cfg.CloudCompanyID = id;
      cfg.Enabled = true;
      s.Companies.push_back(cfg);
    }
    ASSERT_OK(store_->Save(s));

    auto state = state::Store::Open(state::DefaultStatePath(store_->Path()));
    ASSERT_OK(state);
    state_ = std::move(state).value();

    tally::ClientTimings t;
    t.pauses = {10ms, 20ms};
    t.dead_window = 20ms;
    tally_ = std::make_unique<tally::Client>(*store_, nullptr, t);
    tally::WindowTimings w;
    w.split_pause = 1ms;
    w.dump_dir = dir_.path() / "client" / "diag";
    gateway_ = std::make_unique<tally::Gateway>(*tally_, 5s, w);
    auto http = std::make_shared<FlakyHttp>(cloud::NewSyncHTTPClient());
    http_ = http.get();
    cloud_ = std::make_unique<cloud::Client>(http, BaseURL());
    engine.now = [this] { return Now(); };
    engine_ = std::make_unique<sync::Engine>(*gateway_, *cloud_, *store_,
                                             *state_, status_, engine);
  }

  // The engine's clock: the real one moved on by Advance.
  Time Now() const {
    Time t = Time::Now();
    t.unix_seconds += skew_.load();
    return t;
  }
  void Advance(std::chrono::seconds d) { skew_ += d.count(); }

  Date LastDay() const {
    return Date(std::chrono::sys_days(books_.first_day) +
                std::chrono::days(books_.days - 1));
  }
  std::string CompanyName(int i) const {
    return sim_->data().Companies()[static_cast<size_t>(i)].name;
  }
  std::string CloudID(int i) const {
    return store_->Current().Companies[static_cast<size_t>(i)].CloudCompanyID;
  }
  devcloud::CompanyView CloudView(int i) {
    return View(AccountOf("owner@example.in"), CloudID(i));
  }
  int64_t TallyVouchers(int i) const {
    return sim_->data().CountVouchers(i, books_.first_day, LastDay(), 0, 0);
  }

  // Both sides' books over the synced window, for comparison with ==; on
  // failure the two JSON texts show what differs.
  tools::BooksSummary TallyBooks() const {
    return tally_sim::SummarizeBooks(sim_->data(), books_.first_day, LastDay());
  }
  tools::BooksSummary CloudBooks() {
    auto s = server_->store().SummarizeBooks(books_.first_day, LastDay());
    EXPECT_OK(s);
    return s ? *s : tools::BooksSummary{};
  }
  void ExpectBooksAgree() {
    const tools::BooksSummary tally = TallyBooks();
    const tools::BooksSummary cloud = CloudBooks();
    EXPECT_TRUE(tally == cloud)
        << "tally:\n"
        << tools::WriteBooksSummary(tally) << "\ncloud:\n"
        << tools::WriteBooksSummary(cloud);
  }

  // One cycle over every ticked company, or over `company`.
  sync::CycleOutcome Cycle(bool full = false, std::string company = "") {
    return engine_->runUpload(ctx_, full, company);
  }
  static const sync::CompanyReport& Of(const sync::CycleOutcome& o,
                                       std::string_view company) {
    for (const auto& r : o.report->Companies) {
      if (r.CompanyName == company) return r;
    }
    static const sync::CompanyReport kNone;
    ADD_FAILURE() << "no report for " << company;
    return kNone;
  }

  static bool Warned(const sync::CompanyReport& r, std::string_view text) {
    for (const std::string& w : r.Warnings) {
      if (w.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Context ctx_ = Context::Background();
  tally_sim::DataOptions books_;
  std::unique_ptr<tally_sim::Simulator> sim_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<auth::Store> sessions_;
  std::unique_ptr<auth::Client> signin_;
  std::unique_ptr<provision::Client> provision_;
  std::unique_ptr<state::Store> state_;
  std::unique_ptr<tally::Client> tally_;
  std::unique_ptr<tally::Gateway> gateway_;
  FlakyHttp* http_ = nullptr;
  std::unique_ptr<cloud::Client> cloud_;
  sync::Status status_;
  std::unique_ptr<sync::Engine> engine_;
  std::atomic<int64_t> skew_{0};
};

}  // namespace korvane::synctest
