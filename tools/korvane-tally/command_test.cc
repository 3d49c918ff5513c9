#include "command.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/file_util.h"
#include "testing/temp_dir.h"

namespace korvane::tally_cli {
namespace {

struct Output {
  int status;
  std::string out, err;
};

Output RunArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

// UTF-16LE with a byte-order mark, as Tally's own export writes files.
std::string Utf16(std::string_view ascii_or_latin1) {
  std::string out = "\xff\xfe";
  for (char c : ascii_or_latin1) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(KorvaneTallyCommandTest, ParsePrintsOneJsonObjectPerRecord) {
  testing::TempDir dir;
  const auto path = dir.path() / "ledgers.xml";
  ASSERT_TRUE(WriteFileAtomic(
                  path, Utf16("<ENVELOPE><LEDGER NAME=\"Caf\xe9 & Co\">"
                              "<PARENT>Sundry Debtors</PARENT><CLOSINGBALANCE>"
                              "1,000.50 Cr</CLOSINGBALANCE></LEDGER>"
                              "<LEDGER NAME=\"Cash\"><GUID>g2</GUID></LEDGER>"
                              "</ENVELOPE>"))
                  .ok());
  const Output o = RunArgs({"parse", "ledgers", path.string()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\"guid\":\"kvc:ledger:caf\xc3\xa9 \\u0026 co\",\"name\":\"Caf\xc3\xa9 "
            "\\u0026 Co\",\"parent\":\"Sundry Debtors\",\"closingBalance\":"
            "-1000.5}\n"
            "{\"guid\":\"g2\",\"name\":\"Cash\"}\n");
}

TEST(KorvaneTallyCommandTest, KeysPlansBatchesFromASavedAnswer) {
  testing::TempDir dir;
  const auto path = dir.path() / "keys.xml";
  std::string xml = "<ENVELOPE>";
  int64_t id = 1;
  for (const char* day : {"20240401", "20240402", "20240404"}) {
    for (int i = 0; i < 3; ++i) {
      xml += std::string("<VOUCHER><DATE>") + day + "</DATE><ALTERID>" +
             std::to_string(id++) + "</ALTERID></VOUCHER>";
    }
  }
  ASSERT_TRUE(WriteFileAtomic(path, Utf16(xml + "</ENVELOPE>")));
  Output r = RunArgs({"keys", path.string(), "--chunk", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"vouchers\":9,\"keys\":9,\"chunkSize\":5,\"batches\":3}\n"
            "{\"from\":\"2024-04-01\",\"to\":\"2024-04-01\",\"lo\":0,"
            "\"hi\":0,\"count\":3}\n"
            "{\"from\":\"2024-04-02\",\"to\":\"2024-04-02\",\"lo\":0,"
            "\"hi\":0,\"count\":3}\n"
            "{\"from\":\"2024-04-04\",\"to\":\"2024-04-04\",\"lo\":0,"
            "\"hi\":0,\"count\":3}\n");
  EXPECT_EQ(RunArgs({"keys"}).status, 2);
  EXPECT_EQ(RunArgs({"keys", path.string(), "--chunk", "x"}).status, 2);
  EXPECT_EQ(RunArgs({"keys", (dir.path() / "none.xml").string()}).status, 1);
}

TEST(KorvaneTallyCommandTest, VouchersAndErrors) {
  testing::TempDir dir;
  const auto path = dir.path() / "v.xml";
  ASSERT_TRUE(WriteFileAtomic(
                  path,
                  "<ENVELOPE><VOUCHER VCHTYPE=\"Sales\"><GUID>v1</GUID>"
                  "<DATE>20240401</DATE><ALTERID>5</ALTERID>"
                  "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME>"
                  "<AMOUNT>-10</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>"
                  "</ENVELOPE>")
                  .ok());
  const Output v = RunArgs({"parse", "vouchers", path.string()});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out,
            "{\"guid\":\"v1\",\"voucherTypeName\":\"Sales\",\"date\":"
            "\"2024-04-01\",\"amount\":10,\"alterId\":5,\"ledgerEntries\":[{"
            "\"ledgerName\":\"Cash\",\"direction\":\"DR\",\"amount\":10}],"
            "\"inventoryEntries\":[]}\n");

  EXPECT_EQ(RunArgs({"parse", "bills", path.string()}).status, 2);
  EXPECT_EQ(RunArgs({"parse", "vouchers"}).status, 2);
  EXPECT_EQ(RunArgs({}).status, 2);
  EXPECT_EQ(RunArgs({"send", "--port", "x", "f"}).status, 2);
  const Output missing =
      RunArgs({"parse", "ledgers", (dir.path() / "none.xml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos)
      << missing.err;
  const Output help = RunArgs({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("korvane-tally parse KIND FILE"), std::string::npos);
}

TEST(KorvaneTallyCommandTest, ParsesBillsProfitAndLossAndLicence) {
  testing::TempDir dir;
  struct Case {
    std::string kind, answer, want;
  };
  const Case cases[] = {
      {"bills-report",
       "<ENVELOPE><BILLFIXED><BILLDATE>31-Jan-24</BILLDATE><BILLREF>I-1"
       "</BILLREF><BILLPARTY>Caf\xe9</BILLPARTY><BILLCREDITPERIOD>1 Month"
       "</BILLCREDITPERIOD></BILLFIXED><BILLCL>-500.00</BILLCL></ENVELOPE>",
       "{\"ledgerName\":\"Caf\xc3\xa9\",\"billRef\":\"I-1\",\"billDate\":"
       "\"2024-01-31\",\"dueDate\":\"2024-03-02\",\"amount\":500,"
       "\"pending\":500}\n"},
      {"bills-collection",
       "<ENVELOPE><BILL NAME=\"P-9\"><PARENT>Beta</PARENT><CLOSINGBALANCE>"
       "800.00</CLOSINGBALANCE></BILL></ENVELOPE>",
       "{\"billType\":\"PAYABLE\",\"ledgerName\":\"Beta\",\"billRef\":"
       "\"P-9\",\"amount\":800,\"pending\":800}\n"},
      {"pnl",
       "<ENVELOPE><DSPACCNAME><DSPDISPNAME>Less: Closing Stock</DSPDISPNAME>"
       "</DSPACCNAME><PLAMT><PLSUBAMT>-25000.00</PLSUBAMT></PLAMT></ENVELOPE>",
       "{\"name\":\"Closing Stock\",\"amount\":25000,\"side\":\"debit\"}\n"},
      {"license",
       "<ENVELOPE><RESULT>736492018</RESULT></ENVELOPE>",
       "{\"tag\":\"RESULT\",\"value\":\"73*****18\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto path = dir.path() / (c.kind + ".xml");
    ASSERT_TRUE(WriteFileAtomic(path, c.answer).ok());
    const Output o = RunArgs({"parse", c.kind, path.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
  }
  const auto refused = dir.path() / "refused.xml";
  ASSERT_TRUE(WriteFileAtomic(refused, "<ENVELOPE><LINEERROR>No such "
                                       "function</LINEERROR></ENVELOPE>")
                  .ok());
  const Output o = RunArgs({"parse", "license", refused.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "korvane-tally: tally refused the licence request: No such "
            "function\n");
}

}  // namespace
}  // namespace korvane::tally_cli
