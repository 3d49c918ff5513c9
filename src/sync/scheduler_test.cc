/*
 * Drives the real scheduler against a fake engine, with a settings file in a temporary directory,
 * a real status board and switchable answers for Tally and the session. Rig holds these parts and
 * must outlive the scheduler it makes; Loop runs the timer loop on a thread, and StartManualCycle
 * puts a console request in flight. Waits are shrunk to milliseconds and jitter is removed, so
 * returned waits can be compared exactly. Tests that involve other threads wait for a visible
 * effect through Eventually, then stop the loop or cycle before they read the final state.
 */
#include "sync/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "core/log.h"
#include "sync/status_test_util.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::sync {
namespace {

using std::chrono::milliseconds;
using Duration = Scheduler::Duration;

// Polls `done` until it holds; false after a limit far beyond any wait the
// tests set up, so that a slow machine only makes them slower.
bool Eventually(const std::function<bool()>& done) {
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Counts whole lines that are equal to the text, so a repeated message shows up where a plain
// search would not tell.
int CountLines(const LogCapture& log, std::string_view line) {
  const auto lines = log.Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::shared_ptr<const RunReport> ReportWithErrors(
    std::vector<std::string> errors) {
  // The report has one company even when the list is empty, so the same helper gives both a failed
  // and a successful cycle.
  auto report = std::make_shared<RunReport>();
  CompanyReport company;
  company.CompanyName = "Acme";
  company.Errors = std::move(errors);
  report->Companies.push_back(company);
  return report;
}

// Records every cycle it is asked for and gives what `cycle` gives (an
// empty, finished cycle by default).
class FakeRunner : public CycleRunner {
 public:
  // The context is kept so that tests can look at its deadline, and at whether it was cancelled,
  // after the cycle has returned.
  struct Call {
    bool full;
    std::string company;
    Context ctx;
  };
  using CycleFn =
      std::function<CycleOutcome(const Context&, std::string_view company)>;

  explicit FakeRunner(CycleFn cycle = {}) : cycle_(std::move(cycle)) {}

  CycleOutcome runUpload(const Context& ctx, bool full,
                         std::string_view company) override {
    {
      // The lock is let go while the cycle function runs. Held throughout, it would block calls()
      // during a long cycle and keep two overlapping cycles from ever being counted as 2 in
      // flight.
      std::lock_guard lock(mu_);
      calls_.push_back({full, std::string(company), ctx});
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    CycleOutcome out = cycle_ ? cycle_(ctx, company) : CycleOutcome{};
    std::lock_guard lock(mu_);
    --in_flight_;
    return out;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t call_count() const { return calls().size(); }
  int max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  const CycleFn cycle_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // Guarded by mu_.
  int in_flight_ = 0;        // Guarded by mu_.
  int max_in_flight_ = 0;    // Guarded by mu_.
};

// A cycle that runs until it is stopped, as a long sync would.
CycleOutcome BlockUntilStopped(const Context& ctx, std::string_view) {
  // Gives the reason the context ended as the cycle's error, and no report, so the scheduler takes
  // the error path.
  return {nullptr, ctx.Wait()};
}

SchedulerTiming FastTiming() {
  SchedulerTiming t;
  // With a minute of 1 ms, the default interval of 15 minutes comes out as 15 ms, the wait many
  // tests expect.
  t.poll = milliseconds(1);
  t.first_backoff = milliseconds(1);
  t.max_backoff = milliseconds(8);
  // Long enough not to end a test's cycle; the deadline test looks for this hour on the context.
  t.cycle_limit = std::chrono::hours(1);
  t.minute = milliseconds(1);
  t.jitter = [](Duration) { return Duration::zero(); };
  return t;
}

// A scheduler over a settings file of its own, a fresh status board and
// switchable answers for Tally and the session.
struct Rig {
  explicit Rig(FakeRunner::CycleFn cycle = {}) : runner(std::move(cycle)) {
    auto opened = config::Store::Open(tmp.path() / "settings.json");
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().text();
      // The constructor cannot return an error, and going on would leave store null for the code
      // that dereferences it.
      std::abort();
    }
    store = std::move(*opened);
  }

  // May be called while a loop runs: the scheduler reads the current settings anew on each turn,
  // so a change takes effect without a restart.
  void SetSettings(bool paused, int64_t minutes) {
    EXPECT_OK(store->Update([&](config::Settings& s) -> korvane::Status {
      s.SyncPaused = paused;
      s.UpSyncMinutes = minutes;
      return {};
    }));
  }

  std::unique_ptr<Scheduler> Make(SchedulerTiming timing = FastTiming(),
                                  std::function<void(int)> on_prolonged = {}) {
    // The scheduler copies tally but refers to the runner, the store and the status, and the
    // session check captures this Rig. A test that replaces tally must therefore do so before
    // calling Make, while the atomic switches work at any time.
    return std::make_unique<Scheduler>(
        runner, tally, *store, status,
        [this] {
          ++signed_in_calls;
          return signed_in.load();
        },
        std::move(on_prolonged), std::move(timing));
  }

  testing::TempDir tmp;
  std::unique_ptr<config::Store> store;
  Status status;
  FakeRunner runner;
  std::atomic<bool> reachable{true};
  std::atomic<bool> signed_in{true};
  // Shows how often the loop came as far as the session check, which is how a test sees polls that
  // run no cycle.
  std::atomic<int> signed_in_calls{0};
  Scheduler::ReachableFn tally = [this](const Context&) {
    return reachable.load();
  };
};

// Runs the scheduler's loop on a task of its own until destroyed.
class Loop {
 public:
  explicit Loop(Scheduler& s) {
    // The loop gets a context of its own, so ending it needs nothing from the test. Declare a Loop
    // after its scheduler: it is then destroyed first and joins the thread that still uses the
    // scheduler.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    thread_ = std::jthread([&s, ctx = ctx] { s.Run(ctx); });
  }
  ~Loop() { Stop(); }
  void Stop() {
    cancel_();
    // Stop runs again from the destructor after a test has called it; by then the thread is joined
    // and must not be joined twice.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> cancel_;
  std::jthread thread_;
};

// Starts a manual cycle on a task of its own and waits until the runner is
// inside it. The cycle's time limit only ends a test that fails to stop it.
std::future<bool> StartManualCycle(Rig& rig, Scheduler& s, bool full,
                                   std::string company) {
  // Taken before the request starts, so the wait below ends on this cycle and not on an earlier
  // one.
  const size_t before = rig.runner.call_count();
  // The future's destructor waits for the task, so a caller has to stop a blocking cycle before
  // the future goes away.
  auto done = std::async(std::launch::async, [&s, full, company] {
    auto [ctx, cancel] =
        WithTimeout(Context::Background(), std::chrono::seconds(60));
    const bool ran = s.TryRunOnceCompany(ctx, full, company);
    cancel();
    return ran;
  });
  EXPECT_TRUE(Eventually([&] { return rig.runner.call_count() > before; }));
  return done;
}

TEST(SchedulerTest, RunOnceOutcomes) {
  const std::string unreachable(kTallyUnreachable.text);
  const auto failed = ReportWithErrors({"vouchers: upload refused"});
  const auto fine = ReportWithErrors({});
  struct Case {
    const char* name;
    CycleOutcome outcome;
    bool reachable = true;
    int64_t up_sync_minutes = 20;
    Duration want_wait = milliseconds(20);
    // The loop below records one failure first, so 0 shows that the count was reset, and 2 that
    // this cycle was added to it.
    int64_t want_failures = 0;  // After one earlier failed cycle.
    std::string want_error;
    std::shared_ptr<const RunReport> want_published;  // By the scheduler.
    bool want_per_company_line = false;
  };
  const Duration degraded = Duration::zero();
  const Error not_configured(R"(company "Zed" is not configured)");
  // Only the error case expects a report on the board: the scheduler leaves a cycle without an
  // error for the engine to publish, and the fake publishes nothing. Per-company errors raise the
  // failure count yet keep the 20 ms interval, and unset or negative minutes fall back to 15.
  const std::vector<Case> cases = {
      {.name = "tally unreachable",
       .outcome = {fine},
       .reachable = false,
       .want_wait = degraded,
       .want_failures = 2,
       .want_error = unreachable},
      {.name = "cycle error",
       .outcome = {failed, not_configured},
       .want_wait = degraded,
       .want_failures = 2,
       .want_error = not_configured.text(),
       .want_published = failed},
      {.name = "per-company errors",
       .outcome = {failed},
       .want_failures = 2,
       .want_per_company_line = true},
      {.name = "all companies fine", .outcome = {fine}},
      {.name = "no report", .outcome = {nullptr}},
      {.name = "interval unset",
       .outcome = {fine},
       .up_sync_minutes = 0,
       .want_wait = milliseconds(15)},
      {.name = "interval negative",
       .outcome = {fine},
       .up_sync_minutes = -3,
       .want_wait = milliseconds(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([&c](const Context&, std::string_view) { return c.outcome; });
    rig.reachable = c.reachable;
    rig.SetSettings(false, c.up_sync_minutes);
    rig.status.RecordCycle(false);
    auto s = rig.Make();
    LogCapture log;

    EXPECT_EQ(s->RunOnce(Context::Background()), c.want_wait);

    const StatusSnapshot snap = rig.status.Snapshot();
    EXPECT_EQ(Get<int64_t>(snap, "consecutiveFailures"), c.want_failures);
    EXPECT_EQ(Get<std::string>(snap, "lastRunError"), c.want_error);
    // Compares pointers: the board must hold the very report the runner gave.
    EXPECT_EQ(Get<std::shared_ptr<const RunReport>>(snap, "lastRun"),
              c.want_published);
    EXPECT_EQ(Get<bool>(snap, "tallyOnline"), c.reachable);
    EXPECT_EQ(rig.runner.call_count(), c.reachable ? 1u : 0u);
    EXPECT_EQ(log.Contains("sync: cycle completed with per-company errors"),
              c.want_per_company_line);
    // The cycle's entry must be withdrawn on each way out, including the early return for an
    // unreachable Tally.
    EXPECT_EQ(s->CurrentCompany(), "");
  }
}

TEST(SchedulerTest, CycleContextIsLimitedAndEndsWithTheCycle) {
  Rig rig;
  auto s = rig.Make();
  const auto before = Context::Clock::now();
  EXPECT_EQ(s->RunOnce(Context::Background()), milliseconds(15));
  const auto unlimited = rig.runner.calls().at(0);
  EXPECT_FALSE(unlimited.full);
  EXPECT_EQ(unlimited.company, "");
  ASSERT_TRUE(unlimited.ctx.Deadline().has_value());
  // The limit starts after `before` was read, so the deadline cannot be earlier than that time
  // plus FastTiming's hour.
  EXPECT_GE(*unlimited.ctx.Deadline(), before + std::chrono::hours(1));
  EXPECT_TRUE(unlimited.ctx.Done()) << "the cycle's context outlived it";

  // A caller's own deadline is kept, not stretched to the cycle limit.
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::hours(3));
  // Three hours is longer than the one-hour limit, so equal deadlines below prove that the limit
  // was not applied on top.
  EXPECT_TRUE(s->TryRunOnceCompany(ctx, true, "Acme"));
  const auto limited = rig.runner.calls().at(1);
  EXPECT_TRUE(limited.full);
  EXPECT_EQ(limited.company, "Acme");
  EXPECT_EQ(limited.ctx.Deadline(), ctx.Deadline());
  EXPECT_TRUE(limited.ctx.Done()) << "the cycle's context outlived it";
  EXPECT_FALSE(ctx.Done()) << "ending the cycle ended its caller's context";
  cancel();
}

TEST(SchedulerTest, ThirdFailureInARowCallsOnProlongedOnceWithoutWaiting) {
  Rig rig;
  rig.reachable = false;
  std::promise<void> release;
  // The callback blocks on this until the five cycles are over. Were it run inside the third
  // cycle, the loop below would never finish.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<int> got;
  {
    auto s = rig.Make(FastTiming(), [&](int failures) {
      released.wait();
      std::lock_guard lock(mu);
      got.push_back(failures);
    });
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(s->RunOnce(Context::Background()), Duration::zero());
    }
    // Must come before the scheduler is destroyed, whose destructor joins the callback's thread
    // and would otherwise wait forever.
    release.set_value();
  }  // Waits for the callback's task.
  // Five failures, one call: the fourth and fifth start nothing.
  EXPECT_EQ(got, std::vector<int>{3});
  EXPECT_EQ(Get<int64_t>(rig.status.Snapshot(), "consecutiveFailures"), 5);
}

TEST(SchedulerTest, BackOffDoublesToTheCeilingAndResetsWhenTallyReturns) {
  Rig rig;
  rig.SetSettings(false, 1);
  std::atomic<int> checks{0};
  // Tally answers only the fourth check.
  rig.tally = [&](const Context&) { return ++checks == 4; };
  // Guards both lists, since jitter runs on the loop's thread and the callback on one of its own
  // while the test reads them.
  std::mutex mu;
  std::vector<Duration> backoffs;
  std::vector<int> prolonged;
  SchedulerTiming timing = FastTiming();
  timing.first_backoff = milliseconds(3);
  timing.max_backoff = milliseconds(24);
  // Given the bare back-off before each degraded wait, so recording it here shows the sequence
  // without measuring time.
  timing.jitter = [&](Duration backoff) {
    std::lock_guard lock(mu);
    backoffs.push_back(backoff);
    return Duration::zero();
  };
  auto record = [&](int failures) {
    std::lock_guard lock(mu);
    prolonged.push_back(failures);
  };
  {
    auto s = rig.Make(timing, record);
    Loop loop(*s);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return backoffs.size() >= 8;
    }));
    // Joins the loop; the end of the block then destroys the scheduler and joins the callbacks, so
    // both lists are complete when read.
    loop.Stop();
  }
  std::lock_guard lock(mu);
  // The loop may have gone on past eight before it stopped; the extra waits are cut off.
  backoffs.resize(8);
  // Checks 1 to 3 fail and give 3, 6 and 12 ms. The fourth succeeds and resets the back-off, after
  // which it climbs again and stays at 24 instead of reaching 48.
  const std::vector<Duration> want = {
      milliseconds(3), milliseconds(6),  milliseconds(12), milliseconds(3),
      milliseconds(6), milliseconds(12), milliseconds(24), milliseconds(24)};
  EXPECT_EQ(backoffs, want);
  EXPECT_EQ(rig.runner.call_count(), 1u);
  // Once per run of failures: the success in between started a new run.
  EXPECT_EQ(prolonged, (std::vector<int>{3, 3}));
}

TEST(SchedulerTest, DegradedWaitIsLoggedToTheSecondAndEndsWithTheLoop) {
  struct Case {
    Duration jitter;
    std::string want;
  };
  // The waits are 34 s, 34.5 s and 30.499 s: halves round up, and less than half is dropped.
  const std::vector<Case> cases = {
      {std::chrono::seconds(4), "sync: degraded, retrying in 34s"},
      {milliseconds(4500), "sync: degraded, retrying in 35s"},
      {milliseconds(499), "sync: degraded, retrying in 30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Rig rig;
    rig.reachable = false;
    SchedulerTiming timing = FastTiming();
    timing.first_backoff = std::chrono::seconds(30);
    timing.max_backoff = std::chrono::seconds(600);
    timing.jitter = [&c](Duration) { return c.jitter; };
    auto s = rig.Make(timing);
    LogCapture log;
    Loop loop(*s);
    // The line is logged before the wait begins, so it appears at once although the back-off is 30
    // s.
    ASSERT_TRUE(Eventually([&] { return !log.Lines().empty(); }));
    loop.Stop();  // Would hang for the back-off if the wait ignored it.
    // Exactly one line: a loop that took the end of its wait for the end of the back-off would go
    // round and log again.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.want});
  }
}

TEST(SchedulerTest, PausedLoopRunsNoCycleUntilResumed) {
  Rig rig;
  rig.SetSettings(true, 1);
  auto s = rig.Make();
  Loop loop(*s);
  ASSERT_TRUE(
      Eventually([&] { return Get<bool>(rig.status.Snapshot(), "paused"); }));
  std::this_thread::sleep_for(milliseconds(30));  // Many polls.
  EXPECT_EQ(rig.runner.call_count(), 0u);
  // The pause is looked at before the session, so a paused loop does not even ask who is signed
  // in.
  EXPECT_EQ(rig.signed_in_calls, 0);

  rig.SetSettings(false, 1);
  ASSERT_TRUE(Eventually([&] { return rig.runner.call_count() >= 1; }));
  // The flag is cleared before the cycle starts, so once a call is seen it must already be false.
  EXPECT_FALSE(Get<bool>(rig.status.Snapshot(), "paused"));
}

TEST(SchedulerTest, SignOutAndSignInAreLoggedOnceEach) {
  const std::string signed_out =
      "sync: signed out -- syncing is stopped until somebody signs in again";
  const std::string signed_in = "sync: signed in -- syncing resumed";
  Rig rig;
  rig.SetSettings(false, 1);
  rig.signed_in = false;
  auto s = rig.Make();
  LogCapture log;
  Loop loop(*s);
  // The fifth check starts only after four earlier ones have been dealt with, so a line logged on
  // each poll would be counted several times.
  ASSERT_TRUE(Eventually([&] { return rig.signed_in_calls >= 5; }));
  EXPECT_EQ(CountLines(log, signed_out), 1);
  EXPECT_TRUE(Get<bool>(rig.status.Snapshot(), "signedOut"));
  EXPECT_EQ(rig.runner.call_count(), 0u);

  rig.signed_in = true;
  // Three cycles, each after a session check, would repeat the resumed line if it were not tied to
  // the change.
  ASSERT_TRUE(Eventually([&] { return rig.runner.call_count() >= 3; }));
  EXPECT_EQ(CountLines(log, signed_in), 1);
  EXPECT_EQ(CountLines(log, signed_out), 1);
  EXPECT_FALSE(Get<bool>(rig.status.Snapshot(), "signedOut"));
}

TEST(SchedulerTest, NoSignInCheckCountsAsSignedOut) {
  Rig rig;
  // Built by hand because Rig::Make always passes a session check.
  Scheduler s(rig.runner, rig.tally, *rig.store, rig.status, {}, {},
              FastTiming());
  EXPECT_EQ(s.RunOnce(Context::Background()), milliseconds(1));  // The poll.
  EXPECT_EQ(rig.runner.call_count(), 0u);
  EXPECT_TRUE(Get<bool>(rig.status.Snapshot(), "signedOut"));
}

TEST(SchedulerTest, RequestsDuringACycleAreRefusedAndStopEndsIt) {
  // Company "A" runs until stopped; any other finishes at once.
  Rig rig([](const Context& ctx, std::string_view company) {
    return company == "A" ? BlockUntilStopped(ctx, company) : CycleOutcome{};
  });
  auto s = rig.Make();
  LogCapture log;
  std::future<bool> manual = StartManualCycle(rig, *s, true, "A");
  EXPECT_EQ(s->CurrentCompany(), "A");

  EXPECT_FALSE(s->TryRunOnceCompany(Context::Background(), false, ""));
  EXPECT_TRUE(
      log.Contains("sync: a cycle is already running; ignoring this request"));
  // Starts false and is set only by the work, so it shows that a refused WhileIdle did not run it.
  bool worked = false;
  EXPECT_FALSE(s->WhileIdle([&] { worked = true; }));
  EXPECT_FALSE(worked);
  // A timed cycle waits its turn instead of being refused.
  auto timed = std::async(std::launch::async,
                          [&] { return s->RunOnce(Context::Background()); });
  // Gives the timed cycle time to reach the lock. If it is slower than that the test still passes,
  // as it then starts after the stop.
  std::this_thread::sleep_for(milliseconds(20));

  EXPECT_TRUE(s->StopInFlight());
  EXPECT_TRUE(log.Contains("sync: stopping the cycle in progress"));
  // True although the cycle was stopped: the result says that the request was taken, not that the
  // sync finished.
  EXPECT_TRUE(manual.get());
  EXPECT_EQ(timed.get(), milliseconds(15));
  // The manual cycle and the timed one both reached the runner, and the peak of 1 below shows that
  // they did not overlap.
  EXPECT_EQ(rig.runner.call_count(), 2u);
  EXPECT_EQ(rig.runner.max_in_flight(), 1);
  EXPECT_EQ(s->CurrentCompany(), "");
  EXPECT_FALSE(s->StopInFlight());
}

TEST(SchedulerTest, StoppedCycleIsPublishedAsFailed) {
  Rig rig(BlockUntilStopped);
  auto s = rig.Make();
  std::future<bool> manual = StartManualCycle(rig, *s, false, "");
  EXPECT_TRUE(s->StopInFlight());
  EXPECT_TRUE(manual.get());
  const StatusSnapshot snap = rig.status.Snapshot();
  // The text comes from the context through BlockUntilStopped, so a stop by the user is recorded
  // like any other cycle error.
  EXPECT_EQ(Get<std::string>(snap, "lastRunError"), "context canceled");
  EXPECT_EQ(Get<int64_t>(snap, "consecutiveFailures"), 1);
}

// Clearing a company must not overlap a cycle, which would write back
// what was cleared: the work runs only once the stopped cycle has ended,
// and no cycle starts while it runs.
TEST(SchedulerTest, StopThenRunsTheWorkAfterTheCycleEnded) {
  std::atomic<bool> ended = false;
  Rig rig([&](const Context& ctx, std::string_view company) {
    CycleOutcome out = BlockUntilStopped(ctx, company);
    // Set only once the blocked cycle has been released, just before it returns to the scheduler.
    ended = true;
    return out;
  });
  auto s = rig.Make();
  std::future<bool> manual = StartManualCycle(rig, *s, false, "A");
  bool cycle_ended = false;
  // Starts true so that the check below also fails if the work never ran.
  bool manual_taken = true;
  EXPECT_TRUE(s->StopThen([&] {
    // Read inside the work: a look after StopThen could not tell whether the cycle had ended
    // before the work or during it.
    cycle_ended = ended;
    manual_taken =
        std::async(std::launch::async, [&] {
          return s->TryRunOnceCompany(Context::Background(), false, "");
        }).get();
  }));
  EXPECT_TRUE(cycle_ended);
  EXPECT_FALSE(manual_taken);
  EXPECT_TRUE(manual.get());
  // Without a cycle it only runs the work.
  bool worked = false;
  // False says that no cycle was stopped, not that the work was skipped.
  EXPECT_FALSE(s->StopThen([&] { worked = true; }));
  EXPECT_TRUE(worked);
}

TEST(SchedulerTest, WhileIdleKeepsCyclesOut) {
  Rig rig;
  auto s = rig.Make();
  bool manual_taken = true;
  EXPECT_TRUE(s->WhileIdle([&] {
    // Asked from a second thread and awaited inside the work, so the attempt falls while the
    // scheduler is held idle.
    manual_taken =
        std::async(std::launch::async, [&] {
          return s->TryRunOnceCompany(Context::Background(), false, "");
        }).get();
  }));
  EXPECT_FALSE(manual_taken);
  EXPECT_EQ(rig.runner.call_count(), 0u);
}

TEST(SchedulerTest, StopCompanyStopsOnlyAMatchingCycle) {
  struct Case {
    const char* running;  // The cycle's company; "" for all companies.
    const char* asked;
    bool want_stopped;
    std::string want_company;
  };
  // A named company stops only its own cycle, so "A" leaves one over all companies running, while
  // an empty name stops either kind.
  const std::vector<Case> cases = {
      {"A", "B", false, "A"}, {"", "A", false, "all companies"},
      {"A", "A", true, ""},   {"A", "", true, ""},
      {"", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " / " + c.asked);
    Rig rig(BlockUntilStopped);
    auto s = rig.Make();
    LogCapture log;
    std::future<bool> manual = StartManualCycle(rig, *s, false, c.running);
    EXPECT_EQ(s->CurrentCompany(), *c.running ? c.running : "all companies");

    const auto got = s->StopCompany(c.asked);
    EXPECT_EQ(got, std::make_pair(c.want_stopped, c.want_company));
    if (got.first) {
      // One line in all, naming the cycle's own company and not the one asked for: asking with ""
      // while "A" runs logs "A".
      EXPECT_EQ(log.Lines(),
                std::vector<std::string>{
                    std::string("sync: stopping the cycle in progress "
                                "(company=\"") +
                    c.running + "\")"});
    } else {
      EXPECT_EQ(s->CurrentCompany(), c.want_company) << "it was stopped";
      // The refused request left the cycle blocked, so it is ended here; otherwise the next line
      // would wait for the 60-second limit.
      EXPECT_TRUE(s->StopInFlight());
    }
    EXPECT_TRUE(manual.get());
    // With the cycle over, even a matching name finds nothing to stop, and the empty text tells
    // this from a cycle of another company.
    EXPECT_EQ(s->StopCompany(c.asked), std::make_pair(false, std::string()));
  }
}

TEST(SchedulerTest, RandomJitterStaysBelowAQuarterOfTheBackOff) {
  // The 40 ns case leaves only the values 0 to 9, so over 2000 draws a range that wrongly included
  // its upper end of 10 would almost surely show.
  for (Duration backoff :
       {Duration(std::chrono::seconds(30)), Duration(std::chrono::seconds(600)),
        Duration(std::chrono::nanoseconds(40))}) {
    SCOPED_TRACE(backoff.count());
    Duration largest = Duration::zero();
    for (int i = 0; i < 2000; ++i) {
      const Duration j = RandomJitter(backoff);
      ASSERT_GE(j, Duration::zero());
      ASSERT_LT(j, backoff / 4);
      largest = std::max(largest, j);
    }
    // Constant zero would pass the two bounds above; this makes sure that the jitter varies the
    // wait at all.
    EXPECT_GT(largest, Duration::zero()) << "no randomness";
  }
  // A quarter of 3 ticks is 0 in whole numbers, which leaves an empty range and so no extra wait.
  EXPECT_EQ(RandomJitter(Duration(3)), Duration::zero());
  EXPECT_EQ(RandomJitter(Duration::zero()), Duration::zero());
}

}  // namespace
}  // namespace korvane::sync
