/*
 * Drives the test stand through scripted changes to the books and reports whether cloud and Tally
 * still match at the end. Scenarios() holds the table that callers run through or search with
 * FindScenario(); each entry builds its own Life, which owns a Stand and a seeded random
 * generator. A scenario usually finishes a first sync, applies events to the simulator, perhaps
 * moves the clock or disturbs the connector, and returns through Settle(). Events, waits and
 * random draws run in sequence, so their order is part of the scenario.
 */
#include "scenarios.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <thread>

namespace korvane::soak {
namespace {

using namespace std::chrono_literals;
using std::chrono::April;
using std::chrono::day;
using std::chrono::March;
using std::chrono::year;

// The connector's first "today", and the first day of the books: the
// financial year to date, so the default period covers all of it.
const Date kToday{year{2026}, March, day{20}};
const Date kBooksFrom{year{2025}, April, day{1}};

// Goes through sys_days, so a shift may cross month and year ends: 1 April 2025 less 20 days is 12
// March 2025.
Date Shift(Date d, int days) {
  return Date(std::chrono::sys_days(d) + std::chrono::days(days));
}

// Percent-encodes every byte outside the unreserved URL characters: "A & B" becomes "A%20%26%20B",
// so a company name cannot end its query parameter early.
std::string QueryValue(std::string_view text) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values other than EOF.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A stand with the harness's own seeded choices (dates, counts, moments).
class Life {
 public:
  // Returns with the programs running and the connector signed in, but no company ticked. The
  // addend in state_ matters for seed 0: the xorshift in Random() can never leave zero.
  explicit Life(const ScenarioContext& ctx, Date today = kToday)
      : stand_(ctx.programs, {.dir = ctx.dir,
                              .seed = ctx.seed,
                              .today = today,
                              .books_from = kBooksFrom}),
        state_(ctx.seed * 0x9e3779b97f4a7c15ULL + 0x50a4) {}

  Stand& stand() { return stand_; }

  // An xorshift step, then the remainder over the range size: Random(0, 3) takes state_ % 4. lo
  // must not exceed hi. Each call advances state_, so adding or moving one changes the later draws
  // for the same seed.
  int64_t Random(int64_t lo, int64_t hi) {  // Both included.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return lo +
           static_cast<int64_t>(state_ % static_cast<uint64_t>(hi - lo + 1));
  }

  // Returns the simulator's record of the applied event, from which callers read a guid or
  // alterId. A refused event throws and ends the scenario.
  Json Ev(std::string kind, Json fields = Json::object()) {
    fields["event"] = std::move(kind);
    return stand_.Event(std::move(fields));
  }
  // The same for a random event that may find nothing to change.
  void TryEv(std::string kind) {
    // The caller cannot tell whether the event took place, so steps that later ones build on go
    // through Ev().
    try {
      Ev(std::move(kind));
    } catch (const bench::Failure&) {
    }
  }
  Json EvOn(std::string kind, Date d, Json fields = Json::object()) {
    fields["date"] = FormatISODate(d);
    return Ev(std::move(kind), std::move(fields));
  }
  // Counts from the stand's current today, so the same offset names another date once SetClock()
  // has moved it.
  Date Day(int offset) const { return Shift(stand_.today(), offset); }
  std::string CompanyQuery() const {
    return "?company=" + QueryValue(stand_.company());
  }

  // Tick() comes first because it learns the company name that the wait needs.
  void FirstSync() {
    stand_.Tick();
    stand_.WaitForFirstSync();
  }

  // The end of every life: a cycle for what is new, then the clock past
  // the full-scan interval and the periodic full scan, then the verdict
  // and the cost of one idle cycle.
  Outcome Settle() {
    stand_.Cycle();
    // Only the hour changes; the date, and with it the end of the compared period, stays.
    stand_.SetClock(stand_.today(), 17);
    stand_.Cycle();
    Outcome out;
    // Compared before IdleCycleRequests(), whose extra cycle could otherwise mend a difference
    // unseen.
    out.comparison = stand_.Compare("final");
    out.idle_requests = stand_.IdleCycleRequests();
    return out;
  }

