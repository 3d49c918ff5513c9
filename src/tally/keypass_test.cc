/*
 * Checks how voucher keys, each a day and an AlterID, are read from Tally's XML, planned into
 * batches and picked out again for one batch. The scanner tests feed the same text in pieces of
 * several sizes and with both widths of search, so a result that depends on where a chunk ends
 * fails. The planner tests expect exact batches for small lists; a larger random list holds the
 * binary search against the plain filter. The search width outlives the test that sets it, so the
 * old value has to be put back.
 */
#include "tally/keypass.h"

#include <gtest/gtest.h>

#include <random>

#include "net/http_client.h"
#include "tally/keypass_internal.h"
#include "tally/masters.h"
#include "tally/values.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

// The day counts whole days since the Unix epoch: read as midnight UTC, 20240401 is day 19814.
// ParseDate's result is used unchecked, so the text must be a valid date.
VoucherKey Key(std::string_view yyyymmdd, int64_t id) {
  return {static_cast<int32_t>(ParseDate(yyyymmdd)->unix_seconds / 86400), id};
}

// Feeds `text` in pieces of `step` bytes (0: whole).
VoucherKeyScanner Scan(std::string_view text, size_t step = 0) {
  VoucherKeyScanner s;
  // One more than the length gives a single Feed, and keeps the step above zero for empty text,
  // where the loop then feeds nothing.
  if (step == 0) step = text.size() + 1;
  for (size_t i = 0; i < text.size(); i += step) s.Feed(text.substr(i, step));
  return s;
}

