/*
 * Checks that Tally's voucher XML turns into the expected Voucher records, whether the answer is
 * parsed whole by ParseVouchers or arrives in pieces through VoucherStream. The sales answer is
 * first checked field by field on the whole-answer path, and that path then serves as the
 * yardstick for the stream. StreamIn is the usual driver of the stream tests: it feeds pieces
 * until one fails, calls Finish only if none did, and returns what the sink took. Further tests
 * cover refusals, cut-off answers, a failing sink, the memory held and the small helpers.
 */
#include "tally/vouchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_client.h"
#include "tally/encoding.h"
#include "tally/masters.h"
#include "tally/values.h"
#include "tally/vouchers_internal.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

// A sales voucher as Tally exports it: party line negative (a debit) and
// deemed positive, sales and tax lines positive (credits).
constexpr const char* kSales = R"(<ENVELOPE>
 <HEADER><VERSION>1</VERSION></HEADER>
 <BODY><DESC><CMPINFO><VOUCHER>3</VOUCHER></CMPINFO></DESC><DATA><COLLECTION>
  <VOUCHER REMOTEID="r1" VCHKEY="k1" VCHTYPE="Sales" ACTION="Create">
   <DATE>20240402</DATE>
   <GUID>guid-1</GUID>
   <NARRATION>Being goods sold &amp; delivered&#13;&#10;Lot 4</NARRATION>
   <VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>
   <REFERENCE>PO-77</REFERENCE>
   <VOUCHERNUMBER>S/001</VOUCHERNUMBER>
   <PARTYLEDGERNAME>Sharma Traders</PARTYLEDGERNAME>
   <ISCANCELLED>No</ISCANCELLED>
   <ISOPTIONAL>No</ISOPTIONAL>
   <ALTERID> 120</ALTERID>
   <IRN>irn-abc</IRN><IRNACKNO>1123</IRNACKNO><IRNACKDATE>3-Apr-2024</IRNACKDATE>
   <IRNQRCODE>qr</IRNQRCODE><IRNCANCELLED>No</IRNCANCELLED>
   <BASICSHIPPEDBY>Road</BASICSHIPPEDBY><FINALDESTINATION>Goa</FINALDESTINATION>
   <EWAYBILLDETAILS.LIST><EWAYBILLNUMBER></EWAYBILLNUMBER><EWAYBILLNO>EWB1</EWAYBILLNO></EWAYBILLDETAILS.LIST>
   <ALLLEDGERENTRIES.LIST>
    <OLDAUDITENTRYIDS.LIST TYPE="Number"><OLDAUDITENTRYIDS>-1</OLDAUDITENTRYIDS></OLDAUDITENTRYIDS.LIST>
    <LEDGERNAME>Sharma Traders</LEDGERNAME>
    <ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>
    <AMOUNT>-1180.00</AMOUNT>
   </ALLLEDGERENTRIES.LIST>
   <ALLLEDGERENTRIES.LIST>
    <LEDGERNAME>Sales</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>
    <AMOUNT>1,000.00</AMOUNT>
    <CATEGORYALLOCATIONS.LIST><CATEGORY>Primary</CATEGORY>
     <COSTCENTREALLOCATIONS.LIST><NAME></NAME></COSTCENTREALLOCATIONS.LIST>
     <COSTCENTREALLOCATIONS.LIST><NAME>Pune</NAME><AMOUNT>1000</AMOUNT></COSTCENTREALLOCATIONS.LIST>
    </CATEGORYALLOCATIONS.LIST>
   </ALLLEDGERENTRIES.LIST>
   <ALLLEDGERENTRIES.LIST><LEDGERNAME>Output IGST</LEDGERNAME><AMOUNT>180.00</AMOUNT></ALLLEDGERENTRIES.LIST>
   <ALLLEDGERENTRIES.LIST><LEDGERNAME></LEDGERNAME><AMOUNT>5</AMOUNT></ALLLEDGERENTRIES.LIST>
   <LEDGERENTRIES.LIST><LEDGERNAME>Ignored</LEDGERNAME><AMOUNT>1</AMOUNT></LEDGERENTRIES.LIST>
   <ALLINVENTORYENTRIES.LIST>
    <STOCKITEMNAME>Widget &amp; Co</STOCKITEMNAME>
    <RATE>100.00/Nos</RATE><DISCOUNT> 5 %</DISCOUNT>
    <AMOUNT>1000.00</AMOUNT>
    <ACTUALQTY> -5 Nos</ACTUALQTY><BILLEDQTY> -10 Nos</BILLEDQTY>
    <BATCHALLOCATIONS.LIST><GODOWNNAME>Main Location</GODOWNNAME><BATCHNAME>primary batch</BATCHNAME></BATCHALLOCATIONS.LIST>
    <BATCHALLOCATIONS.LIST><GODOWNNAME>Other</GODOWNNAME><BATCHNAME>B2</BATCHNAME></BATCHALLOCATIONS.LIST>
   </ALLINVENTORYENTRIES.LIST>
   <ALLINVENTORYENTRIES.LIST>
    <STOCKITEMNAME>Bolt</STOCKITEMNAME><GODOWNNAME>Store</GODOWNNAME>
    <RATE>abc</RATE><AMOUNT>-20.00</AMOUNT><BILLEDQTY>2 Nos</BILLEDQTY>
    <BATCHALLOCATIONS.LIST><GODOWNNAME>Ignored</GODOWNNAME><BATCHNAME> Lot 9 </BATCHNAME></BATCHALLOCATIONS.LIST>
   </ALLINVENTORYENTRIES.LIST>
  </VOUCHER>
  <VOUCHER><GUID>guid-2</GUID><VOUCHERTYPENAME></VOUCHERTYPENAME></VOUCHER>
  <VOUCHER VCHTYPE="Journal"><GUID>guid-3</GUID><DATE>bad</DATE><ALTERID>x</ALTERID>
   <IRN>irn</IRN><IRNCANCELLED>Yes</IRNCANCELLED>
   <EWAYBILLDETAILS.LIST><EWAYBILLNUMBER>E</EWAYBILLNUMBER></EWAYBILLDETAILS.LIST>
   <LEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME><AMOUNT>0</AMOUNT><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE></LEDGERENTRIES.LIST>
   <LEDGERENTRIES.LIST><LEDGERNAME>B</LEDGERNAME><AMOUNT>0</AMOUNT><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE></LEDGERENTRIES.LIST>
  </VOUCHER>
  <VOUCHER VCHTYPE="Receipt"><VOUCHERTYPENAME>Receipt</VOUCHERTYPENAME></VOUCHER>
 </COLLECTION></DATA></BODY></ENVELOPE>)";

