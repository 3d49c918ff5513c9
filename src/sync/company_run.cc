// One company's run: masters, vouchers, open bills and, on a full scan,
// the financial snapshot.
//
// Vouchers are handed over batch by batch as Tally answers, mapped, and
// uploaded in chunks as soon as a chunk is full, so memory holds a batch
// and a chunk rather than the window. The last chunk is held back until
// the fetch ends: only it carries the run's cursor, because the cloud
// keeps the cursor of every batch it accepts, and a cursor sent with an
// early chunk of a run that then fails would let the next run skip the
// vouchers of the chunks never stored.

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/strings.h"
#include "sync/books_proof.h"
#include "sync/engine.h"
#include "sync/financials.h"
#include "tally/bills.h"
#include "tally/pnl.h"
#include "tally/values.h"

namespace korvane::sync {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string MastersKey(std::string_view company, std::string_view sync_key) {
  std::string key(company);
  key.push_back('\0');
  key.append(sync_key);
  return key;
}

milliseconds RoundMs(Clock::duration d) {
  return std::chrono::round<milliseconds>(d);
}

// The vouchers of one run on their way from Tally to the cloud.
class VoucherPass {
 public:
  VoucherPass(const Context& ctx, const cloud::Client& cloud,
              const config::CompanySyncConfig& company, const Window& window,
              int64_t since, const Mapper& mapper, CompanyReport& report,
              FinancialsBuilder& financials, size_t chunk_size)
      : ctx_(ctx),
        cloud_(cloud),
        company_(company),
        window_(window),
        since_(since),
        mark_(since),
        mapper_(mapper),
        report_(report),
        financials_(financials),
        chunk_size_(std::max<size_t>(chunk_size, 1)) {}

  // From now on the batches come from a full read of the window.
  void SumDaysInto(DayDigests& days) { days_ = &days; }
  // And the monthly totals of the books proof.
  void SumMonthsInto(MonthTotals& months) { months_ = &months; }

  // Takes one batch as Tally gave it: drops what lies outside the window,
  // feeds the financial totals, and maps what changed since the cursor.
  void Take(std::vector<tally::Voucher> batch) {
    dropped_ += static_cast<int64_t>(std::erase_if(
        batch, [this](const tally::Voucher& v) { return !withinWindow(v); }));
    for (const tally::Voucher& v : batch) {
      ++scanned_;
      mark_ = std::max(mark_, v.AlterID);
      const bool changed = v.AlterID == 0 || v.AlterID > since_;
      // A full read sums every voucher for the comparison with the cloud,
      // so every one is mapped; an incremental pass maps what changed.
      if (!changed && !days_) continue;
      cloud::VoucherDTO record = mapper_.VoucherToDTO(v);
      if (days_ != nullptr && !v.Date.IsZero()) {
        days_->Add(tally::DateOf(v.Date), v.GUID, v.AlterID,
                   record.ContentDigest);
        if (months_ != nullptr)
          months_->Add(tally::DateOf(v.Date), record.Amount);
      }
      if (changed) {
        ++changed_;
        pending_.push_back(std::move(record));
        pending_days_.push_back(v.Date.IsZero() ? Date{}
                                                : tally::DateOf(v.Date));
      }
    }
    financials_.AddVouchers(batch);
  }

  // Uploads every full chunk but the last one held, without a cursor.
  korvane::Status FlushFull() {
    while (pending_.size() > chunk_size_) {
      if (auto s = Send(chunk_size_, ""); !s) return s;
    }
    return OkStatus();
  }

  // Uploads what is left, the last chunk carrying `cursor`. `progress`
  // (may be empty) gets (uploaded, changed) after each chunk.
  korvane::Status FlushAll(int64_t cursor, const ProgressFn& progress) {
    while (!pending_.empty()) {
      const size_t n = std::min(chunk_size_, pending_.size());
      const bool last = n == pending_.size();
      if (auto s = Send(n, last ? std::to_string(cursor) : ""); !s) return s;
      if (progress) progress(uploaded_, changed_);
    }
    return OkStatus();
  }

  int64_t scanned() const { return scanned_; }
  int64_t changed() const { return changed_; }
  int64_t dropped() const { return dropped_; }
  int64_t uploaded() const { return uploaded_; }
  int64_t mark() const { return mark_; }
  // Days of records in chunks the cloud answered with failures: it does
  // not say which of them it refused.
  const std::set<Date>& owed() const { return owed_; }
  // Whether an upload failed (the fetch then ends with that error).
  bool upload_failed() const { return upload_failed_; }
  Clock::duration upload_time() const { return upload_time_; }

