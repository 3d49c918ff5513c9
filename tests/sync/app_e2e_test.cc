// The connector as its run mode builds it: the App's scheduler syncs the
// ticked companies with the stored session, on its own, at start.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "sync_fixture.h"

namespace korvane::synctest {
namespace {

TEST_F(SyncTest, RunModeSyncsTheTickedCompaniesWithTheStoredSession) {
  Start();
  app::Timing timing;
  timing.loop_stop = 10s;
  timing.console.default_port = 0;  // Any free port.
  ASSERT_OK(store_->Update([](config::Settings& s) {
    s.ConfigPort = 0;
    return OkStatus();
  }));
  auto built = app::App::New(store_->Path(), timing);
  ASSERT_OK(built);
  std::unique_ptr<app::App> app = std::move(built).value();
  auto started = app->StartBackground(ctx_);
  ASSERT_OK(started);

  // The first cycle starts at once; wait for its report.
  std::shared_ptr<const sync::RunReport> report;
  for (int i = 0; i < 3000 && !report; ++i) {
    sync::StatusSnapshot snap = app->Status().Snapshot();
    report = std::get<std::shared_ptr<const sync::RunReport>>(snap["lastRun"]);
    if (!report) std::this_thread::sleep_for(10ms);
  }
  app->Shutdown();
  started->second();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Succeeded());
  EXPECT_EQ(report->Companies.size(), 2u);
  ExpectBooksAgree();
  // Its cursors are what the page shows.
  sync::StatusSnapshot snap = app->Status().Snapshot();
  ASSERT_TRUE(snap.contains("cursors"));
  const auto& cursors = std::get<sync::EncodedJson>(snap["cursors"]).text;
  const auto parsed = nlohmann::json::parse(cursors);
  EXPECT_TRUE(parsed.contains(CompanyName(0))) << cursors;
}

}  // namespace
}  // namespace korvane::synctest
