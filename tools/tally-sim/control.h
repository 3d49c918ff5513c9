// The simulator's control API: a small JSON-over-HTTP server on its own
// loopback port that applies named events to the books and the gateway
// (events.h), sets the random activity, and tells the books' summary, the
// events applied and the requests served. A test harness drives Tally's
// life through it while the connector syncs.
//
//   POST /events      {"event": KIND, "company": N or NAME, "guid", "name",
//                     "to", "date": "YYYY-MM-DD", "count"}, or a list of
//                     them: {"applied": [...]}; 400 {"error", "applied"}
//                     at the first that fails (those before it stay)
//   GET  /events      {"events": [...]}, every event applied, oldest first
//   POST /activity    {"perMinute": N, "mix": "kind=weight,..."}: N random
//                     events a minute from now on (0: none)
//   GET  /summary?from=YYYY-MM-DD&to=YYYY-MM-DD   the books' summary now,
//                     as korvane-tally-sim --summary prints it
//   GET  /companies   {"companies": [{"name", "guid", "booksFrom",
//                     "lastAlterId", "lastVoucherAlterId",
//                     "lastMasterAlterId"}]}
//   GET  /stats       {"requests", "connections", "events", "perMinute"}
// An applied event is {"seq", "event", "company", "guid", "name", "date",
// "alterId", "detail"}.
//
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "events.h"
#include "simulator.h"

namespace korvane::tally_sim {

// Random events applied at a steady rate on a thread of its own.
class Activity {
 public:
  // Logs each event applied (or refused) when `log` is set.
  Activity(Events& events, bool log);
  ~Activity();  // Stops.
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // From now on, `per_minute` events a minute drawn from `mix`; 0 stops.
  void Set(int per_minute, EventMix mix);
  int per_minute() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ControlServer {
 public:
  ControlServer(Simulator& sim, Events& events, Activity& activity);
  ~ControlServer();  // Stops.
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on host:port (0: a free port). Fails when it cannot bind.
  Status Start(const std::string& host, int port);
  void Stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::tally_sim
