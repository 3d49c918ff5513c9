// Tally's voucher collection read into Voucher records with their ledger
// and inventory lines, e-invoice and shipping details. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timeutil.h"
#include "tally/xml.h"

namespace korvane::tally {

enum class DrCr : int { Debit = 0, Credit = 1 };

struct LedgerEntry {
  std::string LedgerGUID;  // Left empty; resolved by name when mapped.
  std::string LedgerName;
  DrCr Direction = DrCr::Debit;
  double Amount = 0;  // Absolute.
  std::string CostCentre;

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

struct InventoryEntry {
  std::string StockItemGUID;  // Left empty; resolved by name when mapped.
  std::string StockItemName;
  double Quantity = 0;  // Absolute; actual, else billed; 0 when unreadable.
  double Rate = 0;      // Unit stripped, sign as written.
  double Amount = 0;    // Absolute.
  std::string Godown;
  std::string BatchName;  // Empty for Tally's default batch.
  std::optional<double> DiscountPercent;
  std::optional<double> BilledQuantity;  // Absolute.

  friend bool operator==(const InventoryEntry&,
                         const InventoryEntry&) = default;
};

struct Voucher {
  std::string GUID;             // Never empty.
  std::string VoucherTypeGUID;  // Left empty; resolved by name when mapped.
  std::string VoucherTypeName;  // Never empty.
  std::string VoucherNumber;
  Time Date;  // Midnight UTC; the zero time when unreadable.
  std::string Narration;
  std::string PartyLedgerName;
  std::string Reference;
  double Amount = 0;  // The larger of the debit and the credit totals.
  bool IsCancelled = false;
  bool IsOptional = false;
  std::optional<Time> AlteredAt;  // Left absent by the parser.
  int64_t AlterID = 0;
  std::vector<LedgerEntry> LedgerEntries;
  std::vector<InventoryEntry> InventoryEntries;
  std::string IRN;
  std::string IRNAckNo;
  std::optional<Time> IRNAckDate;
  std::string IRNQRCode;
  std::string EWayBillNo;
  std::string ShippedBy;
  std::string FinalDestination;
  std::string ShipVesselNo;
  std::string ShipDocumentNo;

  friend bool operator==(const Voucher&, const Voucher&) = default;
};

// Every VOUCHER element at any depth with a GUID and a type name, in
// order. Errors: the XML reader's, or "tally refused the request: %s" when
// the answer holds no VOUCHER element and a LINEERROR or ERRORMSG outside
// CMPINFO. Takes the answer by value: pass it with std::move.
Result<std::vector<Voucher>> ParseVouchers(std::string answer);
// The same over an already parsed answer.
Result<std::vector<Voucher>> ParseVouchers(const Document& doc);

class VoucherReader;

// Reads a voucher answer as it arrives, never holding it whole: each
// VOUCHER element (at any depth) is read as soon as it closes and its
// records go to the sink, in order. Memory holds one voucher's text and
// one piece of the answer. Not thread-safe.
class VoucherStream {
 public:
  // Takes each voucher with a GUID and a type name; an error stops the
  // reading and is returned by Feed and Finish.
  using Sink = std::function<Status(Voucher voucher)>;

  explicit VoucherStream(Sink sink);
  ~VoucherStream();

  // The next piece of the raw answer, as Tally sent it.
  Status Feed(std::string_view raw);
  // The end of the answer. Errors: the sink's; the XML reader's; a refusal
  // ("tally refused the request: %s", kTallyRefused) when the answer holds
  // a LINEERROR or ERRORMSG outside CMPINFO anywhere, even after vouchers
  // (none is handed over once it is seen), the first LINEERROR's text
  // preferred; and, of kind net::kConnectionLost, an answer that stops
  // before its top-level element closed: a cut-off answer never passes
  // for a short one.
  Status Finish();

  int64_t vouchers() const { return vouchers_; }  // Handed to the sink.
  int64_t bytes_in() const { return reader_.bytes_in(); }
  // The most bytes of answer text held at once.
  size_t peak_held() const { return reader_.peak_held(); }

 private:
  Status OnFragment(const Document& fragment);
  void NoteRefusals();

  Sink sink_;
  FragmentReader reader_;
  std::unique_ptr<VoucherReader> voucher_reader_;
  std::vector<Voucher> read_;
  int64_t vouchers_ = 0;
  // The first refusal of each kind: LINEERROR, ERRORMSG.
  std::optional<Error> refusals_[2];
};

}  // namespace korvane::tally
