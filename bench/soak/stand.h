// One life of the books, on a stand of three real programs: the Tally
// simulator with its control API, the cloud stand-in, and the connector
// under libfaketime, so that its clock (its "today", its stamps and the
// ages that decide full scans) moves where a scenario needs it while its
// monotonic clock, and so its time-outs, stay real. Everything is driven
// the way a person or Tally would: events through the simulator's control
// API, sign-in, ticks and sync requests through the connector's console.
//
// Not thread-safe. Throws bench::Failure when a step cannot be done.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/timeutil.h"
#include "process.h"

namespace korvane::soak {

using Json = nlohmann::json;

struct Programs {
  std::string korvane, tally_sim, dev_cloud, sync_setup;
  std::string libfaketime;  // libfaketimeMT.so.1
};

struct StandOptions {
  std::filesystem::path dir;  // Fresh; every file of the run goes here.
  uint64_t seed = 1;          // The simulator's books and its random picks.
  Date today;                 // The connector's first day.
  Date books_from;            // The first day of the books.
  int vouchers_per_day = 3;
  std::chrono::seconds sync_limit{180};  // For any one wait.
};

// What the cloud holds against what Tally holds.
struct Comparison {
  bool agree = false;
  std::vector<std::string> differences;  // As the compare command said them.
  std::string report_path;               // Its whole output.
};

class Stand {
 public:
  Stand(const Programs& programs, StandOptions options);
  ~Stand();
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  // The connector's date; SetClock moves it (and its time of day to `hour`
  // plus the time it has run), as the calendar does.
  Date today() const { return today_; }
  void SetClock(Date day, int hour = 10);
  // The first day of the window the connector synced first.
  Date window_from() const { return window_from_; }
  const std::string& company() const { return company_; }

  // Applies one event (events.h of the simulator) and gives what it did.
  Json Event(Json event);
  Json SimGet(std::string_view path);
  // An /admin/ request to the cloud stand-in; throws unless 2xx.
  void CloudAdmin(std::string_view method, std::string_view path,
                  const Json& body);

  // Ticks the first company Tally lists; its first sync starts.
  void Tick();
  // Waits for the company's first sync to finish (the console requests it
  // again when needed).
  void WaitForFirstSync();
  // Waits until no cycle runs, then requests one and waits until it ends.
  void Cycle();
  void WaitIdle();
  // Waits until the company's progress shows a phase containing `phase`
  // with at least `done` steps done, or its sync has finished.
  void WaitForPhase(std::string_view phase, int64_t done);
  // POST to the console; throws unless 2xx.
  Json ConsolePost(std::string_view path);
  Json Status();

  void KillConnector();
  void StartConnector();
  // Signs the demo account in through the stand-in's sign-in page and the
  // browser's hand-off to the running connector.
  void SignIn();

  Comparison Compare(std::string_view label);
  // Tally requests of one cycle with nothing new.
  int64_t IdleCycleRequests();

 private:
  void StartSim();
  void StartCloud();
  void WriteSettings();
  std::string RunTool(std::vector<std::string> argv, std::string_view label,
                      int* status = nullptr);
  std::string LastFinishedAt();
  std::string SettingsPath() const;
  // What every console request carries: the console key.
  std::map<std::string, std::string> ConsoleKeyHeader() const;

  Programs programs_;
  StandOptions o_;
  Date today_;
  Date window_from_;
  std::string company_;
  int sim_port_ = 0, control_port_ = 0;
  std::string cloud_url_, console_url_;
  int connector_starts_ = 0;
  int tools_run_ = 0;
  std::unique_ptr<bench::Process> sim_, cloud_, connector_;
};

}  // namespace korvane::soak
