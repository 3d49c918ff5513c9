// The gateway's reads of companies, masters and vouchers against the
// simulator's books: every record and every amount must come back as the
// books hold it, in either encoding and through Tally's stray characters.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "sim_fixture.h"
#include "tally-sim/envelope.h"
#include "tally/masters.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

using tally_sim::Encoding;

// Runs the connector's reads against a simulated Tally and checks the answers against the
// simulator's own data set, which is the expected side throughout. A test calls Start, may choose
// an encoding and noise level, reads through the gateway or a directly sent voucher request, and
// then compares, mostly position by position, so the order of records matters too. Some tests edit
// the data set between reads; expected values copied out earlier are then stale and must be taken
// again. The books keep money as whole paise and quantities in thousandths, while answers hold
// doubles, so expected values are converted first: 12345 paise becomes 123.45.
double Rupees(int64_t paise) { return static_cast<double>(paise) / 100; }

// The separator goes in only once the result holds text: {"a", "b"} gives "a\nb" and an empty list
// gives "". Empty lines at the front therefore leave no trace, so {"", "a"} gives just "a".
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// One way for the simulator to write its answers. Tests loop over kStyles and expect the same
// parsed values whichever pair is in force.
struct Style {
  Encoding encoding;
  int noise;
};
// Each encoding appears once without noise and once with it, so a failure in one row alone tells a
// charset problem from a stray-character problem.
const Style kStyles[] = {{Encoding::kUtf8, 0},
                         {Encoding::kLatin1, 0},
                         {Encoding::kUtf8, 2},
                         {Encoding::kLatin1, 3}};

// Feeds SCOPED_TRACE, so a failed check inside a loop over kStyles names the pair that was in
// force.
std::string Describe(const Style& s) {
  return fmt::format("{} noise {}",
                     s.encoding == Encoding::kUtf8 ? "UTF-8" : "ISO-8859-1",
                     s.noise);
}

class ReadsTest : public SimTest {
 protected:
  // Must come after Start and before the read it is meant to affect. Tests that never call it run
  // with whatever the fixture set up.
  void Use(const Style& s) {
    sim().SetEncoding(s.encoding);
    sim().SetNoise(s.noise);
  }
};

TEST_F(ReadsTest, CompaniesAndLedgersReadTheSameInEveryEncoding) {
  Start();
  for (const Style& style : kStyles) {
    SCOPED_TRACE(Describe(style));
    Use(style);
    Result<std::vector<Company>> companies = gateway().GetCompanies(ctx_);
    ASSERT_OK(companies);
    std::vector<tally_sim::CompanyInfo> want = data().Companies();
    // The size is asserted, not just expected, because the loop below indexes both lists; a short
    // answer must end the test before it reads past the end.
    ASSERT_EQ(companies->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*companies)[i].Name, want[i].name);
      EXPECT_EQ((*companies)[i].GstRegistrationNumber, want[i].gstin);
      EXPECT_EQ((*companies)[i].PriorStateName, want[i].state);
      EXPECT_EQ((*companies)[i].BooksFrom, "20240401");
    }
    // The third company's name is not Latin-1 at all.
    Result<std::vector<Ledger>> ledgers =
        gateway().GetLedgers(ctx_, want[2].name);
    ASSERT_OK(ledgers);
    std::vector<tally_sim::Ledger> books = data().Ledgers(2);
    ASSERT_EQ(ledgers->size(), books.size());
    for (size_t i = 0; i < books.size(); ++i) {
      EXPECT_EQ((*ledgers)[i].Name, books[i].name);
      // The books hold an address as separate lines, while the connector returns a single string
      // with line breaks between them.
      EXPECT_EQ((*ledgers)[i].Address, Joined(books[i].address));
    }
  }
}