TEST(VouchersTest, ReadsASalesVoucherWithItsLines) {
  Result<std::vector<Voucher>> parsed = ParseVouchers(std::string(kSales));
  ASSERT_OK(parsed);
  const std::vector<Voucher>& vs = *parsed;
  // The answer has five VOUCHER elements. The one inside CMPINFO and the Receipt carry no GUID,
  // and guid-2 has an empty type name and no VCHTYPE to fall back on, which leaves guid-1 and
  // guid-3.
  ASSERT_EQ(vs.size(), 2u) << "no GUID or no type name: skipped";
  const Voucher& v = vs[0];
  EXPECT_EQ(v.GUID, "guid-1");
  EXPECT_EQ(v.VoucherTypeName, "Sales");
  EXPECT_EQ(v.VoucherNumber, "S/001");
  EXPECT_EQ(FormatDate(v.Date), "2-Apr-2024");
  // The numeric references 13 and 10 must come through as a real CR LF pair, not folded into a
  // single newline.
  EXPECT_EQ(v.Narration, "Being goods sold & delivered\r\nLot 4");
  EXPECT_EQ(v.PartyLedgerName, "Sharma Traders");
  EXPECT_EQ(v.Reference, "PO-77");
  // The source text is " 120", so the number has to be read past its leading space.
  EXPECT_EQ(v.AlterID, 120);
  EXPECT_FALSE(v.IsCancelled);
  EXPECT_FALSE(v.AlteredAt.has_value());
  EXPECT_EQ(v.IRN, "irn-abc");
  EXPECT_EQ(v.IRNAckNo, "1123");
  ASSERT_TRUE(v.IRNAckDate.has_value());
  EXPECT_EQ(FormatDate(*v.IRNAckDate), "3-Apr-2024");
  EXPECT_EQ(v.IRNQRCode, "qr");
  // EWAYBILLNUMBER is present but empty in this voucher; the value has to come from EWAYBILLNO
  // beside it.
  EXPECT_EQ(v.EWayBillNo, "EWB1");
  EXPECT_EQ(v.ShippedBy, "Road");
  EXPECT_EQ(v.FinalDestination, "Goa");

  // Four ALLLEDGERENTRIES lines are given, but the one with an empty ledger name is dropped. The
  // LEDGERENTRIES line is not read at all, because the ALLLEDGERENTRIES list already has entries.
  ASSERT_EQ(v.LedgerEntries.size(), 3u);
  EXPECT_EQ(v.LedgerEntries[0].LedgerName, "Sharma Traders");
  EXPECT_EQ(v.LedgerEntries[0].Direction, DrCr::Debit);
  EXPECT_EQ(v.LedgerEntries[0].Amount, 1180);
  EXPECT_EQ(v.LedgerEntries[1].Direction, DrCr::Credit);
  EXPECT_EQ(v.LedgerEntries[1].Amount, 1000);
  // The first cost centre allocation has an empty name, so the next one that has a name is used.
  EXPECT_EQ(v.LedgerEntries[1].CostCentre, "Pune");
  // This line has no ISDEEMEDPOSITIVE, so only the sign of its amount can tell the direction: a
  // positive 180.00 is a credit.
  EXPECT_EQ(v.LedgerEntries[2].Direction, DrCr::Credit);
  EXPECT_EQ(v.LedgerEntries[2].Amount, 180);
  // One debit of 1180 stands against credits of 1000 + 180, so both totals agree and either gives
  // the amount.
  EXPECT_EQ(v.Amount, 1180);

  ASSERT_EQ(v.InventoryEntries.size(), 2u);
  const InventoryEntry& w = v.InventoryEntries[0];
  EXPECT_EQ(w.StockItemName, "Widget & Co");
  // The actual quantity " -5 Nos" wins over the billed " -10 Nos"; the sign and the unit are
  // dropped from both.
  EXPECT_EQ(w.Quantity, 5);
  EXPECT_EQ(w.Rate, 100);
  EXPECT_EQ(w.Amount, 1000);
  // Godown and batch come from the first of the two batch allocations; "primary batch" is Tally's
  // default and reads as empty.
  EXPECT_EQ(w.Godown, "Main Location");
  EXPECT_EQ(w.BatchName, "");
  EXPECT_EQ(w.DiscountPercent, 5);
  EXPECT_EQ(w.BilledQuantity, 10);
  const InventoryEntry& b = v.InventoryEntries[1];
  EXPECT_EQ(b.Quantity, 2) << "billed quantity stands in for the actual";
  // The rate "abc" is no number and reads as 0 without failing the voucher.
  EXPECT_EQ(b.Rate, 0);
  EXPECT_EQ(b.Amount, 20);
  // The item's own GODOWNNAME wins over the one in its batch allocation, while the batch name
  // still comes from the allocation, trimmed.
  EXPECT_EQ(b.Godown, "Store");
  EXPECT_EQ(b.BatchName, "Lot 9");
  EXPECT_EQ(b.DiscountPercent, std::nullopt);
}

