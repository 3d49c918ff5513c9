/*
 * Builds a synthetic XML voucher answer as plain text, without an XML library. The entry point
 * writes the envelope's head, adds vouchers numbered from 0 until the size is reached, then closes
 * the envelope. Each voucher draws its variable parts from one shared generator and derives the
 * rest from its number, so the order of the draws is part of the output: adding, removing or
 * moving one changes the bytes that follow. Text goes out as given, so values must already be
 * escaped for XML.
 */
#include "voucher_answer.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace korvane::bench {
namespace {

// A small deterministic generator (xorshift), so runs compare.
struct Rng {
  // The state must not be zero: the shifts and xors would then return zero for ever.
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1; n must be positive. The remainder is taken unsigned, so the result is never
  // negative. Keep to one draw within a call's arguments, since C++ does not fix the order in
  // which arguments are evaluated.
  int Below(int n) {
    return static_cast<int>(Next() % static_cast<uint64_t>(n));
  }
};

// The entries hold ready-made XML text and UTF-8 bytes. The lengths of this table and the next two
// are repeated as literals in the Below calls that pick from them: a longer table needs a larger
// literal to use its new entries, and a shorter one with the old literal would be read past its
// end.
constexpr const char* kParties[] = {
    "Sharma Traders",
    "Gupta &amp; Sons",
    "M/s Caf\xc3\xa9 Bombay",
    "Shree Ganesh Enterprises",
    "R K Distributors Pvt Ltd",
    "Naidu &amp; Co (Chennai)",
    "\xe0\xa4\xb6\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x80 Traders"};
constexpr const char* kItems[] = {"Widget 10mm", "Bolt M8 &amp; Nut",
                                  "Copper Wire 2.5 sqmm", "PVC Pipe 1 inch",
                                  "Steel Sheet 4x8"};
constexpr const char* kTypes[] = {"Sales", "Purchase", "Receipt", "Payment",
                                  "Journal"};

// The indent must not be negative, as the cast would turn it into a huge count.
void Line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<size_t>(indent), ' ');
  out += text;
  out += "\r\n";
}

// An empty value still gives an opening and a closing tag, not a self-closing one.
void Field(std::string& out, int indent, std::string_view tag,
           std::string_view value) {
  Line(out, indent, fmt::format("<{0}>{1}</{0}>", tag, value));
}

// The content is six spaces, so a reader meets whitespace text here rather than an element with
// nothing in it.
void EmptyList(std::string& out, int indent, std::string_view tag) {
  Line(out, indent, fmt::format("<{0}>      </{0}>", tag));
}

