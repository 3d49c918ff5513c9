/*
 * Checks the upload records built from Tally's masters, vouchers and bills. The ledger and group
 * tests vary the resolver between a filled tree, an empty one and none, because each gives
 * different classes for the same name. The voucher and bill tests go through a Mapper made by
 * MastersMapper, or a default one that knows no master, to show where each GUID comes from.
 * Records are mostly compared as whole structs; the JSON text is looked at only where it matters
 * whether a field is left out or sent empty.
 */
#include "sync/mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/upload_records.h"
#include "core/timeutil.h"
#include "testing/dates.h"
#include "testing/status_matchers.h"

namespace korvane::sync {
namespace {

using testing::At;

// Encodes one record as a list of one. A failed encoding comes back as text rather than stopping
// the test, so the reason appears when a check prints the JSON.
template <typename T>
std::string Json(const T& record) {
  Result<std::string> json = cloud::EncodeItems(std::span<const T>(&record, 1));
  if (!json) return "error: " + json.error().text();
  return *json;
}

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Part of a standard tree with a user group below a reserved one.
std::vector<tally::Group> Tree() {
  // "Primary" is named as a parent but is not itself in the list. The last two groups form a loop
  // that closes only when case is ignored, since "sales loop a" has to match "Sales Loop A".
  return {
      {"g1", "Current Assets", "Primary"},
      {"g2", "Sundry Debtors", "Current Assets"},
      {"g3", "Debtors North", "Sundry Debtors"},
      {"g4", "Purchase Accounts", "Primary"},
      {"g5", "Sales Loop A", "Sales Loop B"},
      {"g6", "Sales Loop B", "sales loop a"},
  };
}

TEST(MappingTest, LedgerIsClassifiedByItsParentGroup) {
  const std::vector<tally::Group> groups = Tree();
  const GroupResolver tree = NewGroupResolver(groups);
  // A default resolver holds no groups and so stands for a tree that was not read. It is not the
  // same as a null one: it still recognises reserved names.
  const GroupResolver empty;
  // "Debtors North" is classified only with the filled tree, because nothing in its wording
  // matches a name rule. "Bank OD A/c" keeps its primary group with the empty tree but has no
  // balance sheet group, as there is no parent to walk to. The loop gives three blanks because its
  // walk stays inside the tree without meeting a reserved group.
  const struct {
    const char* name;
    const GroupResolver* resolver;
    std::string parent;
    std::string party, primary, balance_sheet;
  } cases[] = {
      {"reserved parent", &tree, "Sundry Debtors", "SUNDRY_DEBTOR",
       "Sundry Debtors", "Current Assets"},
      {"user group below a reserved one", &tree, "Debtors North",
       "SUNDRY_DEBTOR", "Sundry Debtors", "Current Assets"},
      {"user group without a tree", &empty, "Debtors North", "", "", ""},
      {"user group without a resolver", nullptr, "Debtors North", "", "", ""},
      {"loop: no name rules", &tree, "Sales Loop A", "", "", ""},
      {"primary group without a party type", &tree, "Purchase Accounts", "",
       "Purchase Accounts", ""},
      {"reserved bank group without a tree", &empty, "Bank OD A/c", "BANK",
       "Bank OD A/c", ""},
      {"name rule without a resolver", nullptr, "Petty Cash", "CASH", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ledger's own name would classify it differently: only the parent
    // counts.
    const tally::Ledger l{
        .GUID = "L1", .Name = "Sundry Creditors Tax Sales", .Parent = c.parent};
    const cloud::LedgerDTO d = LedgerToDTO(c.resolver, l);
    // The parent is passed on as the ledger has it, whatever its classification.
    EXPECT_EQ(d.ParentGroup, c.parent);
    EXPECT_EQ(d.PartyType, c.party);
    EXPECT_EQ(d.PrimaryGroup, c.primary);
    EXPECT_EQ(d.BalanceSheetGroup, c.balance_sheet);
  }
}

TEST(MappingTest, LedgerCopiesItsDetails) {
  // An opening balance of zero and an absent closing balance are set side by side to show that
  // they stay different. Pan is filled in although the upload record has no field for it.
  const tally::Ledger l{.GUID = "guid-1",
                        .Name = "Acme Traders",
                        .Parent = "Sundry Creditors",
                        .Gstin = "27AAAAA0000A1Z5",
                        .State = "Maharashtra",
                        .Pincode = "400001",
                        .Address = "1 Main Rd\nFort",
                        .ContactPerson = "Ravi",
                        .Phone = "98200",
                        .Email = "a@acme.in",
                        .Pan = "AAAAA0000A",
                        .OpeningBalance = 0.0,
                        .ClosingBalance = std::nullopt};
  // PrimaryGroup and BalanceSheetGroup are left blank here: without a resolver only the party type
  // can be told, from the words "Sundry Creditors". The PIN code is added to the address as a last
  // line of its own.
  const cloud::LedgerDTO want{.TallyGUID = "guid-1",
                              .Name = "Acme Traders",
                              .ParentGroup = "Sundry Creditors",
                              .PartyType = "SUNDRY_CREDITOR",
                              .Gstin = "27AAAAA0000A1Z5",
                              .State = "Maharashtra",
                              .Address = "1 Main Rd\nFort\n400001",
                              .ContactPerson = "Ravi",
                              .Phone = "98200",
                              .Email = "a@acme.in",
                              .OpeningBalance = 0.0,
                              .ClosingBalance = std::nullopt};
  EXPECT_EQ(LedgerToDTO(nullptr, l), want);
}

TEST(MappingTest, AddressEndsWithThePinCodeOnce) {
  // The PIN code is looked for anywhere in the address, so "Mumbai 400001" does not get it twice.
  // Both values are trimmed first, which makes a blank address with " 400001 " come out as
  // "400001" with no line break before it.
  const struct {
    std::string address, pincode, want;
  } cases[] = {
      {"1 Main Rd", "400001", "1 Main Rd\n400001"},
      {"1 Main Rd, Mumbai 400001", "400001", "1 Main Rd, Mumbai 400001"},
      {"", "400001", "400001"},
      {"  ", " 400001 ", "400001"},
      {" 1 Main Rd ", "", "1 Main Rd"},
      {" 1 Main Rd ", "  ", "1 Main Rd"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + "|" + c.pincode);
    const tally::Ledger l{.Pincode = c.pincode, .Address = c.address};
    EXPECT_EQ(LedgerToDTO(nullptr, l).Address, c.want);
  }
}

TEST(MappingTest, GroupPrimaryGroupOnlyFromAKnownTree) {
  const std::vector<tally::Group> groups = Tree();
  const GroupResolver tree = NewGroupResolver(groups);
  const GroupResolver empty;
  // "Debtors North" has to climb one step to its primary group, while "Sundry Debtors" is its own.
  const tally::Group user{"g3", "Debtors North", "Sundry Debtors"};
  const tally::Group reserved{"g2", "Sundry Debtors", "Current Assets"};

  EXPECT_EQ(GroupToDTO(user, &tree),
            (cloud::GroupDTO{"g3", "Debtors North", "Sundry Debtors",
                             "Sundry Debtors"}));
  // The walk starts at the group itself.
  EXPECT_EQ(GroupToDTO(reserved, &tree).PrimaryGroup, "Sundry Debtors");
  // A reserved name would be found even in an empty tree, but an unknown
  // tree classifies nothing.
  EXPECT_EQ(GroupToDTO(reserved, &empty),
            (cloud::GroupDTO{"g2", "Sundry Debtors", "Current Assets", ""}));
  // A null resolver must be accepted and gives a blank, just like an empty tree.
  EXPECT_EQ(GroupToDTO(reserved, nullptr).PrimaryGroup, "");
}

TEST(MappingTest, OtherMastersAreCopiedFieldByField) {
  // The fields are given by position, so this depends on the order in which both structs declare
  // them. The values all differ, so two swapped fields would show, and they include an absent, a
  // zero, a negative and a very small number.
  const tally::StockItem s{"s1", "Bolt",       "Hardware", "Nos", "7318",
                           18.0, std::nullopt, 0.0,        -5.5,  1e-7};
  EXPECT_EQ(StockItemToDTO(s),
            (cloud::StockItemDTO{"s1", "Bolt", "Hardware", "Nos", "7318", 18.0,
                                 std::nullopt, 0.0, -5.5, 1e-7}));
  EXPECT_EQ(VoucherTypeToDTO({"t1", "Sales Export", "Sales"}),
            (cloud::VoucherTypeDTO{"t1", "Sales Export", "Sales"}));
  EXPECT_EQ(CostCentreToDTO({"c1", "Pune", "West", "Branches"}),
            (cloud::CostCentreDTO{"c1", "Pune", "West", "Branches"}));
}

// Builds the masters shared by the voucher and bill tests, with a repeated name and a nameless
// ledger among them to exercise the index.
Mapper MastersMapper() {
  const std::vector<tally::Ledger> ledgers = {
      {.GUID = "old-cash", .Name = "Cash"},
      {.GUID = "L-cash", .Name = " CASH "},  // Same name: the later one wins.
      {.GUID = "L-blank", .Name = ""},
      {.GUID = "L-acme", .Name = "Acme Traders"},
  };
  const std::vector<tally::StockItem> items = {{"S-bolt", "Bolt M6"}};
  const std::vector<tally::VoucherType> types = {{"T-sales", "Sales"}};
  // The lists above end with this function, so the Mapper has to hold its own copies of the names
  // and GUIDs.
  return NewMapper(ledgers, items, types);
}

TEST(MappingTest, LinesGetTheirMastersGUIDByName) {
  const Mapper m = MastersMapper();
  // Each ledger line takes a different way to its GUID: a name in another case with trailing
  // spaces, a repeated master, an unknown name, a GUID of its own, and no name at all.
  const tally::Voucher v{
      .GUID = "V1",
      .VoucherTypeName = "SALES ",
      .LedgerEntries =
          {
              {.LedgerName = "acme traders  ", .Direction = tally::DrCr::Debit},
              {.LedgerName = "Cash", .Direction = tally::DrCr::Credit},
              {.LedgerName = "Freight Out"},
              {.LedgerGUID = " given ", .LedgerName = "Acme Traders"},
              {.LedgerName = ""},
          },
      .InventoryEntries = {{.StockItemName = "bolt m6"},
                           {.StockItemName = "Nut M6"}},
  };
  const cloud::VoucherDTO d = m.VoucherToDTO(v);
  EXPECT_EQ(d.VoucherTypeGUID, "T-sales");
  // The lookup ignores the trailing space and the capitals, but the name in the record keeps them.
  EXPECT_EQ(d.VoucherTypeName, "SALES ");
  ASSERT_TRUE(d.Entries.has_value());
  ASSERT_EQ(d.Entries->size(), 5u);
  // "Cash" gets the GUID of the later of its two masters. The GUID given on the line wins over the
  // one known for "Acme Traders". The nameless line gets a synthetic GUID with an empty name part,
  // not "L-blank", because nameless masters are not indexed.
  const std::string_view want_ledger_guids[] = {
      "L-acme", "L-cash", "kvc:ledger:freight out", " given ", "kvc:ledger:"};
  // Lines are matched by position, so this also checks that their order is kept.
  for (size_t i = 0; i < d.Entries->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*d.Entries)[i].LedgerGUID, want_ledger_guids[i]);
    EXPECT_EQ((*d.Entries)[i].LedgerName, v.LedgerEntries[i].LedgerName);
  }
  ASSERT_EQ(d.InventoryEntries.size(), 2u);
  EXPECT_EQ(d.InventoryEntries[0].StockItemGUID, "S-bolt");
  EXPECT_EQ(d.InventoryEntries[1].StockItemGUID, "kvc:stockitem:nut m6");

