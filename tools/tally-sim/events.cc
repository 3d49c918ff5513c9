/*
 * Applies changes to a running simulator, either given ones or ones drawn at random, and keeps a
 * list of those that succeeded. Apply takes mu_, lets ApplyLocked pick the handler for the event's
 * kind and records the result. ApplyRandom first draws a kind by weight and a company, then goes
 * through Apply as well. Handlers fill in whatever the event leaves open, such as the voucher,
 * ledger or day, from rng_, and number made-up names with made_. Both are shared state, so the
 * handlers and pickers must run with mu_ held.
 */
#include "events.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/gofmt.h"

namespace korvane::tally_sim {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// ApplyLocked sends a kind listed here that it has no branch for to ChangeGateway, which treats
// what it does not know as a cut-off. A new kind therefore needs its own branch as well as its
// entry.
constexpr std::string_view kKinds[] = {
    "new-voucher",      "alter-amount",  "alter-ledger",
    "alter-date",       "cancel",        "delete",
    "new-ledger",       "rename-ledger", "alter-ledger-master",
    "delete-ledger",    "snapshot",      "restore",
    "poison",           "repair",        "stop-listening",
    "resume-listening", "cut-off"};

uint64_t Mix64(uint64_t x) {
  // Without this addition a state of 0 would map to 0, and the generator would stay there.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Going through sys_days makes the sum roll over month and year ends: 31 March plus 1 is 1 April.
Date AddDays(Date d, int64_t n) { return Date(sys_days(d) + days(n)); }

// The first debit line and the first credit line, when the voucher has both.
std::optional<std::pair<size_t, size_t>> DebitAndCredit(const Voucher& v) {
  std::optional<size_t> dr, cr;
  for (size_t i = 0; i < v.ledger_lines.size(); ++i) {
    int64_t a = v.ledger_lines[i].amount_paise;
    // Debits are negative, and lines with a zero amount count for neither side. The results are
    // indexes into ledger_lines, not amounts.
    if (a < 0 && !dr) dr = i;
    if (a > 0 && !cr) cr = i;
  }
  if (!dr || !cr) return std::nullopt;
  return std::make_pair(*dr, *cr);
}

}  // namespace

EventMix DefaultMix() {
  return {{"new-voucher", 6}, {"alter-amount", 2}, {"alter-ledger", 1},
          {"alter-date", 1},  {"cancel", 1},       {"delete", 1},
          {"new-ledger", 1},  {"rename-ledger", 1}};
}

bool IsEventKind(std::string_view kind) {
  return std::find(std::begin(kKinds), std::end(kKinds), kind) !=
         std::end(kKinds);
}

// Reads "new-voucher=6,cancel=1". Spaces are not skipped, so they make a part invalid. A kind
// given twice keeps its last weight, a weight of 0 is allowed, and an empty text gives an empty
// mix, which ApplyRandom refuses.
Result<EventMix> ParseMix(std::string_view text) {
  EventMix mix;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view()
                                           : text.substr(comma + 1);
    size_t eq = part.find('=');
    std::string_view kind = part.substr(0, eq);
    if (!IsEventKind(kind)) return Errorf("no event kind {}", Quote(kind));
    int weight = -1;
    if (eq != std::string_view::npos) {
      std::string_view w = part.substr(eq + 1);
      auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), weight);
      // from_chars has already stored 3 when it stops inside "3x", so the weight is set back to -1
      // for the check below to refuse it.
      if (ec != std::errc() || p != w.data() + w.size()) weight = -1;
    }
    if (weight < 0) {
      return Errorf("{}: the weight must be a whole number of at least 0",
                    Quote(part));
    }
    mix[std::string(kind)] = weight;
  }
  return mix;
}

uint64_t Events::Rng::Next() { return state = Mix64(state); }

// Both ends are included, so Range(0, 99) takes the remainder by 100. hi must not be below lo:
// with hi equal to lo - 1 the divisor would be 0.
int64_t Events::Rng::Range(int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
}

Events::Events(Simulator& sim, uint64_t seed)
    : sim_(sim), rng_{Mix64(seed ^ 0xe7e475ULL)} {}

std::vector<Applied> Events::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

// A failed event is not recorded and uses up no sequence number, though random draws made on the
// way stay spent. Numbers start at 1 and follow the order of application.
Result<Applied> Events::Apply(const Event& e) {
  std::lock_guard lock(mu_);
  Result<Applied> done = ApplyLocked(e);
  if (!done) return done;
  done->seq = static_cast<int64_t>(applied_.size()) + 1;
  done->kind = e.kind;
  done->company = e.company;
  applied_.push_back(*done);
  return done;
}

