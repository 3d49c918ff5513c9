/*
 * Brings the cloud's vouchers and masters in line with Tally. For vouchers, per-day counts and
 * digests of both sides are compared, the differing days are joined into runs, and a
 * Reconciliation reads each run from both sides, uploads what is missing or changed and collects
 * GUIDs that Tally lacks. Masters are compared by GUID alone. Both paths end in deleteGone, which
 * holds a large deletion in the company state until the user agrees to exactly that set. Days
 * whose vouchers did not all arrive are kept in the same state as owed and can be sent again
 * through retryOwed.
 */
#include "sync/reconcile.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cloud/voucher_digest.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "sync/engine.h"
#include "tally/masters.h"
#include "tally/values.h"

namespace korvane::sync {

// Digests are summed, so the order in which vouchers arrive does not matter, but adding one
// voucher twice changes both count and digest. Vouchers without a GUID are left out of both.
void DayDigests::Add(const Date& day, std::string_view guid, int64_t alter_id,
                     std::string_view content_digest) {
  if (guid.empty()) return;
  Day& d = days_[day];
  ++d.count;
  d.digest += cloud::VoucherDigest(guid, alter_id, content_digest);
}

// A day differs when only one side has it, or when count or digest disagree. If Tally has days 1
// and 2 and the cloud has an equal day 1 and a day 3, the result is 2 and 3. Days outside the
// window are ignored on both sides, as are cloud days that do not parse.
std::vector<Date> DifferingDays(const DayDigests& tally,
                                const std::vector<cloud::VoucherDay>& cloud,
                                const Window& window) {
  std::map<Date, std::pair<int64_t, std::string>> theirs;
  for (const cloud::VoucherDay& d : cloud) {
    Result<Date> day = ParseISODate(d.Date);
    if (!day || *day < window.from || window.to < *day) continue;
    theirs[*day] = {d.Count, d.Digest};
  }
  std::vector<Date> out;
  for (const auto& [day, ours] : tally.days()) {
    if (day < window.from || window.to < day) continue;
    auto it = theirs.find(day);
    if (it == theirs.end() || it->second.first != ours.count ||
        it->second.second != cloud::DigestText(ours.digest)) {
      out.push_back(day);
    }
    // Removing each day that Tally has leaves in `theirs` just the days only the cloud holds,
    // which the next loop adds.
    if (it != theirs.end()) theirs.erase(it);
  }
  for (const auto& [day, unused] : theirs) out.push_back(day);
  // The cloud-only days were appended after Tally's, and DayRuns needs ascending order to join
  // neighbours.
  std::sort(out.begin(), out.end());
  return out;
}

// Joins ascending days into inclusive runs, allowing up to `gap` absent days between two
// neighbours. With gap 7, days 1, 9 and 18 give 1..9 and 18..18: 9 - 1 = 8 is within 7 + 1, while
// 18 - 9 = 9 is not. With gap 0 only consecutive days join.
std::vector<Window> DayRuns(const std::vector<Date>& days, int gap) {
  std::vector<Window> runs;
  for (const Date& d : days) {
    const auto sd = std::chrono::sys_days(d);
    if (!runs.empty() && sd - std::chrono::sys_days(runs.back().to) <=
                             std::chrono::days(gap + 1)) {
      runs.back().to = d;
    } else {
      runs.push_back({d, d});
    }
  }
  return runs;
}

// Turns stored ranges back into single days. A range with an end that does not parse is dropped,
// and overlapping ranges merge in the set.
std::set<Date> OwedDaysOf(const std::vector<state::DayRange>& ranges) {
  std::set<Date> out;
  for (const state::DayRange& r : ranges) {
    Result<Date> from = ParseISODate(r.From);
    Result<Date> to = ParseISODate(r.To);
    if (from && to) AddDays(out, *from, *to);
  }
  return out;
}

// The reverse of OwedDaysOf: days 3, 4, 5 and 9 become the ranges 3..5 and 9..9. The set supplies
// the ascending order DayRuns needs.
std::vector<state::DayRange> OwedRanges(const std::set<Date>& days) {
  std::vector<state::DayRange> out;
  for (const Window& w :
       DayRuns(std::vector<Date>(days.begin(), days.end()), 0)) {
    out.push_back({FormatISODate(w.from), FormatISODate(w.to)});
  }
  return out;
}

// Both ends are included, and a `from` later than `to` adds nothing, which CompareRun's clipped
// ranges may rely on.
void AddDays(std::set<Date>& days, const Date& from, const Date& to) {
  // A range is a few days in practice; a year at the very most.
  for (auto d = std::chrono::sys_days(from); d <= std::chrono::sys_days(to);
       d += std::chrono::days(1)) {
    days.insert(Date(d));
  }
}

// `most` limits ranges, not days: for days 3, 4, 5 and 9 with `most` 1, the text shows the range
// 3..5 followed by "and 1 more".
std::string DescribeDays(const std::set<Date>& days, size_t most) {
  const std::vector<state::DayRange> ranges = OwedRanges(days);
  std::string out;
  for (size_t i = 0; i < ranges.size() && i < most; ++i) {
    if (i > 0) out += ", ";
    out += ranges[i].From;
    if (ranges[i].To != ranges[i].From) out += ".." + ranges[i].To;
  }
  if (ranges.size() > most) {
    out += fmt::format(" and {} more", ranges.size() - most);
  }
  return out;
}

// Returns an empty string when no change can be shown. If both GUIDs are known they decide alone,
// even when the books' start differs; the start date is compared only when a GUID is missing, and
// a missing date proves nothing.
std::string CompanyChanged(const state::TallyIdentity& was,
                           const tally::Company& now) {
  if (!was.GUID.empty() && !now.GUID.empty()) {
    if (was.GUID == now.GUID) return "";
    return fmt::format("its GUID was {} and is now {}", was.GUID, now.GUID);
  }
  if (!was.BooksFrom.empty() && !now.BooksFrom.empty() &&
      was.BooksFrom != now.BooksFrom) {
    return fmt::format("its books began on {} and now begin on {}",
                       was.BooksFrom, now.BooksFrom);
  }
  return "";
}

bool DeletionNeedsConsent(int64_t count, int64_t held) {
  return count > 500 || count * 100 > held * 5;
}

// Identifies a set of GUIDs whatever their order, which is why the copy is sorted first. The
// newline after each keeps "ab", "c" apart from "a", "bc".
std::string DeletionDigest(std::vector<std::string> guids) {
  std::sort(guids.begin(), guids.end());
  uint64_t h = cloud::Fnv1a64("");
  for (const std::string& g : guids) {
    h = cloud::Fnv1a64(g, h);
    h = cloud::Fnv1a64("\n", h);
  }
  return cloud::DigestText(h);
}

// Only records the agreement; the deletion itself is made by deleteGone in a later cycle. The
// digest ties the agreement to the set the user saw, so a set that has changed since gives
// kHeldDeletionChanged.
korvane::Status AgreeToHeldDeletion(state::Store& state,
                                    std::string_view company,
                                    std::string_view digest) {
  bool found = false;
  korvane::Status saved =
      state.UpdateCompany(company, [&](state::CompanyState& c) {
        if (c.Held.Count > 0 && c.Held.Digest == digest) {
          found = true;
          c.Held.Agreed = true;
          // No snapshot time makes the next cycle a full scan, which takes
          // the deletion; the cursors stay, so nothing is uploaded again.
          c.Entities["financials"].LastSyncedAt = Time{};
          return;
        }
        for (auto& [entity, held] : c.HeldMasters) {
          if (held.Count == 0 || held.Digest != digest) continue;
          // The next cycle reads the masters again (MastersDeletionAgreed).
          found = true;
          held.Agreed = true;
          return;
        }
      });
  if (!found) {
    return Error(fmt::format("the records held back from deletion for {} "
                             "changed since they were shown; look at them "
                             "again",
                             Quote(company)),
                 kHeldDeletionChanged);
  }
  return saved;
}

// An agreement stays set until the deletion is carried out, dropped, or replaced by one for
// another set of records.
bool MastersDeletionAgreed(const state::CompanyState& company) {
  return std::any_of(company.HeldMasters.begin(), company.HeldMasters.end(),
                     [](const auto& h) { return h.second.Agreed; });
}

namespace {

using Clock = std::chrono::steady_clock;

// How the user is told of each kind of record.
struct Kind {
  std::string_view one, many;
  std::string_view retry;  // When a deletion that failed is tried again.
};

// A kind that is not in the table is called a plain "record". The empty `retry` values in the
// table are placeholders, since the line before the return sets the same text for everything but
// vouchers.
Kind KindOf(std::string_view entity) {
  if (entity == "vouchers") {
    return {"voucher", "vouchers", "the next full scan"};
  }
  static constexpr std::pair<std::string_view, Kind> kMasters[] = {
      {"ledgers", {"ledger", "ledgers", ""}},
      {"groups", {"account group", "account groups", ""}},
      {"stock-items", {"stock item", "stock items", ""}},
      {"voucher-types", {"voucher type", "voucher types", ""}},
      {"cost-centres", {"cost centre", "cost centres", ""}},
  };
  Kind k{"record", "records", ""};
  for (const auto& [name, kind] : kMasters) {
    if (name == entity) k = kind;
  }
  k.retry = "the next read of the masters";
  return k;
}

// The deletion held for `entity` in a company's state, and its removal.
const state::HeldDeletion& HeldOf(const state::CompanyState& c,
                                  const std::string& entity) {
  // A static empty value gives the returned reference something to refer to when nothing is held,
  // and the const lookup adds no entry.
  static const state::HeldDeletion kNone;
  if (entity == "vouchers") return c.Held;
  auto it = c.HeldMasters.find(entity);
  return it == c.HeldMasters.end() ? kNone : it->second;
}
// Unlike HeldOf this creates a missing master entry, so it belongs inside a state update that goes
// on to fill it.
state::HeldDeletion& HeldIn(state::CompanyState& c, const std::string& entity) {
  return entity == "vouchers" ? c.Held : c.HeldMasters[entity];
}
void Forget(state::CompanyState& c, const std::string& entity) {
  if (entity == "vouchers") {
    c.Held = {};
  } else {
    c.HeldMasters.erase(entity);
  }
}

// A stamp that keeps one reconciliation's idempotency keys apart from
// every earlier upload of the same records: after a restore the cloud
// must take again a version it has seen before.
std::string RunStamp() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

// One reconciliation: what the cloud holds on the differing days, what
// Tally holds there, and what has to travel.
class Engine::Reconciliation {
 public:
  // Keeps references to its arguments, so they must outlive the object. The chunk is raised to at
  // least 1: with 0, FlushFull's condition would hold even for an empty queue and its loop would
  // not end.
  Reconciliation(Engine& engine, const Context& ctx,
                 const config::CompanySyncConfig& company, const Mapper& mapper,
                 CompanyReport& report, size_t chunk)
      : e_(engine),
        ctx_(ctx),
        company_(company),
        mapper_(mapper),
        report_(report),
        chunk_(std::max<size_t>(chunk, 1)),
        stamp_(RunStamp()) {}