// Writes one side of a voucher's posting. The debit flag sets the minus sign and the three flags
// that go with it; ISPARTYLEDGER can follow it because Voucher debits only the party. The amount
// must not be negative, since the sign is written separately.
void LedgerLine(std::string& out, Rng& rng, std::string_view ledger,
                int64_t paise, bool debit, bool cost_centre) {
  Line(out, 6, "<ALLLEDGERENTRIES.LIST>");
  Line(out, 7, "<OLDAUDITENTRYIDS.LIST TYPE=\"Number\">");
  Field(out, 8, "OLDAUDITENTRYIDS", "-1");
  Line(out, 7, "</OLDAUDITENTRYIDS.LIST>");
  Field(out, 7, "LEDGERNAME", ledger);
  // XML 1.0 does not allow this character reference, so a strict parser needs the answer cleaned
  // first.
  Field(out, 7, "GSTCLASS", "&#4; Not Applicable");
  Field(out, 7, "ISDEEMEDPOSITIVE", debit ? "Yes" : "No");
  Field(out, 7, "LEDGERFROMITEM", "No");
  Field(out, 7, "REMOVEZEROENTRIES", "No");
  Field(out, 7, "ISPARTYLEDGER", debit ? "Yes" : "No");
  Field(out, 7, "ISLASTDEEMEDPOSITIVE", debit ? "Yes" : "No");
  Field(out, 7, "ISCAPVATTAXALTERED", "No");
  // Whole numbers avoid rounding, and the two-digit padding keeps small remainders right: 1234505
  // on the debit side gives -12345.05.
  Field(out, 7, "AMOUNT",
        fmt::format("{}{}.{:02}", debit ? "-" : "", paise / 100, paise % 100));
  Field(out, 7, "VATEXPAMOUNT",
        fmt::format("{}{}.{:02}", debit ? "-" : "", paise / 100, paise % 100));
  // The draw below happens only in this branch, so the flag also shifts the values drawn
  // afterwards. The allocation has no minus sign, which fits the credit line it is used for.
  if (cost_centre) {
    Line(out, 7, "<CATEGORYALLOCATIONS.LIST>");
    Field(out, 8, "CATEGORY", "Primary Cost Category");
    Field(out, 8, "ISDEEMEDPOSITIVE", "No");
    Line(out, 8, "<COSTCENTREALLOCATIONS.LIST>");
    Field(out, 9, "NAME", rng.Below(2) ? "Pune Branch" : "Mumbai HO");
    Field(out, 9, "AMOUNT", fmt::format("{}.{:02}", paise / 100, paise % 100));
    Line(out, 8, "</COSTCENTREALLOCATIONS.LIST>");
    Line(out, 7, "</CATEGORYALLOCATIONS.LIST>");
  }
  // Voucher writes four ledger lines, so these 23 lists come to 92 empty elements a voucher.
  for (const char* list :
       {"SERVICETAXDETAILS.LIST",     "BANKALLOCATIONS.LIST",
        "BILLALLOCATIONS.LIST",       "INTERESTCOLLECTION.LIST",
        "OLDAUDITENTRIES.LIST",       "ACCOUNTAUDITENTRIES.LIST",
        "AUDITENTRIES.LIST",          "INPUTCRALLOCS.LIST",
        "DUTYHEADDETAILS.LIST",       "EXCISEDUTYHEADDETAILS.LIST",
        "RATEDETAILS.LIST",           "SUMMARYALLOCS.LIST",
        "STPYMTDETAILS.LIST",         "EXCISEPAYMENTALLOCATIONS.LIST",
        "TAXBILLALLOCATIONS.LIST",    "TAXOBJECTALLOCATIONS.LIST",
        "TDSEXPENSEALLOCATIONS.LIST", "VATSTATUTORYDETAILS.LIST",
        "COSTTRACKALLOCATIONS.LIST",  "REFVOUCHERDETAILS.LIST",
        "INVOICEWISEDETAILS.LIST",    "VATITCDETAILS.LIST",
        "ADVANCETAXDETAILS.LIST"}) {
    EmptyList(out, 7, list);
  }
  Line(out, 6, "</ALLLEDGERENTRIES.LIST>");
}