 private:
  Stand stand_;
  uint64_t state_;
};

void Repeat(int n, const std::function<void()>& f) {
  for (int i = 0; i < n; ++i) f();
}

Outcome NewVouchers(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  // Dates fall from 17 to 20 March 2026, all inside the period.
  Repeat(5, [&] { l.EvOn("new-voucher", l.Day(-l.Random(0, 3))); });
  return l.Settle();
}

// A first sync, then `n` events of one kind on random vouchers.
std::function<Outcome(const ScenarioContext&)> Each(std::string kind, int n) {
  // Captures kind by copy, since the returned function outlives the call to Each().
  return [kind, n](const ScenarioContext& ctx) {
    Life l(ctx);
    l.FirstSync();
    Repeat(n, [&] { l.Ev(kind); });
    return l.Settle();
  };
}

Outcome DateOut(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  // One voucher leaves by each end of the period: to 12 March 2025 here, to 9 April 2026 below.
  l.EvOn("alter-date", Shift(l.stand().window_from(), -20));
  l.EvOn("alter-date", l.Day(20));
  return l.Settle();
}

Outcome DateIn(const ScenarioContext& ctx) {
  Life l(ctx);
  // Dated 30 March, ten days past today, so the first sync runs while it is outside the period.
  // Its guid lets the later event move this very voucher to 18 March.
  const Json later = l.EvOn("new-voucher", l.Day(10));
  l.FirstSync();
  l.EvOn("alter-date", l.Day(-2), {{"guid", later["guid"]}});
  return l.Settle();
}

Outcome PostDated(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  l.EvOn("new-voucher", l.Day(2));
  l.EvOn("new-voucher", l.Day(3));
  // Today's work goes on, so the cursor passes the post-dated ones.
  l.EvOn("new-voucher", l.Day(0));
  l.stand().Cycle();
  // 24 March lies past both dates, so the compared period now takes the two vouchers in.
  l.stand().SetClock(l.Day(4));
  return l.Settle();
}

Outcome NextYear(const ScenarioContext& ctx) {
  Life l(ctx, Date{year{2026}, March, day{28}});
  l.FirstSync();
  l.EvOn("new-voucher", Date{year{2026}, April, day{1}});
  Repeat(2, [&] { l.EvOn("new-voucher", Date{year{2026}, April, day{2}}); });
  l.EvOn("new-voucher", l.Day(0));
  l.stand().Cycle();
  l.stand().SetClock(Date{year{2026}, April, day{3}});
  // The connector completes a cycle in the new year before the old year's amounts change. The
  // comparison still starts at 1 April 2025, as the stand fixes that date once.
  l.stand().Cycle();
  // Late entries into the year just ended.
  Repeat(2, [&] { l.EvOn("alter-amount", Date{year{2026}, March, day{1}}); });
  return l.Settle();
}

Outcome BackDated(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  l.EvOn("new-voucher", l.Day(-40));
  l.EvOn("new-voucher", l.Day(-100));
  return l.Settle();
}

Outcome NewLedgerUsed(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  l.Ev("new-ledger", {{"name", "Soak Traders K"}});
  // No cycle runs between the two events, so the next one meets the ledger and the voucher naming
  // it together.
  l.EvOn("new-voucher", l.Day(0), {{"name", "Soak Traders K"}});
  return l.Settle();
}

Outcome LedgerRenamed(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  l.Ev("rename-ledger");
  return l.Settle();
}

// A ledger no voucher uses, as Tally deletes only those: made before the
// first sync, so that the cloud holds it, then deleted.
Outcome LedgerDeleted(const ScenarioContext& ctx) {
  Life l(ctx);
  l.Ev("new-ledger", {{"name", "Soak Traders Gone"}});
  l.FirstSync();
  l.Ev("delete-ledger", {{"name", "Soak Traders Gone"}});
  return l.Settle();
}

Outcome Restore(const ScenarioContext& ctx, bool past_cursor) {
  Life l(ctx);
  l.FirstSync();
  l.Ev("snapshot", {{"name", "older"}});
  Repeat(3, [&] { l.EvOn("new-voucher", l.Day(0)); });
  Repeat(2, [&] { l.Ev("alter-amount"); });
  l.stand().Cycle();
  // Read after the cycle, so the connector has had the chance to reach this id before the restore
  // takes the books back.
  const int64_t seen = l.stand()
                           .SimGet("/companies")["companies"][0]["lastAlterId"]
                           .get<int64_t>();
  const Json back = l.Ev("restore", {{"name", "older"}});
  if (past_cursor) {
    // With seen at 1005 and the backup at 1000, n is 8: at one id or more per voucher the counter
    // passes 1005 before the connector looks again.
    const int64_t n = seen - back["alterId"].get<int64_t>() + 3;
    Repeat(static_cast<int>(n), [&] { l.EvOn("new-voucher", l.Day(-1)); });
  } else {
    Repeat(2, [&] { l.Ev("alter-amount"); });
    Repeat(2, [&] { l.EvOn("new-voucher", l.Day(0)); });
  }
  return l.Settle();
}

Outcome Poisoned(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  // Altered first, so that the next cycle has a reason to fetch the voucher that is then poisoned.
  const Json altered = l.Ev("alter-amount");
  l.Ev("poison", {{"guid", altered["guid"]}});
  l.stand().Cycle();
  l.Ev("repair", {{"guid", altered["guid"]}});
  return l.Settle();
}

Outcome Refused(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  Json guids = Json::array();
  Repeat(3, [&] { guids.push_back(l.Ev("alter-amount")["guid"]); });
  l.stand().CloudAdmin("POST", "/admin/refuse", {{"guids", guids}});
  // A whole cycle ends under the refusal, so agreement later depends on the refused changes still
  // reaching the cloud.
  l.stand().Cycle();
  l.stand().CloudAdmin("DELETE", "/admin/refuse", Json::object());
  return l.Settle();
}

// Ticks the company and waits until its first sync is reading vouchers.
void InFlight(Life& l) {
  l.stand().Tick();
  l.stand().WaitForPhase("voucher", 1);
}

Outcome ClearInFlight(const ScenarioContext& ctx) {
  Life l(ctx);
  InFlight(l);
  // As the page does: Clear, then the full rebuild it asks for.
  l.stand().ConsolePost("/api/company/clear" + l.CompanyQuery());
  l.stand().ConsolePost("/api/sync/resync" + l.CompanyQuery());
  l.stand().WaitIdle();
  return l.Settle();
}

Outcome SignOutInFlight(const ScenarioContext& ctx) {
  Life l(ctx);
  InFlight(l);
  l.stand().ConsolePost("/api/auth/logout");
  l.stand().SignIn();
  // The company is ticked again after the new sign-in instead of relying on the earlier tick.
  l.stand().Tick();
  l.stand().WaitForFirstSync();
  return l.Settle();
}

Outcome Killed(const ScenarioContext& ctx) {
  Life l(ctx);
  l.stand().Tick();
  for (int i = 0; i < 2; ++i) {
    // The seed fixes these delays, but not how far the sync has got when the kill lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(l.Random(200, 2500)));
    l.stand().KillConnector();
    l.stand().StartConnector();
  }
  l.stand().WaitForFirstSync();
  return l.Settle();
}

Outcome TallyClosed(const ScenarioContext& ctx) {
  Life l(ctx);
  InFlight(l);
  // Stops the simulator answering as Tally; its control API must stay up to take the resume.
  l.Ev("stop-listening");
  std::this_thread::sleep_for(2s);
  l.Ev("resume-listening");
  l.stand().WaitIdle();
  l.stand().WaitForFirstSync();
  return l.Settle();
}

Outcome Activity(const ScenarioContext& ctx) {
  Life l(ctx);
  l.FirstSync();
  // Repeats act as weights: 3 draws in 11 give a new voucher and 2 in 11 an altered amount.
  const std::vector<std::string> kinds = {
      "new-voucher",  "new-voucher",  "new-voucher",  "alter-amount",
      "alter-amount", "alter-ledger", "alter-date",   "cancel",
      "delete",       "new-ledger",   "rename-ledger"};
  // Seconds become a fixed number of rounds, so machine speed does not change the event count: 40
  // gives 8 rounds, anything below 5 gives one.
  const int rounds = std::max(1, ctx.activity_seconds / 5);
  for (int round = 0; round < rounds; ++round) {
    Repeat(8, [&] {
      const std::string& kind = kinds[static_cast<size_t>(
          l.Random(0, static_cast<int64_t>(kinds.size()) - 1))];
      if (kind == "new-voucher") {
        // From 30 days back to 3 days ahead, so some vouchers are post-dated.
        l.EvOn(kind, l.Day(-l.Random(-3, 30)));
      } else {
        l.TryEv(kind);
      }
    });
    if (round % 3 == 1) l.Ev("cut-off", {{"count", 2}});
    if (round % 3 == 2) {
      // Starts a run without waiting, so that the simulator can go quiet at a random moment within
      // it.
      l.stand().ConsolePost("/api/sync/run");
      std::this_thread::sleep_for(std::chrono::milliseconds(l.Random(50, 800)));
      l.Ev("stop-listening");
      std::this_thread::sleep_for(1s);
      l.Ev("resume-listening");
    }
    l.stand().Cycle();
    // Moves on a day after rounds 3, 7 and so on, which brings post-dated vouchers into the
    // period.
    if (round % 4 == 3) l.stand().SetClock(l.Day(1));
  }
  return l.Settle();
}

}  // namespace

// Built on the first call and kept for the life of the program, so pointers from FindScenario()
// stay valid. Names must be unique: a search stops at the first match, and the runner names its
// folders after them.
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all = {
      {"a", "new vouchers", NewVouchers},
      {"b", "amounts altered", Each("alter-amount", 3)},
      {"c", "ledgers altered in vouchers", Each("alter-ledger", 3)},
      {"d", "vouchers cancelled", Each("cancel", 3)},
      {"e", "vouchers deleted", Each("delete", 3)},
      {"f", "dates altered out of the period", DateOut},
      {"g", "a date altered into the period", DateIn},
      {"h", "post-dated vouchers, then the clock passes their dates",
       PostDated},
      {"i", "next year's vouchers keyed before 1 April, then 1 April comes",
       NextYear},
      {"j", "back-dated vouchers into synced days", BackDated},
      {"k", "a new ledger used at once by a new voucher", NewLedgerUsed},
      {"l", "a ledger renamed", LedgerRenamed},
      {"l2", "a ledger without vouchers deleted", LedgerDeleted},
      {"m", "restored from an older backup, then edits",
       [](const ScenarioContext& c) { return Restore(c, false); }},
      {"m2", "restored, then edits past the old cursor before a cycle",
       [](const ScenarioContext& c) { return Restore(c, true); }},
      {"n", "a range Tally cannot answer, later repaired", Poisoned},
      {"o", "the cloud refuses some records, later accepts them", Refused},
      {"p", "Clear & rebuild while a run is in flight", ClearInFlight},
      {"q", "sign-out and sign-in while a run is in flight", SignOutInFlight},
      {"r", "the connector killed during its syncs", Killed},
      {"s", "Tally closed and reopened in the middle of a fetch", TallyClosed},
      {"t", "random activity with faults", Activity},
  };
  return all;
}

// Matches the exact name, case included, and returns null when there is none.
const Scenario* FindScenario(std::string_view name) {
  for (const Scenario& s : Scenarios()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace korvane::soak
