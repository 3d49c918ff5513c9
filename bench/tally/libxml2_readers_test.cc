/*
 * Compares the libxml2 readers with the connector's own parser on two hand-written answers, then
 * gives them input that must fail. The libxml2 readers get each answer cleaned and written to a
 * temporary file, while ParseVouchers gets the raw text and its records are the expected ones. A
 * change to its mapping rules therefore has to be made in the libxml2 mapper too.
 */
#include "libxml2_readers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tally/answer_clean.h"
#include "tally/encoding.h"
#include "tally/vouchers.h"
#include "tally/xml.h"
#include "testing/temp_dir.h"

namespace korvane::bench {
namespace {

// A voucher as the simulator writes one, with every line kind the reader
// maps, an undeclared UDF prefix and text between the vouchers.
constexpr char kCollection[] = R"(<ENVELOPE><BODY><DATA><COLLECTION>
 <VOUCHER VCHTYPE="Sales">
  <DATE>20240401</DATE><GUID> g-1 </GUID>
  <VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>S/1</VOUCHERNUMBER>
  <PARTYLEDGERNAME>Joshi &amp; Sons</PARTYLEDGERNAME>
  <UDF:REFERENCE>PO 7</UDF:REFERENCE>
  <ALTERID> 146</ALTERID><ISOPTIONAL>Yes</ISOPTIONAL>
  <IRN>irn-1</IRN><IRNACKNO>55</IRNACKNO><IRNACKDATE>2-Apr-2024</IRNACKDATE>
  <EWAYBILLDETAILS.LIST><EWAYBILLNUMBER></EWAYBILLNUMBER></EWAYBILLDETAILS.LIST>
  <X><EWAYBILLDETAILS.LIST><EWAYBILLNO>EWB 9</EWAYBILLNO></EWAYBILLDETAILS.LIST></X>
  <LEDGERENTRIES.LIST><LEDGERNAME>Ignored</LEDGERNAME><AMOUNT>1</AMOUNT></LEDGERENTRIES.LIST>
  <ALLLEDGERENTRIES.LIST>
   <LEDGERNAME>Joshi &amp; Sons</LEDGERNAME><AMOUNT>-1,180.50</AMOUNT>
   <CATEGORYALLOCATIONS.LIST><COSTCENTREALLOCATIONS.LIST>
    <NAME>North</NAME></COSTCENTREALLOCATIONS.LIST></CATEGORYALLOCATIONS.LIST>
  </ALLLEDGERENTRIES.LIST>
  <ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME>
   <ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>1000</AMOUNT></ALLLEDGERENTRIES.LIST>
  <ALLLEDGERENTRIES.LIST><LEDGERNAME>GST</LEDGERNAME>
   <ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><AMOUNT>0</AMOUNT></ALLLEDGERENTRIES.LIST>
  <ALLINVENTORYENTRIES.LIST>
   <STOCKITEMNAME>Rice</STOCKITEMNAME><RATE>50.00/Kg</RATE>
   <ACTUALQTY> 20 Kg</ACTUALQTY><BILLEDQTY>-18 Kg</BILLEDQTY>
   <AMOUNT>1000</AMOUNT><DISCOUNT>2.5</DISCOUNT>
   <BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME>
    <BATCHNAME>primary BATCH</BATCHNAME></BATCHALLOCATIONS.LIST>
  </ALLINVENTORYENTRIES.LIST>
 </VOUCHER>stray text
 <VOUCHER><GUID>no-type</GUID></VOUCHER>
 <VOUCHER VCHTYPE="Payment"><GUID>g-2</GUID><IRNCANCELLED>Yes</IRNCANCELLED>
  <IRN>gone</IRN><ISCANCELLED>yes</ISCANCELLED></VOUCHER>
</COLLECTION></DATA></BODY></ENVELOPE>)";

// The import layout: vouchers inside TALLYMESSAGE under a declared UDF
// namespace, names in lower case, attributes in place of fields, text in
// pieces around child elements, CDATA.
constexpr char kMessages[] = R"(<?xml version="1.0"?>
<ENVELOPE><BODY><IMPORTDATA><REQUESTDATA>
<TALLYMESSAGE xmlns:UDF="TallyUDF">
 <voucher vchtype=" Journal " ALTERID="12">
  <GUID>g-3</GUID><date>1-Apr-2024</date>
  <NARRATION>Paid <X/>in <![CDATA[cash <or> kind]]> &amp; </NARRATION>
  <UDF:PARTYNAME>Mehta</UDF:PARTYNAME>
  <LEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>250 Cr</AMOUNT>
   <COSTCENTREALLOCATIONS.LIST NAME=""><NAME></NAME></COSTCENTREALLOCATIONS.LIST>
   <COSTCENTREALLOCATIONS.LIST NAME="South"/>
  </LEDGERENTRIES.LIST>
  <LEDGERENTRIES.LIST><LEDGERNAME>Rent</LEDGERNAME><AMOUNT>-250</AMOUNT>
  </LEDGERENTRIES.LIST>
  <INVENTORYENTRIES.LIST><STOCKITEMNAME>Oil</STOCKITEMNAME>
   <GODOWNNAME>Side</GODOWNNAME><BILLEDQTY>3 Ltr</BILLEDQTY></INVENTORYENTRIES.LIST>
 </voucher>
</TALLYMESSAGE>
<TALLYMESSAGE><VOUCHER><GUID>g-4</GUID><VOUCHERTYPENAME>Contra</VOUCHERTYPENAME>
</VOUCHER></TALLYMESSAGE>
</REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>)";

