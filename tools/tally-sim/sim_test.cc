/*
 * Checks the simulator from the inside out: the generated books, the parsing of requests, the XML
 * writer and the weight of answers run in memory, and the last tests use a Simulator, the first of
 * them over loopback sockets. Small() supplies repeatable books and All() lists their vouchers,
 * which the data tests compare with a second way of reaching the same result. AnswerTo() and
 * ElementNames() turn an envelope into answer text and its set of tags.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "answers.h"
#include "dataset.h"
#include "envelope.h"
#include "simulator.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "testing/dates.h"
#include "testing/loopback.h"
#include "testing/status_matchers.h"

namespace korvane::tally_sim {
namespace {

using testing::Day;

using std::chrono::April;
using std::chrono::day;
using std::chrono::year;

// With every sixth of 20 days empty, 17 days of 12 vouchers remain: 204 per company. The tests
// below pick vouchers by index up to 7 and use AlterID bounds up to 150, so much smaller books
// would not serve them.
DataOptions Small() {
  DataOptions o;
  o.companies = 2;
  o.ledgers = 25;
  o.stock_items = 14;
  o.vouchers_per_day = 12;
  o.days = 20;
  o.empty_day_every = 6;
  o.seed = 7;
  return o;
}

// Zero in lo or hi leaves that AlterID bound open, and the dates are far wider than the books, so
// the defaults list the whole company in walking order.
std::vector<Voucher> All(const DataSet& data, int company, int64_t lo = 0,
                         int64_t hi = 0) {
  std::vector<Voucher> out;
  data.ForEachVoucher(company, Day(1900, 1, 1), Day(2200, 1, 1), lo, hi,
                      [&](const Voucher& v) {
                        out.push_back(v);
                        return true;
                      });
  return out;
}

TEST(DataSetTest, EveryVoucherBalancesAndItsGoodsAddUp) {
  DataSet data(Small());
  for (int c = 0; c < 2; ++c) {
    std::vector<Voucher> vouchers = All(data, c);
    ASSERT_EQ(vouchers.size(), 12u * (20 - 3)) << "three empty days of 20";
    std::set<std::string> guids;
    for (const Voucher& v : vouchers) {
      SCOPED_TRACE(v.guid + " " + v.type);
      // insert() reports false for a GUID already in the set, which shows up duplicates within the
      // company.
      EXPECT_TRUE(guids.insert(v.guid).second);
      int64_t sum = 0;
      for (const LedgerLine& l : v.ledger_lines) sum += l.amount_paise;
      EXPECT_EQ(sum, 0);
      // Cancelled vouchers have no ledger lines at all, so the zero sum above holds for them
      // trivially.
      EXPECT_EQ(v.cancelled, v.ledger_lines.empty());
      int64_t goods = 0;
      for (const InventoryLine& in : v.inventory_lines) {
        EXPECT_GT(in.qty_milli, 0);
        // Thousandths times paise times per cent is 100000 times the amount, so 50000 allows half
        // a paisa of rounding. For 1500 x 333 x 90 = 44955000 the exact value is 449.55 paise; an
        // amount of 450 is off by 45000 and passes.
        int64_t gross =
            in.qty_milli * in.rate_paise * (100 - in.discount_percent);
        EXPECT_LE(std::llabs(std::llabs(in.amount_paise) * 100000 - gross),
                  50000);
        goods += in.amount_paise;
      }
      if (!v.inventory_lines.empty()) {
        // The party's line is the invoice total: goods plus tax, on the
        // other side.
        ASSERT_EQ(v.ledger_lines.front().ledger, v.party);
        EXPECT_EQ(v.ledger_lines.front().amount_paise<0, goods> 0);
        EXPECT_GE(std::llabs(v.ledger_lines.front().amount_paise),
                  std::llabs(goods));
      }
    }
  }
}

TEST(DataSetTest, ClosingBalancesFormATrialBalanceThatAgrees) {
  DataSet data(Small());
  Balances b = data.ClosingBalances(0);
  int64_t sum = 0;
  for (const auto& [name, paise] : b.ledger_closing_paise) sum += paise;
  EXPECT_EQ(sum, 0);
  // Vouchers that balance cannot make up for openings that do not, so the openings are summed by
  // themselves.
  int64_t opening = 0;
  for (const Ledger& l : data.Ledgers(0)) opening += l.opening_paise;
  EXPECT_EQ(opening, 0);
}

TEST(DataSetTest, SameSeedSameBooksOtherSeedOtherBooks) {
  DataSet a(Small()), b(Small());
  DataOptions other = Small();
  other.seed = 8;
  DataSet c(other);
  std::vector<Voucher> va = All(a, 1), vb = All(b, 1), vc = All(c, 1);
  ASSERT_EQ(va.size(), vb.size());
  int differ = 0;
  for (size_t i = 0; i < va.size(); ++i) {
    EXPECT_EQ(va[i].guid, vb[i].guid);
    EXPECT_EQ(va[i].narration, vb[i].narration);
    EXPECT_EQ(va[i].ledger_lines.size(), vb[i].ledger_lines.size());
    // vc is read at the indexes of va, which relies on the seed leaving the number of vouchers
    // unchanged. One differing narration is enough, since two seeds may pick the same text now and
    // then.
    differ += va[i].narration != vc[i].narration;
  }
  EXPECT_GT(differ, 0);
}

// The filter must pick exactly the vouchers whose AlterID lies in the
// bounds, also after alterations moved, added and removed some.
TEST(DataSetTest, AlterIDBoundsSelectExactlyAfterChanges) {
  DataSet data(Small());
  std::vector<Voucher> before = All(data, 0);
  // The highest AlterID before the changes; each alteration or addition below is expected to take
  // the next number.
  int64_t top = data.Companies()[0].last_alter_id;
  Result<Voucher> altered = data.AlterVoucher(
      0, before[5].guid, [](Voucher& v) { v.narration = "changed"; });
  ASSERT_TRUE(altered);
  // Moving the date changes the voucher's place in the date order as well as its AlterID.
  Result<Voucher> moved = data.AlterVoucher(
      0, before[6].guid, [](Voucher& v) { v.date = Day(2024, 4, 19); });
  ASSERT_TRUE(moved);
  Voucher added = data.AddVoucher(0, Day(2024, 3, 31));
  ASSERT_TRUE(data.RemoveVoucher(0, before[7].guid));
  // A second removal finds nothing to remove and has to say so.
  EXPECT_FALSE(data.RemoveVoucher(0, before[7].guid));
  EXPECT_EQ(altered->alter_id, top + 1);
  EXPECT_EQ(moved->alter_id, top + 2);
  EXPECT_EQ(added.alter_id, top + 3);

  std::vector<Voucher> after = All(data, 0);
  ASSERT_EQ(after.size(), before.size());  // One added, one removed.
  EXPECT_EQ(after.front().guid, added.guid) << "31 March comes first";
  // The lower bound is exclusive, so top selects just what was numbered after it: two altered
  // vouchers and the added one. The removed voucher leaves no entry.
  std::vector<Voucher> fresh = All(data, 0, top, 0);
  ASSERT_EQ(fresh.size(), 3u);
  std::set<std::string> fresh_guids;
  for (const Voucher& v : fresh) fresh_guids.insert(v.guid);
  EXPECT_EQ(fresh_guids, (std::set<std::string>{before[5].guid, before[6].guid,
                                                added.guid}));

  struct Case {
    int64_t lo, hi;
  };
  // The bounds cover open ends, an inner range, one reaching from old numbers into new ones, and
  // one past the newest voucher, where nothing may match.
  for (Case c : {Case{0, 0}, Case{40, 0}, Case{0, 100}, Case{100, 150},
                 Case{top - 1, top + 2}, Case{top + 3, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.lo << ".." << c.hi);
    std::set<int64_t> want;
    for (const Voucher& v : after) {
      // The expected set comes from filtering the unbounded listing by hand: above lo, up to and
      // including hi, with zero or less meaning no bound. Bounds of 100 and 150 thus take 101 to
      // 150.
      if ((c.lo <= 0 || v.alter_id > c.lo) &&
          (c.hi <= 0 || v.alter_id <= c.hi)) {
        want.insert(v.alter_id);
      }
    }
    std::set<int64_t> got;
    for (const Voucher& v : All(data, 0, c.lo, c.hi)) got.insert(v.alter_id);
    EXPECT_EQ(got, want);
    // CountVouchers has to agree with the walk; comparing with the size of a set also relies on no
    // two vouchers sharing an AlterID.
    EXPECT_EQ(
        data.CountVouchers(0, Day(1900, 1, 1), Day(2200, 1, 1), c.lo, c.hi),
        static_cast<int64_t>(want.size()));
  }
  std::optional<Voucher> found = data.FindVoucher(0, before[5].guid);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->narration, "changed");
  EXPECT_FALSE(data.FindVoucher(0, before[7].guid));
}

// Listings made from heads alone (the key pass) must agree with the full
// vouchers, also for books without parties or items, and after changes.
TEST(DataSetTest, HeadsAgreeWithTheFullVouchers) {
  DataOptions bare = Small();
  bare.ledgers = 0;
  bare.stock_items = 0;
  for (const DataOptions& o : {Small(), bare}) {
    DataSet data(o);
    std::vector<Voucher> all = All(data, 0);
    // One altered and one added voucher make the heads reflect stored changes, beyond what the
    // seed alone gives.
    ASSERT_TRUE(data.AlterVoucher(
        0, all[3].guid, [](Voucher& v) { v.inventory_lines.clear(); }));
    data.AddVoucher(0, Day(2024, 4, 2));
    std::vector<VoucherHead> heads;
    data.ForEachVoucherHead(0, Day(1900, 1, 1), Day(2200, 1, 1), 0, 0,
                            [&](const VoucherHead& h) {
                              heads.push_back(h);
                              return true;
                            });
    // Read again, because the first listing predates both changes.
    all = All(data, 0);
    ASSERT_EQ(heads.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      // HeadOf builds the reference from the full voucher. Entries are compared by position, so
      // both walks have to use the same order.
      VoucherHead want = HeadOf(all[i]);
      SCOPED_TRACE(want.guid);
      EXPECT_EQ(heads[i].guid, want.guid);
      EXPECT_EQ(heads[i].alter_id, want.alter_id);
      EXPECT_EQ(heads[i].date, want.date);
      EXPECT_EQ(heads[i].type, want.type);
      EXPECT_EQ(heads[i].number, want.number);
      EXPECT_EQ(heads[i].invoice, want.invoice);
    }
  }
}

TEST(EnvelopeTest, ReadsTheConnectorsOwnRequests) {
  Time from = tally::TimeFromDate(Day(2024, 4, 1));
  Time to = tally::TimeFromDate(Day(2025, 3, 31));
  // Quotes, an ampersand and angle brackets have to survive escaping by the connector and
  // unescaping by the parser.
  Result<Request> v = ParseEnvelope(
      tally::vouchersXML("A & B <Pvt> \"Ltd\"", from, to, 100, 200,
                         tally::kVouchersName, tally::kVouchersFetch));
  ASSERT_OK(v);
  EXPECT_TRUE(IsVoucherRequest(*v));
  EXPECT_EQ(v->company, "A & B <Pvt> \"Ltd\"");
  EXPECT_EQ(v->from, Day(2024, 4, 1));
  EXPECT_EQ(v->to, Day(2025, 3, 31));
  EXPECT_EQ(v->lo, 100);
  EXPECT_EQ(v->hi, 200);
  EXPECT_TRUE(v->Fetches("ALLLEDGERENTRIES.LIST"));
  EXPECT_TRUE(v->filter_error.empty());

  Result<Request> m = ParseEnvelope(tally::mastersInRange(
      tally::kLedgersName, "Café", "Ledger", tally::kLedgersFetch, 0, 500));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->collection_type, "Ledger");
  EXPECT_EQ(m->lo, 0);
  EXPECT_EQ(m->hi, 500);

  Result<Request> list = ParseEnvelope(tally::collection(
      tally::kCompaniesName, "", "Company", tally::kCompaniesFetch));
  ASSERT_TRUE(list);
  // An empty company name has to arrive as no company at all, not as a company with an empty name.
  EXPECT_FALSE(list->company.has_value());
  EXPECT_TRUE(list->Fetches("booksfrom"));
}

// The bound lo is exclusive and hi inclusive, so ">= 6" becomes 5 and "< 10" becomes 9. One pair
// of bounds cannot express OR, and another field or a word gives no AlterID bound, so these are
// errors; the bounds are not looked at then.
TEST(EnvelopeTest, AlterIDFormulas) {
  struct Case {
    const char* formula;
    int64_t lo, hi;
    bool ok;
  };
  const Case cases[] = {
      {"$AlterID > 5", 5, 0, true},
      {"$AlterID <= 9", 0, 9, true},
      {"$AlterID > 5 AND $AlterID <= 9", 5, 9, true},
      {"$ALTERID >= 6 and $AlterID < 10", 5, 9, true},
      {"$AlterID > 5 OR $AlterID <= 9", 0, 0, false},
      {"$MasterID > 5", 0, 0, false},
      {"$AlterID > five", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    int64_t lo = 0, hi = 0;
    Status st = ParseAlterIDFormula(c.formula, lo, hi);
    EXPECT_EQ(st.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(hi, c.hi);
    }
  }
}

TEST(XmlOutTest, Latin1AnswersWriteOtherCharactersAsReferences) {
  std::string got;
  AnswerOptions o;
  o.encoding = Encoding::kLatin1;
  XmlOut out(
      [&](std::string_view s) {
        got.append(s);
        return true;
      },
      o);
  // Latin-1 has é as the byte E9 but lacks the rupee sign, U+20B9, which goes out as its decimal
  // number 8377.
  out.Text(0, "NAME", "", "Café ₹ <5> & Co");
  // The writer buffers, so the sink may hold nothing until Flush.
  ASSERT_TRUE(out.Flush());
  EXPECT_EQ(got, "<NAME>Caf\xE9 &#8377; &lt;5&gt; &amp; Co</NAME>\r\n");
}

// The whole answer to `envelope`, written in memory.
std::string AnswerTo(const DataSet& data, const std::string& envelope,
                     AnswerDetail detail) {
  Result<Request> req = ParseEnvelope(envelope);
  // A gtest ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and the early return keeps *req from being read.
  EXPECT_OK(req);
  if (!req) return "";
  AnswerOptions o;
  o.detail = detail;
  std::string got;
  XmlOut out(
      [&](std::string_view s) {
        got.append(s);
        return true;
      },
      o);
  EXPECT_TRUE(WriteAnswer(data, *req, o, out));
  return got;
}

// The names of the elements in `xml` (start tags only).
std::set<std::string> ElementNames(std::string_view xml) {
  std::set<std::string> names;
  for (size_t at = xml.find('<'); at != std::string_view::npos;
       at = xml.find('<', at + 1)) {
    // A name runs up to a space, a slash or the closing bracket. In an end tag the slash comes
    // first, so it is passed over.
    const size_t end = xml.find_first_of(" />", at + 1);
    if (end == std::string_view::npos || xml[at + 1] == '/') continue;
    names.emplace(xml.substr(at + 1, end - at - 1));
  }
  return names;
}

// Full voucher answers are as heavy as Tally's, and the full answers of
// vouchers and masters together carry every element Tally writes that
// lean answers lack.
TEST(AnswerDetailTest, FullAnswersHaveTallysWeightAndElements) {
  DataOptions d;
  d.vouchers_per_day = 40;
  d.days = 30;
  DataSet data(d);
  const Time from = tally::TimeFromDate(d.first_day);
  const Time to = tally::TimeFromDate(Day(2024, 4, 30));
  const std::string vouchers = AnswerTo(
      data, tally::VouchersRequest(data.Companies()[0].name, from, to, 0, 0),
      AnswerDetail::kFull);
  ASSERT_EQ(vouchers, AnswerTo(data,
                               tally::VouchersRequest(data.Companies()[0].name,
                                                      from, to, 0, 0),
                               AnswerDetail::kFull))
      << "the same books give the same bytes";

  // Average size per voucher, with and without inventory lines.
  size_t bytes[2] = {0, 0}, count[2] = {0, 0};
  // The space after the name keeps longer names such as VOUCHERNUMBER from matching.
  for (size_t at = vouchers.find("<VOUCHER "); at != std::string::npos;) {
    // The end tag has 10 characters and the line end 2, hence 12.
    const size_t end = vouchers.find("</VOUCHER>", at) + 12;  // With CR LF.
    const std::string_view v(vouchers.data() + at, end - at);
    // Used as an index: 0 for vouchers without goods, 1 for those with.
    const int goods = v.find("<ALLINVENTORYENTRIES.LIST>") != v.npos;
    bytes[goods] += v.size();
    ++count[goods];
    at = vouchers.find("<VOUCHER ", end);
  }
  // These also keep the averages below from dividing by zero.
  ASSERT_GT(count[0], 100u);
  ASSERT_GT(count[1], 100u);
  const double accounting = double(bytes[0]) / double(count[0]);
  const double inventory = double(bytes[1]) / double(count[1]);
  // Bounded on both sides: an answer that grows too heavy is as wrong as one that is too lean. For
  // instance, 1.75 million bytes over 500 vouchers average 3500.
  EXPECT_GE(accounting, 3000);
  EXPECT_LE(accounting, 4000);
  EXPECT_GE(inventory, 6000);
  EXPECT_LE(inventory, 7000);

  const std::set<std::string> voucher_names = ElementNames(vouchers);
  EXPECT_GE(voucher_names.size(), 80u);
  EXPECT_LE(voucher_names.size(), 110u);

  std::set<std::string> names = voucher_names;
  for (const tally::MasterCollection* m :
       {&tally::kLedgerMasters, &tally::kGroupMasters,
        &tally::kStockItemMasters, &tally::kVoucherTypeMasters,
        &tally::kCostCentreMasters}) {
    const std::string answer =
        AnswerTo(data, tally::MastersRequest(*m, data.Companies()[0].name),
                 AnswerDetail::kFull);
    for (const std::string& n : ElementNames(answer)) names.insert(n);
  }
  for (const char* tag : {"ACCOUNTINGALLOCATIONS.LIST",
                          "ADDLAMOUNT",
                          "ADJUSTMENTCLASSIFICATION",
                          "ADVCREATEDBY",
                          "ADVCREATEDTIME",
                          "ARESERIALMASTER",
                          "ASORIGINAL",
                          "ASPAYSLIP",
                          "ATTENDANCETYPE",
                          "BATCHDISCOUNT",
                          "BATCHRATE",
                          "BILLCREDITPERIOD",
                          "BUDGET",
                          "CLIENTRULE",
                          "COSTTRACKALLOCATIONS.LIST",
                          "CURRENCY",
                          "DEDUCTEETYPE",
                          "EFFECTIVEDATE",
                          "EXCISEDUTYCLASSIFICATION",
                          "FBTASSESSEETYPE",
                          "FBTCATEGORY",
                          "GSTCLASSIFICATION",
                          "INCOMETAXCLASSIFICATION",
                          "INCOMETAXSLAB",
                          "INDENTNO",
                          "INTERESTCOLLECTION.LIST",
                          "INVENTORYALLOCATIONS.LIST",
                          "ISDELETED",
                          "ISDELETEDVCHRETAINED",
                          "ISINVOICE",
                          "ISLASTDEEMEDPOSITIVE",
                          "ISNEGISPOSSET",
                          "LBTCLASSIFICATION",
                          "LEDGERENTRIES.LIST",
                          "MASTERID",
                          "NUMBERINGSTYLE",
                          "ORDERNO",
                          "PERSISTEDVIEW",
                          "REQUESTORRULE",
                          "RETURNMASTER",
                          "REUSEHOLEID",
                          "SERIALMASTER",
                          "SERIALNUMBER",
                          "SERVERRULE",
                          "SERVICETAXLEDGER",
                          "STATE",
                          "STBILLCATEGORIES.LIST",
                          "STCATEGORY",
                          "STOCKCATEGORY",
                          "STOCKGROUP",
                          "SUMNAME",
                          "TARIFFCLASSIFICATION",
                          "TAXCLASSIFICATION",
                          "TAXOBJECTALLOCATIONS.LIST",
                          "TAXUNIT",
                          "TDSDEDUCTEEISSPECIALRATE",
                          "TDSDEDUCTEESECTIONNUMBER",
                          "TDSDEDUCTEESPECIALRATE",
                          "TDSLEDGERNC",
                          "TDSRATE",
                          "TRACKINGNUMBER",
                          "VATASSESSABLEVALUE",
                          "VOUCHERKEY",
                          "VOUCHERNUMBERSERIES",
                          "VOUCHERRETAINKEY",
                          "YEAREND"}) {
    // EXPECT rather than ASSERT, so one run names each missing tag.
    EXPECT_TRUE(names.contains(tag)) << tag;
  }
}

// Tally writes its own fields into a voucher whatever was fetched, so the
// key pass reads them too.
TEST(AnswerDetailTest, FullKeyPassAnswersCarryTheVouchersOwnFields) {
  DataOptions d;
  d.days = 3;
  DataSet data(d);
  const std::string envelope = tally::VoucherKeysRequest(
      data.Companies()[0].name, tally::TimeFromDate(d.first_day),
      tally::TimeFromDate(Day(2024, 4, 3)));
  // One envelope is answered twice, so the level of detail is the sole difference between the
  // requests.
  const std::string lean = AnswerTo(data, envelope, AnswerDetail::kLean);
  const std::string full = AnswerTo(data, envelope, AnswerDetail::kFull);
  EXPECT_EQ(ElementNames(lean).count("MASTERID"), 0u);
  EXPECT_EQ(ElementNames(full).count("MASTERID"), 1u);
  EXPECT_GT(full.size(), 2 * lean.size());
}

// Sends each malformed request on its own connection and expects a 4xx answer that names the
// reason, then checks that the server still works. The wanted text may stand in the status line or
// in the body.
TEST(SimulatorTest, RefusesARequestItCannotMeasureAndStaysUp) {
  SimulatorOptions options;
  options.data = Small();
  Simulator sim(options);
  ASSERT_OK(sim.Start());
  struct Case {
    std::string name, request, want;
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // 18446744073709551616 is 2^64, one more than a 64-bit size can hold, so it fails as a number
  // (400), while 999999999999 parses and fails on size (413). The chunk that claims 3 bytes is
  // followed by an 11-byte envelope, so no line end stands where the chunk should stop.
  const Case cases[] = {
      {"not a number", post + "Content-Length: abc\r\n\r\n<ENVELOPE/>",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"negative", post + "Content-Length: -5\r\n\r\n<ENVELOPE/>",
       "bad Content-Length \"-5\""},
      {"trailing junk", post + "Content-Length: 11x\r\n\r\n<ENVELOPE/>",
       "bad Content-Length \"11x\""},
      {"past 64 bits",
       post + "Content-Length: 18446744073709551616\r\n\r\n<ENVELOPE/>",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two that differ",
       post + "Content-Length: 11\r\ncontent-length: 12\r\n\r\n<ENVELOPE/>",
       "Content-Length 11 and 12 disagree"},
      {"more than a request may hold",
       post + "Content-Length: 999999999999\r\n\r\n<ENVELOPE/>",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a chunk size that is not hex",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n<ENVELOPE/>\r\n",
       "bad chunk size \"zz\""},
      {"a chunk longer than it says",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\n<ENVELOPE/>\r\n0\r\n\r\n",
       "a chunk of 3 bytes is longer than it says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::ConnectLoopback(sim.port());
    ASSERT_GE(fd, 0);
    testing::SendAll(fd, c.request);
    // ReadToEnd needs the server to end its side, so this relies on the connection being closed
    // after a refusal.
    const std::string answer = testing::ReadToEnd(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
  }
  // Refusals are not counted: the counter covers requests whose body was read completely.
  EXPECT_EQ(sim.requests(), 0);

  // A well-formed request is still answered.
  const int fd = testing::ConnectLoopback(sim.port());
  ASSERT_GE(fd, 0);
  // An empty body gets the short running notice without being parsed as an envelope.
  testing::SendAll(fd, post + "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(testing::ReadToEnd(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  close(fd);
  EXPECT_EQ(sim.requests(), 1);
}

TEST(SimulatorTest, RefusesAPortOutsideTCPs) {
  // 65536 is the first number past the range and -1 the last one before it; 70000 lies well
  // outside.
  for (int port : {70000, 65536, -1}) {
    SCOPED_TRACE(port);
    SimulatorOptions options;
    options.data = Small();
    options.port = port;
    Simulator sim(options);
    Status st = sim.Start();
    // Start fails before the simulator counts as started, so the destructor has no threads to
    // join.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), fmt::format("port {} is not a TCP port (0 to "
                                             "65535)",
                                             port));
  }
}

}  // namespace
}  // namespace korvane::tally_sim