// A key needs a date and an AlterID of the same voucher. An AlterID in the tag's attributes waits
// for the date that follows, and a later ALTERID element is then ignored; without the attribute,
// the element counts only when a date came before it. A second date replaces the first, and the
// next voucher tag drops a date still unused.
TEST(KeyPassTest, ScannerReadsKeysWhateverTheChunks) {
  struct Case {
    std::string name, xml;
    std::vector<VoucherKey> keys;
    int64_t seen;
  } cases[] = {
      {"attribute AlterID waits for its date, element ignored",
       R"(<VOUCHER REMOTEID="x" ALTERID=" 42" VCHTYPE="Sales"><DATE TYPE="Date">20240401</DATE><ALTERID> 42</ALTERID></VOUCHER>)",
       {Key("20240401", 42)},
       1},
      {"date then AlterID element",
       "<VOUCHER>\n<DATE>20240401</DATE>\n<ALTERID>7</ALTERID>\n</VOUCHER>",
       {Key("20240401", 7)},
       1},
      {"AlterID before date gives no key",
       "<VOUCHER><ALTERID>7</ALTERID><DATE>20240401</DATE></VOUCHER>",
       {},
       1},
      {"seven digits or no such month: counted, no key",
       "<VOUCHER><DATE>2024041</DATE><ALTERID>7</ALTERID></VOUCHER>"
       "<VOUCHER><DATE>20241301</DATE><ALTERID>8</ALTERID></VOUCHER>",
       {},
       2},
      {"bare tag counted once; other tags and end tags ignored",
       "<ENVELOPE><BODY><VOUCHER><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
       "<DATE>20240402</DATE><ALTERID>9</ALTERID></VOUCHER>"
       "<VOUCHER ALTERID=\"10\"><DATE>20240403</DATE></VOUCHER></BODY>",
       {Key("20240402", 9), Key("20240403", 10)},
       2},
      {"cut off inside a tag keeps what was read",
       "<VOUCHER><DATE>20240401</DATE><ALTERID>3</ALTERID></VOUCHER><VOUCH",
       {Key("20240401", 3)},
       1},
      {"a bare tag is forgotten when a tag with attributes follows",
       "<VOUCHER><VOUCHER ALTERID=\"5\"><DATE>20240405</DATE>",
       {Key("20240405", 5)},
       1},
      {"digits stop at white space after a digit",
       "<VOUCHER><DATE>2024 0401</DATE><ALTERID>7</ALTERID></VOUCHER>",
       {},
       1},
      {"date on offer withdrawn by the next voucher",
       "<VOUCHER><DATE>20240401</DATE></VOUCHER><VOUCHER ACTION=\"Create\">"
       "<ALTERID>4</ALTERID></VOUCHER>",
       {},
       2},
      {"end tags and name prefixes across chunk edges",
       "<VOUCHER><DATE>20240401</DATE></VOUCH><ALTER><DATE>20240402</DATE>"
       "<ALTERID>7</ALTERID></VOUCHER><VOUCHER><40405</DATE>",
       {Key("20240402", 7)},
       1},  // The last bare tag is never counted.
      {"zero and oversized AlterIDs give no key",
       "<VOUCHER><DATE>20240401</DATE><ALTERID>0</ALTERID></VOUCHER>"
       "<VOUCHER><DATE>20240401</DATE><ALTERID>99999999999999999999</ALTERID>",
       {},
       2},
  };
  // Long text around each case lets the block searches, not only the
  // byte-wise tail, reach the tags; both widths of search are tried.
  const std::string pad(70, ' ');
  for (bool wide : {true, false}) {
    const bool was = SetWideScanForTesting(wide);
    for (const auto& c : cases) {
      for (const std::string& xml : {c.xml, pad + c.xml + pad}) {
        // Step 1 puts a chunk edge between every two bytes, steps 2, 3 and 7 move the edges to
        // other places in names and digits, and step 0 has none.
        for (size_t step :
             {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
          SCOPED_TRACE(c.name + " / step " + std::to_string(step) +
                       (wide ? " / wide" : " / narrow") +
                       (xml.size() > c.xml.size() ? " / padded" : ""));
          VoucherKeyScanner s = Scan(xml, step);
          EXPECT_EQ(s.keys().ToVector(), c.keys);
          EXPECT_EQ(s.vouchers_seen(), c.seen);
        }
      }
    }
    SetWideScanForTesting(was);
  }
}

// A list may only be taken as whole when Tally sent all of it: a refusal
// or an answer that stops before its closing tag fails, whatever the
// chunks, so that a short list never passes for the window.
TEST(KeyPassTest, FinishTellsWholeAnswersFromRefusalsAndCutOffs) {
  // The envelope stays open here, so each case adds its own end. This part has 45 bytes and the
  // voucher 60, hence the 105 in the message for a cut after the voucher, and 112 with seven more
  // bytes.
  const std::string head = "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER>";
  const std::string voucher =
      "<VOUCHER><DATE>20240401</DATE><ALTERID>7</ALTERID></VOUCHER>";
  struct Case {
    std::string name, xml, error;  // Empty error: whole.
    bool refused = false;
  } cases[] = {
      {"whole, with line ends after it", head + voucher + "</ENVELOPE>\r\n\r\n",
       ""},
      {"closing tag in any case", head + voucher + "</envelope>", ""},
      {"no vouchers but whole", head + "<BODY></BODY></ENVELOPE>", ""},
      {"refused in LINEERROR, references resolved",
       head + "<BODY><DATA><LINEERROR>Could not find Company &apos;A&amp;B"
              "&apos;</LINEERROR></DATA></BODY></ENVELOPE>",
       "tally refused the request: Could not find Company 'A&B'", true},
      {"refused in ERRORMSG after some vouchers",
       head + voucher +
           "<ERRORMSG TYPE=\"String\"> Out of memory </ERRORMSG>"
           "</ENVELOPE>",
       "tally refused the request: Out of memory", true},
      {"LINEERROR wins over an earlier ERRORMSG; empty text names the tag",
       head + "<ERRORMSG>first</ERRORMSG><LINEERROR></LINEERROR></ENVELOPE>",
       "tally refused the request: LINEERROR", true},
      {"refusal cut off inside its text",
       head + "<LINEERROR>Memory Access Viol",
       "tally refused the request: Memory Access Viol", true},
      {"other names that start alike are not refusals",
       head + "<LINEERRORS>x</LINEERRORS><ERRORMSGS>y</ERRORMSGS>"
              "<ERROR>z</ERROR></ENVELOPE>",
       ""},
      {"cut off after a voucher", head + voucher,
       "the answer ended after 105 bytes without its closing </ENVELOPE>: "
       "unexpected EOF"},
      {"cut off inside the closing tag", head + voucher + "</ENVEL",
       "the answer ended after 112 bytes without its closing </ENVELOPE>: "
       "unexpected EOF"},
      {"white space inside the closing tag", head + voucher + "</ENV  ELOPE>",
       "the answer ended after 118 bytes without its closing </ENVELOPE>: "
       "unexpected EOF"},
      {"nothing at all", "",
       "the answer ended after 0 bytes without its closing </ENVELOPE>: "
       "unexpected EOF"},
  };
  for (bool wide : {true, false}) {
    const bool was = SetWideScanForTesting(wide);
    for (const auto& c : cases) {
      for (size_t step : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
        SCOPED_TRACE(c.name + " / step " + std::to_string(step) +
                     (wide ? " / wide" : " / narrow"));
        VoucherKeyScanner s = Scan(c.xml, step);
        Status finished = s.Finish();
        if (c.error.empty()) {
          EXPECT_OK(finished);
          continue;
        }
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().text(), c.error);
        EXPECT_EQ(Is(finished.error(), kTallyRefused), c.refused);
        // Exactly one of the two kinds must match, so that a caller can tell a refusal from an
        // answer that broke off. A refusal that is itself cut off still counts as a refusal.
        EXPECT_EQ(Is(finished.error(), net::kConnectionLost), !c.refused);
      }
    }
    SetWideScanForTesting(was);
  }
}

