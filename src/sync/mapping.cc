/*
 * Translates Tally's masters, vouchers and bills into the records that are uploaded to the cloud.
 * NewMapper indexes the GUIDs of ledgers, stock items and voucher types by normalised name, and
 * the Mapper then uses these indexes for voucher lines and bills that carry a name but no GUID.
 * The masters therefore have to be read first, and a Mapper does not notice later changes to them.
 * Ledgers and groups need no Mapper: they are classified through a GroupResolver passed in by the
 * caller.
 */
#include "sync/mapping.h"

#include <optional>
#include <utility>

#include "core/strings.h"
#include "tally/values.h"

namespace korvane::sync {
namespace {

using GUIDByName = std::unordered_map<std::string, std::string>;

// Serves all three kinds of master, since it needs only their Name and GUID.
template <typename Master>
GUIDByName GUIDsByName(std::span<const Master> masters) {
  GUIDByName m;
  m.reserve(masters.size());
  for (const Master& master : masters) {
    std::string key = tally::NameKey(master.Name);
    // A blank name must not become the GUID of every line without one.
    if (key.empty()) continue;
    // Overwrites an existing entry, which is what makes the later master win; a plain insert would
    // keep the first.
    m.insert_or_assign(std::move(key), master.GUID);
  }
  return m;
}

// Tries the given GUID, then the master of that name, then a made-up GUID, so a line whose name
// matches no master still gets an identifier.
std::string resolve(const GUIDByName& by_name, std::string_view kind,
                    std::string_view guid, std::string_view name) {
  // Trimming only decides whether the GUID is blank. The GUID itself goes out untouched, so "
  // given " keeps its spaces.
  if (!TrimSpace(guid).empty()) return std::string(guid);
  // The key must be made by the same NameKey as in GUIDsByName, or names that differ only in case
  // or outer spaces would miss their master.
  if (auto it = by_name.find(tally::NameKey(name)); it != by_name.end()) {
    return it->second;
  }
  // Built from the kind and the name alone, so lines with the same unknown name share one GUID,
  // and a ledger and a stock item of the same name stay apart.
  return tally::SyntheticGUID(kind, name);
}

// RFC 3339 in UTC to the whole second ("2024-04-01T10:20:30Z"); empty when
// absent.
std::string utcSeconds(const std::optional<Time>& t) {
  if (!t) return {};
  // Keeps only the seconds since the epoch: 15:50:30.75 at +05:30 becomes 10:20:30Z, with the
  // fraction cut off and not rounded.
  return FormatRFC3339(Time{t->unix_seconds, 0, 0});
}

std::string joinAddress(std::string_view address, std::string_view pincode) {
  address = TrimSpace(address);
  pincode = TrimSpace(pincode);
  if (pincode.empty() || address.find(pincode) != std::string_view::npos) {
    return std::string(address);
  }
  // Without this, a PIN code with no address would go out with a line break in front.
  if (address.empty()) return std::string(pincode);
  std::string joined(address);
  joined += '\n';
  joined += pincode;
  return joined;
}

}  // namespace

Mapper NewMapper(std::span<const tally::Ledger> ledgers,
                 std::span<const tally::StockItem> stock_items,
                 std::span<const tally::VoucherType> voucher_types) {
  Mapper m;
  m.ledgerGUIDByName_ = GUIDsByName(ledgers);
  m.stockGUIDByName_ = GUIDsByName(stock_items);
  m.voucherTypeGUIDByName_ = GUIDsByName(voucher_types);
  return m;
}

std::string Mapper::resolveLedger(std::string_view guid,
                                  std::string_view name) const {
  // The kind becomes part of the synthetic GUID ("kvc:ledger:..."), so changing it would change
  // the GUID of each ledger without a master.
  return resolve(ledgerGUIDByName_, "ledger", guid, name);
}

std::string Mapper::resolveStock(std::string_view guid,
                                 std::string_view name) const {
  return resolve(stockGUIDByName_, "stockitem", guid, name);
}

std::string Mapper::resolveVoucherType(std::string_view guid,
                                       std::string_view name) const {
  return resolve(voucherTypeGUIDByName_, "vouchertype", guid, name);
}

cloud::VoucherEntryDTO Mapper::ledgerEntryToDTO(
    const tally::LedgerEntry& e) const {
  // The side is carried by DrCr and the amount is copied with its sign as it is. The name stays as
  // the line has it, even when the GUID came from a master spelled differently.
  return {
      .LedgerGUID = resolveLedger(e.LedgerGUID, e.LedgerName),
      .LedgerName = e.LedgerName,
      .DrCr = e.Direction == tally::DrCr::Debit ? "DR" : "CR",
      .Amount = e.Amount,
      .CostCentre = e.CostCentre,
  };
}

cloud::InventoryEntryDTO Mapper::inventoryEntryToDTO(
    const tally::InventoryEntry& e) const {
  return {
      .StockItemGUID = resolveStock(e.StockItemGUID, e.StockItemName),
      .StockItemName = e.StockItemName,
      .Quantity = e.Quantity,
      .Rate = e.Rate,
      .Amount = e.Amount,
      .Godown = e.Godown,
      .BatchName = e.BatchName,
      .DiscountPercent = e.DiscountPercent,
      .BilledQuantity = e.BilledQuantity,
  };
}

cloud::VoucherDTO Mapper::VoucherToDTO(const tally::Voucher& v) const {
  cloud::VoucherDTO d{
      .TallyGUID = v.GUID,
      .VoucherTypeGUID =
          resolveVoucherType(v.VoucherTypeGUID, v.VoucherTypeName),
      .VoucherTypeName = v.VoucherTypeName,
      .VoucherNumber = v.VoucherNumber,
      .Date = isoDate(v.Date),
      .Narration = v.Narration,
      .PartyLedgerName = v.PartyLedgerName,
      .Reference = v.Reference,
      .Amount = v.Amount,
      .IsCancelled = v.IsCancelled,
      .IsOptional = v.IsOptional,
      .AlteredAt = utcSeconds(v.AlteredAt),
      .AlterID = v.AlterID,
      .IRN = v.IRN,
      .IRNAckNo = v.IRNAckNo,
      .IRNAckDate = utcSeconds(v.IRNAckDate),
      .IRNQRCode = v.IRNQRCode,
      .EWayBillNo = v.EWayBillNo,
      .ShippedBy = v.ShippedBy,
      .FinalDestination = v.FinalDestination,
      .ShipVesselNo = v.ShipVesselNo,
      .ShipDocumentNo = v.ShipDocumentNo,
  };
  // An absent list goes out as "entries": null; a voucher without ledger
  // lines is sent with an empty one.
  d.Entries.emplace();
  // Entries is optional, so it can be dereferenced only after the emplace above.
  d.Entries->reserve(v.LedgerEntries.size());
  for (const tally::LedgerEntry& e : v.LedgerEntries) {
    d.Entries->push_back(ledgerEntryToDTO(e));
  }
  d.InventoryEntries.reserve(v.InventoryEntries.size());
  for (const tally::InventoryEntry& e : v.InventoryEntries) {
    d.InventoryEntries.push_back(inventoryEntryToDTO(e));
  }
  // Has to come last, because the digest is computed from the record and both lists must be filled
  // by then.
  d.ContentDigest = cloud::VoucherContentDigest(d);
  return d;
}

cloud::BillAllocationDTO Mapper::BillToDTO(const tally::Bill& b) const {
  // A missing due date stays blank, while a missing bill date becomes "1970-01-01" through
  // isoDate.
  return {
      .LedgerGUID = resolveLedger(b.LedgerGUID, b.LedgerName),
      .LedgerName = b.LedgerName,
      .BillType =
          b.BillType == tally::BillType::Receivable ? "RECEIVABLE" : "PAYABLE",
      .BillRef = b.BillRef,
      .BillDate = isoDate(b.BillDate),
      .DueDate = b.DueDate ? isoDate(*b.DueDate) : std::string(),
      .Amount = b.Amount,
      .Pending = b.Pending,
      .VoucherGUID = b.VoucherGUID,
  };
}

cloud::LedgerDTO LedgerToDTO(const GroupResolver* resolver,
                             const tally::Ledger& l) {
  // All three classes come from the parent group, never from the ledger's own name.
  return {
      .TallyGUID = l.GUID,
      .Name = l.Name,
      .ParentGroup = l.Parent,
      .PartyType = std::string(PartyTypeFor(resolver, l.Parent)),
      .PrimaryGroup = std::string(PrimaryGroupFor(resolver, l.Parent)),
      .BalanceSheetGroup =
          std::string(BalanceSheetGroupFor(resolver, l.Parent)),
      .Gstin = l.Gstin,
      .State = l.State,
      .Address = joinAddress(l.Address, l.Pincode),
      .ContactPerson = l.ContactPerson,
      .Phone = l.Phone,
      .Email = l.Email,
      .OpeningBalance = l.OpeningBalance,
      .ClosingBalance = l.ClosingBalance,
  };
}

cloud::GroupDTO GroupToDTO(const tally::Group& g,
                           const GroupResolver* resolver) {
  // Known is false for a null resolver, so the resolver is dereferenced only when there is one.
  return {
      .TallyGUID = g.GUID,
      .Name = g.Name,
      .Parent = g.Parent,
      .PrimaryGroup = Known(resolver)
                          ? std::string(resolver->PrimaryGroupFor(g.Name))
                          : std::string(),
  };
}

cloud::StockItemDTO StockItemToDTO(const tally::StockItem& s) {
  return {
      .TallyGUID = s.GUID,
      .Name = s.Name,
      .ParentGroup = s.Parent,
      .Unit = s.Unit,
      .HsnCode = s.HsnCode,
      .GstRate = s.GstRate,
      .ClosingQty = s.ClosingQty,
      .ClosingValue = s.ClosingValue,
      .OpeningValue = s.OpeningValue,
      .ClosingRate = s.ClosingRate,
  };
}

cloud::VoucherTypeDTO VoucherTypeToDTO(const tally::VoucherType& t) {
  return {.TallyGUID = t.GUID, .Name = t.Name, .ParentType = t.Parent};
}

cloud::CostCentreDTO CostCentreToDTO(const tally::CostCentre& c) {
  return {.TallyGUID = c.GUID,
          .Name = c.Name,
          .Parent = c.Parent,
          .Category = c.Category};
}

std::string isoDate(const Time& t) {
  // After this a missing date and the real first day of 1970 look the same.
  if (t.IsZero()) return "1970-01-01";
  // Uses the time's own zone, unlike utcSeconds: half past midnight on 1 April at +05:30 stays 1
  // April, though it is still 31 March in UTC.
  return FormatISODate(tally::DateOf(t));
}

}  // namespace korvane::sync