  // With no masters at all, the voucher type falls back to a synthetic GUID made from the
  // normalised name: "SALES " becomes "sales".
  EXPECT_EQ(Mapper().VoucherToDTO(v).VoucherTypeGUID, "kvc:vouchertype:sales");
}

TEST(MappingTest, VoucherRecord) {
  const Mapper m = MastersMapper();
  // The times have fractions and offsets on purpose, one ahead of UTC and one behind, so that both
  // the cut to whole seconds and the shift to UTC can be seen.
  const tally::Voucher v{
      .GUID = "V1",
      .VoucherTypeName = "Sales",
      .VoucherNumber = "S/42",
      .Date = At("2024-04-01T00:00:00Z"),
      .Narration = "April",
      .PartyLedgerName = "Acme Traders",
      .Reference = "PO-7",
      .Amount = 1180.5,
      .IsCancelled = true,
      .IsOptional = true,
      .AlteredAt = At("2024-04-01T15:50:30.75+05:30"),
      .AlterID = 99,
      .LedgerEntries = {{"", "Acme Traders", tally::DrCr::Debit, 1180.5, ""},
                        {"", "Sales", tally::DrCr::Credit, 1180.5, "Pune"}},
      .InventoryEntries = {{"", "Bolt M6", 10, 100, 1000, "Main", "B1", 5.0,
                            std::nullopt}},
      .IRN = "irn",
      .IRNAckNo = "ack",
      .IRNAckDate = At("2024-04-02T00:00:00.5-01:00"),
      .IRNQRCode = "qr",
      .EWayBillNo = "ewb",
      .ShippedBy = "road",
      .FinalDestination = "Pune",
      .ShipVesselNo = "MH12",
      .ShipDocumentNo = "LR9",
  };
  // "Sales" is known as a voucher type but not as a ledger, so the same word gives "T-sales" for
  // the type and a synthetic GUID for the line. The acknowledgement at midnight and half a second,
  // one hour behind UTC, becomes 01:00:00Z. Both amounts are positive; only DR and CR tell the
  // sides apart.
  cloud::VoucherDTO want{
      .TallyGUID = "V1",
      .VoucherTypeGUID = "T-sales",
      .VoucherTypeName = "Sales",
      .VoucherNumber = "S/42",
      .Date = "2024-04-01",
      .Narration = "April",
      .PartyLedgerName = "Acme Traders",
      .Reference = "PO-7",
      .Amount = 1180.5,
      .IsCancelled = true,
      .IsOptional = true,
      .AlteredAt = "2024-04-01T10:20:30Z",
      .AlterID = 99,
      .IRN = "irn",
      .IRNAckNo = "ack",
      .IRNAckDate = "2024-04-02T01:00:00Z",
      .IRNQRCode = "qr",
      .EWayBillNo = "ewb",
      .ShippedBy = "road",
      .FinalDestination = "Pune",
      .ShipVesselNo = "MH12",
      .ShipDocumentNo = "LR9",
      .Entries =
          std::vector<cloud::VoucherEntryDTO>{
              {"L-acme", "Acme Traders", "DR", 1180.5, ""},
              {"kvc:ledger:sales", "Sales", "CR", 1180.5, "Pune"}},
      .InventoryEntries = {{"S-bolt", "Bolt M6", 10, 100, 1000, "Main", "B1",
                            5.0, std::nullopt}},
  };
  // Computed once the expected record is complete, as the mapper does it. Since both sides use the
  // same function, this checks that the digest is taken from the finished record, not how it is
  // worked out.
  want.ContentDigest = cloud::VoucherContentDigest(want);
  EXPECT_EQ(m.VoucherToDTO(v), want);
}

TEST(MappingTest, BareVoucherHasEmptyEntriesAndNoInventoryOrTimes) {
  const tally::Voucher v{.GUID = "V2", .VoucherTypeName = "Journal"};
  // Struct comparison cannot show which fields the encoder drops, so this test reads the JSON
  // itself.
  const std::string json = Json(Mapper().VoucherToDTO(v));
  // The date is sent even when the voucher has none, whereas the two absent times below are
  // dropped.
  EXPECT_TRUE(Has(json, R"("date":"1970-01-01")")) << json;
  // A voucher without ledger lines sends an empty list, not null.
  EXPECT_TRUE(Has(json, R"("entries":[])")) << json;
  EXPECT_FALSE(Has(json, "inventoryEntries")) << json;
  EXPECT_FALSE(Has(json, "alteredAt")) << json;
  EXPECT_FALSE(Has(json, "irnAckDate")) << json;
}

TEST(MappingTest, BillRecord) {
  const Mapper m = MastersMapper();
  // Merged is set although the record has no place for it, and the name is in capitals to go
  // through the normalised lookup.
  const tally::Bill receivable{.BillRef = "INV-1",
                               .LedgerName = "ACME TRADERS",
                               .BillType = tally::BillType::Receivable,
                               .BillDate = At("2024-03-31T00:00:00Z"),
                               .DueDate = At("2024-04-30T00:00:00Z"),
                               .Amount = 500.25,
                               .Pending = 400,
                               .VoucherGUID = "V1",
                               .Merged = 3};
  EXPECT_EQ(m.BillToDTO(receivable),
            (cloud::BillAllocationDTO{"L-acme", "ACME TRADERS", "RECEIVABLE",
                                      "INV-1", "2024-03-31", "2024-04-30",
                                      500.25, 400, "V1"}));

  // Has neither a bill date nor a due date, so the two ways of handling a missing date meet in one
  // record.
  const tally::Bill payable{.BillRef = "B-9",
                            .LedgerGUID = "G-given",
                            .LedgerName = "Steel Co",
                            .BillType = tally::BillType::Payable};
  const cloud::BillAllocationDTO d = m.BillToDTO(payable);
  // "Steel Co" is not among the masters, so the GUID can only be the bill's own.
  EXPECT_EQ(d.LedgerGUID, "G-given");
  EXPECT_EQ(d.BillType, "PAYABLE");
  EXPECT_EQ(d.BillDate, "1970-01-01");
  EXPECT_EQ(d.DueDate, "");
  EXPECT_FALSE(Has(Json(d), "dueDate"));
  // A GUID on the bill needs no masters, but the name alone does: without them the second bill
  // below falls back to a synthetic GUID.
  EXPECT_EQ(Mapper().BillToDTO(payable).LedgerGUID, "G-given");
  EXPECT_EQ(Mapper().BillToDTO(receivable).LedgerGUID,
            "kvc:ledger:acme traders");
}

TEST(MappingTest, IsoDateIsTheCalendarDateInTheTimesOwnZone) {
  // The zero time and the real start of 1970 give the same text. The two rows with offsets lie on
  // another day in UTC, one earlier and one later, so a conversion to UTC would be caught in
  // either direction. A year below 1000 keeps its leading zero.
  const struct {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "1970-01-01"},
      {At("1970-01-01T00:00:00Z"), "1970-01-01"},
      {At("2024-02-29T23:59:59.999Z"), "2024-02-29"},
      {At("2024-04-01T00:30:00+05:30"), "2024-04-01"},  // 2024-03-31 in UTC.
      {At("2024-03-31T20:00:00-04:00"), "2024-03-31"},  // 2024-04-01 in UTC.
      {At("1969-12-31T23:59:59Z"), "1969-12-31"},
      {At("0999-01-02T00:00:00Z"), "0999-01-02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(isoDate(c.t), c.want);
  }
}

}  // namespace
}  // namespace korvane::sync