Result<Applied> Events::ApplyRandom(const EventMix& mix) {
  Event e;
  {
    std::lock_guard lock(mu_);
    int64_t total = 0;
    for (const auto& [kind, weight] : mix) total += weight;
    // Also keeps Range below from being called with an empty range.
    if (total <= 0) return Error("the mix of events is empty");
    int64_t at = rng_.Range(0, total - 1);
    for (const auto& [kind, weight] : mix) {
      // Each kind owns a stretch as long as its weight. With weights 6, 2 and 1, a draw of 7
      // passes the first kind, becomes 1 and falls to the second.
      if (at < weight) {
        e.kind = kind;
        break;
      }
      at -= weight;
    }
    int64_t companies = static_cast<int64_t>(sim_.data().Companies().size());
    e.company = static_cast<int>(rng_.Range(0, companies - 1));
  }
  // Apply takes mu_ itself, so the block above has to release it first. Another thread's event may
  // be applied in between.
  return Apply(e);
}

// Picks a day from the start of the books to after_last days past the last voucher. In an empty
// register the start of the books stands in for the last voucher's day.
Date Events::RandomDay(int company, int after_last) {
  DataSet& data = sim_.data();
  auto span = data.VoucherDateSpan(company);
  Date first = data.Companies()[static_cast<size_t>(company)].books_from;
  Date last = span ? span->second : first;
  int64_t n = (sys_days(last) - sys_days(first)).count() + after_last;
  return AddDays(first, rng_.Range(0, std::max<int64_t>(n, 0)));
}

// Draws a day first and then one of that day's vouchers, which avoids walking the whole register
// but makes a voucher on a thin day likelier than one on a crowded day. with_entries leaves out
// cancelled vouchers and those without both a debit and a credit line.
Result<std::string> Events::PickVoucher(int company, bool with_entries,
                                        std::optional<Date> on) {
  DataSet& data = sim_.data();
  auto span = data.VoucherDateSpan(company);
  if (!span) return Error("the company has no vouchers");
  if (on) span = std::make_pair(*on, *on);
  int64_t n = (sys_days(span->second) - sys_days(span->first)).count();
  // A few days may hold nothing that fits (empty, or all cancelled).
  for (int tries = 0; tries < (on ? 1 : 64); ++tries) {
    Date day = AddDays(span->first, rng_.Range(0, n));
    std::vector<std::string> fits;
    // Only GUIDs are collected here, because the walk holds the data set's shared lock and a
    // change made inside it would wait for that lock.
    data.ForEachVoucher(company, day, day, 0, 0, [&](const Voucher& v) {
      if (!with_entries || (!v.cancelled && DebitAndCredit(v))) {
        fits.push_back(v.guid);
      }
      return true;
    });
    if (!fits.empty()) {
      return fits[static_cast<size_t>(
          rng_.Range(0, static_cast<int64_t>(fits.size()) - 1))];
    }
  }
  return Error("found no voucher to change");
}

Result<std::string> Events::PickLedger(int company, std::string_view parent) {
  std::vector<std::string> fits;
  for (const Ledger& l : sim_.data().Ledgers(company)) {
    // Only ledgers directly under the group match, not those of its subgroups.
    if (l.parent == parent) fits.push_back(l.name);
  }
  if (fits.empty()) return Errorf("no ledger under {}", Quote(parent));
  return fits[static_cast<size_t>(
      rng_.Range(0, static_cast<int64_t>(fits.size()) - 1))];
}

namespace {

Applied VoucherApplied(const Voucher& v) {
  Applied out;
  out.guid = v.guid;
  out.date = v.date;
  out.alter_id = v.alter_id;
  out.detail =
      fmt::format("{} {} on {}", v.type, v.number, FormatISODate(v.date));
  return out;
}

Result<Applied> VoucherApplied(const Result<Voucher>& v) {
  if (!v) return v.error();
  return VoucherApplied(*v);
}

}  // namespace

Result<Applied> Events::ApplyLocked(const Event& e) {
  const int companies = static_cast<int>(sim_.data().Companies().size());
  // Handlers index Companies() with this number unchecked, so the range test has to come first.
  if (e.company < 0 || e.company >= companies) {
    return Errorf("no company {}", e.company);
  }
  const std::string& k = e.kind;
  if (k == "new-voucher") return NewVoucher(e);
  if (k == "alter-amount" || k == "alter-ledger") return AlterEntries(e);
  if (k == "alter-date" || k == "cancel" || k == "delete" || k == "poison" ||
      k == "repair") {
    return ChangeVoucher(e);
  }
  if (k == "new-ledger" || k == "rename-ledger" || k == "alter-ledger-master" ||
      k == "delete-ledger") {
    return ChangeLedger(e);
  }
  if (k == "snapshot" || k == "restore") return Backup(e);
  if (IsEventKind(k)) return ChangeGateway(e);
  return Errorf("no event kind {}", Quote(k));
}

