/*
 * Checks how open bills are read, first through the pure parsers and helpers, then end to end. The
 * early tests feed literal XML, credit period texts and hand-built bills to single functions. The
 * fixture further down drives GetOutstanding and OutstandingDiag against a stub HTTP server, and a
 * test there must call Start before Get because no server exists until then. The collection answer
 * near the top serves both halves, so changing one of its rows shifts expected counts in the
 * parser test and in the flow tests.
 */
#include "tally/bills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/log.h"
#include "tally/bills_internal.h"
#include "tally/requests.h"
#include "tally/stub_tally_test_util.h"
#include "tally/values.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally {
namespace {

// Month and day are unsigned because brace-initialising std::chrono::month and day from int
// variables would be a narrowing error.
Time D(int y, unsigned m, unsigned d) {
  return TimeFromDate(
      Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}});
}

// Folding a missing date into "none" lets one string comparison check both presence and value. A
// plain Time converts to the optional, so BillDate and DueDate both fit.
std::string Iso(const std::optional<Time>& t) {
  return t ? FormatISODate(DateOf(*t)) : "none";
}

// A Bills Receivable report as Tally lays it out: each BILLFIXED header is
// followed by sibling elements carrying its closing amount and due date.
const char kReceivableReport[] =
    "<ENVELOPE>\r\n"
    " <HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>\r\n"
    " <BODY><DATA>\r\n"
    "  <BILLFIXED><BILLDATE>1-Apr-2024</BILLDATE><BILLREF>INV/24-25/001"
    "</BILLREF><BILLPARTY>Caf\xc3\xa9 Traders</BILLPARTY></BILLFIXED>\r\n"
    "  <BILLCL>-500.00</BILLCL>\r\n"
    "  <BILLDUE>15-May-2024</BILLDUE>\r\n"
    "  <BILLOVERDUE>30</BILLOVERDUE>\r\n"
    "  <BILLFIXED><BILLDATE>31-Jan-24</BILLDATE><BILLREF>INV/23-24/190"
    "</BILLREF><BILLPARTY>Sharma & Sons</BILLPARTY>"
    "<BILLCREDITPERIOD>1 Month</BILLCREDITPERIOD></BILLFIXED>\r\n"
    "  <BILLCL>1,23,450.50 Dr</BILLCL>\r\n"
    "  <BILLFIXED><BILLDATE>20240301</BILLDATE><BILLREF>ADV-7</BILLREF>"
    "<BILLPARTY>Kumar Stores</BILLPARTY><BILLCL>2,000.00 Cr</BILLCL>"
    "</BILLFIXED>\r\n"
    "  <BILLCL>999.00</BILLCL>\r\n"
    "  <BILLFIXED><BILLDATE>5-Mar-2024</BILLDATE><BILLREF>NIL-1</BILLREF>"
    "</BILLFIXED>\r\n"
    "  <BILLCL>0.00</BILLCL>\r\n"
    "  <BILLFIXED><BILLDATE>6-Mar-2024</BILLDATE></BILLFIXED>\r\n"
    "  <BILLCL>10.00</BILLCL>\r\n"
    " </DATA></BODY>\r\n"
    "</ENVELOPE>\r\n";

// The Bills collection, where the sign of each bill gives its side.
const char kCollection[] =
    "<ENVELOPE><BODY><DATA><COLLECTION>"
    "<BILL NAME=\"INV-101\"><PARENT>Alpha Ltd</PARENT><BILLDATE>20240410"
    "</BILLDATE><BILLCREDITPERIOD>2 Weeks</BILLCREDITPERIOD>"
    "<CLOSINGBALANCE>-1200.00</CLOSINGBALANCE></BILL>"
    "<BILL NAME=\"PB-9\"><PARENT>Beta Supplies</PARENT><BILLDATE>2024-04-02"
    "</BILLDATE><BILLDUEDATE>30-Apr-2024</BILLDUEDATE>"
    "<CLOSINGBALANCE>800.00</CLOSINGBALANCE></BILL>"
    "<BILL NAME=\"INV-102\"><PARENT>Alpha Ltd</PARENT>"
    "<CLOSINGBALANCE>0</CLOSINGBALANCE></BILL>"
    "<BILL><CLOSINGBALANCE>50.00</CLOSINGBALANCE></BILL>"
    "<BILL NAME=\"INV-103\"><PARENT>Gamma</PARENT><BILLDATE>3/4/2024"
    "</BILLDATE><CLOSINGBALANCE>1,500.00 Cr</CLOSINGBALANCE></BILL>"
    "</COLLECTION></DATA></BODY></ENVELOPE>";