TEST_F(ReadsTest, LedgersCarryEveryFieldAndBalanceToThePaisa) {
  Start();
  Result<std::vector<Ledger>> got = gateway().GetLedgers(ctx_, CompanyName(0));
  ASSERT_OK(got);
  std::vector<tally_sim::Ledger> books = data().Ledgers(0);
  tally_sim::Balances closing = data().ClosingBalances(0);
  ASSERT_EQ(got->size(), books.size());
  // These count how many ledgers take the two special paths, a missing GUID and a GSTIN held in
  // the registration details, so that the checks after the loop can prove the paths were
  // exercised.
  int without_guid = 0, reg_details = 0;
  for (size_t i = 0; i < books.size(); ++i) {
    const tally_sim::Ledger& b = books[i];
    const Ledger& l = (*got)[i];
    SCOPED_TRACE(b.name);
    without_guid += b.guid.empty();
    reg_details += b.gstin_in_reg_details;
    // A ledger without a GUID of its own must come back with one derived from its kind and name,
    // so the expected value can be computed here again.
    EXPECT_EQ(l.GUID,
              b.guid.empty() ? SyntheticGUID("ledger", b.name) : b.guid);
    // A top-level ledger has an empty parent in the books and must be read as belonging to
    // "Primary"; groups follow the same rule.
    EXPECT_EQ(l.Parent, b.parent.empty() ? "Primary" : b.parent);
    EXPECT_EQ(l.Gstin, b.gstin);
    EXPECT_EQ(l.State, b.state);
    EXPECT_EQ(l.Pincode, b.pincode);
    EXPECT_EQ(l.ContactPerson, b.contact);
    // The mobile number wins when both are present; the landline is used only when there is no
    // mobile.
    EXPECT_EQ(l.Phone, b.mobile.empty() ? b.phone : b.mobile);
    EXPECT_EQ(l.Email, b.email);
    EXPECT_EQ(l.Pan, b.pan);
    // Comparing doubles exactly works because both sides should be the double nearest to the same
    // two-decimal amount; nothing is summed here that could drift.
    EXPECT_EQ(l.OpeningBalance, Rupees(b.opening_paise));
    EXPECT_EQ(l.ClosingBalance, Rupees(closing.ledger_closing_paise[b.name]));
  }
  // Without these two checks the test would still pass if the generated books stopped holding such
  // ledgers, and the fallbacks would go untested.
  EXPECT_GT(without_guid, 0);
  EXPECT_GT(reg_details, 0);
}

TEST_F(ReadsTest, OtherMastersMatchTheBooks) {
  Start();
  std::string company = CompanyName(1);
  Result<std::vector<Group>> groups = gateway().GetGroups(ctx_, company);
  ASSERT_OK(groups);
  std::vector<tally_sim::Group> bg = data().Groups(1);
  ASSERT_EQ(groups->size(), bg.size());
  for (size_t i = 0; i < bg.size(); ++i) {
    EXPECT_EQ((*groups)[i].Name, bg[i].name);
    EXPECT_EQ((*groups)[i].Parent,
              bg[i].parent.empty() ? "Primary" : bg[i].parent);
    EXPECT_EQ((*groups)[i].GUID, bg[i].guid);
  }
  Result<std::vector<VoucherType>> types =
      gateway().GetVoucherTypes(ctx_, company);
  ASSERT_OK(types);
  // Voucher types are compared by number only; their fields are not looked at here.
  EXPECT_EQ(types->size(), data().VoucherTypes(1).size());
  Result<std::vector<CostCentre>> ccs = gateway().GetCostCentres(ctx_, company);
  ASSERT_OK(ccs);
  std::vector<tally_sim::CostCentre> bc = data().CostCentres(1);
  ASSERT_EQ(ccs->size(), bc.size());
  for (size_t i = 0; i < bc.size(); ++i) {
    // The kind passed to SyntheticGUID is part of the derivation, so a cost centre must use
    // "costcentre" where a ledger uses "ledger".
    EXPECT_EQ((*ccs)[i].GUID, bc[i].guid.empty()
                                  ? SyntheticGUID("costcentre", bc[i].name)
                                  : bc[i].guid);
    EXPECT_EQ((*ccs)[i].Category, bc[i].category);
  }

  Result<std::vector<StockItem>> items = gateway().GetStockItems(ctx_, company);
  ASSERT_OK(items);
  std::vector<tally_sim::StockItem> bi = data().StockItems(1);
  tally_sim::Balances closing = data().ClosingBalances(1);
  ASSERT_EQ(items->size(), bi.size());
  for (size_t i = 0; i < bi.size(); ++i) {
    const tally_sim::StockItem& b = bi[i];
    const StockItem& it = (*items)[i];
    SCOPED_TRACE(b.name + fmt::format(" (GST form {})", b.gst_form));
    // Closing quantity in thousandths of a unit, kept as an integer so that the expected value
    // below is worked out without rounding in floating point.
    int64_t qty = closing.item_closing_milli[b.name];
    EXPECT_EQ(it.Unit, b.unit);
    EXPECT_EQ(it.HsnCode, b.hsn);
    EXPECT_EQ(it.GstRate, static_cast<double>(b.gst_rate));
    // A closing quantity of zero must be read as no value rather than 0.0; 2500 thousandths must
    // be read as 2.5.
    EXPECT_EQ(it.ClosingQty, qty == 0 ? std::nullopt
                                      : std::optional<double>(
                                            static_cast<double>(qty) / 1000));
    EXPECT_EQ(it.ClosingRate, Rupees(b.rate_paise));
    // Stock on hand carries a negative value. The product is divided by 1000 as an integer, which
    // drops any part of a paisa: 1500 thousandths at 333 paise is 499500, giving -499 paise, or
    // -4.99.
    EXPECT_EQ(it.ClosingValue, Rupees(-(qty * b.rate_paise) / 1000));
    // The opening value uses the same rate and the same truncation as the closing value, only with
    // the opening quantity.
    EXPECT_EQ(it.OpeningValue,
              Rupees(-(b.opening_milli * b.rate_paise) / 1000));
  }
}

