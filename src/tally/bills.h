// Outstanding bills (receivables and payables) read from Tally's bill-wise
// details.
//
// Three request shapes are tried in a fixed order and the first that yields
// bills wins. An empty list is reported only when Tally itself confirmed
// that its report ran (STATUS 1), because the sync run uploads an empty
// list as a statement that nothing is open, which closes open bills in the
// cloud. Every other way of getting nothing is errOutstandingUnavailable.
// The raw answers are saved to a diagnostics folder for support.
//
// The parsers and helpers are pure functions, safe from any thread. The
// reads are as thread-safe as the Gateway's client; concurrent reads write
// the same diagnostics files and the last writer wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "tally/gateway.h"

namespace korvane::tally {

enum class BillType : int { Receivable = 0, Payable = 1 };

struct Bill {
  std::string BillRef;
  std::string LedgerGUID;  // Left empty; resolved by name when mapped.
  std::string LedgerName;  // The party.
  tally::BillType BillType = tally::BillType::Receivable;
  Time BillDate;  // Midnight UTC; the zero time when unreadable.
  std::optional<Time> DueDate;
  double Amount = 0;        // Absolute outstanding amount.
  double Pending = 0;       // Absolute; the parsers set it equal to Amount.
  std::string VoucherGUID;  // Left empty.
  int Merged = 0;           // Bills summed into this one; 0 until merged.

  friend bool operator==(const Bill&, const Bill&) = default;
};

// The result of reading Tally's bills when no request shape gave a usable
// answer: the open bills are unknown, which is not the same as none.
inline constexpr Sentinel errOutstandingUnavailable{
    "outstanding: no Tally request shape produced a usable response"};

// What one request shape gave.
struct BillsShapeAnswer {
  std::vector<Bill> receivables;
  std::vector<Bill> payables;
  std::string raw1;  // First raw answer (receivable report, or collection).
  std::string raw2;  // Second raw answer (payable report); empty otherwise.
  // Only part of the shape's requests succeeded: nothing of it counts.
  bool half = false;
  // The shape gave no usable answer at all (its requests failed).
  bool failed = false;
};

struct billCandidate {
  std::string name;
  std::function<BillsShapeAnswer(const Context&, Gateway&)> run;
};

// One shape's findings as shown by the console's diagnostics.
struct BillsCandidateResult {
  std::string Name;             // "name"
  std::string Status;           // "status": tallyStatus of its raw answers.
  int64_t ReceivableCount = 0;  // "receivableCount"
  int64_t PayableCount = 0;     // "payableCount"
  std::string RawSample;        // "rawSample"
};

// Writes the record as one JSON object with the keys above, in order.
void WriteJson(JsonWriter& w, const BillsCandidateResult& r);

struct OutstandingDiagResult {
  std::string Winner;  // Empty when no shape gave bills.
  std::string RawReceivable;
  std::string RawPayable;
  std::vector<Bill> Receivables;
  std::vector<Bill> Payables;
  std::string ReceivableError;  // Left empty by the diagnostic run.
  std::string PayableError;     // Left empty by the diagnostic run.
  std::vector<BillsCandidateResult> Candidates;
};

// The open bills as of `as_of`: receivables first, then payables. An empty
// list means Tally confirmed that it has none. Errors: "%w for %q (tried %d
// shapes)" wrapping errOutstandingUnavailable.
Result<std::vector<Bill>> GetOutstanding(const Context& ctx, Gateway& gw,
                                         std::string_view company,
                                         const Time& as_of,
                                         const std::filesystem::path& diag_dir);

// Runs every shape, even after one has won, and reports each.
OutstandingDiagResult OutstandingDiag(const Context& ctx, Gateway& gw,
                                      std::string_view company,
                                      const Time& as_of,
                                      const std::filesystem::path& diag_dir);

// The Bills collection, where each bill's sign gives its type (negative:
// receivable). Rows without party and reference, or of amount 0, are
// skipped. Errors: the XML reader's.
Result<std::vector<Bill>> ParseBillsInferType(std::string text);
// A Bills Receivable or Bills Payable report: a bill header element
// followed by sibling elements with its closing amount and due date.
// Errors: the XML reader's.
Result<std::vector<Bill>> ParseBillsReport(std::string text, BillType type);

// Sums bills with the same party, type, reference and date (Tally keeps
// them apart by an identity it does not export). Gives the kept bills in
// first-seen order, each with Merged >= 1, and how many were folded in.
std::pair<std::vector<Bill>, int> MergeDuplicateBills(std::vector<Bill> bills);
// "party | ref (xN)" for each merged bill, sorted; "none" without any; at
// most five named, then "... and N more".
std::string DescribeMergedBills(const std::vector<Bill>& bills);

}  // namespace korvane::tally
