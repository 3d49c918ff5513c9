/*
 * Pins the exact JSON text that the encoders write for records, batches and events. The table
 * tests build values, encode them through small helpers and compare the result with literal
 * strings, so a changed key name, key order or omission rule shows up as a text difference. Two
 * further tests build their expected text with the JSON writer's own append functions, to cover
 * many escape positions and very long names. The last one checks that a NaN or infinite number
 * makes the encoding fail wherever it is nested.
 */
#include "cloud/upload_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "testing/status_matchers.h"

namespace korvane::cloud {
namespace {

// Encodes the record as a list of one and returns the bare object, so [{"a":1}] becomes {"a":1}. A
// failed encoding comes back as text starting with "error: ", which then shows up in the
// comparison instead of ending the test.
template <typename T>
std::string One(const T& record) {
  // The span views the caller's record in place as an array of length one; it is only used during
  // this call.
  Result<std::string> json = EncodeItems(std::span<const T>(&record, 1));
  if (!json) return "error: " + json.error().text();
  // Strip the list brackets: the tables read better per record.
  return json->substr(1, json->size() - 2);
}

// Both texts are complete before Check runs: the encoders are called while the case list is being
// built.
struct RecordCase {
  const char* name;
  std::string got;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so one mismatch does not hide the cases after it; the trace
// names the case that failed.
void Check(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(UploadRecordsTest, MastersWireForm) {
  // Positional initialisation follows the declaration order of the fields, so reordering the
  // struct would move values to other keys. The last two numbers are the opening and the closing
  // balance.
  LedgerDTO full{"g1",
                 "Acme & Sons",
                 "Sundry Debtors",
                 "SUNDRY_DEBTOR",
                 "Current Assets",
                 "Assets",
                 "27AAAAA0000A1Z5",
                 "Maharashtra",
                 "1 <Main> Rd",
                 "Ravi",
                 "98",
                 "a@b.in",
                 -1250.5,
                 0.0};
  // The five numbers are GstRate 18, ClosingQty 0, ClosingValue absent, OpeningValue 1e21 and
  // ClosingRate 1e-7. The zero must appear as "closingQty":0 while closingValue has no key at all.
  StockItemDTO item{"s1", "Bolt", "Hardware",   "Nos", "7318",
                    18.0, 0.0,    std::nullopt, 1e21,  1e-7};
  Check({
      {"ledger with only the required keys", One(LedgerDTO{"g", "L"}),
       R"({"tallyGuid":"g","name":"L"})"},
      {"ledger with every key, opening negative and closing zero", One(full),
       R"({"tallyGuid":"g1","name":"Acme \u0026 Sons",)"
       R"("parentGroup":"Sundry Debtors","partyType":"SUNDRY_DEBTOR",)"
       R"("primaryGroup":"Current Assets","balanceSheetGroup":"Assets",)"
       R"("gstin":"27AAAAA0000A1Z5","state":"Maharashtra",)"
       R"("address":"1 \u003cMain\u003e Rd","contactPerson":"Ravi",)"
       R"("phone":"98","email":"a@b.in","openingBalance":-1250.5,)"
       R"("closingBalance":0})"},
      {"required keys are written even when empty", One(GroupDTO{}),
       R"({"tallyGuid":"","name":""})"},
      {"group", One(GroupDTO{"g", "Bank OD", "Loans", "Loans (Liability)"}),
       R"({"tallyGuid":"g","name":"Bank OD","parent":"Loans",)"
       R"j("primaryGroup":"Loans (Liability)"})j"},
      {"stock item: zero written, absent left out, exponent forms", One(item),
       R"({"tallyGuid":"s1","name":"Bolt","parentGroup":"Hardware",)"
       R"("unit":"Nos","hsnCode":"7318","gstRate":18,"closingQty":0,)"
       R"("openingValue":1e+21,"closingRate":1e-7})"},
      {"voucher type", One(VoucherTypeDTO{"v", "Sales", "Sales"}),
       R"({"tallyGuid":"v","name":"Sales","parentType":"Sales"})"},
      {"cost centre without parent",
       One(CostCentreDTO{"c", "Pune", "", "Primary Cost Category"}),
       R"({"tallyGuid":"c","name":"Pune","category":"Primary Cost Category"})"},
      {"bill allocation, due date and voucher left out",
       One(BillAllocationDTO{"l", "Acme", "Receivable", "INV/1", "2024-04-01",
                             "", 1180, 0, ""}),
       R"({"ledgerGuid":"l","ledgerName":"Acme","billType":"Receivable",)"
       R"("billRef":"INV/1","billDate":"2024-04-01","amount":1180,)"
       R"("pending":0})"},
  });
}

TEST(UploadRecordsTest, VoucherWireForm) {
  // Only two fields are set, so the expected text shows which voucher keys are written regardless:
  // empty type texts, a zero amount, both false flags and null entries.
  VoucherDTO bare;
  bare.TallyGUID = "v1";
  bare.Date = "2024-04-01";

  // Starts as a copy of bare, which supplies the GUID and the date.
  VoucherDTO full = bare;
  full.VoucherTypeGUID = "t";
  full.VoucherTypeName = "Sales";
  full.VoucherNumber = "S/1";
  full.Narration = "line1\nline2\t\"q\" \\ \u2028";
  full.PartyLedgerName = "Acme";
  full.Reference = "PO-9";
  full.Amount = 1234567.89;
  full.IsCancelled = true;
  full.AlterID = 4711;
  full.IRN = "irn";
  full.IRNAckNo = "ack";
  full.IRNAckDate = "2024-04-02";
  full.IRNQRCode = "qr";
  full.EWayBillNo = "ewb";
  full.ShippedBy = "Truck";
  full.FinalDestination = "Pune";
  full.ShipVesselNo = "MH12";
  full.ShipDocumentNo = "LR1";
  // Assigned late here but written before alterId: the order of assignments has no effect on the
  // key order.
  full.AlteredAt = "2024-04-01T10:00:00Z";
  // The first entry has an empty cost centre and so no costCentre key; the second has both a cost
  // centre and a negative amount, whose sign is kept.
  full.Entries = std::vector<VoucherEntryDTO>{
      {"l1", "Acme", "Dr", 1180, ""}, {"l2", "Sales", "Cr", -1000, "Pune"}};
  // The last two values are DiscountPercent, present as 0 and therefore written, and
  // BilledQuantity, absent and therefore left out.
  full.InventoryEntries = {
      {"i1", "Bolt", 10, 100, 1000, "Main", "B1", 0.0, std::nullopt}};

  VoucherDTO empty_entries = bare;
  // Makes the optional hold an empty list, which is written as [] and not as the null of an absent
  // one.
  empty_entries.Entries.emplace();

  VoucherDTO bad_bytes = bare;
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The byte 0xff cannot occur in valid UTF-8.
  bad_bytes.Narration = std::string("a\xff") + "b";

  Check({
      {"absent entry list is null, no inventory key", One(bare),
       R"({"tallyGuid":"v1","voucherTypeGuid":"","voucherTypeName":"",)"
       R"("date":"2024-04-01","amount":0,"isCancelled":false,)"
       R"("isOptional":false,"entries":null})"},
      {"empty entry list is []", One(empty_entries),
       R"({"tallyGuid":"v1","voucherTypeGuid":"","voucherTypeName":"",)"
       R"("date":"2024-04-01","amount":0,"isCancelled":false,)"
       R"("isOptional":false,"entries":[]})"},
      {"every key", One(full),
       R"({"tallyGuid":"v1","voucherTypeGuid":"t","voucherTypeName":"Sales",)"
       R"("voucherNumber":"S/1","date":"2024-04-01",)"
       R"("narration":"line1\nline2\t\"q\" \\ \u2028",)"
       R"("partyLedgerName":"Acme","reference":"PO-9","amount":1234567.89,)"
       R"("isCancelled":true,"isOptional":false,)"
       R"("alteredAt":"2024-04-01T10:00:00Z","alterId":4711,"irn":"irn",)"
       R"("irnAckNo":"ack",)"
       R"("irnAckDate":"2024-04-02","irnQrCode":"qr","eWayBillNo":"ewb",)"
       R"("shippedBy":"Truck","finalDestination":"Pune","shipVesselNo":"MH12",)"
       R"("shipDocumentNo":"LR1","entries":[)"
       R"({"ledgerGuid":"l1","ledgerName":"Acme","drCr":"Dr","amount":1180},)"
       R"({"ledgerGuid":"l2","ledgerName":"Sales","drCr":"Cr","amount":-1000,)"
       R"("costCentre":"Pune"}],"inventoryEntries":[)"
       R"({"stockItemGuid":"i1","stockItemName":"Bolt","quantity":10,)"
       R"("rate":100,"amount":1000,"godown":"Main","batchName":"B1",)"
       R"("discountPercent":0}]})"},
      {"invalid UTF-8 becomes U+FFFD", One(bad_bytes),
       R"({"tallyGuid":"v1","voucherTypeGuid":"","voucherTypeName":"",)"
       R"("date":"2024-04-01","narration":"a\ufffdb","amount":0,)"
       R"("isCancelled":false,"isOptional":false,"entries":null})"},
  });
}

TEST(UploadRecordsTest, BatchWireForm) {
  LedgersBatch ledgers;
  ledgers.IdempotencyKey = "k";
  ledgers.Items = {{"g", "L"}};

  VouchersBatch vouchers;
  vouchers.IdempotencyKey = "k";
  vouchers.Cursor = "42";

  // Ends a run with no items of its own: items is still written as [], and the zero RunItemCount
  // has no key.
  OutstandingBatch closeout;
  closeout.IdempotencyKey = "k";
  closeout.SyncRunID = "outstanding-1";
  closeout.FinalChunk = true;

  OutstandingBatch chunk;
  chunk.IdempotencyKey = "k";
  chunk.Items = {
      {"l", "A", "Payable", "B1", "2024-04-01", "2024-05-01", -5, -5, "v"}};
  chunk.SyncRunID = "outstanding-1";
  chunk.RunItemCount = 2500;

  FinancialsBatch fin;
  fin.IdempotencyKey = "k";
  fin.PeriodStart = "2024-04-01";
  fin.PeriodEnd = "2025-03-31";
  fin.SalesTotal = 0.0;
  fin.CashBalance = -12.5;
  fin.NetProfit = 3.0;
  // Keys are given out of order at both levels; the map sorts them, so lines precedes source and
  // amount precedes name.
  fin.Statement = JsonObject{
      {"source", "tally-pnl"},
      {"lines", JsonArray{JsonObject{
                    {"name", "Sales"}, {"side", "Cr"}, {"amount", 100.25}}}}};

  FinancialsBatch fin_empty_statement;
  fin_empty_statement.IdempotencyKey = "k";
  // A statement that is present but empty is left out, unlike a voucher's empty entry list.
  fin_empty_statement.Statement = JsonObject{};

  auto enc = [](const auto& b) {
    Result<std::string> r = EncodeBatch(b);
    return r ? *r : "error: " + r.error().text();
  };
  Check({
      {"ledgers, empty cursor left out", enc(ledgers),
       R"({"idempotencyKey":"k","items":[{"tallyGuid":"g","name":"L"}]})"},
      {"vouchers with cursor and no items", enc(vouchers),
       R"({"idempotencyKey":"k","cursor":"42","items":[]})"},
      {"outstanding close-out", enc(closeout),
       R"({"idempotencyKey":"k","items":[],"syncRunId":"outstanding-1",)"
       R"("finalChunk":true})"},
      {"outstanding chunk", enc(chunk),
       R"({"idempotencyKey":"k","items":[{"ledgerGuid":"l","ledgerName":"A",)"
       R"("billType":"Payable","billRef":"B1","billDate":"2024-04-01",)"
       R"("dueDate":"2024-05-01","amount":-5,"pending":-5,"voucherGuid":"v"}],)"
       R"("syncRunId":"outstanding-1","runItemCount":2500})"},
      {"financials: zero written, absent left out, statement keys sorted",
       enc(fin),
       R"({"idempotencyKey":"k","periodStart":"2024-04-01",)"
       R"("periodEnd":"2025-03-31","salesTotal":0,"cashBalance":-12.5,)"
       R"("netProfit":3,"statement":{"lines":[{"amount":100.25,)"
       R"("name":"Sales","side":"Cr"}],"source":"tally-pnl"}})"},
      {"financials: empty statement left out", enc(fin_empty_statement),
       R"({"idempotencyKey":"k","periodStart":"","periodEnd":""})"},
      {"event", EncodeEvent({"SYNC_FAILED", "", "d1"}).value(),
       R"({"event":"SYNC_FAILED","dedupeKey":"d1"})"},
  });
}

TEST(UploadRecordsTest, TextsFollowTheWriterRulesAtEveryPosition) {
  // Plain texts are copied by a word-at-a-time scan; a character that needs
  // escaping must be caught in a full word and in the tail alike.
  const std::string specials[] = {
      "\"",   "\\",   "<",      ">",      "&",   "\n", std::string(1, '\0'),
      "\x1f", "\x7f", "\u00e9", "\u2028", "\xff"};
  // The NUL in the list is built with a count and a character, since a plain literal would end at
  // it and give an empty string.
  for (const std::string& special : specials) {
    // Runs up to and including 17, the text's own length, where insert appends. With eight-byte
    // words, 17 letters fill two words and leave one over, so the special character visits every
    // place in a word and the tail.
    for (size_t at = 0; at <= 17; ++at) {
      std::string text(17, 'a');
      text.insert(at, special);
      SCOPED_TRACE(::testing::Message() << "at " << at << ": " << text);
      std::string want = R"({"tallyGuid":"g","name":)";
      // The expected text comes from the shared writer, so this checks that the encoder agrees
      // with it; the literal escapes are checked in the tables above.
      AppendJsonString(want, text);
      want += "}";
      EXPECT_EQ(One(GroupDTO{"g", text}), want);
    }
  }
}

TEST(UploadRecordsTest, LongTextsAndAppendingKeepEveryByte) {
  // Far beyond the size the encoder expects per record, escapes included.
  std::vector<LedgerDTO> items(3);
  std::string want = "prefix[";
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].TallyGUID = std::to_string(i);
    // Names grow to 70000, 140000 and 210000 letters, each followed by characters that need
    // escaping or take several bytes.
    items[i].Name = std::string(70000 * (i + 1), 'n') + "<&>\u00e9";
    // Gives 0 for the first record, which must still be written, and tiny values in exponent range
    // for the others.
    items[i].ClosingBalance = 1e-7 * static_cast<double>(i);
    if (i > 0) want += ",";
    want += R"({"tallyGuid":")" + items[i].TallyGUID + R"(","name":)";
    AppendJsonString(want, items[i].Name);
    want += R"(,"closingBalance":)";
    AppendJsonNumber(want, *items[i].ClosingBalance);
    want += "}";
  }
  want += "]";