TEST_F(ReadsTest, CompanyThatIsNotOpenIsAnErrorNotAnEmptyList) {
  Start();
  Result<std::vector<Ledger>> got =
      gateway().GetLedgers(ctx_, "No Such Company");
  ASSERT_FALSE(got);
  // The whole text is compared, so it also pins that GetLedgers passes the refusal on with nothing
  // put in front of it.
  EXPECT_EQ(got.error().text(),
            "tally refused the request: Could not set 'SVCurrentCompany' to "
            "'No Such Company'");
}

// Tally reads a request in the charset its header names (ISO-8859-1), and
// the simulator reads it as strictly: a company named in Devanagari, with
// "₹", or with an accent must still be found, so the connector's requests
// carry such characters as references and are plain ASCII.
TEST_F(ReadsTest, CompanyNamesOutsideASCIIReachTallyIntact) {
  Start();
  for (int i = 0; i < 3; ++i) {
    const std::string company = CompanyName(i);
    SCOPED_TRACE(company);
    Result<std::vector<Ledger>> ledgers = gateway().GetLedgers(ctx_, company);
    ASSERT_OK(ledgers);
    EXPECT_EQ(ledgers->size(), data().Ledgers(i).size());
  }
  // Guards the test's own data: if the third company lost its rupee sign, the loop above would no
  // longer cover that character.
  EXPECT_NE(CompanyName(2).find("\u20b9"), std::string::npos);
  for (const std::string& body : sim().request_bodies()) {
    // The loop variable is unsigned on purpose. Where plain char is signed, a byte such as 0xE2
    // would be negative and pass the comparison.
    for (unsigned char c : body) ASSERT_LT(c, 0x80) << body;
  }
}

// Recovers the AlterID bounds of the ledger chunks, in the order they were requested, from the raw
// request bodies. Bodies that do not parse are left out.
std::vector<std::pair<int64_t, int64_t>> ChunkBounds(
    const std::vector<std::string>& bodies) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const std::string& body : bodies) {
    Result<tally_sim::Request> req = tally_sim::ParseEnvelope(body);
    // A chunk request fetches closing balances and the pass that only lists AlterIDs does not,
    // which is how the two are told apart.
    if (req && !req->Fetches("CLOSINGBALANCE")) continue;  // The AlterID pass.
    if (req) out.emplace_back(req->lo, req->hi);
  }
  return out;
}

