// The sync cycle's report records, whose JSON reaches the page through
// "/api/status".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/timeutil.h"

namespace korvane::sync {

// Live progress of one company's run.
struct CompanyProgress {
  std::string Phase;  // "phase"
  int64_t Done = 0;   // "done"
  int64_t Total = 0;  // "total"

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

// One cycle's outcome.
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

}  // namespace korvane::sync
