// A summary of a business's books over a span of days, made the same way
// from what Tally holds (korvane-tally-sim) and from what reached the cloud
// (korvane-dev-cloud), so that equal books give equal summaries: equal with
// ==, and the same JSON text from WriteBooksSummary. Amounts are exact
// decimals read from the amounts' own text, never doubles.
//
// Per company (by the Tally company name the connector syncs), from the
// coarse to the fine, so that big books can be compared step by step:
// - the vouchers dated within the span, counted and, per voucher type,
//   with the sum of their debit lines, and a digest of every such
//   voucher's identity, date, type, number, cancellation and ledger lines
//   (ledger name, ledger GUID, side, amount), so that a voucher changed in
//   any of those and not uploaded again shows even when the sums agree;
// - the same count and digest per day, which narrow a difference down to
//   the days that hold it;
// - the masters (ledgers, groups, stock items, voucher types, cost
//   centres) by GUID with their names and parents, so that a master
//   renamed, moved or missing shows;
// - the open bills and their pending amounts, and whether a financial
//   snapshot was made;
// - when the company's span holds few enough vouchers, the vouchers
//   themselves, which say which vouchers of a differing day differ and how;
// - the vouchers the cloud holds outside the span: a correct cloud holds
//   every voucher Tally holds from the window's first day to today, with
//   Tally's date, and nothing else.
// Nothing is set aside: a voucher deleted in Tally that the cloud still
// holds is a difference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.h"

namespace korvane::tools {

// One voucher as both sides know it.
struct SummaryVoucher {
  struct Line {
    std::string ledger;
    bool debit = false;
    Decimal amount;  // Absolute.
    // The ledger's GUID: Tally's, or what the connector sent.
    std::string ledger_guid;

    friend bool operator==(const Line&, const Line&) = default;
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

  friend bool operator==(const SummaryVoucher&,
                         const SummaryVoucher&) = default;
};

struct VoucherTypeTotals {
  int64_t count = 0;
  Decimal debit_total;

  friend bool operator==(const VoucherTypeTotals&,
                         const VoucherTypeTotals&) = default;
};

// The vouchers of one day: how many, and the wrapping sum of their digests.
struct DayTotals {
  int64_t count = 0;
  uint64_t digest = 0;

  friend bool operator==(const DayTotals&, const DayTotals&) = default;
};

// One master as both sides know it.
struct SummaryMaster {
  std::string name;
  std::string parent;  // As the connector uploads it; empty for none.

  friend bool operator==(const SummaryMaster&, const SummaryMaster&) = default;
};

// The kinds of masters, by the names the summary's JSON gives them.
inline constexpr std::string_view kMasterKinds[] = {
    "ledgers", "groups", "stockItems", "voucherTypes", "costCentres"};

struct CompanyBooks {
  int64_t vouchers = 0;
  // Vouchers the cloud holds dated before the span or after it. A summary
  // of the connector's whole window (its first day to today) expects none:
  // Tally's side is always 0, whatever Tally holds outside the window.
  int64_t outside_span = 0;
  std::map<std::string, VoucherTypeTotals> voucher_types;  // By type name.
  // The wrapping sum of the vouchers' digests: the order they are counted
  // in does not matter.
  uint64_t voucher_digest = 0;
  std::map<std::string, DayTotals> days;  // By YYYY-MM-DD; days with vouchers.
  // By kind, then by GUID; every kind of kMasterKinds is there.
  std::map<std::string, std::map<std::string, SummaryMaster>> masters = {
      {"ledgers", {}},
      {"groups", {}},
      {"stockItems", {}},
      {"voucherTypes", {}},
      {"costCentres", {}}};
  int64_t open_bills = 0;
  Decimal open_bills_pending;
  bool financials = false;
  // The vouchers one by one, by GUID, when the producer listed them; the
  // cloud lists those outside the span too.
  std::optional<std::map<std::string, SummaryVoucher>> voucher_list;

  // Counts one voucher into vouchers, voucher_types, voucher_digest and
  // days, and lists it when voucher_list is set.
  void AddVoucher(const SummaryVoucher& v);

  friend bool operator==(const CompanyBooks&, const CompanyBooks&) = default;
};

// What the producers of a summary are asked for.
struct SummaryOptions {
  // A company's vouchers are listed one by one when its span holds at most
  // this many (0: never): a few thousand vouchers make a summary of a few
  // megabytes, which the books of tests and harnesses stay well below.
  int64_t list_vouchers_up_to = 10000;
};

struct BooksSummary {
  std::string from, to;                           // YYYY-MM-DD, both included.
  std::map<std::string, CompanyBooks> companies;  // By Tally company name.

  friend bool operator==(const BooksSummary&, const BooksSummary&) = default;
};

// The summary as pretty JSON (two-space indent) ending in a line break:
//   {"from": "2024-04-01", "to": "2024-04-30",
//    "companies": {"<name>": {"vouchers": 300, "outsideSpan": 0,
//        "voucherTypes": {"Sales": {"count": 120, "debitTotal": "1180.5"}},
//        "voucherDigest": "<16 hex digits>",
//        "days": {"2024-04-01": {"count":10,"digest":"<16 hex digits>"}},
//        "masters": {"costCentres": {}, "groups": {},
//            "ledgers": {"<guid>": {"name":"Cash","parent":"Cash-in-Hand"}},
//            "stockItems": {}, "voucherTypes": {}},
//        "openBills": 40, "openBillsPending": "98000", "financials": true,
//        "voucherList": {"<guid>": {"date":"2024-04-01","type":"Sales",
//            "number":"SAL/1","cancelled":false,
//            "lines":[["Cash","<ledger guid>","DR","1180"]]}}}}}
// Keys come in this order, companies, types, days, kinds, masters and
// vouchers by name; each day, master and listed voucher takes one line;
// "voucherList" only when the vouchers were listed.
std::string WriteBooksSummary(const BooksSummary& summary);

}  // namespace korvane::tools