// Several ledgers share an AlterID across a chunk edge (as imported data
// leaves them), one is altered and one created after the AlterID pass:
// each must come back exactly once.
TEST_F(ReadsTest, ChunkedLedgersComeBackOnceEachWithEqualAlterIDsAtChunkEdges) {
  Start();
  std::string company = CompanyName(0);
  std::vector<tally_sim::Ledger> books = data().Ledgers(0);
  // Sorting by AlterID makes the indexes below mean positions in the order by which chunks are
  // cut.
  std::sort(books.begin(), books.end(), [](const auto& a, const auto& b) {
    return a.alter_id < b.alter_id;
  });
  // Ledgers 2 to 6 all get the AlterID of ledger 6, five in a row. With a chunk size of 4 and at
  // most two ledgers below them, the fourth place falls inside the run, so a plan that cut
  // strictly by count would split it.
  const int64_t shared = books[6].alter_id;
  for (int i = 2; i <= 6; ++i) {
    ASSERT_TRUE(data().SetMasterAlterID(0, tally_sim::MasterKind::kLedger,
                                        books[i].name, shared));
  }
  ASSERT_TRUE(data().AlterLedger(0, books[1].name, [](tally_sim::Ledger& l) {
    l.email = "new@example.in";
  }));
  bool added = false;
  // The hook runs inside the simulator as requests arrive and holds references to locals of this
  // test. The flag keeps the ledger from being added twice if the listing request is repeated.
  sim().OnRequest([&](const tally_sim::Request& req) {
    if (req.id == kLedgerNamesName && !added) {
      added = true;  // Created while the connector plans its chunks.
      tally_sim::Ledger fresh;
      fresh.name = "Late & Co";
      fresh.parent = "Sundry Debtors";
      data().AddLedger(0, fresh);
    }
  });
  Result<std::vector<Ledger>> got =
      gateway().GetLedgersChunked(ctx_, company, 4);
  // Removes the hook as soon as the read is over, so no later request can call it.
  sim().OnRequest(nullptr);
  ASSERT_OK(got);

  std::map<std::string, int> seen;
  for (const Ledger& l : *got) ++seen[l.Name];
  // Read again after the fetch, so that the expected list includes the ledger the hook added.
  std::vector<tally_sim::Ledger> now = data().Ledgers(0);
  EXPECT_EQ(got->size(), now.size());
  // Indexing the map gives 0 for a name that never came back, so a missing ledger fails here just
  // as a repeated one does.
  for (const tally_sim::Ledger& l : now) EXPECT_EQ(seen[l.name], 1) << l.name;
  for (const Ledger& l : *got) {
    if (l.Name == books[1].name) {
      EXPECT_EQ(l.Email, "new@example.in");
    }
  }

  // The chunks follow the plan of the AlterID pass: the shared AlterID is
  // an upper bound of one chunk, never split, and the last is open above.
  std::vector<int64_t> ids;
  for (const tally_sim::Ledger& l : now) {
    // The late ledger was not in the AlterID pass, so it must be kept out of the expected plan as
    // well; it is reached through the open end of the last chunk.
    if (l.name != "Late & Co") ids.push_back(l.alter_id);
  }
  std::vector<std::pair<int64_t, int64_t>> want;
  for (const AlterIDChunk& c : PlanAlterIDChunks(ids, 4))
    want.emplace_back(c.Lo, c.Hi);
  std::vector<std::pair<int64_t, int64_t>> bounds =
      ChunkBounds(sim().request_bodies());
  // Compares the bounds in order, so an extra, missing or reordered chunk request fails even when
  // the ledgers themselves came back right.
  EXPECT_EQ(bounds, want);
  EXPECT_NE(std::find_if(bounds.begin(), bounds.end(),
                         [&](const auto& b) { return b.second == shared; }),
            bounds.end());
  // An upper bound of 0 means no limit. A real bound here would lose whatever was created after
  // the plan was made.
  EXPECT_EQ(bounds.back().second, 0);
}

