// Named changes to the books and to the gateway, as the people working in
// Tally make them while the connector runs (new vouchers on any date,
// alterations, cancellations, deletions, new and renamed ledgers, a company
// restored from an older backup) and as Tally fails (a voucher it cannot
// export, the gateway closed, answers cut off). The control API and the
// random activity of korvane-tally-sim apply them; tests may too.
//
// Thread-safe: events are applied one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/timeutil.h"
#include "simulator.h"

namespace korvane::tally_sim {

// The kinds, by the names the control API takes:
//   new-voucher     a voucher on `date` (default: a random day of the books,
//                   a few of them after the last); with `name`, its first
//                   ledger line uses that ledger
//   alter-amount    a voucher's amounts: its first debit and credit lines
//                   grow by the same sum, so it still balances
//   alter-ledger    a voucher's first line moves to another ledger of the
//                   same group (`name`: that ledger)
//   alter-date      a voucher moves to `date` (default: up to 20 days away)
//   cancel          a voucher is cancelled: it stays, without its entries
//   delete          a voucher is deleted
//   new-ledger      a customer ledger named `name` (default "Party N<n>")
//   rename-ledger   ledger `name` (default: a random customer) becomes `to`
//                   (default: its name with " (R<n>)")
//   alter-ledger-master  ledger `name` gets another address and phone
//   delete-ledger   ledger `name` is deleted
//   snapshot        a backup of the company named `name` (default "backup")
//   restore         the company comes back from backup `name`
//   poison          voucher `guid` breaks every export that holds it
//   repair          voucher `guid` exports again
//   stop-listening, resume-listening   the gateway closes and opens again
//   cut-off         the next `count` answers are cut off part-way
// A voucher event without `guid` takes a random voucher of the company (an
// uncancelled one with entries for alter-amount and alter-ledger); with
// `date` (but for alter-date, where it is the new date), one of that day.
struct Event {
  std::string kind;
  int company = 0;
  std::string guid;
  std::string name;
  std::string to;
  std::optional<Date> date;
  int count = 1;
};

// What an applied event did.
struct Applied {
  int64_t seq = 0;  // 1 for the first event applied.
  std::string kind;
  int company = 0;
  std::string guid;          // The voucher, when it was one.
  std::string name;          // The ledger or backup, when it was one.
  std::optional<Date> date;  // The voucher's date after the event.
  int64_t alter_id = 0;      // The AlterID the change took; 0: none.
  std::string detail;        // A short account for people.
};

// The kinds a random event is drawn from, with their weights.
using EventMix = std::map<std::string, int, std::less<>>;
// New vouchers most, then alterations, cancellations and deletions, new
// and renamed ledgers; no backups, faults or restores.
EventMix DefaultMix();
// Reads "kind=weight,kind=weight"; errors name an unknown kind or a
// weight that is not a whole number of at least 0.
Result<EventMix> ParseMix(std::string_view text);
// Whether the name is one of the kinds above.
bool IsEventKind(std::string_view kind);

class Events {
 public:
  // Random choices come from `seed`: the same seed and the same events in
  // the same order give the same books.
  Events(Simulator& sim, uint64_t seed);

  // Applies one event. Errors: an unknown kind or company, a voucher,
  // ledger or backup that does not exist, nothing to alter.
  Result<Applied> Apply(const Event& e);
  // Applies an event drawn at random from `mix` to a random company.
  Result<Applied> ApplyRandom(const EventMix& mix);

  // Every event applied so far, oldest first.
  std::vector<Applied> applied() const;

 private:
  struct Rng {
    uint64_t state;
    uint64_t Next();
    int64_t Range(int64_t lo, int64_t hi);  // Both included.
  };
  // REQUIRES: mu_ held, for the ones below.
  Result<Applied> ApplyLocked(const Event& e);
  Result<Applied> NewVoucher(const Event& e);
  Result<Applied> AlterEntries(const Event& e);
  Result<Applied> ChangeVoucher(const Event& e);
  Result<Applied> ChangeLedger(const Event& e);
  Result<Applied> Backup(const Event& e);
  Result<Applied> ChangeGateway(const Event& e);
  // The voucher the event names, or a random one (of its date, when given).
  Result<std::string> Target(const Event& e, bool with_entries);
  // A line of `v` to move to ledger `to` (empty: to another ledger of the
  // line's group), and that ledger; nothing when no line can move.
  std::optional<std::pair<size_t, std::string>> LineToMove(
      int company, const Voucher& v, const std::string& to);
  // A voucher of the company, or of the day `on`.
  Result<std::string> PickVoucher(int company, bool with_entries,
                                  std::optional<Date> on = std::nullopt);
  Result<std::string> PickLedger(int company, std::string_view parent);
  Date RandomDay(int company, int after_last);

  Simulator& sim_;

  mutable std::mutex mu_;
  Rng rng_;                       // Guarded by mu_.
  std::vector<Applied> applied_;  // Guarded by mu_.
  int64_t made_ = 0;              // Names made so far. Guarded by mu_.
};

}  // namespace korvane::tally_sim
