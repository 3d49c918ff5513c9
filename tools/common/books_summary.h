// A summary of a business's books over a span of days, made the same way
// from what Tally holds (korvane-tally-sim) and from what reached the cloud
// (korvane-dev-cloud), so that equal books give equal summaries: equal with
// ==, and the same JSON text from WriteBooksSummary. Amounts are exact
// decimals read from the amounts' own text, never doubles.
//
// Per company (by the Tally company name the connector syncs): the vouchers
// dated within the span, counted and, per voucher type, with the sum of
// their debit lines; a digest of every such voucher's identity, date,
// type, number, cancellation and ledger lines, so that a voucher changed
// in any of those and not uploaded again shows even when the sums agree;
// the ledgers and groups; the open bills and their pending amounts; and
// whether a financial snapshot was made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/decimal.h"

namespace korvane::tools {

// One voucher as both sides know it.
struct SummaryVoucher {
  struct Line {
    std::string ledger;
    bool debit = false;
    Decimal amount;  // Absolute.
  };
  std::string guid;
  std::string date;  // YYYY-MM-DD
  std::string type;
  std::string number;
  bool cancelled = false;
  std::vector<Line> lines;

  Decimal DebitTotal() const;
  // FNV-1a of the fields above (amounts in Decimal's plain form).
  uint64_t Digest() const;
};

struct VoucherTypeTotals {
  int64_t count = 0;
  Decimal debit_total;

  friend bool operator==(const VoucherTypeTotals&,
                         const VoucherTypeTotals&) = default;
};

struct CompanyBooks {
  int64_t vouchers = 0;
  std::map<std::string, VoucherTypeTotals> voucher_types;  // By type name.
  // The wrapping sum of the vouchers' digests: the order they are counted
  // in does not matter.
  uint64_t voucher_digest = 0;
  int64_t ledgers = 0;
  int64_t groups = 0;
  int64_t open_bills = 0;
  Decimal open_bills_pending;
  bool financials = false;

  // Counts one voucher into vouchers, voucher_types and voucher_digest.
  void AddVoucher(const SummaryVoucher& v);

  friend bool operator==(const CompanyBooks&, const CompanyBooks&) = default;
};

struct BooksSummary {
  std::string from, to;                           // YYYY-MM-DD, both included.
  std::map<std::string, CompanyBooks> companies;  // By Tally company name.
  // Vouchers of the span deleted from Tally's books, by company. The cloud
  // has no deletion, so it keeps those it had been sent: they are listed
  // apart and left out of ==.
  std::map<std::string, std::vector<SummaryVoucher>> deleted_vouchers;

  friend bool operator==(const BooksSummary& a, const BooksSummary& b) {
    return a.from == b.from && a.to == b.to && a.companies == b.companies;
  }

  // This summary with the deleted vouchers counted back in (and none listed
  // apart): what the cloud holds when every one of them had been uploaded,
  // as it was last, before it was deleted.
  BooksSummary WithDeletedKept() const;
};

// The summary as pretty JSON (two-space indent) ending in a line break:
//   {"from": "2024-04-01", "to": "2024-04-30",
//    "companies": {"<name>": {"vouchers": 300,
//        "voucherTypes": {"Sales": {"count": 120, "debitTotal": "1180.5"}},
//        "voucherDigest": "<16 hex digits>", "ledgers": 66, "groups": 31,
//        "openBills": 40, "openBillsPending": "98000", "financials": true}},
//    "deletedVouchers": {"<name>": [{"guid": ..., "date": ...,
//        "voucherType": ..., "debitTotal": ...}]}}
// Keys come in this order, companies and types by name; "deletedVouchers"
// only when some voucher was deleted.
std::string WriteBooksSummary(const BooksSummary& summary);

}  // namespace korvane::tools