TEST(BillsParseTest, ReportCarriesAmountAndDueDateFromSiblings) {
  Result<std::vector<Bill>> r =
      ParseBillsReport(kReceivableReport, BillType::Receivable);
  ASSERT_OK(r);
  // Fatal on failure, since the indexes below would run past the end of a shorter vector.
  ASSERT_EQ(r->size(), 4u);
  const std::vector<Bill>& b = *r;
  EXPECT_EQ(b[0].LedgerName, "Caf\xc3\xa9 Traders");
  EXPECT_EQ(b[0].BillRef, "INV/24-25/001");
  EXPECT_EQ(Iso(b[0].BillDate), "2024-04-01");
  EXPECT_EQ(b[0].Amount, 500);
  EXPECT_EQ(b[0].Pending, 500);
  // Taken from the BILLDUE sibling; the 30 in BILLOVERDUE does not move it.
  EXPECT_EQ(Iso(b[0].DueDate), "2024-05-15");
  EXPECT_EQ(b[0].BillType, BillType::Receivable);
  // A bare ampersand survives, Indian digit grouping reads, and the credit
  // period rolls 31 January + 1 month over into March.
  EXPECT_EQ(b[1].LedgerName, "Sharma & Sons");
  EXPECT_EQ(b[1].Amount, 123450.5);
  // The bill date is written 31-Jan-24, so this also shows a two-digit year read as 2024. One
  // month on is 31 February, two days past the 29th of a leap year, which gives 2 March.
  EXPECT_EQ(Iso(b[1].DueDate), "2024-03-02");
  // The header's own amount wins over the sibling that follows it.
  EXPECT_EQ(b[2].Amount, 2000);
  // ADV-7 has neither a due date nor a credit period, and the field then stays empty instead of
  // falling back to the bill date.
  EXPECT_EQ(Iso(b[2].DueDate), "none");
  // A bill of zero is kept; a header without party or reference is not.
  EXPECT_EQ(b[3].BillRef, "NIL-1");
  // NIL-1 has a reference but no party, and one of the two is enough. The collection parser
  // differs: it drops bills of zero.
  EXPECT_EQ(b[3].Amount, 0);
  // Parsing leaves the count at 0; it becomes 1 or more only in MergeDuplicateBills.
  for (const Bill& bill : b) EXPECT_EQ(bill.Merged, 0);

  // The same text read as the other side: the signs are unchanged, yet the type follows the
  // argument.
  Result<std::vector<Bill>> p =
      ParseBillsReport(kReceivableReport, BillType::Payable);
  ASSERT_OK(p);
  EXPECT_EQ((*p)[0].BillType, BillType::Payable);
}

// Five rows give three bills: INV-102 has amount 0, and the fourth row has neither a NAME nor a
// PARENT.
TEST(BillsParseTest, CollectionInfersTheSideFromTheSign) {
  Result<std::vector<Bill>> r = ParseBillsInferType(kCollection);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  const std::vector<Bill>& b = *r;
  EXPECT_EQ(b[0].LedgerName, "Alpha Ltd");
  EXPECT_EQ(b[0].BillRef, "INV-101");
  EXPECT_EQ(b[0].BillType, BillType::Receivable);
  EXPECT_EQ(b[0].Amount, 1200);
  // 2 weeks are 14 days, so 10 April becomes 24 April.
  EXPECT_EQ(Iso(b[0].DueDate), "2024-04-24");
  EXPECT_EQ(b[1].BillType, BillType::Payable);
  EXPECT_EQ(b[1].Amount, 800);
  EXPECT_EQ(b[1].Pending, 800);
  EXPECT_EQ(Iso(b[1].DueDate), "2024-04-30");
  EXPECT_EQ(b[2].BillRef, "INV-103");
  // A Cr suffix counts as negative, just like a leading minus, so 1,500.00 Cr lands on the
  // receivable side.
  EXPECT_EQ(b[2].BillType, BillType::Receivable);
  EXPECT_EQ(b[2].Amount, 1500);
  // Slashed dates read month first: 3/4/2024 is 4 March, not 3 April.
  EXPECT_EQ(Iso(b[2].BillDate), "2024-03-04");
}

