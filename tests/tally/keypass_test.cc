// The streamed key pass over the simulator's answers, and the batches
// planned from it: asked for one by one, they must bring every voucher of
// the window exactly once.
#include "tally/keypass.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "net/http_client.h"
#include "sim_fixture.h"
#include "tally/masters.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "tally/vouchers.h"
#include "tally/windowed.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using tally_sim::Encoding;

class KeyPassTest : public SimTest {
 protected:
  static tally_sim::SimulatorOptions Books() {
    tally_sim::SimulatorOptions o = SmallBooks();
    o.data.vouchers_per_day = 12;
    o.data.days = 20;
    o.data.empty_day_every = 5;  // Days 5, 10, 15 and 20 hold nothing.
    return o;
  }

  Result<VoucherKeyScanner> Scan(const std::string& company, Date from,
                                 Date to) {
    VoucherKeyScanner scanner;
    Status st = client().sendStream(
        ctx_,
        vouchersXML(company, TimeFromDate(from), TimeFromDate(to), 0, 0,
                    kVoucherKeysName, kVoucherKeysFetch),
        [&](std::string_view chunk) {
          scanner.Feed(chunk);
          return true;
        });
    if (!st) return st.error();
    return scanner;
  }

  std::vector<VoucherKey> BooksKeys(int company, Date from, Date to) {
    std::vector<VoucherKey> keys;
    data().ForEachVoucher(
        company, from, to, 0, 0, [&](const tally_sim::Voucher& v) {
          keys.push_back({static_cast<int32_t>(
                              sys_days(v.date).time_since_epoch().count()),
                          v.alter_id});
          return true;
        });
    return keys;
  }
};

TEST_F(KeyPassTest, KeysAreTheBooksDatesAndAlterIDsInEveryEncoding) {
  Start(Books());
  Date from = data().options().first_day;
  Date to = Date(sys_days(from) + days(19));
  // An altered voucher carries its new AlterID under its old date.
  std::vector<VoucherKey> before = BooksKeys(0, from, to);
  std::string guid;
  data().ForEachVoucher(0, from, to, 0, 0, [&](const tally_sim::Voucher& v) {
    guid = v.guid;
    return false;
  });
  ASSERT_TRUE(data().AlterVoucher(
      0, guid, [](tally_sim::Voucher& v) { v.narration += "."; }));
  std::vector<VoucherKey> want = BooksKeys(0, from, to);
  ASSERT_EQ(want.size(), 12u * 16);
  ASSERT_NE(want, before);

  const struct {
    Encoding encoding;
    int noise;
  } styles[] = {{Encoding::kUtf8, 0}, {Encoding::kLatin1, 2}};
  for (const auto& style : styles) {
    SCOPED_TRACE(style.noise);
    sim().SetEncoding(style.encoding);
    sim().SetNoise(style.noise);
    // A slow writer hands the answer over in many small pieces.
    sim().SetLatency(std::chrono::milliseconds(0),
                     std::chrono::microseconds(300));
    Result<VoucherKeyScanner> got = Scan(CompanyName(0), from, to);
    ASSERT_OK(got);
    EXPECT_EQ(got->keys().ToVector(), want);
    EXPECT_EQ(got->vouchers_seen(), static_cast<int64_t>(want.size()));
  }
}

// The plan splits days above the chunk size by AlterID and never spans a
// day without vouchers; fetching its batches must give each voucher once.
TEST_F(KeyPassTest, PlannedBatchesBringEveryVoucherOnce) {
  Start(Books());
  Date from = data().options().first_day;
  Date to = Date(sys_days(from) + days(19));
  Result<VoucherKeyScanner> scanned = Scan(CompanyName(1), from, to);
  ASSERT_OK(scanned);
  std::vector<VoucherKey> keys =
      InWindow(scanned->keys(), TimeFromDate(from), TimeFromDate(to));
  for (int64_t size : {5, 30}) {
    SCOPED_TRACE(size);
    std::vector<VoucherBatch> batches = PlanVoucherBatches(keys, size);
    std::map<std::string, int> seen;
    int64_t requests_before = sim().requests();
    for (const VoucherBatch& b : batches) {
      SCOPED_TRACE(fmt::format("{}..{} {}", FormatDate(b.From),
                               FormatDate(b.To),
                               describeAlterIDRange(b.Lo, b.Hi)));
      Result<std::string> answer =
          client().Send(ctx_, vouchersXML(CompanyName(1), b.From, b.To, b.Lo,
                                          b.Hi, kVouchersName, kVouchersFetch));
      ASSERT_OK(answer);
      Result<std::vector<Voucher>> vouchers = ParseVouchers(std::move(*answer));
      ASSERT_OK(vouchers);
      EXPECT_EQ(static_cast<int64_t>(vouchers->size()), b.Count);
      for (const Voucher& v : *vouchers) ++seen[v.GUID];
    }
    EXPECT_EQ(sim().requests() - requests_before,
              static_cast<int64_t>(batches.size()));
    EXPECT_EQ(seen.size(), keys.size());
    for (const auto& [guid, n] : seen) EXPECT_EQ(n, 1) << guid;
  }
}

// A key pass that Tally refuses, or whose answer stops part-way without a
// length to tell, must fail the window before any batch is asked for: read
// as a short list, it would make a full scan of nothing.
TEST_F(KeyPassTest, RefusedOrCutOffKeyPassesFailTheWindow) {
  Start(Books());
  const Time from = TimeFromDate(data().options().first_day);
  const Time to =
      TimeFromDate(Date(sys_days(data().options().first_day) + days(19)));
  WindowTimings t;
  t.split_pause = std::chrono::milliseconds(1);

  int64_t before = sim().requests();
  auto refused = GetVouchersWindowed(ctx_, client(), "Closed Co", from, 40, to,
                                     nullptr, t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "planning vouchers for 1-Apr-2024..20-Apr-2024: tally refused "
            "the request: Could not set 'SVCurrentCompany' to 'Closed Co'");
  EXPECT_TRUE(Is(refused.error(), kTallyRefused));
  EXPECT_EQ(sim().requests() - before, 1);

  sim().QueueFaults({tally_sim::Fault::kCutOffUnframed});
  before = sim().requests();
  auto cut = GetVouchersWindowed(ctx_, client(), CompanyName(0), from, 40, to,
                                 nullptr, t);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with(
      "planning vouchers for 1-Apr-2024..20-Apr-2024: reading the voucher "
      "key pass: the answer ended after "))
      << cut.error().text();
  EXPECT_TRUE(cut.error().text().ends_with(
      " bytes without its closing </ENVELOPE>: unexpected EOF"));
  EXPECT_TRUE(Is(cut.error(), net::kConnectionLost));
  EXPECT_EQ(sim().requests() - before, 1);

  // The same window, answered whole, is fetched.
  auto whole = GetVouchersWindowed(ctx_, client(), CompanyName(0), from, 40, to,
                                   nullptr, t);
  ASSERT_OK(whole);
  EXPECT_EQ(whole->vouchers.size(), 12u * 16);
}

}  // namespace
}  // namespace korvane::tally