  // Compares one run of days; false when either side could not be read
  // whole (nothing of the run then counts as deleted, and what could not
  // be read is owed).
  bool CompareRun(const Window& run, int64_t tally_chunk) {
    const std::string from = FormatISODate(run.from);
    const std::string to = FormatISODate(run.to);
    auto held = e_.cloud_.GetVoucherKeys(ctx_, company_.SyncAPIKey, from, to);
    if (!held) {
      Logf("sync: {} could not read the cloud's vouchers of {}..{}: {}",
           Quote(company_.TallyCompanyName), from, to, held.error());
      AddDays(owed_, run.from, run.to);
      return false;
    }
    std::unordered_map<std::string, cloud::HeldVoucher> cloud;
    for (cloud::HeldVoucher& v : *held) {
      // Held vouchers without a GUID are left out, so they can never be listed as gone. If a GUID
      // appears twice, the first one counts.
      if (!v.TallyGUID.empty()) cloud.emplace(v.TallyGUID, std::move(v));
    }
    std::unordered_set<std::string> seen;
    // Sending full chunks after each batch keeps the queue short, so a long run need not be held
    // in memory as a whole.
    auto sink = [&](std::vector<tally::Voucher> batch,
                    const tally::WindowBatch&) -> korvane::Status {
      for (const tally::Voucher& v : batch) Take(v, run, cloud, seen);
      return FlushFull();
    };
    auto read = e_.tally_.StreamVouchersWindowed(
        ctx_, company_.TallyCompanyName, tally::TimeFromDate(run.from),
        tally_chunk, tally::TimeFromDate(run.to), nullptr, sink);
    // After a failed read `seen` covers only part of the run, so nothing is added to gone_.
    // Vouchers already queued stay queued for a later Flush.
    if (!read) {
      Logf("sync: {} could not read vouchers of {}..{} again: {}",
           Quote(company_.TallyCompanyName), from, to, read.error());
      AddDays(owed_, run.from, run.to);
      return false;
    }
    // GUIDs are collected even if parts of the run were skipped; the false returned at the end is
    // what makes deleteGone leave them alone.
    for (auto& [guid, v] : cloud) {
      if (!seen.contains(guid)) gone_.push_back(guid);
    }
    // A skipped range may reach beyond the run, so it is clipped to it: for a run 5..10 and a skip
    // 8..14, days 8..10 are owed.
    for (const tally::SkippedRange& s : read->skipped) {
      AddDays(owed_, std::max(run.from, tally::DateOf(s.From)),
              std::min(run.to, tally::DateOf(s.To)));
    }
    // `missing` is only a number and names no day, so the whole run is owed.
    if (read->missing > 0) AddDays(owed_, run.from, run.to);
    return read->skipped.empty() && read->missing == 0;
  }

