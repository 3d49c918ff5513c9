// The upload records and batches sent to the cloud's sync API, and their
// wire form. Field order is key order. Text fields and plain integers are
// left out of the JSON when empty ("" / 0 / false) where the comment says
// "omitted when empty"; std::optional<double> fields are written whenever
// they hold a value, even 0; an absent std::optional list is written as
// null. Encoding is deterministic (idempotency keys hash it) and fails only
// for a NaN or infinite number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace korvane::cloud {

// ---- Free-form JSON (the financial statement) ----

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Keys are written in sorted (byte) order, as std::map keeps them.
using JsonObject = std::map<std::string, JsonValue>;

struct JsonValue {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, JsonArray,
               JsonObject>
      v;

  JsonValue() : v(nullptr) {}
  JsonValue(std::nullptr_t) : v(nullptr) {}        // NOLINT
  JsonValue(bool b) : v(b) {}                      // NOLINT
  JsonValue(int i) : v(int64_t{i}) {}              // NOLINT
  JsonValue(int64_t i) : v(i) {}                   // NOLINT
  JsonValue(double d) : v(d) {}                    // NOLINT
  JsonValue(const char* s) : v(std::string(s)) {}  // NOLINT
  JsonValue(std::string s) : v(std::move(s)) {}    // NOLINT
  JsonValue(JsonArray a) : v(std::move(a)) {}      // NOLINT
  JsonValue(JsonObject o) : v(std::move(o)) {}     // NOLINT

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// ---- Upload records ----

struct LedgerDTO {
  std::string TallyGUID;
  std::string Name;
  std::string ParentGroup;        // omitted when empty
  std::string PartyType;          // omitted when empty
  std::string PrimaryGroup;       // omitted when empty
  std::string BalanceSheetGroup;  // omitted when empty
  std::string Gstin;              // omitted when empty
  std::string State;              // omitted when empty
  std::string Address;            // omitted when empty
  std::string ContactPerson;      // omitted when empty
  std::string Phone;              // omitted when empty
  std::string Email;              // omitted when empty
  std::optional<double> OpeningBalance;
  std::optional<double> ClosingBalance;

  friend bool operator==(const LedgerDTO&, const LedgerDTO&) = default;
};

struct GroupDTO {
  std::string TallyGUID;
  std::string Name;
  std::string Parent;        // omitted when empty
  std::string PrimaryGroup;  // omitted when empty

  friend bool operator==(const GroupDTO&, const GroupDTO&) = default;
};

struct StockItemDTO {
  std::string TallyGUID;
  std::string Name;
  std::string ParentGroup;  // omitted when empty
  std::string Unit;         // omitted when empty
  std::string HsnCode;      // omitted when empty
  std::optional<double> GstRate;
  std::optional<double> ClosingQty;
  std::optional<double> ClosingValue;
  std::optional<double> OpeningValue;
  std::optional<double> ClosingRate;

  friend bool operator==(const StockItemDTO&, const StockItemDTO&) = default;
};

struct VoucherTypeDTO {
  std::string TallyGUID;
  std::string Name;
  std::string ParentType;  // omitted when empty

  friend bool operator==(const VoucherTypeDTO&,
                         const VoucherTypeDTO&) = default;
};

struct CostCentreDTO {
  std::string TallyGUID;
  std::string Name;
  std::string Parent;    // omitted when empty
  std::string Category;  // omitted when empty

  friend bool operator==(const CostCentreDTO&, const CostCentreDTO&) = default;
};

struct VoucherEntryDTO {
  std::string LedgerGUID;
  std::string LedgerName;
  std::string DrCr;
  double Amount = 0;
  std::string CostCentre;  // omitted when empty

  friend bool operator==(const VoucherEntryDTO&,
                         const VoucherEntryDTO&) = default;
};

struct InventoryEntryDTO {
  std::string StockItemGUID;
  std::string StockItemName;
  double Quantity = 0;
  double Rate = 0;
  double Amount = 0;
  std::string Godown;     // omitted when empty
  std::string BatchName;  // omitted when empty
  std::optional<double> DiscountPercent;
  std::optional<double> BilledQuantity;

  friend bool operator==(const InventoryEntryDTO&,
                         const InventoryEntryDTO&) = default;
};

struct VoucherDTO {
  std::string TallyGUID;
  std::string VoucherTypeGUID;
  std::string VoucherTypeName;
  std::string VoucherNumber;    // omitted when empty
  std::string Date;             // YYYY-MM-DD
  std::string Narration;        // omitted when empty
  std::string PartyLedgerName;  // omitted when empty
  std::string Reference;        // omitted when empty
  double Amount = 0;
  bool IsCancelled = false;
  bool IsOptional = false;
  std::string AlteredAt;  // omitted when empty
  // Tally's AlterID of the voucher as sent, so that the cloud can tell
  // which version it holds (omitted when 0).
  int64_t AlterID = 0;
  // VoucherContentDigest of the record (omitted when empty): the cloud
  // keeps it, so that both sides can tell whether they hold the same text.
  std::string ContentDigest;
  std::string IRN;               // omitted when empty
  std::string IRNAckNo;          // omitted when empty
  std::string IRNAckDate;        // omitted when empty
  std::string IRNQRCode;         // omitted when empty
  std::string EWayBillNo;        // omitted when empty
  std::string ShippedBy;         // omitted when empty
  std::string FinalDestination;  // omitted when empty
  std::string ShipVesselNo;      // omitted when empty
  std::string ShipDocumentNo;    // omitted when empty
  // Always written; null when absent.
  std::optional<std::vector<VoucherEntryDTO>> Entries;
  std::vector<InventoryEntryDTO> InventoryEntries;  // omitted when empty