Result<std::string> Events::Target(const Event& e, bool with_entries) {
  if (!e.guid.empty()) return e.guid;
  // For alter-date the event's date is the day to move the voucher to, so it must not narrow the
  // search for one.
  if (e.date && e.kind != "alter-date") {
    return PickVoucher(e.company, with_entries, *e.date);
  }
  return PickVoucher(e.company, with_entries);
}

Result<Applied> Events::NewVoucher(const Event& e) {
  const Date day = e.date ? *e.date : RandomDay(e.company, 5);
  const std::string& ledger = e.name;
  return VoucherApplied(sim_.data().AddVoucher(e.company, day, [&](Voucher& v) {
    if (ledger.empty() || v.ledger_lines.empty()) return;
    // The party has to be compared before the next line overwrites the ledger it is compared with.
    // It changes only when the first line was the party's own.
    if (v.party == v.ledger_lines.front().ledger) v.party = ledger;
    v.ledger_lines.front().ledger = ledger;
  }));
}

Result<Applied> Events::AlterEntries(const Event& e) {
  DataSet& data = sim_.data();
  Result<std::string> guid = Target(e, true);
  if (!guid) return guid.error();
  std::optional<Voucher> now = data.FindVoucher(e.company, *guid);
  if (!now) return Errorf("no voucher {} in this company", Quote(*guid));
  auto lines = DebitAndCredit(*now);
  // Target returns a GUID given in the event as it is, so the voucher may be cancelled or
  // one-sided even though entries were asked for.
  if (now->cancelled || !lines) {
    return Errorf("voucher {} has no entries to alter", Quote(*guid));
  }
  if (e.kind == "alter-amount") {
    // Between 100 and 500099 paise, that is 1.00 to 5000.99.
    const int64_t delta = rng_.Range(1, 5000) * 100 + rng_.Range(0, 99);
    return VoucherApplied(data.AlterVoucher(e.company, *guid, [&](Voucher& v) {
      // Both sides grow by the same amount, so the sum of the lines is unchanged: with a delta of
      // 250, -1000 and 1000 become -1250 and 1250.
      v.ledger_lines[lines->first].amount_paise -= delta;
      v.ledger_lines[lines->second].amount_paise += delta;
    }));
  }
  std::optional<std::pair<size_t, std::string>> move =
      LineToMove(e.company, *now, e.name);
  if (!move) {
    return Errorf("voucher {} has no line to move to another ledger",
                  Quote(*guid));
  }
  const auto& [line, next] = *move;
  const std::string was = now->ledger_lines[line].ledger;
  return VoucherApplied(data.AlterVoucher(e.company, *guid, [&](Voucher& v) {
    if (v.party == was) v.party = next;
    v.ledger_lines[line].ledger = next;
  }));
}

// With a target name, returns the first line not already on that ledger. Without one, returns the
// first line whose ledger has others under the same parent, and a random one of those, so the
// amount stays within its group.
std::optional<std::pair<size_t, std::string>> Events::LineToMove(
    int company, const Voucher& v, const std::string& to) {
  const std::vector<Ledger> ledgers = sim_.data().Ledgers(company);
  for (size_t i = 0; i < v.ledger_lines.size(); ++i) {
    const std::string& was = v.ledger_lines[i].ledger;
    if (!to.empty()) {
      if (to != was) return std::make_pair(i, to);
      continue;
    }
    std::string parent;
    for (const Ledger& l : ledgers) {
      if (l.name == was) parent = l.parent;
    }
    std::vector<std::string> others;
    for (const Ledger& l : ledgers) {
      if (l.parent == parent && l.name != was) others.push_back(l.name);
    }
    if (others.empty()) continue;
    return std::make_pair(i, others[static_cast<size_t>(rng_.Range(
                                 0, static_cast<int64_t>(others.size()) - 1))]);
  }
  return std::nullopt;
}

