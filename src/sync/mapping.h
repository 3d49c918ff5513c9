// The translation of Tally's records into the cloud's upload records.
//
// Everything here is a pure function of its inputs and fixed tables: no
// input or output, no locks. A Mapper is built once per masters read and may
// be shared by several threads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cloud/upload_records.h"
#include "core/timeutil.h"
#include "sync/group_resolver.h"
#include "tally/bills.h"
#include "tally/masters.h"
#include "tally/vouchers.h"

namespace korvane::sync {

// Fills in the GUID of a ledger, stock item or voucher type that a voucher
// line or a bill names only by name. Immutable once built; safe to read from
// several threads at once.
class Mapper {
 public:
  // A mapper that knows no master: names get synthetic GUIDs.
  Mapper() = default;

  // The voucher's upload record. Entries is always a list (empty when the
  // voucher has no ledger line); InventoryEntries is empty, and so left out
  // of the JSON, when it has no inventory line. The AlterID is not part of
  // the record.
  cloud::VoucherDTO VoucherToDTO(const tally::Voucher& v) const;
  // The bill's upload record: "RECEIVABLE" or "PAYABLE"; DueDate is empty,
  // and so left out, when the bill has none. Merged is not uploaded.
  cloud::BillAllocationDTO BillToDTO(const tally::Bill& b) const;

 private:
  friend Mapper NewMapper(std::span<const tally::Ledger> ledgers,
                          std::span<const tally::StockItem> stock_items,
                          std::span<const tally::VoucherType> voucher_types);

  cloud::VoucherEntryDTO ledgerEntryToDTO(const tally::LedgerEntry& e) const;
  cloud::InventoryEntryDTO inventoryEntryToDTO(
      const tally::InventoryEntry& e) const;
  std::string resolveLedger(std::string_view guid, std::string_view name) const;
  std::string resolveStock(std::string_view guid, std::string_view name) const;
  std::string resolveVoucherType(std::string_view guid,
                                 std::string_view name) const;

  // NameKey of a master's name -> its GUID as Tally gave it.
  std::unordered_map<std::string, std::string> ledgerGUIDByName_;
  std::unordered_map<std::string, std::string> stockGUIDByName_;
  std::unordered_map<std::string, std::string> voucherTypeGUIDByName_;
};

// Builds the name lookups from the masters, in list order; masters without a
// name are left out, and a later master with the same NameKey wins.
Mapper NewMapper(std::span<const tally::Ledger> ledgers,
                 std::span<const tally::StockItem> stock_items,
                 std::span<const tally::VoucherType> voucher_types);

// The ledger's upload record, classified from its parent group with
// `resolver` (nullptr: by the group's name only). The address ends with the
// PIN code unless it already holds it. Pan is not uploaded.
cloud::LedgerDTO LedgerToDTO(const GroupResolver* resolver,
                             const tally::Ledger& l);
// The group's upload record; PrimaryGroup is found from the group itself,
// and only when `resolver` is Known.
cloud::GroupDTO GroupToDTO(const tally::Group& g,
                           const GroupResolver* resolver);
// Straight copies; absent numbers stay absent.
cloud::StockItemDTO StockItemToDTO(const tally::StockItem& s);
cloud::VoucherTypeDTO VoucherTypeToDTO(const tally::VoucherType& t);
cloud::CostCentreDTO CostCentreToDTO(const tally::CostCentre& c);

// YYYY-MM-DD of t's calendar date in its own zone; "1970-01-01" for the zero
// time.
std::string isoDate(const Time& t);

}  // namespace korvane::sync
