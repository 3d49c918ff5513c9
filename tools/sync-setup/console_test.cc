// Driving a running connector through its console: a real connector (in
// process) against an in-process Tally simulator and cloud stand-in, signed
// in with the stand-in's link as a second copy of the connector would hand
// it over.
#include "console.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/handoff.h"
#include "core/context.h"
#include "core/file_util.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "net/http_client.h"
#include "server.h"
#include "setup.h"
#include "tally-sim/simulator.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::syncsetup {
namespace {

using namespace std::chrono_literals;

// Each case builds a whole status document around one report on "Acme", so the checks on the run's
// finish time, the company name and the sync time are tried separately.
TEST(ReadSyncViewTest, JudgesTheCompanyInTheLastFinishedRun) {
  constexpr char kFinished[] = R"("finishedAt": "2026-01-02T10:00:05Z")";
  constexpr char kSyncedAt[] = R"("lastSyncedAt": "2026-01-02T10:00:04Z")";
  constexpr char kNever[] = R"("lastSyncedAt": "0001-01-01T00:00:00Z")";
  // The run is spliced in as raw JSON, so "null" can stand for a connector that has not run yet.
  auto status = [](std::string run) {
    return R"({"syncing": false, "currentCompany": "", "progress": {},
               "lastRun": )" +
           run + "}";
  };
  // `finished` is a whole key and value pair, which lets a case swap in the zero time for a run
  // that did not complete.
  auto run = [&](const char* finished, std::string company) {
    return std::string(R"({"startedAt": "2026-01-02T10:00:00Z", )") + finished +
           R"(, "companies": [)" + company + "]}";
  };
  struct Case {
    const char* what;
    std::string status;
    bool finished, synced;
    int64_t vouchers;
    std::vector<std::string> errors, warnings;
  };
  // The run that ended early carries 5 vouchers yet expects 0, which shows that reports of an
  // unfinished run are not read at all. The failed and the skipped case both expect finished
  // without synced; they differ only in whether errors or warnings hold the reason.
  for (const Case& c : std::vector<Case>{
           {"no run yet", status("null"), false, false, 0, {}, {}},
           {"a run without the company",
            status(run(kFinished, R"({"companyName": "Other"})")),
            false,
            false,
            0,
            {},
            {}},
           {"a run that ended early",
            status(run(R"("finishedAt": "0001-01-01T00:00:00Z")",
                       R"({"companyName": "Acme", "vouchers": 5, )" +
                           std::string(kNever) + "}")),
            false,
            false,
            0,
            {},
            {}},
           {"synced with a warning",
            status(run(kFinished,
                       R"({"companyName": "Acme", "vouchers": 7300,
                           "warnings": ["no bills"], )" +
                           std::string(kSyncedAt) + "}")),
            true,
            true,
            7300,
            {},
            {"no bills"}},
           {"failed",
            status(run(kFinished,
                       R"({"companyName": "Acme", "vouchers": 0,
                           "errors": ["upload vouchers: refused"], )" +
                           std::string(kNever) + "}")),
            true,
            false,
            0,
            {"upload vouchers: refused"},
            {}},
           {"skipped: not open in Tally",
            status(run(kFinished,
                       R"({"companyName": "Acme", "warnings": ["not open"], )" +
                           std::string(kNever) + "}")),
            true,
            false,
            0,
            {},
            {"not open"}},
       }) {
    SCOPED_TRACE(c.what);
    auto view = ReadSyncView(c.status, "Acme");
    ASSERT_OK(view);
    EXPECT_EQ(view->finished, c.finished);
    EXPECT_EQ(view->synced, c.synced);
    EXPECT_EQ(view->vouchers, c.vouchers);
    EXPECT_EQ(view->errors, c.errors);
    EXPECT_EQ(view->warnings, c.warnings);
  }

  // "syncing" is false here, so busy can only come from "currentCompany".
  auto busy = ReadSyncView(
      R"({"syncing": false, "currentCompany": "all companies",
          "progress": {"Acme": {"phase": "vouchers", "done": 2, "total": 8}}})",
      "Acme");
  ASSERT_OK(busy);
  EXPECT_TRUE(busy->busy);
  EXPECT_EQ(ProgressLine("Acme", *busy), R"(progress: "Acme" vouchers 2/8)");
  // An array is valid JSON but not an object, and must give an error rather than an empty view.
  EXPECT_FALSE(ReadSyncView("[]", "Acme"));
}