// Line amounts that drift when added as doubles still give a voucher total
// that is exact to the paisa.
TEST(VouchersTest, TotalIsExactToThePaisa) {
  // Two credits, 1000.10 and 0.20, are set against one debit of 1000.30. The larger total is
  // taken, so a credit sum that drifted even slightly above 1000.30 would be the one reported.
  std::string xml =
      "<ENVELOPE><VOUCHER VCHTYPE=\"Sales\"><DATE>20240402</DATE>"
      "<GUID>g</GUID><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
      "<ALTERID>1</ALTERID>";
  for (const char* a : {"1000.10", "0.20"}) {
    xml += std::string(
               "<ALLLEDGERENTRIES.LIST><LEDGERNAME>L</LEDGERNAME>"
               "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>") +
           a + "</AMOUNT></ALLLEDGERENTRIES.LIST>";
  }
  xml +=
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>P</LEDGERNAME>"
      "<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><AMOUNT>-1000.30</AMOUNT>"
      "</ALLLEDGERENTRIES.LIST></VOUCHER></ENVELOPE>";
  auto vouchers = ParseVouchers(xml);
  ASSERT_OK(vouchers);
  ASSERT_EQ(vouchers->size(), 1u);
  // Compared exactly on purpose; a tolerant comparison would hide the drift this test looks for.
  EXPECT_EQ((*vouchers)[0].Amount, 1000.30);
}

