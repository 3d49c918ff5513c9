/*
 * Applies named events to generated books and checks what they leave behind: AlterIDs, balanced
 * vouchers, ledger names, backups and repeatable random runs. Tests that need books build their
 * own Simulator and an Events bound to it by reference, so no state passes between tests. Changes
 * go in through Events::Apply or ApplyRandom and are read back through sim.data(), either voucher
 * by voucher or as a summary. The last test sends the same events over HTTP and compares the
 * answers with the simulator's own data.
 */
#include "events.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/books_summary.h"
#include "control.h"
#include "summary.h"
#include "testing/dates.h"
#include "testing/status_matchers.h"

namespace korvane::tally_sim {
namespace {

using testing::Day;

// Small books keep full walks cheap. Two companies are needed to show that an event on one leaves
// the other alone. This seed shapes the generated books and is separate from the one given to
// Events.
SimulatorOptions LivingBooks(uint64_t seed = 3) {
  SimulatorOptions o;
  o.data.companies = 2;
  o.data.ledgers = 12;
  o.data.stock_items = 6;
  o.data.vouchers_per_day = 6;
  o.data.days = 15;
  o.data.seed = seed;
  return o;
}

// Reads the company's vouchers afresh from the data set. The bounds lie far outside the generated
// days, so a voucher that an event moved or added on another date is still found.
std::vector<Voucher> Register(const DataSet& data, int company) {
  std::vector<Voucher> out;
  data.ForEachVoucher(company, Day(1900, 1, 1), Day(2200, 1, 1), 0, 0,
                      [&](const Voucher& v) {
                        out.push_back(v);
                        return true;
                      });
  return out;
}

// Amounts are signed whole paise, so a balanced voucher sums to exactly 0: -11800 + 10000 + 1800 =
// 0. A voucher without lines also gives 0, which is why a cancelled one passes the same check.
int64_t NetOf(const Voucher& v) {
  int64_t sum = 0;
  for (const LedgerLine& l : v.ledger_lines) sum += l.amount_paise;
  return sum;
}

// One string for the books of both companies, so two runs can be compared with a plain equality.
// The dates are wider than the generated days to take in vouchers that events move.
std::string SummaryText(const DataSet& data) {
  return tools::WriteBooksSummary(
      SummarizeBooks(data, Day(2024, 1, 1), Day(2025, 12, 31)));
}

TEST(EventsTest, VoucherChangesTakeTheNextAlterIDAndDeletionLeavesNothing) {
  Simulator sim(LivingBooks());
  Events events(sim, 1);
  // Must be read before the first event: the loop counts on from it, one step for each change.
  // From 100, the five events take 101 to 105.
  int64_t last = sim.data().Companies()[0].last_alter_id;
  for (const char* kind : {"new-voucher", "alter-amount", "alter-ledger",
                           "alter-date", "cancel"}) {
    SCOPED_TRACE(kind);
    Result<Applied> done = events.Apply({.kind = kind});
    ASSERT_OK(done);
    EXPECT_EQ(done->alter_id, ++last);
    EXPECT_EQ(sim.data().Companies()[0].last_voucher_alter_id, last);
    std::optional<Voucher> v = sim.data().FindVoucher(0, done->guid);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->alter_id, last);
    EXPECT_EQ(NetOf(*v), 0) << "still balances to the paisa";
    EXPECT_EQ(v->cancelled, std::string(kind) == "cancel");
    if (v->cancelled) {
      EXPECT_TRUE(v->ledger_lines.empty());
    }
  }
  Result<Applied> gone = events.Apply({.kind = "delete"});
  ASSERT_OK(gone);
  EXPECT_FALSE(sim.data().FindVoucher(0, gone->guid));
  // Looks through the walk as well as the lookup by GUID, as a deleted voucher must be missing
  // from both.
  for (const Voucher& v : Register(sim.data(), 0))
    EXPECT_NE(v.guid, gone->guid);
  EXPECT_EQ(sim.data().Companies()[0].last_alter_id, last)
      << "a deletion takes no AlterID";
  EXPECT_FALSE(events.Apply({.kind = "alter-amount", .guid = gone->guid}));
  // The five changes of the loop and the deletion. The refused alter-amount just before leaves no
  // entry.
  EXPECT_EQ(events.applied().size(), 6u);
}

TEST(EventsTest, RenamedLedgerShowsInEveryVoucherWhoseAlterIDsStay) {
  Simulator sim(LivingBooks());
  Events events(sim, 1);
  // The party of some generated voucher, and one voucher stored altered.
  std::vector<Voucher> before = Register(sim.data(), 0);
  std::string party;
  // Keeps the party of the last voucher that fits. A cancelled voucher has no entries, so its
  // party would not prove that ledger lines get renamed.
  for (const Voucher& v : before) {
    if (!v.party.empty() && !v.cancelled) party = v.party;
  }
  ASSERT_FALSE(party.empty());
  // Puts the ledger on a voucher made by an event, so the rename is tested on such a voucher and
  // on generated ones.
  ASSERT_OK(events.Apply({.kind = "new-voucher", .name = party}));
  Result<Applied> renamed =
      events.Apply({.kind = "rename-ledger", .name = party, .to = "Renamed"});
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->alter_id, sim.data().Companies()[0].last_alter_id);