TEST_F(ReadsTest, ChunkedStockItemsEqualTheWholeRead) {
  Start();
  std::string company = CompanyName(2);
  Result<std::vector<StockItem>> whole = gateway().GetStockItems(ctx_, company);
  ASSERT_OK(whole);
  // Size 1 cuts as finely as the plan allows, 3 gives chunks of several items, and 100 allows
  // large ones; all must give the list of the whole read, in the same order.
  for (int64_t size : {1, 3, 100}) {
    SCOPED_TRACE(size);
    Result<std::vector<StockItem>> chunked =
        gateway().GetStockItemsChunked(ctx_, company, size);
    ASSERT_OK(chunked);
    ASSERT_EQ(chunked->size(), whole->size());
    for (size_t i = 0; i < whole->size(); ++i) {
      EXPECT_EQ((*chunked)[i].GUID, (*whole)[i].GUID);
      EXPECT_EQ((*chunked)[i].GstRate, (*whole)[i].GstRate);
      EXPECT_EQ((*chunked)[i].ClosingQty, (*whole)[i].ClosingQty);
    }
  }
}

// Sends one voucher request straight through the client, with no key pass or batches in between.
// Vouchers must lie above lo to be returned, and 0 for both bounds means no AlterID limit. A
// failed send and a failed parse both come back as the error.
Result<std::vector<Voucher>> FetchVouchers(Client& client, const Context& ctx,
                                           const std::string& company,
                                           Date from, Date to, int64_t lo,
                                           int64_t hi) {
  Result<std::string> answer = client.Send(
      ctx, vouchersXML(company, TimeFromDate(from), TimeFromDate(to), lo, hi,
                       kVouchersName, kVouchersFetch));
  if (!answer) return answer.error();
  return ParseVouchers(std::move(*answer));
}

// A failed ASSERT leaves only this function, not the calling test, so the caller goes on to the
// next voucher. The trace names the voucher in each failure.
void ExpectSameVoucher(const Voucher& v, const tally_sim::Voucher& b) {
  SCOPED_TRACE(b.guid + " " + b.type + " " + b.number);
  EXPECT_EQ(v.GUID, b.guid);
  EXPECT_EQ(v.VoucherTypeName, b.type);
  EXPECT_EQ(v.VoucherNumber, b.number);
  EXPECT_EQ(DateOf(v.Date), b.date);
  EXPECT_EQ(v.Narration, b.narration);
  EXPECT_EQ(v.PartyLedgerName, b.party);
  EXPECT_EQ(v.Reference, b.reference);
  EXPECT_EQ(v.IsCancelled, b.cancelled);
  EXPECT_EQ(v.IsOptional, b.optional);
  EXPECT_EQ(v.AlterID, b.alter_id);
  // The books sign their amounts, with debits negative; the totals gathered here show that each
  // voucher balances and give the expected overall amount.
  int64_t debit = 0, credit = 0;
  ASSERT_EQ(v.LedgerEntries.size(), b.ledger_lines.size());
  for (size_t i = 0; i < b.ledger_lines.size(); ++i) {
    const tally_sim::LedgerLine& bl = b.ledger_lines[i];
    const LedgerEntry& e = v.LedgerEntries[i];
    EXPECT_EQ(e.LedgerName, bl.ledger);
    // The parsed entry splits the sign from the size: -125050 paise must be read as a Debit of
    // 1250.5.
    EXPECT_EQ(e.Direction, bl.amount_paise < 0 ? DrCr::Debit : DrCr::Credit);
    EXPECT_EQ(e.Amount, Rupees(std::llabs(bl.amount_paise)));
    EXPECT_EQ(e.CostCentre, bl.cost_centre);
    (bl.amount_paise < 0 ? debit : credit) += std::llabs(bl.amount_paise);
  }
  EXPECT_EQ(debit, credit);
  // The total is a sum of doubles; it must come to the paisa. (Exactness
  // of the double itself is not asserted: see the gateway's summing.)
  EXPECT_EQ(std::llround(v.Amount * 100), std::max(debit, credit));
  ASSERT_EQ(v.InventoryEntries.size(), b.inventory_lines.size());
  for (size_t i = 0; i < b.inventory_lines.size(); ++i) {
    const tally_sim::InventoryLine& bi = b.inventory_lines[i];
    const InventoryEntry& e = v.InventoryEntries[i];
    EXPECT_EQ(e.StockItemName, bi.item);
    EXPECT_EQ(e.Quantity, static_cast<double>(bi.qty_milli) / 1000);
    EXPECT_EQ(e.BilledQuantity, static_cast<double>(bi.qty_milli) / 1000);
    EXPECT_EQ(e.Rate, Rupees(bi.rate_paise));
    EXPECT_EQ(e.Amount, Rupees(std::llabs(bi.amount_paise)));
    EXPECT_EQ(e.Godown, bi.godown);
    // Tally's default batch name carries no information, so it must be read as no batch at all.
    EXPECT_EQ(e.BatchName, bi.batch == "Primary Batch" ? "" : bi.batch);
    EXPECT_EQ(e.DiscountPercent,
              bi.discount_percent == 0
                  ? std::nullopt
                  : std::optional<double>(bi.discount_percent));
  }
  // Once the e-invoice is cancelled, its number, acknowledgement, QR code and e-way bill must all
  // be read as blank. The shipping fields further down are kept regardless.
  bool einvoice = !b.irn_cancelled;
  EXPECT_EQ(v.IRN, einvoice ? b.irn : "");
  EXPECT_EQ(v.IRNAckNo, einvoice ? b.irn_ack_no : "");
  EXPECT_EQ(v.IRNQRCode, einvoice ? b.irn_qr : "");
  EXPECT_EQ(v.IRNAckDate.has_value(), einvoice && b.irn_ack_date.has_value());
  // Both dates are tested before being dereferenced, because the check above reports a mismatch
  // but does not stop the function.
  if (v.IRNAckDate && b.irn_ack_date) {
    EXPECT_EQ(DateOf(*v.IRNAckDate), *b.irn_ack_date);
  }
  EXPECT_EQ(v.EWayBillNo, einvoice ? b.eway_bill : "");
  EXPECT_EQ(v.ShippedBy, b.shipped_by);
  EXPECT_EQ(v.FinalDestination, b.destination);
  EXPECT_EQ(v.ShipVesselNo, b.vessel_no);
  EXPECT_EQ(v.ShipDocumentNo, b.ship_doc_no);
}