// The first tag is no voucher, however long its name and attributes, and must not be counted. The
// second is counted, but its 2000 spaces push the AlterID out of the kept text, so the date that
// follows has nothing to pair with.
TEST(KeyPassTest, LongNamesAndAttributesAreBounded) {
  std::string xml = "<" + std::string(100, 'V') + " a=\"" +
                    std::string(5000, 'x') + "\"><VOUCHER " +
                    std::string(2000, ' ') + " ALTERID=\"6\">" +
                    "<DATE>20240401</DATE>";
  // The AlterID lies beyond the 1024 bytes kept of the attribute text.
  VoucherKeyScanner s = Scan(xml, 13);
  EXPECT_TRUE(s.keys().empty());
  EXPECT_EQ(s.vouchers_seen(), 1);
}

TEST(KeyPassTest, AlterIDFromAttrs) {
  int64_t id = 0;
  EXPECT_TRUE(
      alterIDFromAttrs(R"(REMOTEID="a" ALTERID="	 17" X="1")", id));
  EXPECT_EQ(id, 17);
  EXPECT_FALSE(alterIDFromAttrs(R"(ALTERID="abc")", id));
  // The name, equals sign and quote must stand together, so spaces around the equals sign mean no
  // AlterID is found.
  EXPECT_FALSE(alterIDFromAttrs(R"(ALTERID = "5")", id));
}

// AlterIDs run on from 1 across the days instead of starting again, so a day's range follows from
// the counts before it: after 3 keys, a day of 60 holds 4 to 63.
std::vector<VoucherKey> Days(
    std::initializer_list<std::pair<const char*, int>> days) {
  std::vector<VoucherKey> keys;
  int64_t id = 1;
  for (auto [d, n] : days) {
    for (int i = 0; i < n; ++i) keys.push_back(Key(d, id++));
  }
  return keys;
}

// Lo is exclusive, Hi inclusive, and 0 leaves that side open, so a batch of whole days has 0 for
// both.
VoucherBatch Batch(const char* from, const char* to, int64_t lo, int64_t hi,
                   int64_t count) {
  return {*ParseDate(from), *ParseDate(to), lo, hi, count};
}

