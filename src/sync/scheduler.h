// The scheduler: runs sync cycles on a timer, one at a time. It backs off
// while Tally does not answer or a cycle fails outright, idles while sync is
// paused or nobody is signed in, and lets the console start a cycle now,
// stop the one in progress, ask which company it syncs, and run work only
// while no cycle runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sync/status.h"

namespace korvane::config {
class Store;
}  // namespace korvane::config

namespace korvane::sync {

// Published as the last run's error when Tally does not answer before a
// cycle.
inline constexpr Sentinel kTallyUnreachable{
    "Tally is unreachable. Open Tally, load your company, and enable the HTTP "
    "Server (Gateway) on port 9000."};

// What one cycle gave: its report (may be empty, e.g. when the requested
// company is not configured) and its error (none when the cycle finished).
struct CycleOutcome {
  std::shared_ptr<const RunReport> report;
  std::optional<Error> error;
};

// Runs sync cycles; the engine implements it.
class CycleRunner {
 public:
  virtual ~CycleRunner() = default;
  // One cycle over every ticked company (company empty) or one company.
  // Publishes its own report on the status board when it finishes; the
  // scheduler publishes the report with the error when it gives one.
  virtual CycleOutcome runUpload(const Context& ctx, bool full,
                                 std::string_view company) = 0;
};

using SchedulerDuration = Context::Clock::duration;

// A uniformly random extra wait in [0, backoff / 4); 0 when that range is
// empty. Thread-safe.
SchedulerDuration RandomJitter(SchedulerDuration backoff);

// The scheduler's waits. Tests shrink them.
struct SchedulerTiming {
  // Between looks at the settings while paused or signed out.
  SchedulerDuration poll = std::chrono::seconds(3);
  // After the first degraded cycle; doubles after each further one.
  SchedulerDuration first_backoff = std::chrono::seconds(30);
  SchedulerDuration max_backoff = std::chrono::seconds(600);
  // Time limit of a cycle whose context has no deadline.
  SchedulerDuration cycle_limit = std::chrono::hours(6);
  // The unit of the settings' UpSyncMinutes.
  SchedulerDuration minute = std::chrono::minutes(1);
  // Extra wait added to a back-off; given the back-off. Empty: RandomJitter.
  std::function<SchedulerDuration(SchedulerDuration)> jitter;
};

// Thread-safe. Run loops on one task while the console calls the other
// operations from its own. One cycle runs at a time: `running_` is held for
// the whole of a cycle (and of WhileIdle's work); `cancel_mu_` is taken
// briefly, only ever inside `running_` or alone, so stopping and asking
// never wait for a cycle to finish.
class Scheduler {
 public:
  using Duration = SchedulerDuration;
  // Whether Tally answers at all (the gateway's reachability check).
  using ReachableFn = std::function<bool(const Context&)>;

  // All references must outlive the scheduler. An empty `signed_in` counts
  // as nobody signed in. `on_prolonged`, when present, is started on a task
  // of its own with 3 when the third cycle in a row fails; the destructor
  // waits for such tasks.
  Scheduler(CycleRunner& engine, ReachableFn tally, config::Store& store,
            Status& status, std::function<bool()> signed_in,
            std::function<void(int)> on_prolonged = {},
            SchedulerTiming timing = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The background loop: a cycle at once, then one every UpSyncMinutes
  // (waiting out a running manual cycle first), only polling the settings
  // while sync is paused, and backing off from `first_backoff`, doubling to
  // `max_backoff` plus jitter, after a degraded cycle. Returns as soon as
  // `ctx` ends.
  void Run(const Context& ctx);

  // One cycle over all companies, waiting for a running cycle to finish
  // first. Gives the wait before the next cycle: the normal interval, the
  // poll interval when nobody is signed in, or zero when the cycle was
  // degraded (Tally unreachable, or the cycle ended with an error).
  Duration RunOnce(const Context& ctx);

  // One cycle for `company` (empty: all companies), as a full resync when
  // `full`, unless a cycle or WhileIdle's work is running: then logs that
  // the request is ignored and gives false. Blocks for the cycle.
  bool TryRunOnceCompany(const Context& ctx, bool full,
                         std::string_view company);

  // Tells the running cycle to stop and gives true; false when none runs.
  // Does not wait: the cycle ends at its next look at its context.
  bool StopInFlight();

  // Stops the running cycle when `company` is empty or names the company
  // that cycle was asked for: gives (true, ""). Otherwise nothing stops and
  // it gives (false, the running cycle's company or "all companies"), or
  // (false, "") when no cycle runs. A named company never stops a cycle over
  // all companies.
  std::pair<bool, std::string> StopCompany(std::string_view company);

  // The running cycle's company, "all companies" for a cycle over all of
  // them, or "" when none runs.
  std::string CurrentCompany() const;

  // Runs `work` while no cycle can start and gives true; gives false without
  // running it when a cycle (or other such work) is running. A scheduled
  // cycle waits for the work; a manual one is refused.
  bool WhileIdle(const std::function<void()>& work);
  // Stops the running cycle (any: one over all companies syncs every
  // company), waits for it to end, and runs `work` while no cycle can
  // start; gives whether a cycle was stopped. For changes a cycle must not
  // overlap, such as clearing a company's cloud data and its cursors: a
  // cycle still running would write them back.
  bool StopThen(const std::function<void()>& work);

 private:
  // One cycle: gives the poll interval when nobody is signed in, else
  // RunCycle's wait. REQUIRES: running_ held.
  Duration RunOnceCompany(const Context& ctx, bool full,
                          std::string_view company);
  // The cycle proper, once somebody is signed in. REQUIRES: running_ held.
  Duration RunCycle(const Context& ctx, bool full, std::string_view company);
  bool LoggedIn() const;
  Duration NormalInterval() const;
  Duration Jitter(Duration backoff) const;
  void Escalate(int failures);          // REQUIRES: running_ held.
  std::string DescribeCurrent() const;  // REQUIRES: cancel_mu_ held.

  // Constant after construction.
  CycleRunner& engine_;
  const ReachableFn tally_;
  config::Store& store_;
  Status& status_;
  const std::function<bool()> signed_in_;
  const std::function<void(int)> on_prolonged_;
  const SchedulerTiming timing_;

  // Held for a whole cycle, or for WhileIdle's work.
  std::mutex running_;
  // Tasks running on_prolonged_, each with its finished flag. Guarded by
  // running_ (only cycles start them), except in the destructor.
  struct ProlongedTask {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::vector<ProlongedTask> prolonged_tasks_;

  // Taken inside running_ or alone, never the other way round.
  mutable std::mutex cancel_mu_;
  // Cancels the running cycle; empty when none runs. Guarded by cancel_mu_.
  std::function<void()> cancel_current_;
  // The running cycle's company; empty for all companies or when none runs.
  // Guarded by cancel_mu_.
  std::string current_company_;
};

}  // namespace korvane::sync