// Returns copies, so changing the data set later does not change a list taken earlier. The
// callback returns true to go on to the next voucher.
std::vector<tally_sim::Voucher> BooksVouchers(const tally_sim::DataSet& data,
                                              int company, Date from, Date to,
                                              int64_t lo, int64_t hi) {
  std::vector<tally_sim::Voucher> out;
  data.ForEachVoucher(company, from, to, lo, hi,
                      [&](const tally_sim::Voucher& v) {
                        out.push_back(v);
                        return true;
                      });
  return out;
}

TEST_F(ReadsTest, VouchersParseWithTheirLinesAndAmountsInEveryEncoding) {
  tally_sim::SimulatorOptions o = SmallBooks();
  o.data.vouchers_per_day =
      40;  // Enough for e-invoices, cancellations and discounts.
  Start(o);
  Date from = data().options().first_day;
  // Nine days after the first, so the window is ten days long with both ends included.
  Date to = Date(std::chrono::sys_days(from) + std::chrono::days(9));
  std::vector<tally_sim::Voucher> books =
      BooksVouchers(data(), 1, from, to, 0, 0);
  // Make sure the answer holds a cancelled voucher and a cancelled e-invoice.
  auto first_einvoice = std::find_if(
      books.begin(), books.end(), [](const auto& b) { return !b.irn.empty(); });
  // The iterator is dereferenced next, so books without an e-invoice must stop the test here.
  ASSERT_NE(first_einvoice, books.end());
  ASSERT_TRUE(data().AlterVoucher(
      1, first_einvoice->guid,
      [](tally_sim::Voucher& v) { v.irn_cancelled = true; }));
  // A cancelled voucher keeps its header but has no lines, which checks that empty entry lists and
  // a zero amount are read properly.
  ASSERT_TRUE(data().AlterVoucher(1, books[1].guid, [](tally_sim::Voucher& v) {
    v.cancelled = true;
    v.ledger_lines.clear();
    v.inventory_lines.clear();
  }));
  // The copies taken before the two changes are out of date, so the expected list is built afresh.
  books = BooksVouchers(data(), 1, from, to, 0, 0);
  int einvoices = 0, cancelled = 0, with_items = 0;
  for (const auto& b : books) {
    einvoices += !b.irn.empty();
    cancelled += b.cancelled;
    with_items += !b.inventory_lines.empty();
  }
  // These guards keep the comparison from passing on books that hold none of the cases it is meant
  // to cover.
  ASSERT_GT(einvoices, 0);
  ASSERT_GT(cancelled, 0);
  ASSERT_GT(with_items, 0);
  for (const Style& style : kStyles) {
    SCOPED_TRACE(Describe(style));
    Use(style);
    Result<std::vector<Voucher>> got =
        FetchVouchers(client(), ctx_, CompanyName(1), from, to, 0, 0);
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), books.size());
    for (size_t i = 0; i < books.size(); ++i)
      ExpectSameVoucher((*got)[i], books[i]);
  }
}

