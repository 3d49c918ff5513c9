/*
 * Runs sync cycles one at a time, from the loop in Run and from the console's requests. Both paths
 * meet in RunOnceCompany, which looks at the session first, and then in RunCycle, which checks
 * that Tally answers, calls the engine and records the result on the status board. The wait a
 * cycle returns steers the loop: a positive one is slept and resets the back-off, zero means
 * degraded. The mutex running_ is held for the whole cycle, while the cancel function and company
 * under cancel_mu_ let other threads stop or name it.
 */
#include "sync/scheduler.h"

#include <algorithm>
#include <random>
#include <tuple>

#include "config/settings.h"
#include "core/gofmt.h"
#include "core/log.h"

namespace korvane::sync {
namespace {

constexpr std::string_view kAllCompanies = "all companies";
constexpr int64_t kDefaultSyncMinutes = 15;
// A hand-edited settings file can hold any number; this keeps the product
// with the minute unit far from overflowing a clock value (about 19 years).
constexpr int64_t kLongestSyncMinutes = 10'000'000;
// Failures in a row that start on_prolonged, once per run of failures.
constexpr int kProlongedFailures = 3;

// Waits `d` or until `ctx` ends; true when the whole wait passed.
bool SleepCtx(const Context& ctx, SchedulerDuration d) {
  return ctx.Sleep(d).ok();
}

// Go's Duration.Round(time.Second) for the non-negative waits logged here:
// halves round up.
std::string RoundedToSecond(SchedulerDuration d) {
  // The cast truncates, so adding half a second first rounds: 34.5 s becomes 35 s and 30.499 s
  // becomes 30 s.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
      d + std::chrono::milliseconds(500));
  return FormatDuration(s);
}

// Runs a function when the scope ends, however it ends.
template <typename F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F f) : f_(std::move(f)) {}
  ~OnScopeExit() { f_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

SchedulerDuration RandomJitter(SchedulerDuration backoff) {
  // The distribution includes both ends, hence bound - 1 below. A back-off of 30 s gives less than
  // 7.5 s; one of 3 ticks has a quarter of 0 and returns early, as an upper end of -1 would be
  // invalid.
  const SchedulerDuration::rep bound = backoff.count() / 4;
  if (bound <= 0) return SchedulerDuration::zero();
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<SchedulerDuration::rep> dist(0, bound - 1);
  return SchedulerDuration(dist(rng));
}

Scheduler::Scheduler(CycleRunner& engine, ReachableFn tally,
                     config::Store& store, Status& status,
                     std::function<bool()> signed_in,
                     std::function<void(int)> on_prolonged,
                     SchedulerTiming timing)
    : engine_(engine),
      tally_(std::move(tally)),
      store_(store),
      status_(status),
      signed_in_(std::move(signed_in)),
      on_prolonged_(std::move(on_prolonged)),
      timing_(std::move(timing)) {}

Scheduler::~Scheduler() = default;

void Scheduler::Run(const Context& ctx) {
  // Local to the loop, so manual cycles neither lengthen nor reset it.
  Duration backoff = timing_.first_backoff;
  while (!ctx.Done()) {
    if (store_.Current().SyncPaused) {
      status_.SetPaused(true);
      // The back-off is kept: pausing does not forget that Tally was away.
      if (!SleepCtx(ctx, timing_.poll)) return;
      continue;
    }
    status_.SetPaused(false);

    if (const Duration wait = RunOnce(ctx); wait > Duration::zero()) {
      if (!SleepCtx(ctx, wait)) return;
      // Also reached when signed out or after per-company errors, as their waits are positive too.
      backoff = timing_.first_backoff;
      continue;
    }

    const Duration wait = backoff + Jitter(backoff);
    Logf("sync: degraded, retrying in {}", RoundedToSecond(wait));
    if (!SleepCtx(ctx, wait)) return;
    // Doubles the base without its jitter: 30, 60, 120, 240, 480, then 600 s with the default
    // timing.
    backoff = std::min(backoff * 2, timing_.max_backoff);
  }
}

Scheduler::Duration Scheduler::RunOnce(const Context& ctx) {
  std::lock_guard lock(running_);
  return RunOnceCompany(ctx, false, "");
}

bool Scheduler::TryRunOnceCompany(const Context& ctx, bool full,
                                  std::string_view company) {
  std::unique_lock lock(running_, std::try_to_lock);
  if (!lock.owns_lock()) {
    Logf("sync: a cycle is already running; ignoring this request");
    return false;
  }
  // The wait only matters to Run's loop. True means the request was taken, even if nobody is
  // signed in and no cycle ran.
  std::ignore = RunOnceCompany(ctx, full, company);
  return true;
}

Scheduler::Duration Scheduler::RunOnceCompany(const Context& ctx, bool full,
                                              std::string_view company) {
  if (!LoggedIn()) {
    if (status_.SetSignedOut(true)) {
      Logf(
          "sync: signed out -- syncing is stopped until somebody signs in "
          "again");
    }
    return timing_.poll;
  }
  if (status_.SetSignedOut(false)) Logf("sync: signed in -- syncing resumed");
  return RunCycle(ctx, full, company);
}

Scheduler::Duration Scheduler::RunCycle(const Context& ctx, bool full,
                                        std::string_view company) {
  Context limited = ctx;
  // Does nothing unless a limit is set below, so the scope's end can call it either way.
  std::function<void()> release_limit = [] {};
  if (!ctx.Deadline()) {
    std::tie(limited, release_limit) = WithTimeout(ctx, timing_.cycle_limit);
  }
  // A child context: stopping the cycle leaves the caller's context, such as the loop's, running.
  auto [cycle_ctx, cancel] = WithCancel(limited);
  {
    // Set before Tally is asked, so a stop also reaches the context of that check.
    std::lock_guard lock(cancel_mu_);
    cancel_current_ = cancel;
    current_company_ = company;
  }
  // Runs on every return while the caller still holds running_, so it cannot clear the next
  // cycle's entry.
  OnScopeExit withdraw([&] {
    {
      std::lock_guard lock(cancel_mu_);
      cancel_current_ = nullptr;
      current_company_.clear();
    }
    cancel();
    release_limit();
  });

  const bool online = tally_ && tally_(cycle_ctx);
  status_.SetTallyOnline(online);
  if (!online) {
    status_.SetLastRun(nullptr, Error(kTallyUnreachable));
    Escalate(status_.RecordCycle(false));
    return Duration::zero();
  }

  CycleOutcome outcome = engine_.runUpload(cycle_ctx, full, company);
  // A stop or time limit that the engine returns as an error counts as a failure and leads to the
  // back-off.
  if (outcome.error) {
    status_.SetLastRun(outcome.report, outcome.error);
    Escalate(status_.RecordCycle(false));
    return Duration::zero();
  }
  // Counts as a failure but keeps the normal interval; a cycle without a report counts as a
  // success.
  if (outcome.report && !outcome.report->Succeeded()) {
    Logf("sync: cycle completed with per-company errors");
    Escalate(status_.RecordCycle(false));
  } else {
    status_.RecordCycle(true);
  }
  return NormalInterval();
}

bool Scheduler::StopInFlight() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cancel_mu_);
    if (!cancel_current_) return false;
    cancel = cancel_current_;
  }
  // Logged and cancelled outside the lock; a cycle that has just ended in
  // between is unaffected, as its context has already been cancelled.
  Logf("sync: stopping the cycle in progress");
  cancel();
  return true;
}