  // What was not sent when an upload failed is owed.
  void OweRest() { owed_.insert(pending_days_.begin(), pending_days_.end()); }

  // Uploads what is left of the vouchers the cloud lacks or holds in
  // another version.
  korvane::Status Flush() {
    // The last chunk may be short. When Send fails, the unsent records and their days stay queued,
    // which is what OweRest reads.
    while (!pending_.empty()) {
      if (auto s = Send(std::min(chunk_, pending_.size())); !s) return s;
    }
    return OkStatus();
  }

  const std::vector<std::string>& gone() const { return gone_; }
  // Days whose vouchers did not all reach the cloud.
  const std::set<Date>& owed() const { return owed_; }
  int64_t uploaded() const { return uploaded_; }
  bool restored() const { return restored_; }
  const std::string& stamp() const { return stamp_; }

 private:
  void Take(const tally::Voucher& v, const Window& run,
            const std::unordered_map<std::string, cloud::HeldVoucher>& cloud,
            std::unordered_set<std::string>& seen) {
    // A voucher without a GUID cannot be matched with the cloud's, and one without a date belongs
    // to no day, so neither is sent or marked as seen.
    if (v.GUID.empty() || v.Date.IsZero()) return;
    const Date day = tally::DateOf(v.Date);
    if (day < run.from || run.to < day) return;
    // Marked before the versions are compared, because an unchanged voucher must also count as
    // present in Tally.
    seen.insert(v.GUID);
    cloud::VoucherDTO record = mapper_.VoucherToDTO(v);
    auto it = cloud.find(v.GUID);
    // A voucher is left alone only if alter ID, date and content digest all agree. The digest
    // covers what the mapper makes of it, so equal alter IDs alone are not enough.
    if (it != cloud.end() && it->second.AlterID == v.AlterID &&
        it->second.Date == record.Date &&
        it->second.ContentDigest == record.ContentDigest) {
      return;
    }
    // A cloud version ahead of Tally's, say 90 against 75, is taken as a sign that Tally's data
    // was restored from an older copy. Tally's version is still the one sent.
    if (it != cloud.end() && it->second.AlterID > v.AlterID) restored_ = true;
    // pending_ and pending_days_ run in parallel: entry i of one belongs to entry i of the other,
    // so both must grow and shrink together.
    pending_.push_back(std::move(record));
    pending_days_.push_back(day);
  }