 private:
  // Vouchers without a date are kept.
  bool withinWindow(const tally::Voucher& v) const {
    if (v.Date.IsZero()) return true;
    const Date d = tally::DateOf(v.Date);
    return !(d < window_.from) && !(window_.to < d);
  }

  korvane::Status Send(size_t n, std::string cursor) {
    const auto start = Clock::now();
    std::span<const cloud::VoucherDTO> chunk(pending_.data(), n);
    // The key is made from the chunk before the batch is built, so the
    // batch can take the records over: they leave the queue either way.
    auto build = [this, &cursor, n](std::span<const cloud::VoucherDTO>,
                                    std::string key) {
      cloud::VouchersBatch b;
      b.IdempotencyKey = std::move(key);
      b.Cursor = cursor;
      b.Items.assign(std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.begin() +
                                             static_cast<std::ptrdiff_t>(n)));
      return b;
    };
    auto send = [this](const Context& c, std::string_view k,
                       const cloud::VouchersBatch& b) {
      return cloud_.UploadVouchers(c, k, b);
    };
    auto r = pushChunk(ctx_, "vouchers", company_.TallyCompanyName,
                       company_.SyncAPIKey, chunk, next_chunk_, &report_, build,
                       send);
    upload_time_ += Clock::now() - start;
    if (!r) {
      upload_failed_ = true;
      return std::move(r).error();
    }
    ++next_chunk_;
    uploaded_ += static_cast<int64_t>(n);
    report_.Vouchers += r->Upserted;
    pending_.erase(pending_.begin(), pending_.begin() + n);
    const auto days_end =
        pending_days_.begin() + static_cast<std::ptrdiff_t>(n);
    if (r->Failed > 0) {
      for (auto d = pending_days_.begin(); d != days_end; ++d) {
        if (d->ok()) owed_.insert(*d);
      }
    }
    pending_days_.erase(pending_days_.begin(), days_end);
    return OkStatus();
  }

  const Context& ctx_;
  const cloud::Client& cloud_;
  const config::CompanySyncConfig& company_;
  const Window window_;
  const int64_t since_;
  int64_t mark_;
  const Mapper& mapper_;
  CompanyReport& report_;
  FinancialsBuilder& financials_;
  const size_t chunk_size_;
  // Where a full read sums its vouchers; null while reading incrementally.
  DayDigests* days_ = nullptr;
  MonthTotals* months_ = nullptr;

  std::vector<cloud::VoucherDTO> pending_;
  std::vector<Date> pending_days_;  // Of each pending record; !ok(): none.
  std::set<Date> owed_;
  int64_t next_chunk_ = 0;
  int64_t scanned_ = 0;
  int64_t changed_ = 0;
  int64_t dropped_ = 0;
  int64_t uploaded_ = 0;
  Clock::duration upload_time_{};
  bool upload_failed_ = false;
};

std::string RunID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "outstanding-" + std::to_string(ns.count());
}

}  // namespace