TEST(BillsParseTest, RowsWithoutKnownNamesAreFoundByTheirFields) {
  // No BILL-like element names: rows are found by their fields, and a row
  // is not entered, so the nested one is not a second bill.
  const std::string text =
      "<ENVELOPE><DSPACCINFO>"
      "<ROW><DSPACCNAME>Delta</DSPACCNAME><BILLNAME>D-1</BILLNAME>"
      "<DSPCLDRAMT>-300</DSPCLDRAMT>"
      "<ROW><BILLREF>inner</BILLREF><DSPCLDRAMT>1</DSPCLDRAMT></ROW></ROW>"
      "<WRAP><ROW><DSPACCNAME>Echo</DSPACCNAME><DSPCLCRAMT>75.25</DSPCLCRAMT>"
      "</ROW></WRAP>"
      "</DSPACCINFO></ENVELOPE>";
  Result<std::vector<Bill>> r = ParseBillsInferType(text);
  ASSERT_OK(r);
  // Three ROW elements yield two bills, because the one nested in Delta's row belongs to a row
  // already taken.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].LedgerName, "Delta");
  EXPECT_EQ((*r)[0].BillRef, "D-1");
  EXPECT_EQ((*r)[0].Amount, 300);
  EXPECT_EQ((*r)[0].BillType, BillType::Receivable);
  // Found inside a wrapper; the party's name stands in for the reference.
  EXPECT_EQ((*r)[1].LedgerName, "Echo");
  EXPECT_EQ((*r)[1].BillRef, "Echo");
  EXPECT_EQ((*r)[1].Amount, 75.25);
  EXPECT_EQ((*r)[1].BillType, BillType::Payable);

  // Text cut off inside a tag has to be an error. An empty list could pass for a company with
  // nothing open.
  EXPECT_FALSE(ParseBillsInferType("<ENVELOPE><BILL NAME=\"x").ok());
  EXPECT_FALSE(
      ParseBillsReport("<ENVELOPE><BILLFIXED", BillType::Payable).ok());
}

