/*
 * Checks the master parsers, the choice of GST details, refusals, the AlterID chunk planner and
 * the synthetic GUIDs. The parser tests feed small XML answers written in place and compare the
 * fields of the records that come back, mostly unwrapping the result with Must. GstEntry and Rate
 * build the nested GST elements for the stock item test, the one test here that depends on the
 * current date. The planner test runs a table of cases.
 */
#include "tally/masters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tally/masters_internal.h"
#include "tally/values.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

// Unwraps a parser's result. A failed one is recorded as a test failure and gives an empty vector,
// so callers check the size with ASSERT_EQ before they index.
template <typename T>
std::vector<T> Must(Result<std::vector<T>> r) {
  EXPECT_OK(r);
  return r.ok() ? std::move(r).value() : std::vector<T>{};
}

// Of the three COMPANY elements the first has its name as an attribute, the second as a child, and
// the third has none and must be dropped. The spaces around the registration number, GUID and
// ALTVCHID check the trimming.
TEST(MastersTest, CompaniesSkipCMPINFOCountsAndNamelessElements) {
  const auto companies = Must(ParseCompanies(
      "<ENVELOPE><BODY><DATA><COLLECTION>"
      "<COMPANY NAME=\"Acme &amp; Sons\"><GSTREGISTRATIONNUMBER> "
      "27AAACA1234A1Z5 "
      "</GSTREGISTRATIONNUMBER><PRIORSTATENAME>Maharashtra</PRIORSTATENAME>"
      "<BOOKSFROM>20230401</BOOKSFROM><GUID> c0ffee-1 </GUID>"
      "<ALTVCHID> 4711</ALTVCHID></COMPANY>"
      "<COMPANY><NAME>Caf\xc3\xa9 Ltd</NAME></COMPANY>"
      "<COMPANY><GSTREGISTRATIONNUMBER>x</GSTREGISTRATIONNUMBER></COMPANY>"
      "</COLLECTION></DATA></BODY></ENVELOPE>"));
  ASSERT_EQ(companies.size(), 2u);
  EXPECT_EQ(companies[0].Name, "Acme & Sons");
  EXPECT_EQ(companies[0].GstRegistrationNumber, "27AAACA1234A1Z5");
  EXPECT_EQ(companies[0].PriorStateName, "Maharashtra");
  EXPECT_EQ(companies[0].BooksFrom, "20230401");
  EXPECT_EQ(companies[0].GUID, "c0ffee-1");
  EXPECT_EQ(companies[0].LastVoucherAlterID, 4711);
  // The second company has no ALTVCHID, which must read as 0.
  EXPECT_EQ(companies[1].LastVoucherAlterID, 0);
  EXPECT_EQ(companies[1].Name, "Caf\xc3\xa9 Ltd");
}