korvane::Status Engine::syncCompany(const Context& ctx, const Window& window,
                                    const config::CompanySyncConfig& company,
                                    CompanyReport& report, bool full,
                                    int64_t tally_alter_id) {
  const std::string& name = company.TallyCompanyName;
  struct ClearProgress {
    Status& status;
    const std::string& name;
    ~ClearProgress() { status.ClearProgress(name); }
  } clear_progress{status_, name};

  const config::Settings settings = store_.Current();
  const int64_t pause_ms = std::max<int64_t>(settings.TallyThrottleMs, 0);
  const PhaseFn phase = [this, &name](std::string text,
                                      int64_t total) -> ProgressFn {
    status_.SetProgress(name, text, 0, total);
    return [this, &name, text](int64_t done, int64_t of) {
      status_.SetProgress(name, text, done, of);
    };
  };

  // Masters.
  const std::string key = MastersKey(name, company.SyncAPIKey);
  // A held deletion of masters the user agreed to is taken by reading
  // them again now, not when the cache runs out.
  std::shared_ptr<const CachedMasters> masters =
      cachedMasters(key, full || MastersDeletionAgreed(state_.Company(name)));
  if (masters) {
    const auto age = std::chrono::round<std::chrono::minutes>(
        Age(options_.now(), masters->fetchedAt));
    Logf("sync: {} masters read {} ago; skipping the masters fetch this cycle",
         Quote(name), FormatDuration(age));
  } else {
    auto read = fetchAndUploadMasters(ctx, report, pause_ms, phase, company);
    if (!read) return std::move(read).error();
    masters = storeMasters(key, std::move(read).value());
  }

  const std::set<Date> owed_before =
      OwedDaysOf(state_.Company(name).OwedDays.Days);

  // Where to start. Tally's voucher counter below the cursor means a
  // restore from an older backup: its later changes take AlterIDs already
  // seen, so only a full scan finds them.
  if (!full) reconcileCursor(ctx, name, company.SyncAPIKey, "vouchers");
  const int64_t cursor = state_.Get(name, "vouchers").LastAlterID;
  const int64_t since = full ? 0 : cursor;
  const bool counter_back = tally_alter_id > 0 && tally_alter_id < cursor;
  const Time last_snapshot = state_.Get(name, "financials").LastSyncedAt;
  const auto since_snapshot = Age(options_.now(), last_snapshot);
  // A snapshot stamped in the future (the clock was moved back) is due.
  const bool full_scan = full || counter_back || since <= 0 ||
                         last_snapshot.IsZero() || since_snapshot.count() < 0 ||
                         since_snapshot >= options_.full_scan_every;

  const Time from = tally::TimeFromDate(window.from);
  const Time to = tally::TimeFromDate(window.to);
  const std::string from_text = FormatISODate(window.from);
  const std::string to_text = FormatISODate(window.to);
  const auto start = Clock::now();
  status_.SetProgress(name, "reading voucher dates", 0, 0);

  FinancialsBuilder financials;
  DayDigests days;
  MonthTotals months;
  VoucherPass pass(ctx, cloud_, company, window, since, masters->mapper, report,
                   financials, options_.voucher_chunk);
  std::string mode;
  std::optional<tally::WindowedVouchers> planned;

  auto fetch_planned = [&]() -> korvane::Status {
    auto progress = [&](int done, int total) {
      if (total < 1) return;
      status_.SetProgress(name,
                          fmt::format("fetching vouchers (batch {} of {})",
                                      std::min(done + 1, total), total),
                          done, total);
    };
    auto sink = [&](std::vector<tally::Voucher> batch,
                    const tally::WindowBatch& at) -> korvane::Status {
      pass.Take(std::move(batch));
      status_.SetProgressCounts(name, pass.scanned() + pass.dropped(),
                                at.bytes_read);
      return pass.FlushFull();
    };
    pass.SumDaysInto(days);
    pass.SumMonthsInto(months);
    auto w = tally_.StreamVouchersWindowed(
        ctx, name, from, settings.VoucherChunkSize, to, progress, sink);
    if (!w) {
      // An upload failure inside the sink keeps its own text.
      if (pass.upload_failed()) return std::move(w).error();
      return Wrapf(std::move(w).error(), "fetch vouchers ({}..{}): {}",
                   from_text, to_text);
    }
    planned = std::move(w).value();
    mode = "full";
    return OkStatus();
  };

  if (full_scan) {
    if (auto s = fetch_planned(); !s) return s;
  } else {
    status_.SetProgress(name, "fetching changed vouchers", 0, 0);
    throttle(ctx, pause_ms);
    int64_t taken = 0;
    auto changed = tally_.StreamVouchersSince(
        ctx, name, from, since, to,
        [&](std::vector<tally::Voucher> group,
            int64_t bytes_read) -> korvane::Status {
          taken += static_cast<int64_t>(group.size());
          pass.Take(std::move(group));
          status_.SetProgressCounts(name, taken, bytes_read);
          return pass.FlushFull();
        });
    if (changed) {
      mode = "filtered";
    } else if (pass.upload_failed()) {
      return std::move(changed).error();
    } else if (taken > 0) {
      // The pass holds part of this answer; a planned scan would count
      // those vouchers twice. The next cycle asks again.
      return Wrapf(std::move(changed).error(),
                   "fetch vouchers ({}..{}): the incremental request broke "
                   "off after {} voucher(s): {}",
                   from_text, to_text, taken);
    } else if (ctx.Done()) {
      return Wrapf(std::move(changed).error(),
                   "fetch vouchers ({}..{}): the cycle ran out of time "
                   "waiting for Tally to answer the incremental request: {}",
                   from_text, to_text);
    } else {
      Logf(
          "sync: filtered voucher pull for {} failed ({}) — falling back to "
          "a planned full scan",
          Quote(name), changed.error());
      if (auto s = fetch_planned(); !s) return s;
    }
  }
  const auto wall = Clock::now() - start;
  const auto in_tally = wall - pass.upload_time();

  // The cursor this run may set: never past a voucher it has not seen.
  int64_t mark = pass.mark();
  if (planned) {
    if (planned->max_alter_id > 0) {
      mark = std::min(mark, std::max(since, planned->max_alter_id));
    }
    if (planned->missing > 0) {
      if (planned->lowest_missing > 0) {
        mark = std::min(mark, std::max(since, planned->lowest_missing - 1));
      }
      report.Warnings.push_back(fmt::format(
          "{} voucher(s) that TallyPrime listed did not come back when "
          "they were read, so they are not included in this sync; the next "
          "sync asks for them again",
          planned->missing));
    }
  }

  int64_t skipped = 0;
  std::vector<std::string> ranges;
  if (planned) {
    for (const tally::SkippedRange& r : planned->skipped) {
      skipped += r.Count;
      if (ranges.size() < 5) ranges.push_back(r.String());
    }
  }
  if (pass.dropped() > 0) {
    Logf(
        "sync: {} discarded {} voucher(s) dated outside {}..{} — Tally "
        "answered more broadly than requested",
        Quote(name), pass.dropped(), from_text, to_text);
  }
  Logf(
      "sync: {} voucher fetch [{}]: {} returned, {} changed, tally={} "
      "wall={} (since alterID {})",
      Quote(name), mode, pass.scanned(), pass.changed(),
      FormatDuration(RoundMs(in_tally)), FormatDuration(RoundMs(wall)), since);
  if (skipped > 0) {
    const std::string joined = fmt::format("{}", fmt::join(ranges, "; "));
    Logf(
        "sync: {} — {} voucher(s) could NOT be exported by Tally at any "
        "request size and are absent from this sync: {}",
        Quote(name), skipped, joined);
    report.Warnings.push_back(fmt::format(
        "{} voucher(s) could not be exported by TallyPrime even in the "
        "smallest request the connector can make, so they are not in the "
        "cloud yet; the next cycles ask Tally for them again until they "
        "arrive: {}",
        skipped, joined));
  }
  report.VouchersScanned = pass.scanned();

  ProgressFn upload_progress =
      phase(fmt::format("uploading vouchers ({} changed of {} scanned)",
                        pass.changed(), pass.scanned()),
            pass.changed());
  if (pass.uploaded() > 0) upload_progress(pass.uploaded(), pass.changed());
  if (auto s = pass.FlushAll(mark, upload_progress); !s) return s;

  ReconcileOutcome reconciled;
  if (planned) {
    // A full read of the window: whatever the cursor passed by, deleted,
    // restored or refused shows against the cloud's day sums.
    reconciled =
        reconcileVouchers(ctx, window, company, masters->mapper, report, days,
                          planned->skipped.empty() && planned->missing == 0,
                          settings.VoucherChunkSize);
  }
  if (planned && !ctx.Done()) {
    // After the repairs, so that it shows what the cloud holds now.
    status_.SetBooksProof(
        name, ProveBooks(ctx, cloud_, company, window.from, window.to,
                         std::move(months),
                         planned->skipped.empty() && planned->missing == 0,
                         options_.now()));
  }
  // The highest AlterID of the window is no sign: deleting the newest
  // voucher, or moving it out of the window, lowers it too.
  const bool restored = reconciled.restored || counter_back;
  if (restored) {
    Logf(
        "sync: {} the books in Tally look restored from an older backup; "
        "reading them again in full",
        Quote(name));
    report.Warnings.push_back(
        "the books in Tally look restored from an older backup; reading them "
        "again in full");
    int64_t to_id = tally_alter_id > 0 ? tally_alter_id : mark;
    if (planned && planned->max_alter_id > 0) {
      to_id = std::min(to_id, planned->max_alter_id);
    }
    rewindCursor(ctx, company, to_id, report.Vouchers, to_text);
  } else if (auto c = state_.AdvanceIfHigher(name, "vouchers", mark,
                                             report.Vouchers, to_text);
             !c) {
    Logf("sync: persist voucher cursor for {} failed: {}", Quote(name),
         c.error());
  }

  // Days whose vouchers have not all reached the cloud: what this run's
  // uploads and reads left, and, between full scans, what earlier runs
  // left and a second try did not bring.
  std::set<Date> owed = pass.owed();
  if (planned) {
    for (const tally::SkippedRange& s : planned->skipped) {
      AddDays(owed, std::max(window.from, tally::DateOf(s.From)),
              std::min(window.to, tally::DateOf(s.To)));
    }
    owed.insert(reconciled.owed.begin(), reconciled.owed.end());
    if (!reconciled.compared)
      owed.insert(owed_before.begin(), owed_before.end());
  } else if (!owed_before.empty()) {
    std::set<Date> still =
        retryOwed(ctx, window, company, masters->mapper, report, owed_before,
                  settings.VoucherChunkSize);
    owed.insert(still.begin(), still.end());
  }
  keepOwed(name, report, owed, skipped > 0);

  syncOutstanding(ctx, window, company, masters->mapper, report, pause_ms,
                  phase);

  if (!full_scan) {
    const auto left = std::chrono::duration_cast<std::chrono::minutes>(
        options_.full_scan_every - since_snapshot);
    Logf(
        "sync: {} filtered cycle (filtered={}) — {} changed of {} returned; "
        "financials refresh in {}",
        Quote(name), mode == "filtered", pass.changed(), pass.scanned(),
        FormatDuration(left));
    return OkStatus();
  }
  status_.SetProgress(name, "financial snapshot", 0, 1);
  if (auto s =
          postFinancials(ctx, window, company, *masters, financials, pause_ms);
      !s) {
    return s;
  }
  report.FinancialsUploaded = true;
  state::EntityCursor fin = state_.Get(name, "financials");
  fin.LastSyncedAt = options_.now();
  if (auto s = state_.Set(name, "financials", fin); !s) {
    Logf("sync: could not persist financials timestamp for {}: {}", Quote(name),
         s.error());
  }
  return OkStatus();
}