Result<Applied> Events::ChangeVoucher(const Event& e) {
  DataSet& data = sim_.data();
  const int c = e.company;
  if (e.kind == "repair") {
    // Target would pick a random voucher for an empty GUID, so repair insists on one.
    if (e.guid.empty()) return Error("repair needs the voucher's guid");
    sim_.RepairVoucher(c, e.guid);
    return Applied{.guid = e.guid};
  }
  Result<std::string> guid = Target(e, false);
  if (!guid) return guid.error();
  if (e.kind == "poison") {
    sim_.PoisonVoucher(c, *guid);
    return Applied{.guid = *guid};
  }
  if (e.kind == "delete") {
    // Read before the removal, since type and number for the detail cannot be looked up
    // afterwards.
    std::optional<Voucher> was = data.FindVoucher(c, *guid);
    if (Status st = data.RemoveVoucher(c, *guid); !st) return st.error();
    Applied out{.guid = *guid};
    if (was) out.detail = fmt::format("{} {}", was->type, was->number);
    return out;
  }
  if (e.kind == "cancel") {
    return VoucherApplied(data.AlterVoucher(c, *guid, [](Voucher& v) {
      // Tally keeps a cancelled voucher's number and narration only.
      v.cancelled = true;
      v.ledger_lines.clear();
      v.inventory_lines.clear();
      v.irn.clear();
    }));
  }
  // Moves by 1 to 20 days either way, never by 0. The shift is drawn even when the event names a
  // date, so the random sequence advances alike in both cases.
  const int64_t shift = rng_.Range(1, 20) * (rng_.Range(0, 1) == 0 ? -1 : 1);
  return VoucherApplied(data.AlterVoucher(c, *guid, [&](Voucher& v) {
    v.date = e.date ? *e.date : AddDays(v.date, shift);
  }));
}

Result<Applied> Events::ChangeLedger(const Event& e) {
  DataSet& data = sim_.data();
  const int c = e.company;
  if (e.kind == "new-ledger") {
    Ledger l;
    // made_ also numbers renames and addresses, so the numbers in names may have gaps: "Party N1"
    // can be followed by a rename to "... (R2)".
    l.name = e.name.empty() ? fmt::format("Party N{}", ++made_) : e.name;
    l.parent = "Sundry Debtors";
    l.state = data.Companies()[static_cast<size_t>(c)].state;
    // AddLedger returns a plain Ledger and has no way to report a name that is taken, so the check
    // is made here.
    for (const Ledger& have : data.Ledgers(c)) {
      if (have.name == l.name) {
        return Errorf("a ledger named {} exists already", Quote(l.name));
      }
    }
    Ledger made = data.AddLedger(c, std::move(l));
    return Applied{
        .name = made.name, .alter_id = made.alter_id, .detail = made.guid};
  }
  std::string name = e.name;
  // Unlike renaming and altering, deleting does not fall back to a random ledger.
  if (name.empty() && e.kind == "delete-ledger") {
    return Error("delete-ledger needs the ledger's name");
  }
  if (name.empty()) {
    Result<std::string> pick = PickLedger(c, "Sundry Debtors");
    if (!pick) return pick.error();
    name = *pick;
  }
  if (e.kind == "delete-ledger") {
    if (Status st = data.RemoveMaster(c, MasterKind::kLedger, name); !st) {
      return st.error();
    }
    return Applied{.name = name};
  }
  Result<Ledger> l =
      e.kind == "rename-ledger"
          ? data.RenameLedger(
                c, name,
                e.to.empty() ? fmt::format("{} (R{})", name, ++made_) : e.to)
          : data.AlterLedger(c, name, [&](Ledger& m) {
              m.address = {fmt::format("{} Market Road", ++made_)};
              m.phone = fmt::format("0{}", rng_.Range(1000000000, 9999999999));
            });
  if (!l) return l.error();
  // After a rename, name holds the new name and the old one appears only in detail.
  return Applied{
      .name = l->name,
      .alter_id = l->alter_id,
      .detail = e.kind == "rename-ledger" ? "was " + Quote(name) : l->guid};
}

Result<Applied> Events::Backup(const Event& e) {
  DataSet& data = sim_.data();
  // The shared default name lets an unnamed restore find the backup of an unnamed snapshot of the
  // same company.
  Applied out{.name = e.name.empty() ? "backup" : e.name};
  if (e.kind == "snapshot") {
    data.Snapshot(e.company, out.name);
  } else if (Status st = data.Restore(e.company, out.name); !st) {
    return st.error();
  }
  // After a restore this is the backup's AlterID. With a snapshot at 500 and changes up to 520, a
  // restore reports 500 and the next change takes 501 again.
  out.alter_id = data.Companies()[static_cast<size_t>(e.company)].last_alter_id;
  return out;
}

Result<Applied> Events::ChangeGateway(const Event& e) {
  if (e.kind == "stop-listening") {
    sim_.StopListening();
    return Applied{};
  }
  if (e.kind == "resume-listening") {
    if (Status st = sim_.ResumeListening(); !st) return st.error();
    return Applied{};
  }
  // A count of 0 or less still queues one fault.
  const int n = std::max(e.count, 1);  // cut-off
  sim_.QueueFaults(std::vector<Fault>(static_cast<size_t>(n), Fault::kCutOff));
  return Applied{.detail = fmt::format("{} answers", n)};
}

}  // namespace korvane::tally_sim