TEST(VouchersTest, FallbacksAndCancelledEInvoice) {
  Result<std::vector<Voucher>> parsed = ParseVouchers(std::string(kSales));
  ASSERT_OK(parsed);
  const Voucher& j = (*parsed)[1];
  // The second record is guid-3, a voucher made of unreadable or missing values.
  EXPECT_EQ(j.VoucherTypeName, "Journal") << "from the VCHTYPE attribute";
  EXPECT_TRUE(j.Date.IsZero());
  EXPECT_EQ(j.AlterID, 0);
  // IRNCANCELLED is Yes, which blanks the e-way bill number as well as the IRN, although both are
  // filled in the XML.
  EXPECT_EQ(j.IRN, "");
  EXPECT_EQ(j.EWayBillNo, "");
  ASSERT_EQ(j.LedgerEntries.size(), 2u);
  // Both amounts are 0 and have no sign to go by, so the directions can only come from
  // ISDEEMEDPOSITIVE.
  EXPECT_EQ(j.LedgerEntries[0].Direction, DrCr::Debit);
  EXPECT_EQ(j.LedgerEntries[1].Direction, DrCr::Credit);
  EXPECT_EQ(j.Amount, 0);
}

TEST(VouchersTest, RefusalAndEmptyAnswers) {
  Result<std::vector<Voucher>> refused = ParseVouchers(std::string(
      "<ENVELOPE><BODY><DATA><LINEERROR>Memory Access Violation</LINEERROR>"
      "</DATA></BODY></ENVELOPE>"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "tally refused the request: Memory Access Violation");
  // An ERRORMSG inside CMPINFO is not a refusal, so this answer is a success with no vouchers.
  Result<std::vector<Voucher>> empty = ParseVouchers(std::string(
      "<ENVELOPE><BODY><DESC><CMPINFO><ERRORMSG/></CMPINFO></DESC><DATA>"
      "<COLLECTION/></DATA></BODY></ENVELOPE>"));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

// Feeds `answer` to a VoucherStream in pieces of `piece` bytes.
struct Streamed {
  std::vector<Voucher> vouchers;
  // The first error from Feed, else the result of Finish.
  Status status;
  size_t peak = 0;
};
// The piece size must be above 0, or the loop would not advance. The last piece may be shorter,
// since substr stops at the end, and an empty answer goes straight to Finish.
Streamed StreamIn(std::string_view answer, size_t piece) {
  Streamed out;
  // The sink writes into out by reference, so out is declared first and outlives the stream.
  VoucherStream stream([&](Voucher v) {
    out.vouchers.push_back(std::move(v));
    return OkStatus();
  });
  for (size_t i = 0; i < answer.size() && out.status.ok(); i += piece) {
    out.status = stream.Feed(answer.substr(i, piece));
  }
  if (out.status.ok()) out.status = stream.Finish();
  out.peak = stream.peak_held();
  return out;
}

// Markup that is easy to cut badly: a comment, CDATA and a declaration
// around and inside vouchers, a voucher inside a voucher, a missing end
// tag closed by the voucher's own, attributes without quotes.
constexpr const char* kAwkward =
    R"(<?xml version="1.0"?><!DOCTYPE x [<!ELEMENT x ANY>]>
<ENVELOPE><!-- a <VOUCHER> in a comment --><BODY><DATA>
 <VOUCHER VCHTYPE=Payment><GUID>g-1</GUID><NARRATION><![CDATA[a <b> & c]]> d &lt; e</NARRATION>
  <ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>12.50
  <VOUCHER><GUID>g-2</GUID><VOUCHERTYPENAME>Inner</VOUCHERTYPENAME></VOUCHER>
 </VOUCHER>
 <VOUCHER VCHTYPE="Receipt" /><VOUCHER VCHTYPE='Sales'><GUID>g-3</GUID></VOUCHER>
</DATA></BODY></ENVELOPE>
)";

// Tally's quirks in one answer: control bytes, bare ampersands, references
// to characters XML forbids, and ISO-8859-1 ("Caf\xe9").
constexpr const char* kQuirks =
    "<ENVELOPE><BODY><DATA><VOUCHER VCHTYPE=\"Sales\"><GUID>q-1</GUID>"
    "<NARRATION>Tom & Jerry\x01\x02 &#1; &amp; Caf\xe9 &#x41;</NARRATION>"
    "<ALLLEDGERENTRIES.LIST><LEDGERNAME>R&D Caf\xe9</LEDGERNAME>"
    "<AMOUNT>-5</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>"
    "</DATA></BODY></ENVELOPE>";

// The same text as UTF-16 with its byte-order mark, as Tally saves files.
std::string Utf16LE(std::string_view ascii) {
  // The byte-order mark FF FE, then each character with its low byte first: "A" becomes 41 00.
  // This is right only for ASCII input, which kSales is.
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Tries every piece size from one byte up to the whole answer, so each tag, reference and UTF-16
// pair gets cut at some point. The stream takes the raw bytes, while the yardstick is sanitized
// first; the records must match in content and order. The work grows with the square of the
// answer's length, so keep the sample answers short.
TEST(VoucherStreamTest, EveryWayOfCuttingTheAnswerReadsAsTheWhole) {
  // Holds zero bytes, so its view below is made from the std::string, which knows its length, and
  // not from a C string.
  const std::string utf16 = Utf16LE(kSales);
  for (std::string_view answer :
       {std::string_view(kSales), std::string_view(kAwkward),
        std::string_view(kQuirks), std::string_view(utf16)}) {
    // The whole answer as the client used to clean and read it.
    Result<std::vector<Voucher>> whole =
        ParseVouchers(sanitizeTallyResponse(std::string(answer)));
    ASSERT_OK(whole);
    // Without this, two empty lists would agree and the comparison would prove nothing.
    ASSERT_FALSE(whole->empty());
    for (size_t piece = 1; piece <= answer.size(); ++piece) {
      SCOPED_TRACE(::testing::Message()
                   << answer.substr(0, 40) << " in pieces of " << piece);
      const Streamed got = StreamIn(answer, piece);
      ASSERT_OK(got.status);
      ASSERT_EQ(got.vouchers, *whole);
    }
  }
}

TEST(VoucherStreamTest, ACutOffAnswerIsAFailureNeverAShortList) {
  const std::string_view answer(kSales);
  const size_t end = answer.rfind('>') + 1;  // Trailing white space may go.
  // Starts at 0, an answer with no bytes at all, and goes up to the answer lacking only its final
  // ">". Each of these must fail as a lost connection, even where whole vouchers were already
  // handed over.
  for (size_t cut = 0; cut < end; ++cut) {
    SCOPED_TRACE(cut);
    const Streamed got = StreamIn(answer.substr(0, cut), 97);
    ASSERT_FALSE(got.status.ok());
    EXPECT_TRUE(Is(got.status.error(), net::kConnectionLost))
        << got.status.error().text();
  }
  EXPECT_EQ(StreamIn(answer.substr(0, 300), 1000).status.error().text(),
            "the answer ended after 300 bytes without its closing </ENVELOPE>: "
            "unexpected EOF");
  // The closing ">" of the top-level element is enough; nothing has to follow it.
  EXPECT_OK(StreamIn(answer.substr(0, end), 1000).status);
}

// A LINEERROR is preferred to an ERRORMSG even when it comes later, and an empty one gives its own
// element name as the text. A refusal between two vouchers lets the first through and holds back
// the second; one inside a VOUCHER counts too.
TEST(VoucherStreamTest, RefusalsAnywhereOutsideCMPINFO) {
  constexpr std::string_view kVoucher =
      "<VOUCHER VCHTYPE=\"Sales\"><GUID>g</GUID></VOUCHER>";
  struct Case {
    std::string data;  // Inside <ENVELOPE><BODY>...</BODY></ENVELOPE>.
    std::string want;  // Error text; empty: success.
    size_t vouchers;   // Handed over.
  } cases[] = {
      {"<DATA><LINEERROR>Could not find Company</LINEERROR></DATA>",
       "tally refused the request: Could not find Company", 0},
      {"<DATA>" + std::string(kVoucher) +
           "<LINEERROR>Out of memory</LINEERROR>" + std::string(kVoucher) +
           "</DATA>",
       "tally refused the request: Out of memory", 1},
      {"<ERRORMSG> first </ERRORMSG><DATA><LINEERROR>line</LINEERROR></DATA>",
       "tally refused the request: line", 0},
      {"<DATA><LINEERROR/></DATA>", "tally refused the request: LINEERROR", 0},
      {"<DATA><VOUCHER><ERRORMSG>inside</ERRORMSG></VOUCHER></DATA>",
       "tally refused the request: inside", 0},
      {"<DESC><CMPINFO><LINEERROR>x</LINEERROR><ERRORMSG/></CMPINFO></DESC>"
       "<DATA>" +
           std::string(kVoucher) + "</DATA>",
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // Pieces of 5 bytes split the refusal elements themselves across calls to Feed.
    const Streamed got =
        StreamIn("<ENVELOPE><BODY>" + c.data + "</BODY></ENVELOPE>", 5);
    // Checked for refused answers as well: vouchers read before the refusal have already reached
    // the sink.
    EXPECT_EQ(got.vouchers.size(), c.vouchers);
    if (c.want.empty()) {
      EXPECT_OK(got.status);
    } else {
      ASSERT_FALSE(got.status.ok());
      EXPECT_EQ(got.status.error().text(), c.want);
      // The kind matters as well as the text, because callers tell a refusal from a broken answer
      // by it.
      EXPECT_TRUE(Is(got.status.error(), kTallyRefused));
    }
  }
}

TEST(VoucherStreamTest, HoldsOneVoucherWhateverTheAnswersSize) {
  const std::string_view sales(kSales);
  // The trailing space skips the bare VOUCHER element in CMPINFO and finds the first one with
  // attributes.
  const size_t from = sales.find("<VOUCHER ");
  // 10 is the length of the closing VOUCHER tag, so the copy includes it.
  const size_t to = sales.find("</VOUCHER>", from) + 10;
  std::string answer = "<ENVELOPE><BODY><DATA>";
  for (int i = 0; i < 3000; ++i) answer += sales.substr(from, to - from);
  answer += "</DATA></BODY></ENVELOPE>";
  const Streamed got = StreamIn(answer, 64 << 10);
  ASSERT_OK(got.status);
  // The same GUID comes 3000 times and each copy is handed over: the stream does not remove
  // duplicates, its callers do where they need it.
  EXPECT_EQ(got.vouchers.size(), 3000u);
  // The pieces are 64 KiB, so the limit leaves 96 KiB for the voucher being read and does not grow
  // with the answer.
  EXPECT_LT(got.peak, size_t{160} << 10) << "of an answer of " << answer.size();

  // The sink's error ends the reading.
  int taken = 0;
  VoucherStream stream([&](Voucher) {
    return ++taken == 2 ? Status(Error("disk full")) : OkStatus();
  });
  // The whole answer goes in as one piece, so the error must stop the reading in the middle of a
  // piece: the sink is called twice, not 3000 times.
  Status fed = stream.Feed(answer);
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().text(), "disk full");
  EXPECT_EQ(taken, 2);
  // Finish repeats the sink's error, so a caller that looks only at Finish still learns of it.
  EXPECT_EQ(stream.Finish().error().text(), "disk full");
}

TEST(VouchersTest, HelperRules) {
  EXPECT_EQ(batchDisplayName(" PRIMARY BATCH "), "");
  // Only the exact default name is blanked; a name that merely starts with it is kept.
  EXPECT_EQ(batchDisplayName("Primary Batch 2"), "Primary Batch 2");
  Result<Document> doc =
      parseXML("<V><B>1</B><A>2</A><B>3</B><C><A>4</A></C></V>");
  ASSERT_OK(doc);
  // The root stands above the top-level element, so V is its first child.
  const Node v = doc->root().children()[0];
  // A comes first in the list and has one direct child; the A nested in C does not count, and the
  // two Bs are not added to it.
  EXPECT_EQ(preferChildren(v, {"A", "B"}).size(), 1u);
  // X has no children, so the choice falls to B, and both of its elements are returned.
  EXPECT_EQ(preferChildren(v, {"X", "B"}).size(), 2u);
  EXPECT_TRUE(preferChildren(v, {"X"}).empty());
}

}  // namespace
}  // namespace korvane::tally