// The incremental pull: after changes in Tally, asking above the last
// AlterID seen gives exactly the altered and new vouchers.
TEST_F(ReadsTest, VouchersAboveACursorAreExactlyTheChangedOnes) {
  Start();
  Date from = data().options().first_day;
  Date to = Date(std::chrono::sys_days(from) + std::chrono::days(30));
  std::string company = CompanyName(0);
  Result<std::vector<Voucher>> first =
      FetchVouchers(client(), ctx_, company, from, to, 0, 0);
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 80u);
  int64_t cursor = 0;
  // The cursor is the highest AlterID in the answer, not that of the last voucher, so it does not
  // depend on the order of the answer.
  for (const Voucher& v : *first) cursor = std::max(cursor, v.AlterID);

  ASSERT_TRUE(
      data().AlterVoucher(0, (*first)[3].GUID, [](tally_sim::Voucher& v) {
        v.narration = "Corrected rate & quantity";
      }));
  tally_sim::Voucher added = data().AddVoucher(
      0, Date(std::chrono::sys_days(from) + std::chrono::days(4)));
  // A removed voucher leaves nothing above the cursor, so the incremental read cannot report it;
  // only the full read below shows that it is gone.
  ASSERT_TRUE(data().RemoveVoucher(0, (*first)[10].GUID));

  Result<std::vector<Voucher>> since =
      FetchVouchers(client(), ctx_, company, from, to, cursor, 0);
  ASSERT_OK(since);
  ASSERT_EQ(since->size(), 2u);
  // Collected in a set because the order of the two vouchers does not matter here.
  std::set<std::string> guids{(*since)[0].GUID, (*since)[1].GUID};
  EXPECT_EQ(guids, (std::set<std::string>{(*first)[3].GUID, added.guid}));
  for (const Voucher& v : *since) {
    EXPECT_GT(v.AlterID, cursor);
    if (v.GUID == (*first)[3].GUID) {
      EXPECT_EQ(v.Narration, "Corrected rate & quantity");
    }
  }
  Result<std::vector<Voucher>> all =
      FetchVouchers(client(), ctx_, company, from, to, 0, 0);
  ASSERT_TRUE(all);
  // One voucher added and one removed leave the count at 80, so the count alone proves little; the
  // loop after it checks that the removed one is missing.
  EXPECT_EQ(all->size(), 80u);
  for (const Voucher& v : *all) EXPECT_NE(v.GUID, (*first)[10].GUID);

  // Nothing changed since: an empty answer, not an error.
  int64_t top = data().Companies()[0].last_alter_id;
  Result<std::vector<Voucher>> none =
      FetchVouchers(client(), ctx_, company, from, to, top, 0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ReadsTest, EmptyRangeIsAnsweredWithVouchersFromOutsideIt) {
  Start();
  // April 2023 lies a full year before the books begin, so no voucher can fall inside the range.
  Date from{std::chrono::year{2023}, std::chrono::April, std::chrono::day{1}};
  Date to{std::chrono::year{2023}, std::chrono::April, std::chrono::day{30}};
  Result<std::vector<Voucher>> got =
      FetchVouchers(client(), ctx_, CompanyName(0), from, to, 0, 0);
  ASSERT_OK(got);
  // The date range does not filter here: all 80 vouchers come back, each dated after the range. A
  // caller must therefore check the dates itself and not take a filled answer as proof that the
  // range holds vouchers.
  ASSERT_EQ(got->size(), 80u);
  for (const Voucher& v : *got) EXPECT_GT(DateOf(v.Date), to);
}

}  // namespace
}  // namespace korvane::tally
