#include "tally/pnl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/log.h"
#include "tally/pnl_internal.h"
#include "tally/requests.h"
#include "tally/stub_tally_test_util.h"
#include "tally/values.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally {
namespace {

// The Profit and Loss report as Tally exports it: names and amounts are
// sibling lists, paired by position.
const char kReport[] =
    "<ENVELOPE>\r\n"
    "<DSPACCNAME><DSPDISPNAME>Sales Accounts</DSPDISPNAME></DSPACCNAME>\r\n"
    "<PLAMT><PLSUBAMT></PLSUBAMT><BSMAINAMT>12,50,000.00</BSMAINAMT></"
    "PLAMT>\r\n"
    "<DSPACCNAME><DSPDISPNAME>Less: Closing "
    "Stock</DSPDISPNAME></DSPACCNAME>\r\n"
    "<PLAMT><PLSUBAMT>-25000.00</PLSUBAMT><BSMAINAMT></BSMAINAMT></PLAMT>\r\n"
    "<DSPACCNAME><DSPDISPNAME>Add: Gross Profit b/f:</DSPDISPNAME>"
    "</DSPACCNAME>\r\n"
    "<PLAMT><BSMAINAMT>3,10,500.50 Dr</BSMAINAMT></PLAMT>\r\n"
    "<DSPACCNAME><DSPDISPNAME>  </DSPDISPNAME></DSPACCNAME>\r\n"
    "<PLAMT><BSMAINAMT>1.00</BSMAINAMT></PLAMT>\r\n"
    "<DSPACCNAME><DSPDISPNAME>Indirect Expenses:</DSPDISPNAME></DSPACCNAME>\r\n"
    "<PLAMT><BSMAINAMT>n/a</BSMAINAMT></PLAMT>\r\n"
    "<DSPACCNAME><DSPDISPNAME>Nett Profit</DSPDISPNAME></DSPACCNAME>\r\n"
    "<PLAMT><PLSUBAMT>1,000.00 Cr</PLSUBAMT></PLAMT>\r\n"
    "<DSPACCNAME><DSPDISPNAME>Unpaired</DSPDISPNAME></DSPACCNAME>\r\n"
    "</ENVELOPE>\r\n";

TEST(PnLParseTest, PairsNamesWithAmountsByPosition) {
  const std::vector<PnLLine> lines = ParsePnL(kReport);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Name, "Sales Accounts");
  EXPECT_EQ(lines[0].Amount, 1250000);
  EXPECT_EQ(lines[0].Side, "credit");
  // An empty main amount falls back to the sub-amount.
  EXPECT_EQ(lines[1].Name, "Closing Stock");
  EXPECT_EQ(lines[1].Amount, 25000);
  EXPECT_EQ(lines[1].Side, "debit");
  EXPECT_EQ(lines[2].Name, "Gross Profit b/f");
  EXPECT_EQ(lines[2].Amount, 310500.5);
  EXPECT_EQ(lines[2].Side, "credit");
  // The blank name and the unreadable amount are skipped, not shifted.
  EXPECT_EQ(lines[3].Name, "Nett Profit");
  EXPECT_EQ(lines[3].Amount, 1000);
  EXPECT_EQ(lines[3].Side, "debit");

  EXPECT_TRUE(ParsePnL("<ENVELOPE><DSPACCNAME").empty());
  EXPECT_TRUE(ParsePnL("").empty());
}

TEST(PnLParseTest, CleansNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Less: Closing Stock", "Closing Stock"},
      {"Add: Gross Profit b/f:", "Gross Profit b/f"},
      {"Indirect Expenses:", "Indirect Expenses"},
      {"  add:  Opening Stock  ", "Opening Stock"},
      {"less:Discount::", "Discount:"},
      {"Add:", ""},
      {"Sales", "Sales"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cleanPnLName(in), want) << in;
  }
}

class PnLFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogToStderr(false); }
  void TearDown() override { SetLogToStderr(true); }

  // by_name / by_id: the answer to each shape; empty means HTTP 500.
  stub::StubTally& Start(std::string by_name, std::string by_id) {
    stub_ = std::make_unique<stub::StubTally>(
        [=](const std::string& body) -> stub::StubTally::Reply {
          const std::string& a =
              body.find("<REPORTNAME>") != std::string::npos ? by_name : by_id;
          if (a.empty()) return {500, "busy"};
          return {200, a};
        });
    return *stub_;
  }

  Result<ProfitAndLoss> Get() {
    return GetProfitAndLoss(Context::Background(), stub_->gateway(), "Acme",
                            from_, to_, diag_.path());
  }

  const Time from_ = *ParseDate("1-Apr-2024");
  const Time to_ = *ParseDate("31-Mar-2025");
  korvane::testing::TempDir diag_;
  std::unique_ptr<stub::StubTally> stub_;
};

TEST_F(PnLFlowTest, FirstShapeWithLinesWins) {
  Start(kReport, "unused");
  Result<ProfitAndLoss> r = Get();
  ASSERT_OK(r);
  EXPECT_EQ(r->lines.size(), 4u);
  EXPECT_EQ(r->raw, kReport);
  const std::vector<std::string> reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], billsReportByName("Profit and Loss", "Acme", from_, to_));
  EXPECT_EQ(ReadFile(diag_.path() / "pnl-reportname.xml").value_or(""),
            kReport);
}

TEST_F(PnLFlowTest, RefusedFirstShapeFallsBackToTheSecond) {
  Start("", kReport);
  Result<ProfitAndLoss> r = Get();
  ASSERT_OK(r);
  EXPECT_EQ(r->lines.size(), 4u);
  const std::vector<std::string> reqs = stub_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1], billsReport("Profit and Loss", "Acme", from_, to_));
  EXPECT_TRUE(std::filesystem::exists(diag_.path() / "pnl-id.xml"));
  EXPECT_FALSE(std::filesystem::exists(diag_.path() / "pnl-reportname.xml"));
}

TEST_F(PnLFlowTest, NoLinesIsNotAnErrorButBothRefusedIs) {
  Start("<ENVELOPE><STATUS>1</STATUS></ENVELOPE>", "<ENVELOPE/>");
  Result<ProfitAndLoss> none = Get();
  ASSERT_OK(none);
  EXPECT_TRUE(none->lines.empty());
  EXPECT_EQ(none->raw, "");
  // Both answers are kept for diagnosis.
  EXPECT_TRUE(std::filesystem::exists(diag_.path() / "pnl-reportname.xml"));
  EXPECT_TRUE(std::filesystem::exists(diag_.path() / "pnl-id.xml"));

  Start("", "");
  Result<ProfitAndLoss> refused = Get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "tally gateway returned HTTP 500 from "
            "http://127.0.0.1:" +
                std::to_string(stub_->port()) + "/");

  // An answer without lines after a failure: the failure is what is known.
  Start("", "<ENVELOPE/>");
  EXPECT_FALSE(Get().ok());
}

}  // namespace
}  // namespace korvane::tally