// Weeks are turned into days and years into months, while days and months stay apart because a
// month has no fixed length. The number must come first, so "Net 30" is refused, and the
// twenty-digit number does not fit in 64 bits.
TEST(BillsDueDateTest, CreditPeriods) {
  struct Case {
    std::string text;
    bool ok;
    int64_t days, months;
  };
  const Case cases[] = {
      {"30 Days", true, 30, 0}, {" 45 ", true, 45, 0},
      {"2 Weeks", true, 14, 0}, {"1 Month", true, 0, 1},
      {"2 years", true, 0, 24}, {"0 days", false, 0, 0},
      {"Net 30", false, 0, 0},  {"30 fortnights", false, 0, 0},
      {"", false, 0, 0},        {"99999999999999999999 days", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<CreditPeriod> p = creditPeriodDays(c.text);
    // Fatal, so the first wrong case ends the test and the later ones do not run; the trace names
    // the case by its text.
    ASSERT_EQ(p.has_value(), c.ok);
    // Refused texts have no value to compare, and the zeros in their table rows are only fillers.
    if (!p) continue;
    EXPECT_EQ(p->days, c.days);
    EXPECT_EQ(p->months, c.months);
  }
}

// A date written in the due text wins over any credit period, and a period written there wins over
// the one in the credit text.
TEST(BillsDueDateTest, DueDates) {
  struct Case {
    std::string due, credit;
    Time bill;
    std::string want;
  };
  // One month from 31 January overshoots February by two days in 2024 and by three in 2023. "2
  // Years" from 29 February 2024 meets no such day in 2026 and gives 1 March. Fourteen months from
  // 30 November 2024 is 30 January 2026. Time{} is an unreadable bill date, so there is nothing to
  // count from. At the upper limit, 2024 + 7975 is the year 9999 and still fits, while one year
  // more does not.
  const Case cases[] = {
      {"15-May-2024", "30 Days", D(2024, 4, 1), "2024-05-15"},
      {"", "1 Month", D(2024, 1, 31), "2024-03-02"},
      {"", "1 Month", D(2023, 1, 31), "2023-03-03"},
      {"", "30 Days", D(2024, 12, 15), "2025-01-14"},
      {"2 Years", "30 Days", D(2024, 2, 29), "2026-03-01"},
      {"", "14 Months", D(2024, 11, 30), "2026-01-30"},
      {"", "30 Days", Time{}, "none"},
      {"soon", "", D(2024, 4, 1), "none"},
      {"", "7975 Years", D(2024, 4, 1), "9999-04-01"},
      {"", "7976 Years", D(2024, 4, 1), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due + "/" + c.credit);
    EXPECT_EQ(Iso(billDueDate(c.due, c.credit, c.bill)), c.want);
  }
}

// Sets Pending equal to Amount, as the parsers do, and leaves Merged at 0 like a bill that has not
// been through merging.
Bill MakeBill(std::string party, std::string ref, Time date, double amount,
              std::optional<Time> due = std::nullopt,
              BillType type = BillType::Receivable) {
  Bill b;
  b.LedgerName = std::move(party);
  b.BillRef = std::move(ref);
  b.BillDate = date;
  b.Amount = b.Pending = amount;
  b.DueDate = due;
  b.BillType = type;
  return b;
}

// Bills one, three and six share all four key fields. The others differ in one field each: the
// party, the date or the type.
TEST(MergeBillsTest, SumsBillsOfTheSamePartyReferenceTypeAndDate) {
  std::vector<Bill> in = {
      MakeBill("Alpha", "INV-1", D(2024, 4, 1), 100, D(2024, 5, 1)),
      MakeBill("Beta", "INV-1", D(2024, 4, 1), 7),
      MakeBill("Alpha", "INV-1", D(2024, 4, 1), 50, D(2024, 4, 20)),
      MakeBill("Alpha", "INV-1", D(2024, 4, 2), 1),
      MakeBill("Alpha", "INV-1", D(2024, 4, 1), 9, std::nullopt,
               BillType::Payable),
      MakeBill("Alpha", "INV-1", D(2024, 4, 1), 0.25, D(2024, 6, 1)),
  };
  auto [out, folded] = MergeDuplicateBills(in);
  // Counts the bills absorbed, not the groups: three alike fold two into the first, and 6 - 2
  // leaves the four below.
  EXPECT_EQ(folded, 2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].LedgerName, "Alpha");
  // 100 + 50 + 0.25. These values are exact in binary, which is why doubles can be compared with
  // EXPECT_EQ here.
  EXPECT_EQ(out[0].Amount, 150.25);
  EXPECT_EQ(out[0].Pending, 150.25);
  EXPECT_EQ(out[0].Merged, 3);
  // The date comes from the middle bill of the three, so keeping the first or the last one seen
  // would fail.
  EXPECT_EQ(Iso(out[0].DueDate), "2024-04-20");  // The earliest.
  EXPECT_EQ(out[1].LedgerName, "Beta");
  // A bill without a twin gets 1, not 0.
  EXPECT_EQ(out[1].Merged, 1);
  EXPECT_EQ(out[2].Merged, 1);
  EXPECT_EQ(out[3].BillType, BillType::Payable);
  // Only the bill with a count above 1 is named; the three single ones are left out.
  EXPECT_EQ(DescribeMergedBills(out), "Alpha | INV-1 (x3)");
  EXPECT_EQ(DescribeMergedBills({}), "none");
}

TEST(MergeBillsTest, DescriptionNamesFiveSortedAndCountsTheRest) {
  std::vector<Bill> bills;
  for (const char* party : {"G", "C", "A", "F", "B", "E", "D"}) {
    Bill b = MakeBill(party, "R", D(2024, 4, 1), 1);
    // Set by hand, as the bills go straight to the description without being merged.
    b.Merged = 2;
    bills.push_back(b);
  }
  // Merged stays 0 here, so Z is neither named nor counted: seven merged bills less the five named
  // leaves 2 more.
  bills.push_back(MakeBill("Z", "single", D(2024, 4, 1), 1));
  EXPECT_EQ(DescribeMergedBills(bills),
            "A | R (x2), B | R (x2), C | R (x2), D | R (x2), E | R (x2) and 2 "
            "more");
}

