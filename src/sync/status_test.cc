#include "sync/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::sync {
namespace {

std::string Encode(const RunReport& r) {
  std::string out;
  JsonWriter w(&out);
  WriteJson(w, r);
  return out;
}

TEST(ReportJsonTest, CompanyReportFieldOrderAndOmissions) {
  CompanyReport full;
  full.CompanyName = "A & B <Traders>";
  full.Ledgers = 1;
  full.StockItems = 2;
  full.VoucherTypes = 3;
  full.Groups = 4;
  full.CostCentres = 5;
  full.VouchersScanned = 9000;
  full.Vouchers = 2500;
  full.Outstanding = 7;
  full.FinancialsUploaded = true;
  full.RecordsFailed = 2;
  full.FailureSamples = {"bad voucher"};
  full.Errors = {"upload vouchers chunk 3: refused"};
  full.Warnings = {"w1", "w2"};
  full.OutstandingUnavailable = true;
  full.LastSyncedAt = Time{1743500000, 500000000, 0};

  struct Case {
    const char* name;
    CompanyReport report;
    std::string want;
  } cases[] = {
      {"empty lists and false flag left out, zero time kept",
       CompanyReport{.CompanyName = "Acme"},
       R"({"companyName":"Acme","ledgers":0,"stockItems":0,)"
       R"("voucherTypes":0,"groups":0,"costCentres":0,"vouchersScanned":0,)"
       R"("vouchers":0,"outstanding":0,"financialsUploaded":false,)"
       R"("outboxPushed":0,"outboxFailed":0,"recordsFailed":0,)"
       R"("lastSyncedAt":"0001-01-01T00:00:00Z"})"},
      {"every field", full,
       R"({"companyName":"A \u0026 B \u003cTraders\u003e","ledgers":1,)"
       R"("stockItems":2,"voucherTypes":3,"groups":4,"costCentres":5,)"
       R"("vouchersScanned":9000,"vouchers":2500,"outstanding":7,)"
       R"("financialsUploaded":true,"outboxPushed":0,"outboxFailed":0,)"
       R"("recordsFailed":2,"failureSamples":["bad voucher"],)"
       R"("errors":["upload vouchers chunk 3: refused"],)"
       R"("warnings":["w1","w2"],"outstandingUnavailable":true,)"
       R"("lastSyncedAt":"2025-04-01T09:33:20.5Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JsonWriter w(&out);
    WriteJson(w, c.report);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ReportJsonTest, RunReportWithoutCompaniesWritesNull) {
  RunReport early{.StartedAt = Time{1743500000, 0, 0}};
  EXPECT_EQ(Encode(early),
            R"({"startedAt":"2025-04-01T09:33:20Z",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","companies":null})");

  RunReport two = early;
  two.FinishedAt = Time{1743500060, 0, 0};
  two.Companies = {CompanyReport{.CompanyName = "A"},
                   CompanyReport{.CompanyName = "B"}};
  std::string out = Encode(two);
  EXPECT_NE(out.find(R"("finishedAt":"2025-04-01T09:34:20Z","companies":[{)"
                     R"("companyName":"A",)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(},{"companyName":"B",)"), std::string::npos) << out;
}

TEST(ReportTest, SucceededAndTotalVouchers) {
  CompanyReport ok{.CompanyName = "A", .Vouchers = 10};
  CompanyReport warned{.CompanyName = "B", .Vouchers = 5};
  warned.Warnings = {"not open in Tally"};
  CompanyReport failed{.CompanyName = "C", .Vouchers = 3};
  failed.Errors = {"fetch ledgers: refused"};
  struct Case {
    const char* name;
    std::vector<CompanyReport> companies;
    bool succeeded;
    int64_t vouchers;
  } cases[] = {
      {"no companies", {}, true, 0},
      {"warnings do not fail", {ok, warned}, true, 15},
      {"one failed company fails the run", {ok, failed, warned}, false, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport r{.Companies = c.companies};
    EXPECT_EQ(r.Succeeded(), c.succeeded);
    EXPECT_EQ(r.TotalVouchers(), c.vouchers);
  }
  EXPECT_TRUE(warned.Succeeded());
  EXPECT_FALSE(failed.Succeeded());
}

}  // namespace
}  // namespace korvane::sync