  std::vector<Voucher> after = Register(sim.data(), 0);
  ASSERT_EQ(after.size(), before.size() + 1);
  int uses = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    const Voucher& v = after[i];
    // Compares by position, which relies on the new voucher being walked after those that were
    // there before. The rename takes an AlterID for the ledger but must give none to the vouchers.
    if (i < before.size()) {
      EXPECT_EQ(v.alter_id, before[i].alter_id);
    }
    EXPECT_NE(v.party, party);
    for (const LedgerLine& l : v.ledger_lines) {
      EXPECT_NE(l.ledger, party) << v.guid;
      uses += l.ledger == "Renamed";
    }
  }
  // At least one line from the generated voucher whose party was picked and one from the voucher
  // added above.
  EXPECT_GE(uses, 2) << "generated and stored vouchers alike";
  EXPECT_EQ(sim.data().ClosingBalances(0).ledger_closing_paise.count(party),
            0u);
  // Renamed again, the first name's vouchers follow.
  ASSERT_OK(events.Apply(
      {.kind = "rename-ledger", .name = "Renamed", .to = "Renamed Twice"}));
  for (const Voucher& v : Register(sim.data(), 0)) {
    for (const LedgerLine& l : v.ledger_lines) EXPECT_NE(l.ledger, "Renamed");
  }
  EXPECT_FALSE(events.Apply(
      {.kind = "rename-ledger", .name = "Cash", .to = "Renamed Twice"}))
      << "the name is taken";
}

TEST(EventsTest, RestoreBringsOneCompanyBackWithItsOldAlterIDs) {
  Simulator sim(LivingBooks());
  Events events(sim, 1);
  ASSERT_OK(
      events.Apply({.kind = "snapshot", .company = 0, .name = "nightly"}));
  // Summarises at each call, not once, so the same lambda gives company 0's books both at the
  // backup and after the restore.
  auto books_of_0 = [&] {
    return SummarizeBooks(sim.data(), Day(2024, 1, 1), Day(2025, 12, 31))
        .companies.at(sim.data().Companies()[0].name);
  };
  const tools::CompanyBooks backup = books_of_0();
  const CompanyInfo at_backup = sim.data().Companies()[0];
  std::vector<int64_t> used;
  // Changes the two companies in turn: company 0's changes must vanish with the restore, while
  // company 1's must survive it.
  for (int i = 0; i < 5; ++i) {
    Result<Applied> done = events.Apply({.kind = "alter-amount", .company = 0});
    ASSERT_OK(done);
    used.push_back(done->alter_id);
    ASSERT_OK(events.Apply({.kind = "new-voucher", .company = 1}));
  }
  // A deletion takes no AlterID, so comparing counters could not show that it was undone;
  // comparing the whole books does.
  ASSERT_OK(events.Apply({.kind = "delete", .company = 0}));
  const CompanyInfo other = sim.data().Companies()[1];

  ASSERT_OK(events.Apply({.kind = "restore", .company = 0, .name = "nightly"}));
  const CompanyInfo now = sim.data().Companies()[0];
  EXPECT_EQ(now.last_alter_id, at_backup.last_alter_id);
  EXPECT_EQ(now.last_voucher_alter_id, at_backup.last_voucher_alter_id);
  EXPECT_EQ(sim.data().Companies()[1].last_alter_id, other.last_alter_id)
      << "the other company keeps its changes";
  EXPECT_TRUE(books_of_0() == backup);

  Result<Applied> edit = events.Apply({.kind = "alter-amount", .company = 0});
  ASSERT_OK(edit);
  // The restore also winds the counter back. With a backup at 100, the five edits take 101 to 105,
  // and the first edit after the restore takes 101 again.
  EXPECT_EQ(edit->alter_id, used.front())
      << "a change after the restore reuses an AlterID seen before it";
  EXPECT_FALSE(
      events.Apply({.kind = "restore", .company = 1, .name = "nightly"}))
      << "backups are per company";
}