void InventoryLine(std::string& out, Rng& rng, int64_t paise) {
  const int qty = 1 + rng.Below(50);
  // The division drops the remainder, so the rate times the quantity can fall short of the amount:
  // 10000 paise over 3 pieces gives 33.33 each, while AMOUNT stays 100.00.
  const int64_t rate = paise / qty;
  Line(out, 6, "<ALLINVENTORYENTRIES.LIST>");
  Field(out, 7, "STOCKITEMNAME", kItems[rng.Below(5)]);
  Field(out, 7, "ISDEEMEDPOSITIVE", "No");
  Field(out, 7, "ISLASTDEEMEDPOSITIVE", "No");
  Field(out, 7, "ISAUTONEGATE", "No");
  Field(out, 7, "RATE", fmt::format("{}.{:02}/Nos", rate / 100, rate % 100));
  Field(out, 7, "DISCOUNT", rng.Below(4) == 0 ? " 5" : "");
  Field(out, 7, "AMOUNT", fmt::format("{}.{:02}", paise / 100, paise % 100));
  Field(out, 7, "ACTUALQTY", fmt::format(" {} Nos", qty));
  Field(out, 7, "BILLEDQTY", fmt::format(" {} Nos", qty));
  Line(out, 7, "<BATCHALLOCATIONS.LIST>");
  Field(out, 8, "GODOWNNAME", "Main Location");
  Field(out, 8, "BATCHNAME", rng.Below(3) ? "Primary Batch" : "LOT-2024-07");
  Field(out, 8, "DESTINATIONGODOWNNAME", "Main Location");
  Field(out, 8, "AMOUNT", fmt::format("{}.{:02}", paise / 100, paise % 100));
  Field(out, 8, "ACTUALQTY", fmt::format(" {} Nos", qty));
  Field(out, 8, "BILLEDQTY", fmt::format(" {} Nos", qty));
  EmptyList(out, 8, "ADDITIONALDETAILS.LIST");
  EmptyList(out, 8, "VOUCHERCOMPONENTLIST.LIST");
  Line(out, 7, "</BATCHALLOCATIONS.LIST>");
  Line(out, 7, "<ACCOUNTINGALLOCATIONS.LIST>");
  Field(out, 8, "LEDGERNAME", "Sales GST 18%");
  Field(out, 8, "ISDEEMEDPOSITIVE", "No");
  Field(out, 8, "AMOUNT", fmt::format("{}.{:02}", paise / 100, paise % 100));
  Line(out, 7, "</ACCOUNTINGALLOCATIONS.LIST>");
  EmptyList(out, 7, "DUTYHEADDETAILS.LIST");
  EmptyList(out, 7, "SUPPLEMENTARYDUTYHEADDETAILS.LIST");
  EmptyList(out, 7, "TAXOBJECTALLOCATIONS.LIST");
  EmptyList(out, 7, "REFVOUCHERDETAILS.LIST");
  EmptyList(out, 7, "EXCISEALLOCATIONS.LIST");
  EmptyList(out, 7, "EXPENSEALLOCATIONS.LIST");
  Line(out, 6, "</ALLINVENTORYENTRIES.LIST>");
}

