/*
 * Checks the exact decimals, the voucher digest and the written summary. The decimal tests come
 * first because digests and totals are built on the plain text of amounts. Sale gives the digest
 * and summary tests a fresh balanced voucher, which they change one field at a time to see that
 * the result differs. The last test also fixes the JSON text character by character.
 */
#include "common/books_summary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/decimal.h"

namespace korvane::tools {
namespace {

// Reads an amount the test expects to be valid. EXPECT is used because ASSERT needs a function
// returning void; after a failure the caller goes on with zero.
Decimal D(std::string_view text) {
  std::optional<Decimal> d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

// Pairs each input with its one plain form, or with nothing when Parse must refuse it. Trailing
// and leading zeros go, exponents are written out, and minus zero becomes 0. A zero takes even a
// huge exponent, while 1e400 is refused. A plus sign in front, a point without digits on both
// sides, blanks and grouping commas are refused as well.
TEST(DecimalTest, ReadsNumbersInEveryFormAndWritesOnePlainForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> plain;  // nothing: refused
  };
  const Case cases[] = {
      {"1500.00", "1500"},
      {"1500", "1500"},
      {"0.10", "0.1"},
      {"-1180.00", "-1180"},
      {"-0.00", "0"},
      {"0012.3400", "12.34"},
      {"15e2", "1500"},
      {"1e+21", "1000000000000000000000"},
      {"1.5E-7", "0.00000015"},
      {"-2.5e-1", "-0.25"},
      {"0e999999999999", "0"},
      {"1e400", std::nullopt},  // more digits than kept
      {"1e-401", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 1", std::nullopt},
      {"1,000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Decimal> d = Decimal::Parse(c.text);
    // Stops the test on a mismatch, so that below, a parsed value means c.plain holds one too and
    // can be dereferenced.
    ASSERT_EQ(d.has_value(), c.plain.has_value());
    if (d) {
      EXPECT_EQ(d->ToString(), *c.plain);
    }
  }
  // Equality goes by value, not by the text the amount was read from.
  EXPECT_EQ(D("1500.00"), D("15e2"));
  EXPECT_EQ(D("-0"), Decimal());
}

TEST(DecimalTest, SumsAreExactWhereDoublesDrift) {
  // As doubles: 0.30000000000000004 and 15383.840000000002.
  ASSERT_NE(0.1 + 0.2, 0.3);
  EXPECT_EQ((D("0.1") + D("0.2")).ToString(), "0.3");
  Decimal sum;
  // The last two amounts cancel out, which leaves 5000.12 + 10383.72 = 15383.84.
  for (std::string_view a : {"5000.12", "10383.72", "0.00", "-0.01", "0.01"}) {
    sum += D(a);
  }
  EXPECT_EQ(sum.ToString(), "15383.84");
  // Beyond a double's 15 to 17 digits.
  EXPECT_EQ((D("99999999999999999.99") + D("0.01")).ToString(),
            "100000000000000000");
  // With mixed signs the result takes the sign of the larger magnitude, so both orders of size are
  // tried.
  EXPECT_EQ((D("100.5") + D("-100.25")).ToString(), "0.25");
  EXPECT_EQ((D("-100.5") + D("100.25")).ToString(), "-0.25");
  EXPECT_EQ(D("-5") + D("5"), Decimal());
  EXPECT_EQ(D("-7.5").Abs().ToString(), "7.5");
}

// A balanced voucher: the debit of 1180 equals the credits of 1000 and 180. It is returned by
// value, so a test can change its copy freely.
SummaryVoucher Sale() {
  SummaryVoucher v;
  v.guid = "g-1";
  v.date = "2024-04-02";
  v.type = "Sales";
  v.number = "SAL/1";
  v.lines = {{"Mehta & Co", true, D("1180.00"), "l-mehta"},
             {"Sales @ 18%", false, D("1000"), "l-sales"},
             {"Output IGST", false, D("180"), "l-igst"}};
  return v;
}

TEST(BooksSummaryTest, DigestChangesWithEveryComparedField) {
  const uint64_t base = Sale().Digest();
  SummaryVoucher same = Sale();
  // The same value written without decimals must leave the digest alone, or two sources that
  // format amounts differently would never agree.
  same.lines[0].amount = D("1180");
  EXPECT_EQ(same.Digest(), base);
  // Each entry makes one edit that must show. Swapping two lines counts as a change, so the digest
  // depends on line order, although the sum over vouchers does not depend on voucher order.
  const std::vector<std::function<void(SummaryVoucher&)>> changes = {
      [](SummaryVoucher& v) { v.guid = "g-2"; },
      [](SummaryVoucher& v) { v.date = "2024-04-03"; },
      [](SummaryVoucher& v) { v.type = "Receipt"; },
      [](SummaryVoucher& v) { v.number = "SAL/2"; },
      [](SummaryVoucher& v) { v.cancelled = true; },
      [](SummaryVoucher& v) { v.lines[1].ledger = "Sales @ 12%"; },
      [](SummaryVoucher& v) { v.lines[1].debit = true; },
      [](SummaryVoucher& v) { v.lines[1].ledger_guid = "l-other"; },
      [](SummaryVoucher& v) { v.lines[2].amount = D("180.01"); },
      [](SummaryVoucher& v) { std::swap(v.lines[1], v.lines[2]); },
      [](SummaryVoucher& v) { v.lines.pop_back(); },
      // Text moved from one field to the next.
      [](SummaryVoucher& v) { v.type = "SalesSAL/1", v.number = ""; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // Starts from a fresh voucher each time, so edits do not pile up and one that has no effect
    // cannot hide behind an earlier one.
    SummaryVoucher v = Sale();
    changes[i](v);
    EXPECT_NE(v.Digest(), base);
  }
}

TEST(BooksSummaryTest, WritesFixedLayoutAndEveryDifferenceCounts) {
  // The number is left unset, so the expected text also covers an empty string.
  SummaryVoucher receipt;
  receipt.guid = "g-2";
  receipt.date = "2024-04-03";
  receipt.type = "Receipt";
  receipt.lines = {{"Bank", true, D("0.1"), "l-bank"},
                   {"Mehta & Co", false, D("0.1"), "l-mehta"}};

  BooksSummary tally;
  tally.from = "2024-04-01";
  tally.to = "2024-04-30";
  // A reference into the map, which stays valid while the entry exists; it is read again below to
  // copy the masters.
  CompanyBooks& books = tally.companies["Sharma & Sons"];
  // The list must exist before the first AddVoucher, since vouchers added earlier would be counted
  // but not listed.
  books.voucher_list.emplace();
  books.AddVoucher(Sale());
  books.AddVoucher(receipt);
  books.masters["ledgers"]["l-bank"] = {"Bank", "Bank Accounts"};
  // The quotes in the name check that text is escaped inside the one-line objects too.
  books.masters["groups"]["g-p"] = {"Primary \"A\"", ""};
  books.open_bills = 1;
  books.open_bills_pending = D("1180.00");
  books.financials = true;

  const uint64_t sale = Sale().Digest(), paid = receipt.Digest();
  // Doubled braces stand for single ones in a format string. The three placeholders take the
  // company's digest, which is the wrapping sum of both vouchers, and then each day's digest in
  // date order.
  EXPECT_EQ(WriteBooksSummary(tally), fmt::format(R"({{
  "from": "2024-04-01",
  "to": "2024-04-30",
  "companies": {{
    "Sharma \u0026 Sons": {{
      "vouchers": 2,
      "outsideSpan": 0,
      "voucherTypes": {{
        "Receipt": {{
          "count": 1,
          "debitTotal": "0.1"
        }},
        "Sales": {{
          "count": 1,
          "debitTotal": "1180"
        }}
      }},
      "voucherDigest": "{:016x}",
      "days": {{
        "2024-04-02": {{"count":1,"digest":"{:016x}"}},
        "2024-04-03": {{"count":1,"digest":"{:016x}"}}
      }},
      "masters": {{
        "costCentres": {{}},
        "groups": {{
          "g-p": {{"name":"Primary \"A\"","parent":""}}
        }},
        "ledgers": {{
          "l-bank": {{"name":"Bank","parent":"Bank Accounts"}}
        }},
        "stockItems": {{}},
        "voucherTypes": {{}}
      }},
      "openBills": 1,
      "openBillsPending": "1180",
      "financials": true,
      "voucherList": {{
        "g-1": {{"date":"2024-04-02","type":"Sales","number":"SAL/1","cancelled":false,"lines":[["Mehta \u0026 Co","l-mehta","DR","1180"],["Sales @ 18%","l-sales","CR","1000"],["Output IGST","l-igst","CR","180"]]}},
        "g-2": {{"date":"2024-04-03","type":"Receipt","number":"","cancelled":false,"lines":[["Bank","l-bank","DR","0.1"],["Mehta \u0026 Co","l-mehta","CR","0.1"]]}}
      }}
    }}
  }}
}}
)",
                                                  sale + paid, sale, paid));

  // The order vouchers are counted in does not matter; a voucher the
  // other side lacks (one deleted in Tally, say), a master renamed or
  // moved, and a listed voucher that differs all do.
  BooksSummary reordered = tally;
  CompanyBooks& r = reordered.companies["Sharma & Sons"];
  // The copy already holds both vouchers, so it is emptied first; adding them again on top would
  // give a count of 4.
  r = CompanyBooks();
  r.voucher_list.emplace();
  r.AddVoucher(receipt);
  r.AddVoucher(Sale());
  r.masters = books.masters;
  r.open_bills = 1;
  r.open_bills_pending = D("1180");
  r.financials = true;
  EXPECT_EQ(reordered, tally);
  // The first edit counts the receipt again: the list keeps its two entries, but the count rises
  // to 3. The edits to the list leave the totals and digests as they were, so they show that the
  // list itself is compared.
  const std::vector<std::function<void(CompanyBooks&)>> changes = {
      [&](CompanyBooks& c) { c.AddVoucher(receipt); },
      [](CompanyBooks& c) { c.masters["ledgers"]["l-bank"].name = "Bank 2"; },
      [](CompanyBooks& c) { c.masters["ledgers"]["l-bank"].parent = ""; },
      [](CompanyBooks& c) { c.masters["ledgers"].erase("l-bank"); },
      [](CompanyBooks& c) { c.voucher_list->at("g-2").number = "R/1"; },
      [](CompanyBooks& c) { c.voucher_list.reset(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    BooksSummary changed = tally;
    // The name must match the existing company exactly, because operator[] would otherwise add an
    // empty one and the summaries would differ whatever the edit did.
    changes[i](changed.companies["Sharma & Sons"]);
    EXPECT_NE(changed, tally);
  }
}

}  // namespace
}  // namespace korvane::tools