// The first ledger has its own GSTIN empty and takes the number from its second registration
// entry, as the first one is empty too. The second ledger covers the fallbacks for GUID, name and
// GSTIN. The third has a GUID but an empty name, so it is dropped.
TEST(MastersTest, LedgersReadEveryFieldAndFallBacks) {
  const auto ledgers = Must(ParseLedgers(
      "<ENVELOPE><BODY><DATA><COLLECTION>\r\n"
      "<LEDGER NAME=\"Sharma Traders\" RESERVEDNAME=\"\">\r\n"
      " <ADDRESS.LIST TYPE=\"String\"><ADDRESS>12 MG Road</ADDRESS>"
      "<ADDRESS> </ADDRESS><ADDRESS>Pune</ADDRESS></ADDRESS.LIST>\r\n"
      " <GUID>g-1</GUID><PARENT>Sundry Debtors</PARENT><GSTIN></GSTIN>"
      "<LEDGSTREGDETAILS.LIST><GSTIN></GSTIN></LEDGSTREGDETAILS.LIST>"
      "<LEDGSTREGDETAILS.LIST><GSTIN>27ABCDE1234F1Z5</GSTIN>"
      "</LEDGSTREGDETAILS.LIST>"
      "<PRIORSTATENAME>Maharashtra</PRIORSTATENAME><PINCODE>411001</PINCODE>"
      "<LEDGERCONTACT>R Sharma</LEDGERCONTACT><LEDGERPHONE>020-1234"
      "</LEDGERPHONE><LEDGERMOBILE> </LEDGERMOBILE><EMAIL>a@b.in</EMAIL>"
      "<INCOMETAXNUMBER>ABCDE1234F</INCOMETAXNUMBER>"
      "<OPENINGBALANCE>-1,500.00</OPENINGBALANCE><CLOSINGBALANCE></"
      "CLOSINGBALANCE>"
      "</LEDGER>\r\n"
      "<LEDGER><NAME> Cash </NAME><PARTYGSTIN>29X</PARTYGSTIN>"
      "<LEDGERMOBILE>98</LEDGERMOBILE><LEDGERPHONE>11</LEDGERPHONE>"
      "<CLOSINGBALANCE>250.00 Cr</CLOSINGBALANCE></LEDGER>"
      "<LEDGER NAME=\"\"><GUID>nameless</GUID></LEDGER>"
      "</COLLECTION></DATA></BODY></ENVELOPE>"));
  ASSERT_EQ(ledgers.size(), 2u);
  const Ledger& a = ledgers[0];
  EXPECT_EQ(a.GUID, "g-1");
  EXPECT_EQ(a.Name, "Sharma Traders");
  EXPECT_EQ(a.Parent, "Sundry Debtors");
  EXPECT_EQ(a.Gstin, "27ABCDE1234F1Z5");
  EXPECT_EQ(a.State, "Maharashtra");
  EXPECT_EQ(a.Pincode, "411001");
  // The blank ADDRESS between the two lines leaves no empty row.
  EXPECT_EQ(a.Address, "12 MG Road\nPune");
  EXPECT_EQ(a.ContactPerson, "R Sharma");
  // The mobile number is only a space, so the phone number is used.
  EXPECT_EQ(a.Phone, "020-1234");
  EXPECT_EQ(a.Email, "a@b.in");
  EXPECT_EQ(a.Pan, "ABCDE1234F");
  EXPECT_EQ(a.OpeningBalance, -1500);
  // An empty element gives no value, which is not the same as a balance of 0.
  EXPECT_EQ(a.ClosingBalance, std::nullopt);
  const Ledger& b = ledgers[1];
  // The GUID is built from the trimmed, lower-cased name, while Name below keeps its capital.
  EXPECT_EQ(b.GUID, "kvc:ledger:cash");
  EXPECT_EQ(b.Name, "Cash");
  EXPECT_EQ(b.Gstin, "29X");
  // Both numbers are filled here, and the mobile one wins although 11 is also given.
  EXPECT_EQ(b.Phone, "98");
  EXPECT_EQ(b.ClosingBalance, -250);
}

// The elements sit directly under ENVELOPE here, without the BODY, DATA and COLLECTION levels, as
// the parsers find them at any depth.
TEST(MastersTest, GroupsTypesAndCostCentres) {
  const auto groups = Must(
      ParseGroups("<ENVELOPE><GROUP NAME=\"Sundry Debtors\"><GUID>gd</GUID>"
                  "<PARENT>Current Assets</PARENT></GROUP></ENVELOPE>"));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].GUID, "gd");
  EXPECT_EQ(groups[0].Parent, "Current Assets");
  const auto types = Must(ParseVoucherTypes(
      "<ENVELOPE><VOUCHERTYPE NAME=\"Sales GST\"><PARENT>Sales</PARENT>"
      "</VOUCHERTYPE></ENVELOPE>"));
  ASSERT_EQ(types.size(), 1u);
  // The space inside the name stays; only outer spaces are trimmed.
  EXPECT_EQ(types[0].GUID, "kvc:vouchertype:sales gst");
  const auto centres = Must(ParseCostCentres(
      "<ENVELOPE><COSTCENTRE NAME=\"Pune\"><CATEGORY>Primary Cost Category"
      "</CATEGORY><GUID>c1</GUID></COSTCENTRE></ENVELOPE>"));
  ASSERT_EQ(centres.size(), 1u);
  EXPECT_EQ(centres[0].Category, "Primary Cost Category");
}

// The rates go one level deeper, inside STATEWISEDETAILS.LIST, so the reader has to search below
// the entry's direct children. An empty `from` makes an undated entry.
std::string GstEntry(const std::string& from, const std::string& hsn,
                     const std::string& rates) {
  return "<GSTDETAILS.LIST><APPLICABLEFROM>" + from +
         "</APPLICABLEFROM><HSNCODE>" + hsn + "</HSNCODE>" +
         "<STATEWISEDETAILS.LIST>" + rates + "</STATEWISEDETAILS.LIST>" +
         "</GSTDETAILS.LIST>";
}

// The space before the rate checks that it is trimmed before it is read.
std::string Rate(const std::string& head, const std::string& rate) {
  return "<RATEDETAILS.LIST><GSTRATEDUTYHEAD>" + head +
         "</GSTRATEDUTYHEAD><GSTRATE> " + rate +
         "</GSTRATE></RATEDETAILS.LIST>";
}