TEST(ReadSyncViewTest, CountsShowOnlyInTheLiveLine) {
  auto view = ReadSyncView(
      R"({"progress": {"Acme": {"phase": "vouchers", "done": 2, "total": 8,
                                "records": 12345, "bytes": 3000000}}})",
      "Acme");
  ASSERT_OK(view);
  EXPECT_EQ(view->records, 12345);
  EXPECT_EQ(view->bytes, 3000000);
  // Files and pipes get the line they always got.
  EXPECT_EQ(ProgressLine("Acme", *view), R"(progress: "Acme" vouchers 2/8)");

  struct Case {
    int64_t total, records, bytes;
    std::chrono::milliseconds period;
    std::string want;
  };
  // The first case is 1,550,000 bytes in half a second, hence 3.1 MB/s. The second drops the count
  // for a total of 0 but keeps a rate of 0.0, as its period is above 0; the last has a zero period
  // and so shows no rate.
  for (const Case& c : std::vector<Case>{
           {8, 12345, 1'550'000, 500ms,
            R"(progress: "Acme" vouchers 2/8, 12,345 records, 3.1 MB/s)"},
           {0, 12345, 0, 500ms,
            R"(progress: "Acme" vouchers, 12,345 records, 0.0 MB/s)"},
           {8, 0, 1'000'000, 1000ms,
            R"(progress: "Acme" vouchers 2/8, 1.0 MB/s)"},
           {0, 0, 0, 0ms, R"(progress: "Acme" vouchers)"},
       }) {
    SCOPED_TRACE(c.want);
    // The view is shared by the cases, so both fields are set each time; the phase and the done
    // count of 2 stay as parsed above.
    view->total = c.total;
    view->records = c.records;
    EXPECT_EQ(LiveProgressLine("Acme", *view, c.bytes, c.period), c.want);
  }
}

// Runs a real connector between a simulated Tally and a local cloud, all in this process and with
// their files in a temporary directory. SetUp leaves the connector running but signed out, so each
// test signs in by itself.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tally_sim::SimulatorOptions books;
    books.data.companies = 2;
    books.data.ledgers = 4;
    books.data.stock_items = 2;
    // Two vouchers a day over three days make the 6 that the test expects to be uploaded.
    books.data.vouchers_per_day = 2;
    books.data.days = 3;
    sim_ = std::make_unique<tally_sim::Simulator>(books);
    ASSERT_OK(sim_->Start());
    devcloud::ServerOptions cloud;
    cloud.db_path = dir_.path() / "cloud.db";
    cloud.store.password_iterations = 10;
    auto server = devcloud::Server::Start(cloud);
    ASSERT_OK(server);
    cloud_ = std::move(server).value();

    settings_ = dir_.path() / "connector" / "settings.json";
    // Written only after the simulator and the cloud have started, because their port and address
    // go into it.
    ASSERT_OK(WriteFileAtomic(
        settings_, fmt::format(R"({{"tallyPort": {}, "apiBaseUrl": "{}",
                                    "configPort": 0,
                                    "syncFromDate": "2024-04-01"}})",
                               sim_->port(), cloud_->BaseURL())));
    app::Timing timing{100ms, 5s};
    timing.console.default_port = 0;
    timing.scheduler.poll = 50ms;
    SetLogToStderr(false);
    auto app = app::App::New(settings_, timing);
    ASSERT_OK(app);
    app_ = std::move(app).value();
    auto started = app_->StartBackground(Context::Background());
    ASSERT_OK(started);
    // The address comes from StartBackground, as the settings fix no port for the console.
    auto console = ConsoleAt(started->first, settings_);
    ASSERT_OK(console);
    console_ = *console;
  }
  // Also runs when SetUp stopped at a failed assertion, so app_ may still be null. The connector
  // goes down before the simulator it reads from, and the logging switches, which outlast the
  // fixture, are put back for later tests.
  void TearDown() override {
    if (app_) app_->Shutdown();
    app_.reset();
    SetLogFileSink(nullptr);
    SetLogToStderr(true);
    sim_->Stop();
  }

  // Declared first and so destroyed last, after the cloud server whose database lies in it.
  testing::TempDir dir_;
  std::unique_ptr<tally_sim::Simulator> sim_;
  std::unique_ptr<devcloud::Server> cloud_;
  std::filesystem::path settings_;
  std::unique_ptr<app::App> app_;
  Console console_;
  std::unique_ptr<net::HttpClient> http_ = net::NewHttpClient({});
};