TEST(EventsTest, TheSameSeedGivesTheSameEventsAndBooks) {
  // Builds everything anew for each run. The books keep the same seed throughout, so a difference
  // between runs can come only from the seed given to Events.
  auto live = [](uint64_t seed) {
    Simulator sim(LivingBooks());
    Events events(sim, seed);
    std::string log;
    for (int i = 0; i < 40; ++i) {
      Result<Applied> done = events.ApplyRandom(DefaultMix());
      // A random event may be refused. The refusal goes into the log too, so that it must repeat
      // along with the rest.
      log += done ? done->kind + " " + done->guid + done->name + "\n"
                  : "refused: " + done.error().text() + "\n";
    }
    return log + SummaryText(sim.data());
  };
  const std::string a = live(11);
  EXPECT_EQ(a, live(11));
  EXPECT_NE(a, live(12));
}

// An empty text is a valid mix, while a missing weight, a negative or non-numeric one, or an
// unknown kind is an error.
TEST(EventsTest, MixesAreReadWithTheirWeights) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"new-voucher=3,delete=1", true}, {"", true},
               {"new-voucher", false},           {"new-voucher=-1", false},
               {"new-voucher=x", false},         {"explode=1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<EventMix> mix = ParseMix(c.text);
    EXPECT_EQ(static_cast<bool>(mix), c.ok);
  }
  EXPECT_EQ(ParseMix("new-voucher=3,delete=1")->at("new-voucher"), 3);
}

TEST(ControlServerTest, AppliesEventsAndTellsTheBooks) {
  Simulator sim(LivingBooks());
  ASSERT_OK(sim.Start());
  Events events(sim, 1);
  // No rate is set, so the test expects no random events to add to the count it checks below.
  Activity activity(events, false);
  ControlServer control(sim, events, activity);
  ASSERT_OK(control.Start("127.0.0.1", 0));
  httplib::Client client("127.0.0.1", control.port());
  using Json = nlohmann::json;

  auto post = client.Post(
      "/events",
      R"([{"event": "new-voucher", "company": 1, "date": "2024-04-03"},
          {"event": "snapshot", "company": 0}])",
      "application/json");
  ASSERT_TRUE(post);
  ASSERT_EQ(post->status, 200) << post->body;
  Json applied = Json::parse(post->body)["applied"];
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0]["date"], "2024-04-03");
  EXPECT_TRUE(sim.data().FindVoucher(1, applied[0]["guid"].get<std::string>()));

  // A list is applied in order up to the first error. The cancel before it stands and is reported
  // beside the error, so a caller can tell how far the list got.
  auto bad =
      client.Post("/events", R"([{"event": "cancel"}, {"event": "explode"}])",
                  "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(Json::parse(bad->body)["error"], "no event kind \"explode\"");
  EXPECT_EQ(Json::parse(bad->body)["applied"].size(), 1u);

  auto summary = client.Get("/summary?from=2024-04-01&to=2024-04-30");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->body, tools::WriteBooksSummary(SummarizeBooks(
                               sim.data(), Day(2024, 4, 1), Day(2024, 4, 30))));
  auto stats = client.Get("/stats");
  ASSERT_TRUE(stats);
  // The new voucher, the snapshot and the cancel; the unknown kind is not counted.
  EXPECT_EQ(Json::parse(stats->body)["events"], 3);
  EXPECT_EQ(client.Get("/summary?from=2024-04-30&to=2024-04-01")->status, 400);
}

}  // namespace
}  // namespace korvane::tally_sim
