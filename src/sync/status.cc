/*
 * Keeps the live state of the sync behind one reader-writer lock and turns copies of it into JSON.
 * Setters hold the lock exclusively for a short change in memory; Snapshot holds it shared while
 * it copies the fields into a map keyed by JSON name, and EncodeJson can then write that map
 * without the lock. Reports and books proofs sit behind pointers to const, so a snapshot shares
 * them with the board. When one of these is replaced or dropped, the board's reference moves to a
 * variable that outlives the lock.
 */
#include "sync/status.h"

#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sync/books_proof.h"

namespace korvane::sync {
namespace {

// The empty check comes before the key is written, since a key must be followed by a value.
void WriteTexts(JsonWriter& w, std::string_view key,
                const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
}

void WriteProgress(JsonWriter& w, const ProgressMap& progress) {
  w.BeginObject();
  for (const auto& [company, p] : progress) {
    w.Key(company);
    w.BeginObject();
    w.Field("phase", p.Phase);
    w.Field("done", p.Done);
    w.Field("total", p.Total);
    w.Field("records", p.Records);
    w.Field("bytes", p.Bytes);
    w.EndObject();
  }
  w.EndObject();
}

// Picks the writer at compile time from the type the variant holds. The last branch asserts its
// type, so a new alternative in SnapshotValue without a branch here stops the build.
void WriteValue(JsonWriter& w, const SnapshotValue& value) {
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<V, EncodedJson>) {
          // Goes in without quotes or escapes, so the text must already be one complete JSON
          // value.
          w.Raw(v.text);
        } else if constexpr (std::is_same_v<V,
                                            std::shared_ptr<const RunReport>>) {
          if (v) {
            WriteJson(w, *v);
          } else {
            w.Null();
          }
        } else if constexpr (std::is_same_v<V, ProgressMap>) {
          WriteProgress(w, v);
        } else {
          static_assert(std::is_same_v<V, BooksProofMap>);
          w.BeginObject();
          for (const auto& [company, proof] : v) {
            w.Key(company);
            // Needs no null check: SetBooksProof stores only what make_shared returns.
            WriteJson(w, *proof);
          }
          w.EndObject();
        }
      },
      value);
}

}  // namespace

// Stops at the first company with errors. Warnings and a non-zero RecordsFailed do not count,
// because CompanyReport::Succeeded looks at Errors alone.
bool RunReport::Succeeded() const {
  for (const CompanyReport& c : Companies) {
    if (!c.Succeeded()) return false;
  }
  return true;
}

// Companies with errors are added in as well, so the sum does not tell whether the run succeeded.
int64_t RunReport::TotalVouchers() const {
  int64_t total = 0;
  for (const CompanyReport& c : Companies) total += c.Vouchers;
  return total;
}

void WriteJson(JsonWriter& w, const CompanyReport& r) {
  w.BeginObject();
  w.Field("companyName", r.CompanyName);
  w.Field("ledgers", r.Ledgers);
  w.Field("stockItems", r.StockItems);
  w.Field("voucherTypes", r.VoucherTypes);
  w.Field("groups", r.Groups);
  w.Field("costCentres", r.CostCentres);
  w.Field("vouchersScanned", r.VouchersScanned);
  w.Field("vouchers", r.Vouchers);
  w.Field("outstanding", r.Outstanding);
  w.Field("financialsUploaded", r.FinancialsUploaded);
  w.Field("outboxPushed", r.OutboxPushed);
  w.Field("outboxFailed", r.OutboxFailed);
  w.Field("recordsFailed", r.RecordsFailed);
  WriteTexts(w, "failureSamples", r.FailureSamples);
  WriteTexts(w, "errors", r.Errors);
  WriteTexts(w, "warnings", r.Warnings);
  w.FieldOmitEmpty("outstandingUnavailable", r.OutstandingUnavailable);
  w.Field("lastSyncedAt", FormatRFC3339(r.LastSyncedAt));
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RunReport& r) {
  w.BeginObject();
  w.Field("startedAt", FormatRFC3339(r.StartedAt));
  w.Field("finishedAt", FormatRFC3339(r.FinishedAt));
  w.Key("companies");
  // The key stays, unlike those of the empty lists in a company report, so a reader finds null or
  // a filled array here, but no empty one.
  if (r.Companies.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const CompanyReport& c : r.Companies) WriteJson(w, c);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StatusSnapshot& snapshot) {
  w.BeginObject();
  for (const auto& [key, value] : snapshot) {
    w.Key(key);
    WriteValue(w, value);
  }
  w.EndObject();
}

std::string EncodeJson(const StatusSnapshot& snapshot) {
  std::string out;
  JsonWriter w(&out);
  WriteJson(w, snapshot);
  return out;
}

void Status::SetPaused(bool paused) {
  std::unique_lock lock(mu_);
  paused_ = paused;
}

bool Status::SetSignedOut(bool signed_out) {
  std::unique_lock lock(mu_);
  // The exchange and the comparison share one hold of the lock, so two callers setting the same
  // value cannot both be told that they changed it.
  return std::exchange(signed_out_, signed_out) != signed_out;
}