TEST(KeyPassTest, PlanVoucherBatches) {
  auto gap = Days(
      {{"20240401", 10}, {"20240402", 10}, {"20240403", 10}, {"20240405", 10}});
  // Two days make 20 keys; a third would make 30, over the limit of 25, so it starts a new batch.
  // That batch has room for the last 10 keys, but 20240404 has none and a batch does not run
  // across an empty day.
  EXPECT_EQ(
      PlanVoucherBatches(gap, 25),
      (std::vector<VoucherBatch>{Batch("20240401", "20240402", 0, 0, 20),
                                 Batch("20240403", "20240403", 0, 0, 10),
                                 Batch("20240405", "20240405", 0, 0, 10)}));
  EXPECT_EQ(
      PlanVoucherBatches(gap, 0),
      (std::vector<VoucherBatch>{Batch("20240401", "20240403", 0, 0, 30),
                                 Batch("20240405", "20240405", 0, 0, 10)}));

  auto heavy = Days({{"20240401", 120}});
  std::shuffle(heavy.begin(), heavy.end(), std::mt19937(1));
  // A day over the limit is cut by AlterID. Each part's Lo is the Hi of the part before, so no id
  // falls between two parts, and the last part stays open above.
  EXPECT_EQ(
      PlanVoucherBatches(heavy, 50),
      (std::vector<VoucherBatch>{Batch("20240401", "20240401", 0, 50, 50),
                                 Batch("20240401", "20240401", 50, 100, 50),
                                 Batch("20240401", "20240401", 100, 0, 20)}));

  auto first_heavy = Days({{"20240401", 30}, {"20240402", 5}, {"20240403", 5}});
  // The 5 keys left of the heavy day stay alone, although the next two days would bring them to
  // only 15: a batch with an AlterID bound covers a single day.
  EXPECT_EQ(
      PlanVoucherBatches(first_heavy, 25),
      (std::vector<VoucherBatch>{Batch("20240401", "20240401", 0, 25, 25),
                                 Batch("20240401", "20240401", 25, 0, 5),
                                 Batch("20240402", "20240403", 0, 0, 10)}));
  EXPECT_TRUE(PlanVoucherBatches({}, 25).empty());

  auto heavy_middle = Days(
      {{"20240401", 3}, {"20240402", 60}, {"20240403", 3}, {"20240404", 3}});
  // The middle day holds AlterIDs 4 to 63, so 25 keys reach up to 28, the next 25 up to 53, and 54
  // to 63 remain.
  EXPECT_EQ(
      PlanVoucherBatches(heavy_middle, 25),
      (std::vector<VoucherBatch>{Batch("20240401", "20240401", 0, 0, 3),
                                 Batch("20240402", "20240402", 0, 28, 25),
                                 Batch("20240402", "20240402", 28, 53, 25),
                                 Batch("20240402", "20240402", 53, 0, 10),
                                 Batch("20240403", "20240404", 0, 0, 6)}));

  // Keys out of date order, or with one that never got its date, plan as
  // the same keys in order do.
  for (auto keys : {gap, first_heavy, heavy_middle}) {
    const auto want = PlanVoucherBatches(keys, 25);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    // The undated key must add to no batch's Count. Inserting behind the first key needs a list
    // that is not empty, as these three are.
    keys.insert(keys.begin() + 1, VoucherKey(VoucherKey::kNoDate, 999));
    EXPECT_EQ(PlanVoucherBatches(keys, 25), want);
  }
}

TEST(KeyPassTest, WindowAndBatchKeys) {
  std::vector<VoucherKey> keys = {Key("20240331", 1),
                                  Key("20240401", 2),
                                  Key("20240402", 3),
                                  {VoucherKey::kNoDate, 4},
                                  Key("20240403", 5)};
  const Time from = *ParseDate("20240401"), to = *ParseDate("20240402");
  EXPECT_EQ(InWindow(keys, from, to),
            (std::vector<VoucherKey>{Key("20240401", 2), Key("20240402", 3)}));
  // AlterID 2 is out because Lo is exclusive, 5 is in because Hi is inclusive, and 4 is within the
  // bounds but has no date.
  EXPECT_EQ(batchKeys(keys, from, *ParseDate("20240403"), 2, 5),
            (std::vector<VoucherKey>{Key("20240402", 3), Key("20240403", 5)}));
  EXPECT_EQ(keys[1].Date(), from);
  EXPECT_TRUE(keys[3].Date().IsZero());
  const int64_t big = (int64_t{1} << 40) + 7;  // Both halves in use.
  EXPECT_EQ(VoucherKey(3, big).AlterID(), big);
  EXPECT_EQ(VoucherKey(3, INT64_MAX).AlterID(), INT64_MAX);
}