// Returns the cleaned text as well, so that a test can compare its size with the byte count a
// reader reports.
std::string WriteCleaned(const std::filesystem::path& path,
                         std::string answer) {
  const std::string clean =
      tally::SanitizeResponse(tally::sanitizeTallyResponse(std::move(answer)));
  // Binary mode keeps the file's size equal to the string's. The temporary stream closes at the
  // end of the statement, so the file is complete before a reader opens it.
  std::ofstream(path, std::ios::binary) << clean;
  return clean;
}

// The first answer holds three vouchers, of which the one without a type must be dropped, leaving
// g-1 and g-2; the second gives g-3 and g-4.
TEST(Libxml2ReadersTest, CandidateGivesParseVouchersRecords) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "answer.xml";
  for (const char* answer : {kCollection, kMessages}) {
    const std::string clean = WriteCleaned(file, answer);
    Result<std::vector<tally::Voucher>> want = tally::ParseVouchers(answer);
    ASSERT_TRUE(want.ok()) << want.error().text();
    // Makes sure there is something to compare, as two empty results would also agree, and that
    // the trace below may read the first record.
    ASSERT_GE(want->size(), 2u);
    // Pieces that cut names, references and CDATA, and the bench's own.
    for (size_t piece : {size_t{7}, kLibxml2Piece}) {
      // Names the answer by its first GUID, since the same checks run for two answers and two
      // piece sizes.
      SCOPED_TRACE(::testing::Message()
                   << (*want)[0].GUID << ", piece " << piece);
      std::vector<tally::Voucher> got;
      Result<size_t> read = Libxml2PushVouchers(
          file.string(),
          [&](tally::Voucher&& v) { got.push_back(std::move(v)); }, piece);
      ASSERT_TRUE(read.ok()) << read.error().text();
      // The count covers the whole cleaned file, so a reader that stopped early would show here.
      EXPECT_EQ(*read, clean.size());
      // Stops the test on a mismatch, because the loop below indexes both vectors by the same
      // position.
      ASSERT_EQ(got.size(), want->size());
      for (size_t i = 0; i < got.size(); ++i) {
        // Compares whole records, so any field that differs fails; the GUID tells which voucher it
        // was.
        EXPECT_TRUE(got[i] == (*want)[i]) << "voucher " << (*want)[i].GUID;
      }
      // The scan yields no records, so success and the byte count are all there is to check.
      Result<size_t> scanned = Libxml2SaxScan(file.string(), piece);
      ASSERT_TRUE(scanned.ok()) << scanned.error().text();
      EXPECT_EQ(*scanned, clean.size());
    }
  }
}

TEST(Libxml2ReadersTest, ReadersFailOnTextThatIsNotXml) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "answer.xml";
  WriteCleaned(file, "<ENVELOPE><VOUCHER><GUID>g</GUID></ENVELOPE>");
  const auto ignore = [](tally::Voucher&&) {};
  // Both readers must report the same kind of error, as it is built in the loop they share.
  for (const Result<size_t>& r : {Libxml2PushVouchers(file.string(), ignore),
                                  Libxml2SaxScan(file.string())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("libxml2: line 1:"), std::string::npos)
        << r.error().text();
  }
  // A file that doesn't exist has to give an error from opening it, before any parser is made.
  EXPECT_FALSE(Libxml2SaxScan((dir.path() / "absent.xml").string()).ok());
}

}  // namespace
}  // namespace korvane::bench