std::pair<bool, std::string> Scheduler::StopCompany(std::string_view company) {
  std::function<void()> cancel;
  std::string stopped_company;
  {
    std::lock_guard lock(cancel_mu_);
    if (!cancel_current_) return {false, ""};
    if (!company.empty() && company != current_company_) {
      return {false, DescribeCurrent()};
    }
    cancel = cancel_current_;
    stopped_company = current_company_;
  }
  Logf("sync: stopping the cycle in progress (company={})",
       Quote(stopped_company));
  cancel();
  return {true, ""};
}

std::string Scheduler::CurrentCompany() const {
  std::lock_guard lock(cancel_mu_);
  if (!cancel_current_) return "";
  return DescribeCurrent();
}

bool Scheduler::WhileIdle(const std::function<void()>& work) {
  std::unique_lock lock(running_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Runs with running_ held, so the work must not start a cycle or call WhileIdle or StopThen on
  // this thread.
  work();
  return true;
}

bool Scheduler::StopThen(const std::function<void()>& work) {
  std::unique_lock lock(running_, std::try_to_lock);
  bool stopped = false;
  // A cycle the timer starts while the stopped one ends is stopped too.
  // Polled rather than a timed lock, which ThreadSanitizer does not see
  // taken.
  while (!lock.owns_lock()) {
    // StopInFlight comes first: after one success, the other order would skip it and miss a later
    // cycle.
    stopped = StopInFlight() || stopped;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.try_lock();
  }
  work();
  return stopped;
}

bool Scheduler::LoggedIn() const { return signed_in_ && signed_in_(); }

Scheduler::Duration Scheduler::NormalInterval() const {
  int64_t minutes = store_.Current().UpSyncMinutes;
  if (minutes <= 0) minutes = kDefaultSyncMinutes;
  return std::min(minutes, kLongestSyncMinutes) * timing_.minute;
}

Scheduler::Duration Scheduler::Jitter(Duration backoff) const {
  return timing_.jitter ? timing_.jitter(backoff) : RandomJitter(backoff);
}

void Scheduler::Escalate(int failures) {
  // Equality, not a minimum, so the fourth failure in a row starts nothing.
  if (failures != kProlongedFailures || !on_prolonged_) return;
  // Only finished tasks go: erasing a running one would join its thread and hold up the cycle.
  std::erase_if(prolonged_tasks_,
                [](const ProlongedTask& t) { return t.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  prolonged_tasks_.push_back(
      {finished, std::jthread([fn = on_prolonged_, failures, finished] {
         fn(failures);
         finished->store(true);
       })});
}

std::string Scheduler::DescribeCurrent() const {
  return current_company_.empty() ? std::string(kAllCompanies)
                                  : current_company_;
}

}  // namespace korvane::sync