// The texts need not be well-formed XML. Spaces inside the element are kept, hence the double
// space in "STATUS  0 ". An element that is never closed is passed over for the next text, and a
// closing tag ahead of its opening one does not count. STATUS 0 is reported like any other value,
// so having a status does not mean success.
TEST(BillsStatusTest, TallyStatus) {
  EXPECT_EQ(tallyStatus({"<STATUS>1</STATUS>", ""}), "STATUS 1");
  EXPECT_EQ(tallyStatus({"<A/>", "x<STATUS> 0 </STATUS>"}), "STATUS  0 ");
  EXPECT_EQ(tallyStatus({"<STATUS>1", "<STATUS>2</STATUS>"}), "STATUS 2");
  EXPECT_EQ(tallyStatus({"</STATUS><STATUS>", ""}), "no-status");
  EXPECT_EQ(tallyStatus({"", ""}), "no-status");
}

TEST(BillsDiagFileTest, KeepsTheFirstTwoMebibytesOwnerOnly) {
  korvane::testing::TempDir dir;
  // Neither level exists yet, so the call has to create both folders.
  const std::filesystem::path diag = dir.path() / "Korvane" / "diag";
  // Ten bytes over the limit, so that the cut shows.
  std::string big(2 * 1024 * 1024 + 10, 'x');
  writeBillsDiag(diag, "bills-payable.xml", big);
  Result<std::string> saved = ReadFile(diag / "bills-payable.xml");
  ASSERT_OK(saved);
  EXPECT_EQ(saved->size(), 2u * 1024 * 1024);
  struct stat st;
  ASSERT_EQ(stat((diag / "bills-payable.xml").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; the permissions must then match
  // exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(diag.c_str(), &st), 0);
  // For the folder only the group and other bits must be clear; the owner's bits are not checked.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // The shorter text must replace the file whole. Writing over its start would leave old bytes
  // behind "short".
  writeBillsDiag(diag, "bills-payable.xml", "short");
  EXPECT_EQ(ReadFile(diag / "bills-payable.xml").value_or(""), "short");
  // A folder that cannot be made is ignored.
  writeBillsDiag(diag / "bills-payable.xml" / "sub", "x.xml", "data");
  // An empty folder means do not save. The check is only that the call returns.
  writeBillsDiag("", "x.xml", "data");
}

// The three shapes over a real socket. Each request is answered from a
// table keyed by which shape and side it asks for; a missing key is an
// HTTP 500.
class OutstandingFlowTest : public ::testing::Test {
 protected:
  // The switch is not part of the fixture, so TearDown turns it on again for tests that run later
  // in the same process.
  void SetUp() override { SetLogToStderr(false); }
  void TearDown() override { SetLogToStderr(true); }

  // The collection is recognised first. Other bodies count as a report, by name if they hold
  // <REPORTNAME> and by id if not, and as payable unless they mention Bills Receivable. An
  // unexpected request would therefore be keyed "id-payable".
  static std::string KeyOf(const std::string& body) {
    const bool by_name = body.find("<REPORTNAME>") != std::string::npos;
    if (body.find("GsgBillsColl") != std::string::npos) return "collection";
    const bool receivable = body.find("Bills Receivable") != std::string::npos;
    return std::string(by_name ? "name-" : "id-") +
           (receivable ? "receivable" : "payable");
  }

  // The handler captures its own copy of the table, because the parameter is gone by the time
  // requests arrive.
  stub::StubTally& Start(std::map<std::string, std::string> answers) {
    stub_ = std::make_unique<stub::StubTally>(
        [answers](const std::string& body) -> stub::StubTally::Reply {
          auto it = answers.find(KeyOf(body));
          // Leaving a key out of the table is how a test makes that one request fail.
          if (it == answers.end()) return {500, "busy"};
          return {200, it->second};
        });
    return *stub_;
  }

  Result<std::vector<Bill>> Get(const std::string& company = "Acme") {
    return GetOutstanding(Context::Background(), stub_->gateway(), company,
                          D(2025, 3, 31), diag_.path());
  }

  // Carries STATUS 1, so with empty rows this is the confirmed empty answer that may count as
  // zero.
  static std::string Report(const std::string& rows) {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>"
           "<BODY><DATA>" +
           rows + "</DATA></BODY></ENVELOPE>";
  }
  // The amount follows the header as a sibling, as in a real report. The strings are inserted
  // unescaped, which lets a test pass a raw ISO-8859-1 byte as part of the party.
  static std::string OneBill(const std::string& party, const std::string& ref,
                             const std::string& amount) {
    return "<BILLFIXED><BILLDATE>1-Apr-2024</BILLDATE><BILLREF>" + ref +
           "</BILLREF><BILLPARTY>" + party +
           "</BILLPARTY></BILLFIXED><BILLCL>" + amount + "</BILLCL>";
  }

  // gtest builds a new fixture for each test, so a file found here was written by the current one.
  korvane::testing::TempDir diag_;
  std::unique_ptr<stub::StubTally> stub_;
};

TEST_F(OutstandingFlowTest, FirstShapeWithBillsWinsReceivablesFirst) {
  LogCapture log;
  // Tally may answer in ISO-8859-1: the party comes back as UTF-8.
  Start({{"name-receivable", Report(OneBill("Caf\xe9", "R-1", "-10.00"))},
         {"name-payable", Report(OneBill("Vendor", "P-1", "20.00 Cr") +
                                 OneBill("Vendor", "P-2", "5"))}});
  Result<std::vector<Bill>> r = Get("A & B <Pvt>");
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  // The byte E9 became the two UTF-8 bytes C3 A9.
  EXPECT_EQ((*r)[0].LedgerName, "Caf\xc3\xa9");
  EXPECT_EQ((*r)[0].BillType, BillType::Receivable);
  EXPECT_EQ((*r)[1].BillRef, "P-1");
  EXPECT_EQ((*r)[1].BillType, BillType::Payable);
  EXPECT_EQ((*r)[1].Amount, 20);
  EXPECT_TRUE(log.Contains(
      "tally: outstanding via \"report-by-name\" for \"A & B <Pvt>\" → 1 "
      "receivable + 2 payable"))
      << log.Text();
  // Only the winning shape was asked, from 1 April 2000 to the as-of date.
  const std::vector<std::string> reqs = stub_->requests();
  // One request per side, receivables before payables.
  ASSERT_EQ(reqs.size(), 2u);
  // Compared with the request builder's own output, which pins the arguments and the order but not
  // the XML itself. The next check spells the dates out literally.
  EXPECT_EQ(reqs[0], billsReportByName("Bills Receivable", "A & B <Pvt>",
                                       D(2000, 4, 1), D(2025, 3, 31)));
  EXPECT_NE(reqs[1].find("<SVFROMDATE TYPE=\"Date\">1-Apr-2000</SVFROMDATE>"
                         "<SVTODATE TYPE=\"Date\">31-Mar-2025</SVTODATE>"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(diag_.path() / "bills-receivable.xml"));
  EXPECT_TRUE(std::filesystem::exists(diag_.path() / "bills-payable.xml"));
}

TEST_F(OutstandingFlowTest, GenuineZeroNeedsTallyToConfirmItsReportRan) {
  LogCapture log;
  Start({{"name-receivable", Report("")},
         {"name-payable", Report("")},
         {"collection", "<ENVELOPE></ENVELOPE>"}});
  Result<std::vector<Bill>> r = Get();
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(
      log.Contains("tally: outstanding for \"Acme\" — Tally answered "
                   "with no open bills (genuine zero)"))
      << log.Text();
  // Two by name, one collection and two by id. A confirmed empty answer from the first shape does
  // not end the search, and the failures of the last shape do not undo it.
  EXPECT_EQ(stub_->requests().size(), 5u);  // Every shape was tried.
  for (const char* f :
       {"bills-receivable.xml", "bills-payable.xml", "bills-collection.xml"}) {
    EXPECT_TRUE(std::filesystem::exists(diag_.path() / f)) << f;
  }
}

// Each request succeeds and each answer is readable, yet none confirms a run: four have no status,
// and STATUS 0 is not a confirmation.
TEST_F(OutstandingFlowTest, EmptyAnswersWithoutStatusAreUnknownNotZero) {
  LogCapture log;
  Start({{"name-receivable", "<ENVELOPE></ENVELOPE>"},
         {"name-payable", "<ENVELOPE></ENVELOPE>"},
         {"collection", "<ENVELOPE></ENVELOPE>"},
         {"id-receivable", "<ENVELOPE><STATUS>0</STATUS></ENVELOPE>"},
         {"id-payable", "<ENVELOPE></ENVELOPE>"}});
  Result<std::vector<Bill>> r = Get();
  ASSERT_FALSE(r.ok());
  // The sentinel must stay recognisable under the added text, so that callers can tell unknown
  // from other errors.
  EXPECT_TRUE(Is(r.error(), errOutstandingUnavailable));
  EXPECT_EQ(r.error().text(),
            "outstanding: no Tally request shape produced a usable response "
            "for \"Acme\" (tried 3 shapes)");
  EXPECT_TRUE(log.Contains(
      "tally: OUTSTANDING UNAVAILABLE for \"Acme\" — tried 3 request shapes, "
      "none returned a usable response. Receivables/payables for this "
      "company are UNKNOWN, not zero. See the Diagnostics panel for each "
      "candidate's raw reply."))
      << log.Text();
}

TEST_F(OutstandingFlowTest, HalfAnswerIsDiscardedWholeAndNextShapeTried) {
  LogCapture log;
  // The receivable side answers (even with STATUS 1) but the payable side
  // fails: neither the bills nor the status of that shape may count.
  Start({{"name-receivable", Report(OneBill("Alpha", "R-1", "-10"))},
         {"collection", kCollection}});
  Result<std::vector<Bill>> r = Get();
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);  // The collection's, receivables first.
  EXPECT_EQ((*r)[0].BillRef, "INV-101");
  // PB-9 stands before INV-103 in the answer; the result is regrouped by side.
  EXPECT_EQ((*r)[1].BillRef, "INV-103");
  EXPECT_EQ((*r)[2].BillRef, "PB-9");
  // The port is known only once the stub runs, so it is spliced into the expected message.
  const std::string port = std::to_string(stub_->port());
  EXPECT_TRUE(log.Contains(
      "tally: outstanding via \"report-by-name\" gave only half an answer "
      "(receivable err=<nil>, payable err=tally gateway returned HTTP 500 "
      "from http://127.0.0.1:" +
      port +
      "/) - discarding both and trying the next shape, because reporting one "
      "side and zero for the other would be read as fact"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("via \"collection\" for \"Acme\" → 2 receivable + "
                   "1 payable"));
}

TEST_F(OutstandingFlowTest, HalfAnswersAndUnreadableAnswersNeverMakeAZero) {
  LogCapture log;
  // A side refused by Tally, a side cut off mid-answer (with STATUS 1 in
  // what arrived), and a side with STATUS 1 and no bills whose partner
  // failed: none of these may be read as "nothing is open".
  Start({{"name-receivable", Report("")},
         {"collection",
          "<ENVELOPE><STATUS>1</STATUS><BILL NAME=\"INV-1\"><CLOSINGBAL"},
         {"id-receivable", Report("")},
         {"id-payable",
          "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY><DATA>"
          "<LINEERROR>Could not find Report 'Bills Payable'!</LINEERROR>"
          "</DATA></BODY></ENVELOPE>"}});
  Result<std::vector<Bill>> r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), errOutstandingUnavailable));
  // This reply came with HTTP 200, so the refusal is read from the LINEERROR in its body.
  EXPECT_TRUE(log.Contains(
      "via \"report-by-id\" gave only half an answer (receivable err=<nil>, "
      "payable err=tally refused the request: Could not find Report 'Bills "
      "Payable'!)"))
      << log.Text();
  // STATUS 1 arrived three times in these replies, but each time in a shape that was half answered
  // or unreadable.
  EXPECT_FALSE(log.Contains("genuine zero"));
}