// The type drawn here changes only the labels and the number's prefix; the postings have the same
// form for each type.
void Voucher(std::string& out, Rng& rng, size_t n) {
  const char* type = kTypes[rng.Below(5)];
  const char* party = kParties[rng.Below(7)];
  // Runs of 150 vouchers share a day, and the days start again after 365. Blocks of 31 days count
  // months from April, so the month runs from 4 to 15, with 13 to 15 falling in the next year. The
  // day of the month stays within 1 to 28, valid in any month. For n = 45000 the day is 300, the
  // month 4 + 9 = 13 and the date 20250121. Dates do not rise steadily: day 27 gives 28 April, day
  // 28 gives 1 April.
  const int day = static_cast<int>(n / 150) % 365;
  const int month = 4 + day / 31;
  const int year = month > 12 ? 2025 : 2024;
  const std::string date =
      fmt::format("{}{:02}{:02}", year, (month - 1) % 12 + 1, day % 28 + 1);
  // The last group is n itself, which keeps the identifiers distinct within an answer.
  const std::string guid =
      fmt::format("a1b2c3d4-1234-4abc-9def-{:012x}-{:08x}", n * 7919, n);
  Line(out, 4,
       fmt::format("<VOUCHER REMOTEID=\"{0}\" VCHKEY=\"{0}:00000008\" "
                   "VCHTYPE=\"{1}\" ACTION=\"Create\" OBJVIEW=\"Invoice "
                   "Voucher View\">",
                   guid, type));
  Line(out, 5, "<OLDAUDITENTRYIDS.LIST TYPE=\"Number\">");
  Field(out, 6, "OLDAUDITENTRYIDS", "-1");
  Line(out, 5, "</OLDAUDITENTRYIDS.LIST>");
  Field(out, 5, "DATE", date);
  Field(out, 5, "GUID", guid);
  Field(out, 5, "STATENAME", "Maharashtra");
  Field(out, 5, "NARRATION",
        rng.Below(3) ? fmt::format("Being goods sold vide bill no. {} &amp; "
                                   "delivered&#13;&#10;Transport: road",
                                   n)
                     : "");
  Field(out, 5, "COUNTRYOFRESIDENCE", "India");
  Field(out, 5, "PARTYGSTIN", "27AAACS1234F1Z5");
  Field(out, 5, "PLACEOFSUPPLY", "Maharashtra");
  Field(out, 5, "PARTYNAME", party);
  Field(out, 5, "VOUCHERTYPENAME", type);
  Field(out, 5, "REFERENCE", fmt::format("PO/{}", n % 9973));
  // Purchase and Payment share the prefix P; n still tells their numbers apart.
  Field(out, 5, "VOUCHERNUMBER", fmt::format("{}/{}", type[0], n));
  Field(out, 5, "PARTYLEDGERNAME", party);
  Field(out, 5, "BASICBASEPARTYNAME", party);
  Field(out, 5, "CSTFORMISSUETYPE", "");
  Field(out, 5, "FBTPAYMENTTYPE", "Default");
  Field(out, 5, "PERSISTEDVIEW", "Invoice Voucher View");
  Field(out, 5, "BASICSHIPPEDBY", rng.Below(4) == 0 ? "VRL Logistics" : "");
  Field(out, 5, "BASICFINALDESTINATION", rng.Below(4) == 0 ? "Nagpur" : "");
  Field(out, 5, "VCHGSTCLASS", "");
  Field(out, 5, "DIFFACTUALQTY", "No");
  Field(out, 5, "ISMSTFROMSYNC", "No");
  Field(out, 5, "ASORIGINAL", "No");
  Field(out, 5, "AUDITED", "No");
  Field(out, 5, "FORJOBCOSTING", "No");
  Field(out, 5, "ISOPTIONAL", "No");
  Field(out, 5, "EFFECTIVEDATE", date);
  Field(out, 5, "USEFOREXCISE", "No");
  Field(out, 5, "ISFORJOBWORKIN", "No");
  Field(out, 5, "ALLOWCONSUMPTION", "No");
  Field(out, 5, "USEFORINTEREST", "No");
  Field(out, 5, "USEFORGAINLOSS", "No");
  Field(out, 5, "USEFORGODOWNTRANSFER", "No");
  Field(out, 5, "USEFORCOMPOUND", "No");
  Field(out, 5, "USEFORSERVICETAX", "No");
  Field(out, 5, "ISDELETED", "No");
  Field(out, 5, "ISONHOLD", "No");
  Field(out, 5, "ISBOENOTAPPLICABLE", "No");
  Field(out, 5, "ISEXCISEVOUCHER", "No");
  // Voucher 0 meets this test and the n % 5 test below, so even a one-voucher answer has a
  // cancelled voucher with e-invoice fields.
  Field(out, 5, "ISCANCELLED", n % 97 == 0 ? "Yes" : "No");
  Field(out, 5, "ISINVOICE", "Yes");
  Field(out, 5, "HASCASHFLOW", "No");
  Field(out, 5, "ISPOSTDATED", "No");
  Field(out, 5, "ISVOID", "No");
  // The leading space is part of the value, so a reader of the number has to allow for it.
  Field(out, 5, "ALTERID", fmt::format(" {}", 1000 + n));
  Field(out, 5, "MASTERID", fmt::format(" {}", 500 + n));
  Field(out, 5, "VOUCHERKEY", fmt::format("{}", 190000000000ull + n * 8));
  if (n % 5 == 0) {
    Field(out, 5, "IRN", fmt::format("{:064x}", n * 2654435761ull));
    Field(out, 5, "IRNACKNO", fmt::format("1120{:011}", n));
    Field(out, 5, "IRNACKDATE", "2-Apr-2024");
    Field(out, 5, "IRNQRCODE",
          "eyJhbGciOiJSUzI1NiIsImtpZCI6IkVEQzU3REUxMzU4QjMwMEJBOUY3OTM0MEE2Njk2"
          "ODMxRjNDODUwNDciLCJ0eXAiOiJKV1QifQ");
    Field(out, 5, "IRNCANCELLED", "No");
    Line(out, 5, "<EWAYBILLDETAILS.LIST>");
    Field(out, 6, "EWAYBILLNUMBER", fmt::format("3410{:08}", n));
    Line(out, 5, "</EWAYBILLDETAILS.LIST>");
  }
  EmptyList(out, 5, "INVOICEDELNOTES.LIST");
  EmptyList(out, 5, "INVOICEORDERLIST.LIST");
  EmptyList(out, 5, "INVOICEINDENTLIST.LIST");
  EmptyList(out, 5, "ATTENDANCEENTRIES.LIST");
  EmptyList(out, 5, "ORIGINVOICEDETAILS.LIST");
  EmptyList(out, 5, "INVOICEEXPORTLIST.LIST");
  const int items = rng.Below(4);
  int64_t net = 0;
  // Ledger lines come first in the output but need the total of the items, so the inventory is
  // built aside and appended after them.
  std::string inventory;
  for (int i = 0; i < items; ++i) {
    const int64_t paise = 10000 + static_cast<int64_t>(rng.Below(5000000));
    net += paise;
    InventoryLine(inventory, rng, paise);
  }
  // Each item is at least 10000 paise, so zero means that no items were drawn. The voucher then
  // gets an amount of its own, from 100.00 to 50099.99, and no inventory lines.
  if (net == 0) net = 10000 + static_cast<int64_t>(rng.Below(5000000));
  // The tax is cut to whole paise, and the second half takes what the first leaves, so the debit
  // equals the credits. A net of 10006 gives a tax of 1801, split into 900 and 901, and a party
  // debit of 11807.
  const int64_t tax = net * 18 / 100;
  LedgerLine(out, rng, party, net + tax, true, false);
  LedgerLine(out, rng, "Sales GST 18%", net, false, rng.Below(2) == 0);
  LedgerLine(out, rng, "Output CGST 9%", tax / 2, false, false);
  LedgerLine(out, rng, "Output SGST 9%", tax - tax / 2, false, false);
  out += inventory;
  EmptyList(out, 5, "PAYROLLMODEOFPAYMENT.LIST");
  EmptyList(out, 5, "ATTDRECORDS.LIST");
  EmptyList(out, 5, "GSTEWAYCONSIGNORADDRESS.LIST");
  EmptyList(out, 5, "GSTEWAYCONSIGNEEADDRESS.LIST");
  EmptyList(out, 5, "TEMPGSTRATEDETAILS.LIST");
  Line(out, 4, "</VOUCHER>");
}

}  // namespace

size_t GenerateVoucherAnswer(size_t target_bytes, std::string& out) {
  // A fresh generator for each call keeps earlier calls from affecting this one.
  Rng rng;
  out +=
      "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n"
      "  <STATUS>1</STATUS>\r\n </HEADER>\r\n <BODY>\r\n  <DESC>\r\n"
      "   <CMPINFO>\r\n    <COMPANY>0</COMPANY>\r\n    <VOUCHER>0</VOUCHER>"
      "\r\n   </CMPINFO>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
  // Made before the loop so that its length counts towards the target. The size test also counts
  // text already in the string, and a target smaller than the head and tail yields no vouchers.
  // Otherwise the result passes the target by less than one voucher.
  const std::string tail =
      "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
  // Serves as both the next voucher's number and the count returned.
  size_t n = 0;
  while (out.size() + tail.size() < target_bytes) Voucher(out, rng, n++);
  out += tail;
  return n;
}

}  // namespace korvane::bench