void Engine::rewindCursor(const Context& ctx,
                          const config::CompanySyncConfig& company, int64_t to,
                          int64_t count, const std::string& window_end) {
  const std::string& name = company.TallyCompanyName;
  state::EntityCursor c = state_.Get(name, "vouchers");
  c.LastAlterID = to;
  c.LastCount = count;
  c.LastSyncedAt = options_.now();
  c.LastWindowTo = window_end;
  if (auto s = state_.Set(name, "vouchers", c); !s) {
    Logf("sync: persist voucher cursor for {} failed: {}", Quote(name),
         s.error());
  }
  // The cloud keeps the cursor of the last batch it took; one without
  // records lowers it, so that it is not adopted again over the local one.
  cloud::VouchersBatch b;
  b.Cursor = std::to_string(to);
  b.IdempotencyKey = cloud::IdempotencyKeyFor("vouchers-cursor", name, b.Cursor,
                                              FormatRFC3339(c.LastSyncedAt));
  if (auto r = cloud_.UploadVouchers(ctx, company.SyncAPIKey, b); !r) {
    Logf("sync: could not set the cloud's voucher cursor for {} back to {}: {}",
         Quote(name), to, r.error());
  }
}

void Engine::reconcileCursor(const Context& ctx, std::string_view company,
                             std::string_view sync_key,
                             std::string_view entity) {
  auto cursors = cloud_.GetCursors(ctx, sync_key);
  if (!cursors) return;
  auto it = cursors->find(std::string(entity));
  if (it == cursors->end() || it->second.empty()) return;
  const std::string_view text = TrimSpace(it->second);
  int64_t remote = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), remote);
  if (ec != std::errc() || end == text.data() || remote < 1) return;
  const state::EntityCursor local = state_.Get(company, entity);
  if (local.LastAlterID >= remote) return;
  if (auto c = state_.AdvanceIfHigher(company, entity, remote, local.LastCount,
                                      local.LastWindowTo);
      !c) {
    Logf("sync: adopt remote cursor for {}/{} failed: {}", Quote(company),
         entity, c.error());
  }
}