TEST(MastersTest, StockItemsTakeTheGstDetailsThatApplyNow) {
  // The date comes from the clock because ParseStockItems reads the current time itself. 1 April
  // of next year is still ahead whenever the test runs; a fixed date would one day start to apply.
  const int next_year = static_cast<int>(DateOf(Time::Now()).year()) + 1;
  const std::string future = std::to_string(next_year) + "0401";
  const auto items = Must(ParseStockItems(
      "<ENVELOPE><STOCKITEM NAME=\"Widget\"><PARENT>Parts</PARENT>"
      "<BASEUNITS>Nos</BASEUNITS><HSNCODE>0000</HSNCODE><GSTRATE>5</GSTRATE>" +
      GstEntry("20170401", "8471", Rate("IGST", "28")) +
      GstEntry("20191001", "8473",
               Rate("CGST", "9") + Rate("SGST/UTGST", "9") +
                   Rate("UTGST", "4") + Rate("Cess", "1")) +
      GstEntry(future, "9999", Rate("IGST", "40")) +
      "<CLOSINGBALANCE> 12.5 Nos</CLOSINGBALANCE><CLOSINGVALUE>1,250.00"
      "</CLOSINGVALUE><CLOSINGRATE>100.00/Nos</CLOSINGRATE>"
      "<OPENINGVALUE></OPENINGVALUE></STOCKITEM>"
      "<STOCKITEM NAME=\"Plain\"><GSTRATE>0</GSTRATE></STOCKITEM>"
      "<STOCKITEM NAME=\"Inter\">" +
      GstEntry("", "1001", Rate("IGST", "18") + Rate("CGST", "9")) +
      "<HSNDETAILS.LIST><APPLICABLEFROM>20200101</APPLICABLEFROM>"
      "<HSNCODE>2002</HSNCODE></HSNDETAILS.LIST></STOCKITEM></ENVELOPE>"));
  ASSERT_EQ(items.size(), 3u);
  // The 2019 entry replaces the 2017 one, and next year's is skipped. CGST 9 plus the larger of 9
  // and 4 gives 18. The IGST 28 of the older entry must not leak in, and the plain HSNCODE 0000
  // and GSTRATE 5 go unused.
  const StockItem& w = items[0];
  EXPECT_EQ(w.HsnCode, "8473");
  EXPECT_EQ(w.GstRate, 18);
  EXPECT_EQ(w.Unit, "Nos");
  EXPECT_EQ(w.ClosingQty, 12.5);
  EXPECT_EQ(w.ClosingValue, 1250);
  EXPECT_EQ(w.ClosingRate, 100);
  EXPECT_EQ(w.OpeningValue, std::nullopt);
  EXPECT_EQ(w.GUID, "kvc:stockitem:widget");
  const StockItem& p = items[1];
  EXPECT_EQ(p.GstRate, 0) << "a readable GSTRATE of zero counts";
  EXPECT_EQ(p.ClosingQty, std::nullopt);
  EXPECT_EQ(p.HsnCode, "");
  // Code and rate come from different entries: the code from the HSN entry dated 2020, the rate
  // from the undated GST entry, because HSNDETAILS.LIST is not searched for rates.
  const StockItem& i = items[2];
  EXPECT_EQ(i.GstRate, 18) << "IGST wins";
  EXPECT_EQ(i.HsnCode, "2002") << "a dated HSN entry beats an undated one";
}

// Covers the refusal and the cases that look like one. The LINEERROR text is what makes the first
// answer a refusal; the STATUS of 0 is not consulted.
TEST(MastersTest, RefusedCollectionIsAnErrorNotAnEmptyList) {
  Result<std::vector<Ledger>> refused = ParseLedgers(
      "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER>"
      "<BODY><DATA><LINEERROR>Could not find Company 'Acme'</LINEERROR>"
      "</DATA></BODY></ENVELOPE>");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "tally refused the request: Could not find Company 'Acme'");
  // A message inside CMPINFO, or next to real objects, is no refusal.
  EXPECT_TRUE(Must(ParseLedgers("<ENVELOPE><CMPINFO><ERRORMSG>x</ERRORMSG>"
                                "</CMPINFO></ENVELOPE>"))
                  .empty());
  // One group was read, so the ERRORMSG beside it is not looked at.
  EXPECT_EQ(Must(ParseGroups("<ENVELOPE><ERRORMSG>partial</ERRORMSG>"
                             "<GROUP NAME=\"G\"/></ENVELOPE>"))
                .size(),
            1u);
  // A lone 0xe9 byte is not valid UTF-8, so the error here comes from the XML reader and not from
  // a refusal.
  EXPECT_FALSE(ParseCompanies("<A>caf\xe9</A>").ok());
}

