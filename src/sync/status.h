// The status board: where the sync engine and scheduler publish what they
// are doing and how the last cycle went, and where the console reads one
// picture of it. Also the cycle's report records, whose JSON reaches the
// page through "/api/status".
//
// Inside namespace korvane::sync, `Status` names the board; the result type
// of core/result.h is then spelled korvane::Status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/timeutil.h"

namespace korvane::sync {

// Live progress of one company's run.
struct CompanyProgress {
  std::string Phase;  // "phase"
  int64_t Done = 0;   // "done"
  int64_t Total = 0;  // "total"
  // Records read so far in this phase, and bytes read from Tally so far in
  // the run; 0 when unknown.
  int64_t Records = 0;  // "records"
  int64_t Bytes = 0;    // "bytes"

  friend bool operator==(const CompanyProgress&,
                         const CompanyProgress&) = default;
};

// One company's outcome in one cycle. JSON keys are the field names in
// lower camel case, in field order.
struct CompanyReport {
  std::string CompanyName;
  int64_t Ledgers = 0;  // Master counts are 0 when the masters were cached.
  int64_t StockItems = 0;
  int64_t VoucherTypes = 0;
  int64_t Groups = 0;
  int64_t CostCentres = 0;
  int64_t VouchersScanned = 0;  // Read from Tally inside the window.
  int64_t Vouchers = 0;         // Upserted by the cloud.
  int64_t Outstanding = 0;
  bool FinancialsUploaded = false;
  int64_t OutboxPushed = 0;  // Always 0: this build has no outbox.
  int64_t OutboxFailed = 0;  // Always 0.
  int64_t RecordsFailed = 0;
  std::vector<std::string> FailureSamples;  // omitted when empty
  std::vector<std::string> Errors;          // omitted when empty
  std::vector<std::string> Warnings;        // omitted when empty
  bool OutstandingUnavailable = false;      // omitted when false
  Time LastSyncedAt;  // Zero unless the run succeeded; always written.

  bool Succeeded() const { return Errors.empty(); }
};

// One cycle's outcome. Never changed once published on the board.
struct RunReport {
  Time StartedAt;
  Time FinishedAt;  // Zero when the cycle ended early.
  // Skipped companies first, then synced ones, in settings order. Written
  // as null when empty.
  std::vector<CompanyReport> Companies;

  // True when no company report has errors (so also for no companies).
  bool Succeeded() const;
  int64_t TotalVouchers() const;
};

void WriteJson(JsonWriter& w, const CompanyReport& r);
void WriteJson(JsonWriter& w, const RunReport& r);

// JSON text written as it is, such as the cursor provider's map.
struct EncodedJson {
  std::string text;

  friend bool operator==(const EncodedJson&, const EncodedJson&) = default;
};

// Company name -> its progress.
using ProgressMap = std::map<std::string, CompanyProgress, std::less<>>;

struct BooksProof;  // sync/books_proof.h
// Company name -> the proof of its last full scan (never null).
using BooksProofMap =
    std::map<std::string, std::shared_ptr<const BooksProof>, std::less<>>;

// A value of the board's snapshot. An empty report pointer is written as
// null.
using SnapshotValue =
    std::variant<bool, int64_t, std::string, EncodedJson,
                 std::shared_ptr<const RunReport>, ProgressMap, BooksProofMap>;

// The board as the console's status endpoint sees it, which may add and
// remove keys before answering. Keys are written in sorted byte order.
using StatusSnapshot = std::map<std::string, SnapshotValue>;

void WriteJson(JsonWriter& w, const StatusSnapshot& snapshot);
std::string EncodeJson(const StatusSnapshot& snapshot);

// Thread-safe: every operation takes the board's reader-writer lock for an
// in-memory step only. The board calls out only to the cursor provider,
// and never while holding its lock.
class Status {
 public:
  // Gives the cursor map shown on the page as encoded JSON (an object).
  using CursorsProvider = std::function<std::string()>;

  Status() = default;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  void SetPaused(bool paused);
  // Gives whether the value changed, so that callers log transitions only.
  bool SetSignedOut(bool signed_out);
  // An empty provider removes "cursors" from the snapshot.
  void SetCursorsProvider(CursorsProvider provider);
  // A success resets the count of failed cycles in a row, a failure adds
  // one. Gives the new count.
  int RecordCycle(bool succeeded);
  void SetTallyOnline(bool online);
  void SetSyncing(bool syncing);
  // Drops the last report, its error, the failure count and every books
  // proof; progress and flags stay.
  void ForgetAccount();
  // Publishes a cycle's report (empty when the cycle had none, such as when
  // Tally did not answer) and its error (none when it succeeded). The report
  // is shared with every snapshot taken until the next call.
  void SetLastRun(std::shared_ptr<const RunReport> report,
                  const std::optional<Error>& err);
  // Sets the company's phase, done and total. The counts of records and
  // bytes stay; a new phase starts its records at 0.
  void SetProgress(std::string_view company, std::string phase, int64_t done,
                   int64_t total);
  // Sets the company's counts of records read in the phase and bytes read
  // from Tally; phase, done and total stay (an empty phase for a company
  // without progress yet).
  void SetProgressCounts(std::string_view company, int64_t records,
                         int64_t bytes);
  void ClearProgress(std::string_view company);
  // Publishes the company's books proof, in place of the one before; only
  // full scans make one, so it stays through the cycles between them.
  void SetBooksProof(std::string_view company, BooksProof proof);
  // Drops the company's proof, for when its cloud data is cleared or gone.
  void ForgetBooksProof(std::string_view company);

  // A fresh copy with "tallyOnline", "syncing", "paused", "signedOut",
  // "lastRunError", "lastRun", "consecutiveFailures", "progress",
  // "booksProof", and "cursors" when a provider is installed (called now,
  // without the lock, so it may call into the board). The board's own fields
  // are read under one lock.
  StatusSnapshot Snapshot() const;

 private:
  // The company's entry, made empty when missing. REQUIRES: mu_ held.
  CompanyProgress& ProgressOf(std::string_view company);

  mutable std::shared_mutex mu_;
  bool tally_online_ = false;                  // Guarded by mu_.
  std::shared_ptr<const RunReport> last_run_;  // Guarded by mu_.
  std::string last_run_error_;                 // Guarded by mu_.
  bool syncing_ = false;                       // Guarded by mu_.
  bool paused_ = false;                        // Guarded by mu_.
  bool signed_out_ = false;                    // Guarded by mu_.
  int consecutive_failures_ = 0;               // Guarded by mu_.
  CursorsProvider cursors_;                    // Guarded by mu_.
  ProgressMap progress_;                       // Guarded by mu_.
  BooksProofMap proofs_;                       // Guarded by mu_.
};

}  // namespace korvane::sync