TEST_F(OutstandingFlowTest, TallyDownIsUnavailableAfterOneAttemptEach) {
  Start({});
  // Starting first gives the gateway an address; stopping then leaves nobody listening there.
  stub_->Stop();
  Result<std::vector<Bill>> r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), errOutstandingUnavailable));
  // No answer arrived, so there was nothing to save.
  EXPECT_TRUE(std::filesystem::is_empty(diag_.path()));
}

TEST_F(OutstandingFlowTest, DiagRunsEveryShapeAndKeepsTheFirstWinner) {
  // Over the 3000 bytes a sample may hold, with blanks only and no bill.
  std::string long_payable = Report(std::string(5000, ' '));
  Start({{"name-receivable", "<ENVELOPE/>"},  // Under 200 bytes.
         {"name-payable", Report(OneBill("Vendor", "P-1", "20"))},
         {"collection", kCollection},
         {"id-receivable",
          "<ENVELOPE><BILLFIXED><BILLREF>R-9</BILLREF></BILLFIXED>"
          "<BILLCL>-1</BILLCL></ENVELOPE>"},
         {"id-payable", long_payable}});
  OutstandingDiagResult d =
      OutstandingDiag(Context::Background(), stub_->gateway(), "Acme",
                      D(2025, 3, 31), diag_.path());
  // GetOutstanding would have stopped after the first two.
  EXPECT_EQ(stub_->requests().size(), 5u);
  EXPECT_EQ(d.Winner, "report-by-name");
  // The winner's lists are taken as they are. The two receivables found by the collection do not
  // fill the gap.
  EXPECT_TRUE(d.Receivables.empty());
  ASSERT_EQ(d.Payables.size(), 1u);
  EXPECT_EQ(d.RawReceivable, "<ENVELOPE/>");
  EXPECT_EQ(d.RawPayable, Report(OneBill("Vendor", "P-1", "20")));
  EXPECT_EQ(d.ReceivableError, "");
  ASSERT_EQ(d.Candidates.size(), 3u);

  const BillsCandidateResult& byname = d.Candidates[0];
  EXPECT_EQ(byname.Name, "report-by-name");
  EXPECT_EQ(byname.Status, "STATUS 1");  // From the second answer.
  EXPECT_EQ(byname.ReceivableCount, 0);
  EXPECT_EQ(byname.PayableCount, 1);
  EXPECT_EQ(byname.RawSample, d.RawPayable);  // The first was too short.

  const BillsCandidateResult& coll = d.Candidates[1];
  EXPECT_EQ(coll.Name, "collection");
  // Bills count without a status; only an empty result needs the confirmation.
  EXPECT_EQ(coll.Status, "no-status");
  EXPECT_EQ(coll.ReceivableCount, 2);
  EXPECT_EQ(coll.PayableCount, 1);
  EXPECT_EQ(coll.RawSample, kCollection);
  std::string json;
  JsonWriter w(&json);
  WriteJson(w, coll);
  EXPECT_TRUE(json.starts_with(
      "{\"name\":\"collection\",\"status\":\"no-status\",\"receivableCount\":"
      "2,\"payableCount\":1,\"rawSample\":\"\\u003cENVELOPE\\u003e"))
      << json;

  const BillsCandidateResult& byid = d.Candidates[2];
  // R-9 has no party and no date, and still counts.
  EXPECT_EQ(byid.ReceivableCount, 1);
  EXPECT_EQ(byid.PayableCount, 0);
  // Fatal, because substr(3000) throws on a string shorter than that.
  ASSERT_GT(byid.RawSample.size(), 3000u);
  EXPECT_EQ(byid.RawSample.substr(3000), "\n… (truncated)");
  // The payable answer is the sample, since the receivable one is under 200 bytes.
  EXPECT_EQ(byid.RawSample.substr(0, 3000), long_payable.substr(0, 3000));
}