void Engine::syncOutstanding(const Context& ctx, const Window& window,
                             const config::CompanySyncConfig& company,
                             const Mapper& mapper, CompanyReport& report,
                             int64_t pause_ms, const PhaseFn& phase) {
  const std::string& name = company.TallyCompanyName;
  throttle(ctx, pause_ms);
  auto bills = tally::GetOutstanding(
      ctx, tally_, name, tally::TimeFromDate(window.to), tally_.failDumpDir());
  if (!bills) {
    Logf("sync: outstanding fetch for {} failed (non-fatal): {}", Quote(name),
         bills.error());
    report.Warnings.push_back(
        Is(bills.error(), tally::errOutstandingUnavailable)
            ? "Outstanding (receivables/payables) could not be read from "
              "Tally — the amounts shown are UNKNOWN, not zero. Open "
              "Diagnostics to see what Tally replied to each request shape."
            : "Outstanding could not be read from Tally: " +
                  bills.error().text());
    report.OutstandingUnavailable = true;
    return;
  }
  auto [merged, folded] = tally::MergeDuplicateBills(std::move(bills).value());
  if (folded > 0) {
    Logf(
        "sync: {} had {} bill(s) sharing another bill's party, reference and "
        "date -- Tally keeps them apart by an identity it does not expose, "
        "so they are summed rather than dropped: {}",
        Quote(name), folded, tally::DescribeMergedBills(merged));
  }
  std::vector<cloud::BillAllocationDTO> dtos;
  dtos.reserve(merged.size());
  for (const tally::Bill& b : merged) dtos.push_back(mapper.BillToDTO(b));
  merged = {};

  const std::string run_id = RunID();
  auto send = [this](const Context& c, std::string_view k,
                     const cloud::OutstandingBatch& b) {
    return cloud_.UploadOutstanding(c, k, b);
  };
  if (dtos.empty()) {
    cloud::OutstandingBatch b;
    b.IdempotencyKey =
        cloud::IdempotencyKeyForItems("outstanding-none", name, 0, run_id);
    b.SyncRunID = run_id;
    b.FinalChunk = true;
    if (auto r = send(ctx, company.SyncAPIKey, b); !r) {
      Logf("sync: outstanding close-out for {} failed (non-fatal): {}",
           Quote(name), r.error());
      return;
    }
    Logf(
        "sync: {} has no outstanding bills; told the server so, which closes "
        "anything still open there",
        Quote(name));
    return;
  }
  const auto total = static_cast<int64_t>(dtos.size());
  int64_t offset = 0;
  auto build = [&](std::span<const cloud::BillAllocationDTO> chunk,
                   std::string) {
    cloud::OutstandingBatch b;
    b.IdempotencyKey = cloud::IdempotencyKeyForItems(
        "outstanding|" + run_id + "|" + std::to_string(offset), name, 0, chunk);
    b.Items.assign(chunk.begin(), chunk.end());
    b.SyncRunID = run_id;
    b.RunItemCount = total;
    offset += static_cast<int64_t>(chunk.size());
    b.FinalChunk = offset >= total;
    return b;
  };
  ProgressFn progress = phase("uploading outstanding", total);
  PushResult r =
      pushChunked(ctx, "outstanding", name, company.SyncAPIKey,
                  std::span<const cloud::BillAllocationDTO>(dtos),
                  options_.bill_chunk, &report, progress, build, send);
  if (r.error) {
    Logf("sync: outstanding upload for {} failed (non-fatal): {}", Quote(name),
         *r.error);
    return;
  }
  report.Outstanding = r.upserted;
}

