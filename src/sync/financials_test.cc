/*
 * Checks the summary from voucher and ledger input through to the encoded batch. Small makers
 * build vouchers, ledgers and statement lines, and the tests feed them to BuildFinancials or to
 * the builder and compare exact figures, texts and keys. The doubles are compared with plain
 * equality on purpose, since the sums are meant to be exact. The shared voucher list is used by
 * several tests, one of which picks entries by index, so its order matters as well as its amounts.
 */
#include "sync/financials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/sync_client.h"
#include "cloud/upload_records.h"
#include "core/timeutil.h"
#include "testing/dates.h"
#include "testing/status_matchers.h"

namespace korvane::sync {
namespace {

using testing::At;

const Time kFrom = At("2024-04-01T00:00:00Z");
const Time kTo = At("2025-03-31T00:00:00Z");

// Each voucher gets the same GUID, which is harmless here because the totals read only the type
// name, the amount and the cancelled flag.
tally::Voucher V(std::string type, double amount, bool cancelled = false,
                 bool optional = false) {
  return {.GUID = "v",
          .VoucherTypeName = std::move(type),
          .Amount = amount,
          .IsCancelled = cancelled,
          .IsOptional = optional};
}

// The ledger's own name is fixed because classification looks at the parent group alone.
tally::Ledger L(std::string parent, std::optional<double> closing) {
  return {.Name = "x", .Parent = std::move(parent), .ClosingBalance = closing};
}

std::vector<tally::Voucher> Vouchers() {
  return {
      V("Sales", 0.1),
      V("GST Sales", 0.2),
      V("SALES", 1000, /*cancelled=*/true),
      V("Sales", 0.4, false, /*optional=*/true),
      V("Sales Return", -0.3),  // Counted with the amount Tally gives.
      V("Purchase", 10.01),
      V("purchase order", 20.02),
      V("Purchase", 7, /*cancelled=*/true),
      V("Journal", 999),
      V("Receipt", 1),
      V("Sales Purchase Adjustment", 0.05),  // Holds both words.
  };
}

TEST(FinancialsTest, VoucherTotalsByTypeNameSummedExactly) {
  const Financials f = BuildFinancials(kFrom, kTo, Vouchers(), {}, nullptr);
  // Exact decimal sums: doubles added one by one give 0.45000000000000007
  // and 30.080000000000002.
  EXPECT_EQ(f.SalesTotal, 0.45);
  EXPECT_EQ(f.PurchaseTotal, 30.08);
  EXPECT_EQ(f.PeriodStart, kFrom);
  EXPECT_EQ(f.PeriodEnd, kTo);
  EXPECT_EQ(f.GrossProfit, std::nullopt);
  EXPECT_EQ(f.NetProfit, std::nullopt);
  EXPECT_EQ(f.Statement, std::nullopt);
}

TEST(FinancialsTest, BuilderFedInBatchesGivesTheSameSummary) {
  const std::vector<tally::Voucher> all = Vouchers();
  const std::vector<tally::Ledger> ledgers = {L("Cash-in-Hand", 10.1),
                                              L("Sundry Debtors", -20.2)};
  const Financials whole = BuildFinancials(kFrom, kTo, all, ledgers, nullptr);
  // With eleven vouchers, a batch size of 4 gives spans of 4, 4 and 3, so an uneven last batch is
  // covered too.
  for (size_t batch : {size_t{1}, size_t{2}, size_t{4}, all.size()}) {
    SCOPED_TRACE(batch);
    FinancialsBuilder b;
    // An empty batch must leave both sums at zero.
    b.AddVouchers({});
    for (size_t i = 0; i < all.size(); i += batch) {
      b.AddVouchers(std::span(all).subspan(i, std::min(batch, all.size() - i)));
    }
    EXPECT_EQ(b.Finish(kFrom, kTo, ledgers, nullptr), whole);
    // The second call shows that Finish neither resets nor consumes the sums.
    EXPECT_EQ(b.Finish(kFrom, kTo, ledgers, nullptr), whole);
  }
}

TEST(FinancialsTest, BalancesByPartyTypeOfTheLedgersParent) {
  // "Primary" is named as a parent but is not itself listed, so a walk that reaches it leaves the
  // tree and the name rules decide. For "Tax Bank" they find "tax" and give "DUTIES_TAXES", which
  // none of the four balances takes in.
  const std::vector<tally::Group> groups = {
      {"", "Current Assets", "Primary"},
      {"", "Sundry Debtors", "Current Assets"},
      {"", "Debtors North", "Sundry Debtors"},
      {"", "Current Liabilities", "Primary"},
      {"", "Sundry Creditors", "Current Liabilities"},
      {"", "Cash-in-Hand", "Current Assets"},
      {"", "Bank Accounts", "Current Assets"},
      {"", "Bank OD A/c", "Primary"},
      {"", "Tax Bank", "Primary"},  // No party type, despite its name.
  };
  // Must outlive the cases below, which hold its address.
  const GroupResolver tree = NewGroupResolver(groups);
  // With the tree, "Debtors North" counts as a debtor through its parent. In the last case there
  // is no tree and its name lacks "sundry debtor", so its 32 is dropped and the receivable is 16.
  // There "State Bank Accounts" still counts as a bank by its ending, which gives 4 + 8 = 12.
  const struct {
    const char* name;
    const GroupResolver* resolver;
    std::vector<tally::Ledger> ledgers;
    double cash, bank, receivable, payable;
  } cases[] = {
      {"receivable is the absolute value of the sum",
       &tree,
       {L("Sundry Debtors", 1000), L("Debtors North", -250)},
       0,
       0,
       750,
       0},
      {"the same with the signs swapped",
       &tree,
       {L("Sundry Debtors", -1000), L("Debtors North", 250)},
       0,
       0,
       750,
       0},
      {"payables; a ledger without a balance adds nothing",
       &tree,
       {L("Sundry Creditors", -0.1), L("Sundry Creditors", -0.2),
        L("Sundry Creditors", std::nullopt)},
       0,
       0,
       0,
       0.3},
      {"cash and bank keep their sign; other groups add nothing",
       &tree,
       {L("Cash-in-Hand", -5.5), L("Bank Accounts", 100.25),
        L("Bank OD A/c", -300.5), L("Tax Bank", 7), L("Sales Accounts", 9)},
       -5.5,
       -200.25,
       0,
       0},
      {"without a group tree: reserved and usual names",
       nullptr,
       {L("Cash-in-Hand", 1), L("Petty Cash", 2), L("Bank Accounts", 4),
        L("State Bank Accounts", 8), L("Sundry Debtors", -16),
        L("Debtors North", 32)},
       3,
       12,
       16,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Financials f = BuildFinancials(kFrom, kTo, {}, c.ledgers, c.resolver);
    EXPECT_EQ(f.CashBalance, c.cash);
    EXPECT_EQ(f.BankBalance, c.bank);
    EXPECT_EQ(f.ReceivableTotal, c.receivable);
    EXPECT_EQ(f.PayableTotal, c.payable);
    // An absent total would not equal 0.0, so these two lines also check that the totals are
    // present when there are no vouchers.
    EXPECT_EQ(f.SalesTotal, 0.0);
    EXPECT_EQ(f.PurchaseTotal, 0.0);
  }
}

std::vector<tally::PnLLine> Lines() {
  return {{"Sales Accounts", 150000.5, "credit"},
          {"Purchase Accounts", 90000, "debit"}};
}

TEST(FinancialsTest, StatementAndItsText) {
  const cloud::JsonObject s = PnLStatement(Lines());
  const cloud::JsonObject want{
      {"source", "tally-pnl"},
      {"lines",
       cloud::JsonArray{cloud::JsonObject{{"name", "Sales Accounts"},
                                          {"amount", 150000.5},
                                          {"side", "credit"}},
                        cloud::JsonObject{{"name", "Purchase Accounts"},
                                          {"amount", 90000.0},
                                          {"side", "debit"}}}},
  };
  EXPECT_EQ(s, want);
  // The lines were built with "name" first, yet "amount" leads here and "lines" comes before
  // "source", because the keys are sorted. The whole amount 90000.0 is written without a fraction.
  EXPECT_EQ(StatementText(s),
            R"({"lines":[{"amount":150000.5,"name":"Sales Accounts",)"
            R"("side":"credit"},{"amount":90000,"name":"Purchase Accounts",)"
            R"("side":"debit"}],"source":"tally-pnl"})");
  EXPECT_EQ(StatementText(std::nullopt), "nostmt");
  EXPECT_EQ(StatementText(cloud::JsonObject{}), "nostmt");
  // NaN has no JSON form, so encoding fails and the marker is returned in place of an error.
  const cloud::JsonObject unencodable{
      {"x", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(StatementText(unencodable), "nostmt");
}

TEST(FinancialsTest, FingerprintAndPeriod) {
  EXPECT_EQ(PeriodText(kFrom, kTo), "20240401-20250331");
  // The calendar date in the time's own zone.
  EXPECT_EQ(PeriodText(At("2024-04-01T00:30:00+05:30"),
                       At("2025-03-31T20:00:00-04:00")),
            "20240401-20250331");

  EXPECT_EQ(FinancialsFingerprint(Financials{}), "0|0|0|0|0|0|nostmt");
  // The values cover both exponent forms, a plain decimal, a negative and an absent total, which
  // reads as 0.
  Financials f{.SalesTotal = 1e6,
               .PurchaseTotal = 123456.78,
               .CashBalance = -12.5,
               .BankBalance = 0.00001,
               .ReceivableTotal = 750,
               .PayableTotal = std::nullopt,
               .GrossProfit = 99,  // Not part of the fingerprint.
               .Statement = PnLStatement(Lines())};
  EXPECT_EQ(FinancialsFingerprint(f),
            "1e+06|123456.78|-12.5|1e-05|750|0|" + StatementText(f.Statement));
}

TEST(FinancialsTest, KeyChangesOnlyWithTheFiguresOrTheStatement) {
  const std::vector<tally::Ledger> ledgers = {L("Sundry Debtors", 1000)};
  const Financials base =
      BuildFinancials(kFrom, kTo, Vouchers(), ledgers, nullptr);
  const std::string key = FinancialsKey("Acme", base);
  EXPECT_EQ(key,
            cloud::IdempotencyKeyFor("financials", "Acme", "20240401-20250331",
                                     FinancialsFingerprint(base)));
  EXPECT_EQ(key.size(), 40u);
  EXPECT_EQ(FinancialsKey("Acme", BuildFinancials(kFrom, kTo, Vouchers(),
                                                  ledgers, nullptr)),
            key);

  std::vector<tally::Voucher> changed = Vouchers();
  // Raises the sales total from 0.45 to 0.46, enough to change the fingerprint.
  changed[0].Amount = 0.11;
  std::vector<tally::Voucher> cancelled_changed = Vouchers();
  // Guards the index: if the list were reordered, the next line could alter a counted amount and
  // the case below would test something else.
  ASSERT_TRUE(cancelled_changed[2].IsCancelled);
  cancelled_changed[2].Amount = 1;
  Financials with_statement = base;
  with_statement.Statement = PnLStatement(Lines());
  Financials empty_statement = base;
  // Present but empty, so the snapshot differs from the base while its statement text is still
  // "nostmt".
  empty_statement.Statement = cloud::JsonObject{};
  const struct {
    const char* name;
    std::string key;
    bool same;
  } cases[] = {
      {"a sales voucher's amount",
       FinancialsKey("Acme",
                     BuildFinancials(kFrom, kTo, changed, ledgers, nullptr)),
       false},
      {"a cancelled voucher's amount",
       FinancialsKey("Acme", BuildFinancials(kFrom, kTo, cancelled_changed,
                                             ledgers, nullptr)),
       true},
      {"the statement", FinancialsKey("Acme", with_statement), false},
      {"an empty statement, which is not posted",
       FinancialsKey("Acme", empty_statement), true},
      {"the company", FinancialsKey("Other", base), false},
      {"the period",
       FinancialsKey(
           "Acme", BuildFinancials(kFrom, kFrom, Vouchers(), ledgers, nullptr)),
       false},
  };
  // The period case keeps the same vouchers and ledgers, so its figures match the base and only
  // the period text, 20240401-20240401, sets its key apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key == key, c.same);
  }
}

TEST(FinancialsTest, BatchCarriesTheFiguresAndNoProfits) {
  const std::vector<tally::Voucher> vouchers = {V("Sales", 1e6)};
  const std::vector<tally::Ledger> ledgers = {L("Bank Accounts", -12.5)};
  // This start is 18:30 on 31 March in UTC, so the expected 2024-04-01 shows that the batch keeps
  // the date of the time's own zone.
  Financials f = BuildFinancials(At("2024-04-01T00:00:00+05:30"), kTo, vouchers,
                                 ledgers, nullptr);
  const cloud::FinancialsBatch batch = FinancialsToBatch("k", "", f);
  Result<std::string> json = cloud::EncodeBatch(batch);
  ASSERT_OK(json);
  // Compared whole, so the text also proves what is left out: the empty cursor, the absent profits
  // and the absent statement. The sales total is written 1000000 here, while the fingerprint would
  // have 1e+06.
  EXPECT_EQ(*json, R"({"idempotencyKey":"k","periodStart":"2024-04-01",)"
                   R"("periodEnd":"2025-03-31","salesTotal":1000000,)"
                   R"("purchaseTotal":0,"cashBalance":0,"bankBalance":-12.5,)"
                   R"("receivableTotal":0,"payableTotal":0})");

  f.Statement = PnLStatement(Lines());
  json = cloud::EncodeBatch(FinancialsToBatch("k", "c", f));
  ASSERT_OK(json);
  EXPECT_NE(json->find(R"("cursor":"c")"), std::string::npos) << *json;
  // The closing brace after the statement text pins the statement as the last member of the batch.
  EXPECT_NE(json->find(R"("statement":)" + StatementText(f.Statement) + "}"),
            std::string::npos)
      << *json;
}

}  // namespace
}  // namespace korvane::sync