  friend bool operator==(const VoucherDTO&, const VoucherDTO&) = default;
};

struct BillAllocationDTO {
  std::string LedgerGUID;
  std::string LedgerName;
  std::string BillType;
  std::string BillRef;
  std::string BillDate;
  std::string DueDate;  // omitted when empty
  double Amount = 0;
  double Pending = 0;
  std::string VoucherGUID;  // omitted when empty

  friend bool operator==(const BillAllocationDTO&,
                         const BillAllocationDTO&) = default;
};

// ---- Batches ----

// The head of every batch: "idempotencyKey" (always written) and "cursor"
// (omitted when empty).
struct batchBase {
  std::string IdempotencyKey;
  std::string Cursor;
};

// Item batches: the head, then "items" (always written; [] when empty).
struct LedgersBatch : batchBase {
  std::vector<LedgerDTO> Items;
};
struct GroupsBatch : batchBase {
  std::vector<GroupDTO> Items;
};
struct StockItemsBatch : batchBase {
  std::vector<StockItemDTO> Items;
};
struct VoucherTypesBatch : batchBase {
  std::vector<VoucherTypeDTO> Items;
};
struct CostCentresBatch : batchBase {
  std::vector<CostCentreDTO> Items;
};
struct VouchersBatch : batchBase {
  std::vector<VoucherDTO> Items;
};

struct OutstandingBatch : batchBase {
  std::vector<BillAllocationDTO> Items;  // always written
  std::string SyncRunID;                 // omitted when empty
  int64_t RunItemCount = 0;              // omitted when empty
  bool FinalChunk = false;               // omitted when empty
};

struct FinancialsBatch : batchBase {
  std::string PeriodStart;  // always written
  std::string PeriodEnd;    // always written
  std::optional<double> SalesTotal;
  std::optional<double> PurchaseTotal;
  std::optional<double> CashBalance;
  std::optional<double> BankBalance;
  std::optional<double> ReceivableTotal;
  std::optional<double> PayableTotal;
  std::optional<double> GrossProfit;
  std::optional<double> NetProfit;
  std::optional<JsonObject> Statement;  // omitted when absent or empty
};

// A health event: "event", "message" and "dedupeKey" (the last two omitted
// when empty).
struct ConnectorEvent {
  std::string Event;
  std::string Message;
  std::string DedupeKey;
};

// ---- Encoding ----

// The JSON list that goes into a batch's "items".
Result<std::string> EncodeItems(std::span<const LedgerDTO> items);
Result<std::string> EncodeItems(std::span<const GroupDTO> items);
Result<std::string> EncodeItems(std::span<const StockItemDTO> items);
Result<std::string> EncodeItems(std::span<const VoucherTypeDTO> items);
Result<std::string> EncodeItems(std::span<const CostCentreDTO> items);
Result<std::string> EncodeItems(std::span<const VoucherDTO> items);
// DigestText of Fnv1a64 (voucher_digest.h) over the record's JSON as it is
// uploaded, without its ContentDigest.
std::string VoucherContentDigest(const VoucherDTO& voucher);
Result<std::string> EncodeItems(std::span<const BillAllocationDTO> items);

// Appends the same list to `out`, reusing its capacity; on an error `out`
// holds a partial text. Defined for the seven record types above.
template <typename T>
Status AppendItems(std::string& out, std::span<const T> items);

// A whole batch body.
Result<std::string> EncodeBatch(const LedgersBatch& batch);
Result<std::string> EncodeBatch(const GroupsBatch& batch);
Result<std::string> EncodeBatch(const StockItemsBatch& batch);
Result<std::string> EncodeBatch(const VoucherTypesBatch& batch);
Result<std::string> EncodeBatch(const CostCentresBatch& batch);
Result<std::string> EncodeBatch(const VouchersBatch& batch);
Result<std::string> EncodeBatch(const OutstandingBatch& batch);
Result<std::string> EncodeBatch(const FinancialsBatch& batch);

Result<std::string> EncodeEvent(const ConnectorEvent& event);

// Compact JSON of a free-form value, object keys sorted.
Result<std::string> EncodeJson(const JsonValue& value);

}  // namespace korvane::cloud