korvane::Status Engine::postFinancials(const Context& ctx, const Window& window,
                                       const config::CompanySyncConfig& company,
                                       const CachedMasters& masters,
                                       FinancialsBuilder& financials,
                                       int64_t pause_ms) {
  const std::string& name = company.TallyCompanyName;
  Financials f = financials.Finish(tally::TimeFromDate(window.from),
                                   tally::TimeFromDate(window.to),
                                   masters.ledgers, &masters.resolver);
  throttle(ctx, pause_ms);
  auto pnl = tally::GetProfitAndLoss(
      ctx, tally_, name, tally::TimeFromDate(window.from),
      tally::TimeFromDate(window.to), tally_.failDumpDir());
  if (!pnl) {
    Logf("sync: {} Tally P&L unavailable, computed statement will be used: {}",
         Quote(name), pnl.error());
  } else if (pnl->lines.empty()) {
    Logf(
        "sync: {} Tally P&L returned no lines; raw reply saved to the diag "
        "folder",
        Quote(name));
  } else {
    f.Statement = PnLStatement(pnl->lines);
    Logf("sync: {} Tally P&L captured, {} lines", Quote(name),
         pnl->lines.size());
  }
  const std::string key = FinancialsKey(name, f);
  auto posted = cloud_.UploadFinancials(ctx, company.SyncAPIKey,
                                        FinancialsToBatch(key, "", f));
  if (!posted) return Wrapf(std::move(posted).error(), "upload financials: {}");
  return OkStatus();
}

}  // namespace korvane::sync