TEST_F(OutstandingFlowTest, DiagWithoutWinnerStillReportsEveryShape) {
  Start({{"name-receivable", Report(OneBill("Alpha", "R-1", "-10"))}});
  OutstandingDiagResult d =
      OutstandingDiag(Context::Background(), stub_->gateway(), "Acme",
                      D(2025, 3, 31), diag_.path());
  EXPECT_EQ(d.Winner, "");
  EXPECT_TRUE(d.Receivables.empty());
  // The raw fields belong to a winner, so they stay empty here even though a receivable answer did
  // arrive.
  EXPECT_EQ(d.RawReceivable, "");
  ASSERT_EQ(d.Candidates.size(), 3u);
  // The half answer shows what arrived, but none of its bills count.
  EXPECT_EQ(d.Candidates[0].Status, "STATUS 1");
  EXPECT_EQ(d.Candidates[0].ReceivableCount, 0);
  EXPECT_EQ(d.Candidates[0].RawSample, Report(OneBill("Alpha", "R-1", "-10")));
  EXPECT_EQ(d.Candidates[1].Status, "no-status");
  // Both requests of this shape got HTTP 500, and the "busy" body of such a reply is not shown as
  // a sample.
  EXPECT_EQ(d.Candidates[2].RawSample, "");
}

}  // namespace
}  // namespace korvane::tally
