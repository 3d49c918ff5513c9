#include "tally/requests.h"

#include <gtest/gtest.h>

#include <string>

#include "tally/values.h"
#include "testing/dates.h"

namespace korvane::tally {
namespace {

using testing::Day;

TEST(RequestsTest, AlterIDRange) {
  EXPECT_EQ(alterIDRange(0, 0), "");
  EXPECT_EQ(alterIDRange(0, 500), "$AlterID &lt;= 500");
  EXPECT_EQ(alterIDRange(500, 0), "$AlterID &gt; 500");
  EXPECT_EQ(alterIDRange(100, 200), "$AlterID &gt; 100 AND $AlterID &lt;= 200");
  EXPECT_EQ(alterIDRange(-3, -1), "");
}

TEST(RequestsTest, CompanyListHasNoCurrentCompany) {
  EXPECT_EQ(
      collection(kCompaniesName, "", "Company", kCompaniesFetch),
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</"
      "TALLYREQUEST>"
      "<TYPE>Collection</TYPE><ID>GsgCompanies</ID></HEADER><BODY><DESC>"
      "<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
      "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"GsgCompanies\" "
      "ISINITIALIZE=\"Yes\"><TYPE>Company</TYPE><FETCH>NAME, "
      "GSTREGISTRATIONNUMBER, PRIORSTATENAME, BOOKSFROM, GUID, "
      "ALTVCHID</FETCH></COLLECTION>"
      "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
}

TEST(RequestsTest, MastersInRangeEscapesTheCompanyAndAddsTheFilter) {
  const std::string company = "A & B <Pvt> \"Ltd\"";
  EXPECT_EQ(
      mastersInRange("GsgGroups", company, "Group", "NAME, PARENT, GUID", 0, 0),
      collection("GsgGroups", company, "Group", "NAME, PARENT, GUID"));
  EXPECT_EQ(
      mastersInRange(kLedgersName, company, "Ledger", "NAME, GUID", 100, 200),
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</"
      "TALLYREQUEST>"
      "<TYPE>Collection</TYPE><ID>GsgLedgers</ID></HEADER><BODY><DESC>"
      "<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
      "<SVCURRENTCOMPANY>A &amp; B &lt;Pvt&gt; &quot;Ltd&quot;"
      "</SVCURRENTCOMPANY></STATICVARIABLES><TDL><TDLMESSAGE>"
      "<COLLECTION NAME=\"GsgLedgers\" ISINITIALIZE=\"Yes\"><TYPE>Ledger</TYPE>"
      "<FETCH>NAME, GUID</FETCH><FILTER>GsgLedgersFlt</FILTER></COLLECTION>"
      "<SYSTEM TYPE=\"Formula\" NAME=\"GsgLedgersFlt\">$AlterID &gt; 100 AND "
      "$AlterID &lt;= "
      "200</SYSTEM></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
}

TEST(RequestsTest, VouchersCarryTheWindowAndAlwaysACompany) {
  const std::string head =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</"
      "TALLYREQUEST>"
      "<TYPE>Collection</TYPE><ID>GsgVoucherKeys</ID></HEADER><BODY><DESC>"
      "<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
  const std::string dates =
      "<SVFROMDATE TYPE=\"Date\">1-Apr-2024</SVFROMDATE>"
      "<SVTODATE TYPE=\"Date\">31-Mar-2025</SVTODATE></STATICVARIABLES>"
      "<TDL><TDLMESSAGE><COLLECTION NAME=\"GsgVoucherKeys\" "
      "ISINITIALIZE=\"Yes\"><TYPE>Voucher</TYPE><FETCH>DATE, ALTERID</FETCH>";
  const std::string tail = "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
  EXPECT_EQ(vouchersXML("", TimeFromDate(Day(2024, 4, 1)),
                        TimeFromDate(Day(2025, 3, 31)), 0, 0, kVoucherKeysName,
                        kVoucherKeysFetch),
            head + "<SVCURRENTCOMPANY></SVCURRENTCOMPANY>" + dates +
                "</COLLECTION>" + tail);
  EXPECT_EQ(vouchersXML("Caf\xc3\xa9 & Co", TimeFromDate(Day(2024, 4, 1)),
                        TimeFromDate(Day(2025, 3, 31)), 7, 0, kVoucherKeysName,
                        kVoucherKeysFetch),
            head + "<SVCURRENTCOMPANY>Caf&#233; &amp; Co</SVCURRENTCOMPANY>" +
                dates +
                "<FILTER>GsgVchAlterFlt</FILTER></COLLECTION><SYSTEM "
                "TYPE=\"Formula\" NAME=\"GsgVchAlterFlt\">$AlterID &gt; 7"
                "</SYSTEM>" +
                tail);
}

TEST(RequestsTest, ReportsInBothForms) {
  const Time from = TimeFromDate(Day(2000, 4, 1)),
             to = TimeFromDate(Day(2025, 1, 5));
  const std::string vars =
      "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
      "<SVCURRENTCOMPANY>M&amp;M</SVCURRENTCOMPANY>"
      "<SVFROMDATE TYPE=\"Date\">1-Apr-2000</SVFROMDATE>"
      "<SVTODATE TYPE=\"Date\">5-Jan-2025</SVTODATE>";
  EXPECT_EQ(billsReport("Bills Receivable", "M&M", from, to),
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export Data"
            "</TALLYREQUEST><TYPE>Data</TYPE><ID>Bills Receivable</ID>"
            "</HEADER><BODY><DESC><STATICVARIABLES>" +
                vars + "</STATICVARIABLES></DESC></BODY></ENVELOPE>");
  EXPECT_EQ(billsReportByName("Profit & Loss", "M&M", from, to),
            "<ENVELOPE><HEADER><TALLYREQUEST>Export Data</TALLYREQUEST>"
            "</HEADER><BODY><EXPORTDATA><REQUESTDESC><REPORTNAME>Profit &amp; "
            "Loss</REPORTNAME><STATICVARIABLES>" +
                vars +
                "</STATICVARIABLES></REQUESTDESC></EXPORTDATA></BODY>"
                "</ENVELOPE>");
}

TEST(RequestsTest, LicenceRequests) {
  EXPECT_EQ(LicenseComputedRequest("SerialNumber"),
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</"
            "TALLYREQUEST>"
            "<TYPE>Collection</TYPE><ID>GsgLicCmp</ID></HEADER><BODY><DESC>"
            "<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
            "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"GsgLicCmp\" "
            "ISINITIALIZE=\"Yes\"><TYPE>Company</TYPE><FETCH>NAME, GsgLicVal"
            "</FETCH><COMPUTE>GsgLicVal : $$LicenseInfo:SerialNumber</COMPUTE>"
            "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
  EXPECT_EQ(LicenseFunctionRequest("Account<ID>"),
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</"
            "TALLYREQUEST>"
            "<TYPE>Function</TYPE><ID>$$LicenseInfo</ID></HEADER><BODY><DESC>"
            "<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
            "</STATICVARIABLES><FUNCPARAMLIST><PARAM>Account&lt;ID&gt;</PARAM>"
            "</FUNCPARAMLIST></DESC></BODY></ENVELOPE>");
}

}  // namespace
}  // namespace korvane::tally