// Follows one connector through the whole path: refused while signed out, signed in, first company
// synced, second one synced with a live line, then two ways an unknown company fails. The order
// matters, as the later steps rely on the sign-in.
TEST_F(ConsoleTest, TicksTheFirstCompanyAndWaitsForItsFirstSync) {
  const Context ctx = Context::Background();
  auto signed_out = TickCompany(ctx, *http_, console_, "");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "the console is not signed in");

  auto link =
      RequestSignInLink(ctx, *http_, cloud_->BaseURL(), "demo@example.in",
                        "demo-password", "Demo User", "Demo Traders");
  ASSERT_OK(link);
  // Must come before the ticket is forwarded, or the ticket would count as unasked and wait for an
  // answer on the page that nobody gives here.
  ASSERT_OK(StartSignIn(ctx, *http_, console_));
  ASSERT_TRUE(app::forwardTicketToRunningInstance(
      settings_, app::ticketFromDeepLink(*link)))
      << *link;

  auto ticked = TickCompany(ctx, *http_, console_, "");
  ASSERT_OK(ticked);
  const std::string first = sim_->data().Companies()[0].name;
  EXPECT_EQ(ticked->email, "demo@example.in");
  EXPECT_EQ(ticked->company, first);
  EXPECT_FALSE(ticked->cloud_id.empty());

  // The wait has no limit of its own, so the 60 seconds keep a sync that never finishes from
  // hanging the test.
  auto [limited, release] = WithTimeout(ctx, 60s);
  std::vector<std::string> said;
  auto view =
      WaitForSync(limited, *http_, console_, first,
                  [&](std::string line) { said.push_back(std::move(line)); },
                  {.poll = 20ms, .retrigger = 200ms});
  release();
  ASSERT_OK(view);
  EXPECT_TRUE(view->synced) << OutcomeText(first, *view);
  EXPECT_EQ(view->vouchers, 6);
  for (const std::string& line : said) {
    // A scheduler error would reach `say` with another prefix, so this also checks that no cycle
    // failed. A sync too quick to show progress leaves `said` empty, which passes.
    EXPECT_TRUE(line.starts_with("progress: ")) << line;
  }

  // On a terminal the progress goes to the live line at every poll.
  const std::string second = sim_->data().Companies()[1].name;
  ASSERT_OK(TickCompany(ctx, *http_, console_, second));
  std::vector<std::string> live;
  said.clear();
  auto [live_limit, release_live] = WithTimeout(ctx, 60s);
  auto second_view = WaitForSync(
      live_limit, *http_, console_, second,
      [&](std::string line) { said.push_back(std::move(line)); },
      {.poll = 20ms, .retrigger = 200ms, .live = [&](std::string line) {
         live.push_back(std::move(line));
       }});
  release_live();
  ASSERT_OK(second_view);
  EXPECT_TRUE(second_view->synced) << OutcomeText(second, *second_view);
  // With `live` set, `say` gets only scheduler errors, so an empty list means there were none.
  EXPECT_EQ(said, std::vector<std::string>{});
  for (const std::string& line : live) {
    EXPECT_TRUE(line.starts_with("progress: " + Quote(second))) << line;
  }

  // The name is looked up before anything is provisioned, so this fails without touching the
  // cloud's companies.
  auto unknown = TickCompany(ctx, *http_, console_, "Nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Tally lists no company \"Nobody\"");

  // A company that never syncs: the wait ends with its time.
  auto [short_wait, release_short] = WithTimeout(ctx, 500ms);
  // No run ever reports on "Nobody", so the loop keeps polling and asking for a sync until the 500
  // ms are over.
  auto never =
      WaitForSync(short_wait, *http_, console_, "Nobody", [](std::string) {},
                  {.poll = 20ms, .retrigger = 100ms});
  release_short();
  ASSERT_FALSE(never);
  // Checks the kind of error, not its text: callers must be able to tell running out of time from
  // a failing console.
  EXPECT_TRUE(Is(never.error(), kDeadlineExceeded)) << never.error().text();
}

}  // namespace
}  // namespace korvane::syncsetup