// Four elements give two ids: 12 from a child, 7 from an attribute, while 0 and the unreadable "x"
// are dropped.
TEST(MastersTest, AlterIDPassKeepsPositiveIds) {
  Result<AlterIDPassResult> r = ParseAlterIDPass(
      "<ENVELOPE><LEDGER NAME=\"a\"><ALTERID> 12</ALTERID></LEDGER>"
      "<LEDGER NAME=\"b\" ALTERID=\"7\"/><LEDGER NAME=\"c\"><ALTERID>0"
      "</ALTERID></LEDGER><LEDGER NAME=\"d\"><ALTERID>x</ALTERID></LEDGER>"
      "</ENVELOPE>",
      "LEDGER");
  ASSERT_OK(r);
  // The ids keep the order of the answer; PlanAlterIDChunks sorts its own copy.
  EXPECT_EQ(r->ids, (std::vector<int64_t>{12, 7}));
  // Elements without a usable id still count as seen.
  EXPECT_EQ(r->seen, 4u);
}

// The first case is unsorted on purpose, and its three 9s stretch a chunk of 2 to 4. With 7, 7, 7
// and size 1 the run reaches the end, so a single open chunk remains. With 1, 1, 2, 2 and size 1
// each pair stays together.
TEST(MastersTest, PlanAlterIDChunksNeverSplitsEqualIds) {
  struct Case {
    std::vector<int64_t> ids;
    // A size of 0 means one chunk for everything. INT64_MAX checks that the planner compares
    // before it adds, as start + size could overflow.
    int64_t size;
    // Each chunk is written as Lo, Hi, Count.
    std::vector<AlterIDChunk> want;
  } cases[] = {
      {{5, 3, 9, 9, 9, 12, 1}, 2, {{0, 3, 2}, {3, 9, 4}, {9, 0, 1}}},
      {{7, 7, 7}, 1, {{0, 0, 3}}},
      {{1, 2, 3, 4}, 2, {{0, 2, 2}, {2, 0, 2}}},
      {{1, 2, 3, 4}, 4, {{0, 0, 4}}},
      {{1, 2, 3, 4, 5}, 2, {{0, 2, 2}, {2, 4, 2}, {4, 0, 1}}},
      {{}, 10, {{0, 0, 0}}},
      {{4, 5}, 0, {{0, 0, 2}}},
      {{4, 5}, INT64_MAX, {{0, 0, 2}}},
      {{1, 1, 2, 2}, 1, {{0, 1, 2}, {1, 0, 2}}},
  };
  for (const Case& c : cases) {
    // Names the failing case, since all of them share the assertions below.
    SCOPED_TRACE(::testing::PrintToString(c.ids) + " size " +
                 std::to_string(c.size));
    const auto got = PlanAlterIDChunks(c.ids, c.size);
    // Must stop the test on a mismatch: the loop below indexes `want` by the length of `got`.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i])
          << "chunk " << i << ": {" << got[i].Lo << ", " << got[i].Hi << ", "
          << got[i].Count << "}";
    }
  }
}

// Covers both forms of the identifier, the readable one and the hashed one for long names.
TEST(MastersTest, SyntheticGUIDIsStableAndBounded) {
  EXPECT_EQ(SyntheticGUID("ledger", "  Cash "), "kvc:ledger:cash");
  // The capital É, two bytes in UTF-8, must become é, so lower-casing has to work on runes and not
  // on single bytes.
  EXPECT_EQ(SyntheticGUID("group", "\xc3\x89LAN"), "kvc:group:\xc3\xa9lan");
  // The prefix of 11 bytes and 70 letters make 81, above the limit of 64, so the hashed form is
  // used.
  const std::string long_name(70, 'N');
  const std::string g = SyntheticGUID("ledger", long_name);
  // The parts are "kvc:", "ledger", ":" and the 24 digits, 35 bytes in all.
  EXPECT_EQ(g.size(), 4 + 6 + 1 + 24u);
  EXPECT_EQ(g.substr(0, 11), "kvc:ledger:");
  // Small and capital letters give the same result because the name is lower-cased before it is
  // hashed.
  EXPECT_EQ(g, SyntheticGUID("ledger", std::string(70, 'n')));
  EXPECT_NE(g, SyntheticGUID("group", long_name));
  // sha256("kvc:ledger:" + 70 x "n"), first 24 hex digits.
  EXPECT_EQ(g, "kvc:ledger:31fa5b1364797f7da8dc3a74");
  EXPECT_EQ(orSynthetic(" g1 ", "ledger", "Cash"), "g1");
  // A GUID of spaces counts as missing.
  EXPECT_EQ(orSynthetic(" ", "ledger", "Cash"), "kvc:ledger:cash");
  // Told apart from Tally's own GUIDs, whatever the kind or length.
  EXPECT_TRUE(IsSyntheticGUID(g));
  EXPECT_TRUE(IsSyntheticGUID(SyntheticGUID("costcentre", "Main")));
  // A GUID in the usual hyphenated form does not start with "kvc:".
  EXPECT_FALSE(
      IsSyntheticGUID("a3e798d4-0aa2-4288-0ce2-084ef9e6cfe7-0000049a"));
}

}  // namespace
}  // namespace korvane::tally