  // Leaves a remainder below one chunk for later batches or for Flush: with chunks of 200 and 450
  // queued, two are sent and 50 stay.
  korvane::Status FlushFull() {
    while (pending_.size() >= chunk_) {
      if (auto s = Send(chunk_); !s) return s;
    }
    return OkStatus();
  }

  // Sends the first `n` queued records; `n` must not exceed the queue. Nothing is removed or
  // counted until the cloud has answered, so after an error the queue is as it was.
  korvane::Status Send(size_t n) {
    std::span<const cloud::VoucherDTO> chunk(pending_.data(), n);
    cloud::VouchersBatch b;
    // The stamp separates this reconciliation from others and the number separates its chunks. The
    // number goes up only after success, so a chunk tried again by the same object keeps it.
    b.IdempotencyKey = cloud::IdempotencyKeyForItems(
        "vouchers-reconciled", company_.TallyCompanyName + "|" + stamp_,
        next_chunk_, chunk);
    b.Items.assign(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = e_.cloud_.UploadVouchers(ctx_, company_.SyncAPIKey, b);
    if (!r) {
      return Wrapf(std::move(r).error(), "upload vouchers chunk {}: {}",
                   next_chunk_);
    }
    RecordFailures(report_, *r);
    const auto end = pending_days_.begin() + static_cast<std::ptrdiff_t>(n);
    // The cloud does not say which records it refused: their chunk's days
    // are owed.
    if (r->Failed > 0) owed_.insert(pending_days_.begin(), end);
    pending_days_.erase(pending_days_.begin(), end);
    ++next_chunk_;
    uploaded_ += r->Upserted;
    report_.Vouchers += r->Upserted;
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return OkStatus();
  }

  Engine& e_;
  const Context& ctx_;
  const config::CompanySyncConfig& company_;
  const Mapper& mapper_;
  CompanyReport& report_;
  const size_t chunk_;
  const std::string stamp_;

  std::vector<cloud::VoucherDTO> pending_;
  std::vector<Date> pending_days_;  // Of each pending record.
  // Like owed_, this gathers over all runs compared by the object, so deletions are judged as one
  // set and not run by run.
  std::vector<std::string> gone_;
  std::set<Date> owed_;
  int64_t next_chunk_ = 0;
  int64_t uploaded_ = 0;
  bool restored_ = false;
};

// `complete` comes in as the caller's word on its own reading and can only turn false here;
// deletion needs it to be still true at the end. A failed day comparison returns with `compared`
// unset and changes nothing.
Engine::ReconcileOutcome Engine::reconcileVouchers(
    const Context& ctx, const Window& window,
    const config::CompanySyncConfig& company, const Mapper& mapper,
    CompanyReport& report, const DayDigests& tally, bool complete,
    int64_t tally_chunk) {
  ReconcileOutcome out;
  const std::string& name = company.TallyCompanyName;
  const std::string from = FormatISODate(window.from);
  const std::string to = FormatISODate(window.to);
  status_.SetProgress(name, "comparing vouchers with the cloud", 0, 0);
  auto days = cloud_.GetVoucherDays(ctx, company.SyncAPIKey, from, to);
  if (!days) {
    Logf(
        "sync: {} could not compare its vouchers with the cloud's day by day "
        "({}); vouchers the cursor passed by and deletions are not "
        "reconciled this time",
        Quote(name), days.error());
    return out;
  }
  out.compared = true;
  const std::vector<Date> differ = DifferingDays(tally, *days, window);
  if (differ.empty()) {
    // With no day differing the cloud holds nothing extra, so a deletion still waiting for consent
    // has lost its object.
    if (complete) dropHeldDeletion(name, "vouchers");
    return out;
  }
  // Differing days up to 8 apart share a request to save round trips. The equal days between them
  // are read as well, but Take finds their vouchers unchanged and sends nothing.
  const std::vector<Window> runs = DayRuns(differ, 7);
  Logf(
      "sync: {} {} day(s) of {}..{} differ from the cloud; reading them "
      "again in {} request(s)",
      Quote(name), differ.size(), from, to, runs.size());

  Reconciliation r(*this, ctx, company, mapper, report, options_.voucher_chunk);
  for (size_t i = 0; i < runs.size(); ++i) {
    status_.SetProgress(name, "reconciling vouchers with the cloud",
                        static_cast<int64_t>(i),
                        static_cast<int64_t>(runs.size()));
    // CompareRun stands on the left of && so that it still runs after an earlier run was
    // incomplete; the other way round, later runs would be skipped.
    complete = r.CompareRun(runs[i], tally_chunk) && complete;
    // A cancelled run returns before deleteGone, so half a comparison never removes anything.
    if (ctx.Err()) return out;
  }
  // The rest has to be uploaded before deletions are considered: a failure here clears `complete`,
  // and deleteGone then removes nothing.
  if (auto s = r.Flush(); !s) {
    Logf("sync: {} reconciliation upload failed: {}", Quote(name), s.error());
    r.OweRest();
    complete = false;
  }
  out.owed = r.owed();
  out.uploaded = r.uploaded();
  out.restored = r.restored();
  if (out.uploaded > 0) {
    Logf(
        "sync: {} reconciliation uploaded {} voucher(s) the cloud lacked or "
        "held in another version",
        Quote(name), out.uploaded);
  }
  // Consent is measured here against the vouchers scanned in this report, while reconcileMasters
  // measures against what the cloud holds.
  out.deleted = deleteGone(ctx, company, report, "vouchers", r.gone(), complete,
                           r.stamp(), report.VouchersScanned);
  return out;
}

// Returns the days still owed after another try. Owed days outside the window are neither sent nor
// part of the result.
std::set<Date> Engine::retryOwed(const Context& ctx, const Window& window,
                                 const config::CompanySyncConfig& company,
                                 const Mapper& mapper, CompanyReport& report,
                                 const std::set<Date>& owed,
                                 int64_t tally_chunk) {
  const std::string& name = company.TallyCompanyName;
  std::vector<Date> days;
  for (const Date& d : owed) {
    if (!(d < window.from) && !(window.to < d)) days.push_back(d);
  }
  if (days.empty()) return {};
  // Gap 0 joins only consecutive days, so no day is read that is not owed.
  const std::vector<Window> runs = DayRuns(days, 0);
  Logf(
      "sync: {} sending again the vouchers of {} day(s) that had not all "
      "reached the cloud, in {} request(s)",
      Quote(name), days.size(), runs.size());
  status_.SetProgress(name, "sending vouchers owed to the cloud", 0,
                      static_cast<int64_t>(runs.size()));
  Reconciliation r(*this, ctx, company, mapper, report, options_.voucher_chunk);
  for (const Window& run : runs) {
    if (ctx.Err()) break;
    // Deletions are left to the full scan, which sees the whole window.
    (void)r.CompareRun(run, tally_chunk);
  }
  if (auto s = r.Flush(); !s) {
    Logf("sync: {} could not send the owed vouchers: {}", Quote(name),
         s.error());
    r.OweRest();
  }
  std::set<Date> still = r.owed();
  // A run cut short by the context is still owed.
  if (ctx.Err()) still.insert(days.begin(), days.end());
  return still;
}

// Stores the owed days, or clears them once all have arrived, and decides how loudly to tell the
// user. If nothing was owed before or now, the state is not written.
void Engine::keepOwed(const std::string& company, CompanyReport& report,
                      const std::set<Date>& owed, bool told) {
  const state::Owed was = state_.Company(company).OwedDays;
  if (owed.empty()) {
    if (was.empty()) return;
    Logf("sync: {} every voucher owed to the cloud has arrived",
         Quote(company));
    if (auto s = state_.UpdateCompany(
            company, [](state::CompanyState& c) { c.OwedDays = {}; });
        !s) {
      Logf("sync: could not persist the owed days of {}: {}", Quote(company),
           s.error());
    }
    return;
  }
  state::Owed now;
  now.Days = OwedRanges(owed);
  // Counts cycles in a row that ended with days owed, whichever days they were; only a cycle with
  // none owed resets it. With 2 stored, this cycle makes 3 and brings the stronger warning below.
  now.FailedCycles = was.FailedCycles + 1;
  now.Failures.assign(report.FailureSamples.begin(),
                      report.FailureSamples.begin() +
                          static_cast<std::ptrdiff_t>(std::min<size_t>(
                              report.FailureSamples.size(), 3)));
  // A cycle without failure samples of its own keeps the earlier ones, so the warning can still
  // name a reason.
  if (now.Failures.empty()) now.Failures = was.Failures;
  if (auto s = state_.UpdateCompany(
          company, [&](state::CompanyState& c) { c.OwedDays = now; });
      !s) {
    Logf("sync: could not persist the owed days of {}: {}", Quote(company),
         s.error());
  }
  const std::string days = DescribeDays(owed);
  if (now.FailedCycles >= 3) {
    const std::string why = now.Failures.empty()
                                ? ""
                                : fmt::format(" (the cloud said: {})",
                                              fmt::join(now.Failures, "; "));
    Logf(
        "sync: {} vouchers of {} have not reached the cloud for {} cycles in "
        "a row{}",
        Quote(company), days, now.FailedCycles, why);
    report.Warnings.push_back(fmt::format(
        "Vouchers dated {} have not reached the cloud for {} cycles in a row "
        "and need attention{}",
        days, now.FailedCycles, why));
    return;
  }
  // `told` silences only this milder note; the warning from the third cycle on is given
  // regardless.
  if (told) return;
  report.Warnings.push_back(fmt::format(
      "Some vouchers dated {} have not reached the cloud yet; the next "
      "cycles send them again until they arrive",
      days));
}

// Handles each kind on its own: a kind that was not read whole, or whose cloud keys cannot be
// read, is passed over and the others still go ahead.
void Engine::reconcileMasters(const Context& ctx,
                              const config::CompanySyncConfig& company,
                              CompanyReport& report,
                              const std::vector<MasterGUIDs>& read) {
  const std::string& name = company.TallyCompanyName;
  const std::string stamp = RunStamp();
  for (const MasterGUIDs& m : read) {
    if (ctx.Err()) return;
    const std::string entity(m.entity);
    const Kind kind = KindOf(entity);
    // An empty answer is taken as no evidence: every company has groups,
    // voucher types and at least the Cash ledger, and a quirk that answers
    // nothing must never read as "all deleted".
    if (!m.whole || m.guids.empty()) continue;
    auto held = cloud_.GetMasterKeys(ctx, company.SyncAPIKey, entity);
    if (!held && Is(held.error(), cloud::ErrNotTaken)) {
      Logf(
          "sync: {} the cloud does not list the masters it holds ({}); "
          "masters deleted in Tally are not removed from it",
          Quote(name), held.error());
      // Returns instead of going on to the next kind, since a service that does not take this
      // request is not asked again for the others.
      return;
    }
    if (!held) {
      Logf(
          "sync: {} could not read the cloud's {} ({}); they are compared "
          "at the next read of the masters",
          Quote(name), kind.many, held.error());
      continue;
    }
    // Masters without a GUID take no part, as vouchers without one do: a
    // record keyed by a GUID the connector made names no master of
    // Tally's, so it is never taken as gone.
    std::unordered_set<std::string_view> in_tally(m.guids.begin(),
                                                  m.guids.end());
    std::vector<std::string> gone;
    for (const std::string& g : *held) {
      if (g.empty() || tally::IsSyntheticGUID(g) || in_tally.contains(g)) {
        continue;
      }
      gone.push_back(g);
    }
    // Only kinds read whole get this far, hence the fixed true. With 40 held in the cloud, 2 gone
    // are deleted at once (200 is not above 200), while 3 wait for consent.
    deleteGone(ctx, company, report, entity, gone, true, stamp,
               static_cast<int64_t>(held->size()));
  }
}

// Returns how many records the cloud says it removed. The checks run in order: nothing gone drops
// an outdated hold, an incomplete reading deletes nothing and leaves any hold as it is, and a
// large set without a matching agreement is held back.
int64_t Engine::deleteGone(const Context& ctx,
                           const config::CompanySyncConfig& company,
                           CompanyReport& report, const std::string& entity,
                           const std::vector<std::string>& gone, bool complete,
                           const std::string& stamp, int64_t held) {
  const std::string& name = company.TallyCompanyName;
  const Kind kind = KindOf(entity);
  if (gone.empty()) {
    if (complete) dropHeldDeletion(name, entity);
    return 0;
  }
  const auto count = static_cast<int64_t>(gone.size());
  const std::string sample = fmt::format(
      "{}", fmt::join(gone.begin(),
                      gone.begin() + static_cast<std::ptrdiff_t>(
                                         std::min<size_t>(gone.size(), 3)),
                      ", "));
  if (!complete) {
    Logf(
        "sync: {} {} {}(s) in the cloud were not found in Tally, but "
        "Tally's answers were not complete; nothing is deleted this time",
        Quote(name), gone.size(), kind.one);
    return 0;
  }
  const std::string digest = DeletionDigest(gone);
  const state::HeldDeletion was = HeldOf(state_.Company(name), entity);
  // An agreement counts only for the very set it was given for: one GUID more or less changes the
  // digest and puts the consent rule back in force.
  const bool agreed = was.Agreed && was.Digest == digest;
  if (!agreed && DeletionNeedsConsent(count, held)) {
    holdDeletion(name, entity, gone, digest);
    Logf(
        "sync: {} holds back the deletion of {} {}(s) (for example {}) "
        "until the user agrees",
        Quote(name), gone.size(), kind.one, sample);
    report.Warnings.push_back(fmt::format(
        "{} {}(s) are in the cloud but no longer in Tally (for example "
        "{}); so many are not removed from the cloud until you agree on the "
        "Dashboard",
        gone.size(), kind.one, sample));
    return 0;
  }
  if (agreed) {
    Logf("sync: {} removes the {} {}(s) the user agreed to remove", Quote(name),
         gone.size(), kind.one);
  }
  int64_t deleted = 0;
  // Sends at most 1000 GUIDs per request: 2500 go as 1000, 1000 and 500, with `n` as 0, 1 and 2
  // keeping their idempotency keys apart.
  for (size_t at = 0, n = 0; at < gone.size(); at += 1000, ++n) {
    cloud::DeletionBatch b;
    b.EntityType = entity;
    b.TallyGUIDs.assign(gone.begin() + static_cast<std::ptrdiff_t>(at),
                        gone.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(gone.size(), at + 1000)));
    b.IdempotencyKey = cloud::IdempotencyKeyFor(
        "deletions/" + entity, name, stamp + "|" + std::to_string(n),
        fmt::format("{}", fmt::join(b.TallyGUIDs, ",")));
    auto r = cloud_.DeleteRecords(ctx, company.SyncAPIKey, b);
    if (!r && Is(r.error(), cloud::ErrNotTaken)) {
      report.Warnings.push_back(fmt::format(
          "the cloud service does not take deletions yet; {} {} deleted in "
          "Tally are still in it",
          gone.size(), kind.many));
      // Leaving early here or on the error below skips dropHeldDeletion, so an agreement already
      // given still stands when the same set comes up again.
      return deleted;
    }
    if (!r) {
      Logf("sync: {} could not delete {} from the cloud: {}", Quote(name),
           kind.many, r.error());
      report.Warnings.push_back(fmt::format(
          "Some {} deleted in Tally could not be removed from the cloud: {}; "
          "{} tries again",
          kind.many, r.error().text(), kind.retry));
      return deleted;
    }
    deleted += r->Deleted;
  }
  // Reached only when every batch was taken, so the hold and its agreement are used up together.
  dropHeldDeletion(name, entity);
  Logf("sync: {} removed {} {}(s) from the cloud that Tally no longer holds",
       Quote(name), deleted, kind.one);
  return deleted;
}

void Engine::holdDeletion(const std::string& company, const std::string& entity,
                          const std::vector<std::string>& gone,
                          const std::string& digest) {
  auto s = state_.UpdateCompany(company, [&](state::CompanyState& c) {
    state::HeldDeletion& held = HeldIn(c, entity);
    // The same set found again keeps its entry, and with it the first HeldAt and any agreement.
    if (held.Digest == digest && held.Count > 0) return;
    // A different set starts from a blank entry, so an agreement to the former set does not carry
    // over.
    held = {};
    held.Count = static_cast<int64_t>(gone.size());
    held.Sample.assign(gone.begin(),
                       gone.begin() + static_cast<std::ptrdiff_t>(
                                          std::min<size_t>(gone.size(), 5)));
    held.Digest = digest;
    held.HeldAt = options_.now();
  });
  if (!s) {
    Logf("sync: could not keep the deletion held for {}: {}", Quote(company),
         s.error());
  }
}

void Engine::dropHeldDeletion(const std::string& company,
                              const std::string& entity) {
  // Checked first so that the usual case, with nothing held, costs no write of the state.
  if (HeldOf(state_.Company(company), entity).Count == 0) return;
  auto s = state_.UpdateCompany(
      company, [&](state::CompanyState& c) { Forget(c, entity); });
  if (!s) {
    Logf("sync: could not drop the deletion held for {}: {}", Quote(company),
         s.error());
  }
}

}  // namespace korvane::sync