// A Snapshot that has already copied the former provider may still call it after this returns, so
// whatever that provider refers to must live on until such calls end.
void Status::SetCursorsProvider(CursorsProvider provider) {
  std::unique_lock lock(mu_);
  cursors_ = std::move(provider);
}

int Status::RecordCycle(bool succeeded) {
  std::unique_lock lock(mu_);
  consecutive_failures_ = succeeded ? 0 : consecutive_failures_ + 1;
  // Read while the lock is still held, so the caller gets the count its own cycle led to.
  return consecutive_failures_;
}

void Status::SetTallyOnline(bool online) {
  std::unique_lock lock(mu_);
  tally_online_ = online;
}

void Status::SetSyncing(bool syncing) {
  std::unique_lock lock(mu_);
  syncing_ = syncing;
}

void Status::ForgetAccount() {
  // Declared before the lock, so that a large report is freed after it.
  std::shared_ptr<const RunReport> dropped;
  BooksProofMap proofs;
  std::unique_lock lock(mu_);
  // Moving from the pointer leaves last_run_ empty, so the next snapshot shows no report.
  dropped = std::move(last_run_);
  proofs.swap(proofs_);
  last_run_error_.clear();
  consecutive_failures_ = 0;
}

void Status::SetLastRun(std::shared_ptr<const RunReport> report,
                        const std::optional<Error>& err) {
  // Copied before the lock to keep the hold short. Without an error the text is empty, which wipes
  // the message of the cycle before.
  std::string text = err ? err->text() : std::string();
  std::unique_lock lock(mu_);
  // The previous report ends up in `report` and is freed after the lock.
  std::swap(last_run_, report);
  // Changes under the same hold as the report, so no snapshot pairs one cycle's report with
  // another's error.
  last_run_error_.swap(text);
}

void Status::SetProgress(std::string_view company, std::string phase,
                         int64_t done, int64_t total) {
  std::unique_lock lock(mu_);
  CompanyProgress& p = ProgressOf(company);
  // Has to compare before the next line overwrites Phase; afterwards the two would no longer tell
  // whether the phase is new.
  if (p.Phase != phase) p.Records = 0;
  p.Phase = std::move(phase);
  p.Done = done;
  p.Total = total;
}

void Status::SetProgressCounts(std::string_view company, int64_t records,
                               int64_t bytes) {
  std::unique_lock lock(mu_);
  CompanyProgress& p = ProgressOf(company);
  // Both values are running totals that replace the former ones; nothing is added up here.
  p.Records = records;
  p.Bytes = bytes;
}

// Looks up by view and copies the name only for a new company. The reference is good only while
// the lock is held, since ClearProgress may erase the entry.
CompanyProgress& Status::ProgressOf(std::string_view company) {
  auto it = progress_.find(company);
  if (it == progress_.end()) {
    it = progress_.emplace(std::string(company), CompanyProgress{}).first;
  }
  return it->second;
}

void Status::ClearProgress(std::string_view company) {
  std::unique_lock lock(mu_);
  if (auto it = progress_.find(company); it != progress_.end()) {
    progress_.erase(it);
  }
}

void Status::SetBooksProof(std::string_view company, BooksProof proof) {
  auto published = std::make_shared<const BooksProof>(std::move(proof));
  std::unique_lock lock(mu_);
  auto it = proofs_.find(company);
  if (it == proofs_.end()) {
    proofs_.emplace(std::string(company), std::move(published));
  } else {
    // The proof replaced ends up in `published`, freed after the lock.
    it->second.swap(published);
  }
}

void Status::ForgetBooksProof(std::string_view company) {
  // Takes the board's reference, so that erasing the entry does not free the proof under the lock.
  std::shared_ptr<const BooksProof> dropped;
  std::unique_lock lock(mu_);
  if (auto it = proofs_.find(company); it != proofs_.end()) {
    dropped = std::move(it->second);
    proofs_.erase(it);
  }
}

StatusSnapshot Status::Snapshot() const {
  StatusSnapshot snap;
  CursorsProvider cursors;
  {
    std::shared_lock lock(mu_);
    snap.emplace("tallyOnline", tally_online_);
    snap.emplace("syncing", syncing_);
    snap.emplace("paused", paused_);
    snap.emplace("signedOut", signed_out_);
    snap.emplace("lastRunError", last_run_error_);
    // Copies the pointer only; the report lives on with this snapshot even after the board moves
    // to another.
    snap.emplace("lastRun", last_run_);
    snap.emplace("consecutiveFailures", int64_t{consecutive_failures_});
    snap.emplace("progress", progress_);
    snap.emplace("booksProof", proofs_);
    // Copied so that it can be called once the lock is released, even if another thread replaces
    // it meanwhile.
    cursors = cursors_;
  }
  // The provider reads another store under that store's lock; holding ours
  // across it would tie the two locks together.
  if (cursors) snap.emplace("cursors", EncodedJson{cursors()});
  return snap;
}

}  // namespace korvane::sync