// The key store grows by whole pages (12-byte keys straddle them) and past
// the size where large pages start; no key may be lost or changed on the way,
// nor by shrinking or moving the store.
TEST(KeyPassTest, KeyStoreGrowsShrinksAndMoves) {
  constexpr int64_t kCount = 1'000'000;  // About 12 MB.
  VoucherKeys keys;
  for (int64_t i = 0; i < kCount; ++i) {
    // The AlterIDs all differ, and from i = 4096 on they need more than 32 bits, so a lost,
    // repeated or half-copied key shows in the comparison below.
    keys.push_back({static_cast<int32_t>(i / 1000), (i << 20) + 1});
    if (i % 777 == 0) keys.back().set_day(-1);
  }
  VoucherKeyScanner scanner;
  scanner.Feed("<VOUCHER><DATE>20240401</DATE><ALTERID>9</ALTERID>");
  VoucherKeys one = scanner.TakeKeys();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], Key("20240401", 9));
  EXPECT_TRUE(scanner.keys().empty());

  keys.ShrinkToFit();
  VoucherKeys moved = std::move(keys);
  // A store that was moved from must read as empty, which C++ itself does not promise for a class.
  EXPECT_TRUE(keys.empty());
  ASSERT_EQ(moved.size(), static_cast<size_t>(kCount));
  for (int64_t i = 0; i < kCount; ++i) {
    const VoucherKey want(i % 777 == 0 ? -1 : static_cast<int32_t>(i / 1000),
                          (i << 20) + 1);
    if (moved[i] != want) FAIL() << "key " << i << " changed";
  }
  moved = std::move(one);
  EXPECT_EQ(moved.size(), 1u);
}

// Every batch of a plan gets the same keys by binary search over sorted keys
// as by the plain filter: random days with gaps, heavy days, AlterIDs that
// repeat, keys without a date.
TEST(KeyPassTest, SortedBatchKeysMatchTheFilter) {
  std::mt19937 rng(11);
  std::vector<VoucherKey> keys;
  for (int i = 0; i < 3000; ++i) {
    const int32_t day = 19800 + static_cast<int32_t>(rng() % 40);
    keys.push_back({rng() % 50 == 0 ? VoucherKey::kNoDate : day,
                    1 + static_cast<int64_t>(rng() % 2500)});
  }
  // These ids lie above the random ones, which end at 2500, and bring day 19810 to at least 400
  // keys, so the sizes from 1 to 100 below have to cut it by AlterID.
  for (int i = 0; i < 400; ++i) keys.push_back({19810, 5000 + i});  // Heavy.
  std::vector<VoucherKey> sorted = keys;
  SortKeys(sorted);
  ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                             [](const VoucherKey& a, const VoucherKey& b) {
                               return a.day() < b.day() ||
                                      (a.day() == b.day() &&
                                       a.AlterID() < b.AlterID());
                             }));
  // Works on sorted copies, so the order of the keys does not matter but the number of equal keys
  // does.
  const auto same = [](std::vector<VoucherKey> a, std::vector<VoucherKey> b) {
    SortKeys(a);
    SortKeys(b);
    return a == b;
  };
  // The largest size exceeds the 3400 keys there are. At size 1, two keys of one day with the same
  // AlterID cannot be parted by Lo and Hi, so their batch must count both.
  for (int64_t size : {0, 1, 7, 60, 100, 5000}) {
    SCOPED_TRACE("size " + std::to_string(size));
    int64_t planned = 0;
    for (const VoucherBatch& b : PlanVoucherBatches(keys, size)) {
      const auto got = sortedBatchKeys(sorted, b);
      EXPECT_TRUE(same(got, batchKeys(keys, b.From, b.To, b.Lo, b.Hi)));
      EXPECT_EQ(static_cast<int64_t>(got.size()), b.Count);
      planned += b.Count;
    }
    // A dated key left out or planned twice would change this sum; undated keys belong to no
    // batch.
    EXPECT_EQ(planned,
              std::count_if(keys.begin(), keys.end(),
                            [](const VoucherKey& k) { return k.has_date(); }));
  }
  // Not a shape the planner makes: the plain filter answers.
  const VoucherBatch odd{VoucherKey(19801, 1).Date(),
                         VoucherKey(19805, 1).Date(), 100, 900, 0};
  // Over five days, AlterIDs 101 to 900 are not one run in (day, AlterID) order, so a single pair
  // of bounds cannot mark them out.
  EXPECT_TRUE(same(sortedBatchKeys(sorted, odd),
                   batchKeys(keys, odd.From, odd.To, odd.Lo, odd.Hi)));
}

}  // namespace
}  // namespace korvane::tally