  std::string out = "prefix";
  // Stops here on an error, as out would then hold only part of the list. The text already in out
  // must survive in front of it.
  ASSERT_OK(AppendItems(out, std::span<const LedgerDTO>(items)));
  EXPECT_EQ(out, want);
}

TEST(UploadRecordsTest, NonFiniteNumbersFailTheEncoding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  VouchersBatch vouchers;
  // The first voucher stays valid, so the error has to surface from a nested entry after one
  // record has already been encoded.
  vouchers.Items.resize(2);
  vouchers.Items[1].Entries =
      std::vector<VoucherEntryDTO>{{"l", "L", "Dr", nan}};
  FinancialsBatch fin;
  fin.Statement = JsonObject{{"x", JsonArray{-inf}}};
  LedgersBatch ledgers;
  ledgers.Items = {{"g", "L"}};
  ledgers.Items[0].ClosingBalance = inf;

  for (const Result<std::string>& r :
       {EncodeBatch(vouchers), EncodeBatch(fin), EncodeBatch(ledgers),
        EncodeItems(std::span<const LedgerDTO>(ledgers.Items))}) {
    // Must be an ASSERT: the next lines read the error, which a successful result does not have.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kUnsupportedValue)) << r.error().text();
    EXPECT_NE(r.error().text().find("json: unsupported value: "),
              std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::cloud
