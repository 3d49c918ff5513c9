// The setup against an in-process Tally simulator and cloud stand-in: what
// it saves must be what the connector needs to sync without a browser.
#include "setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/session.h"
#include "books_compare.h"
#include "config/settings.h"
#include "core/context.h"
#include "net/http_client.h"
#include "server.h"
#include "state/cursor_store.h"
#include "tally-sim/simulator.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::syncsetup {
namespace {

// Each test gets its own simulator, cloud and temporary directory, because gtest builds a new
// fixture object for every test. options_ describes a setup run that succeeds; a test changes one
// or two of its fields to reach another case.
class SetupTest : public ::testing::Test {
 protected:
  // This is gtest's hook, not the function under test. Inside a test body a bare SetUp would find
  // this member, so the tests call syncsetup::SetUp by its qualified name. A failed ASSERT_OK here
  // also keeps the test body from running.
  void SetUp() override {
    tally_sim::SimulatorOptions books;
    // Two is the least the rerun test can work with: it keeps one company's mapping and moves the
    // other's.
    books.data.companies = 2;
    books.data.ledgers = 4;
    books.data.stock_items = 2;
    books.data.vouchers_per_day = 1;
    books.data.days = 3;
    sim_ = std::make_unique<tally_sim::Simulator>(books);
    ASSERT_OK(sim_->Start());
    devcloud::ServerOptions cloud;
    cloud.db_path = dir_.path() / "cloud.db";
    cloud.store.password_iterations = 10;
    auto server = devcloud::Server::Start(cloud);
    ASSERT_OK(server);
    cloud_ = std::move(server).value();

    options_.settings = dir_.path() / "client" / "settings.json";
    // The port and the URL come from the running servers, so both have to be started before the
    // options are filled in.
    options_.tally_port = sim_->port();
    options_.cloud_url = cloud_->BaseURL();
    options_.from = "2024-04-01";
    options_.to = "2024-04-03";
  }
  // gtest calls this even when SetUp stopped at a failed assertion. sim_ is set before the first
  // assertion there, so it isn't null here.
  void TearDown() override { sim_->Stop(); }

  // Opens the store anew on each call, so the tests see what was written to the settings file and
  // not a copy held in memory.
  config::Settings Saved() {
    auto store = config::Store::Open(options_.settings);
    EXPECT_OK(store);
    return store ? (*store)->Current() : config::Settings{};
  }

  // The status of a sync request made with `key`: 200 for a live key.
  int CursorsStatus(const std::string& key) {
    // The path is appended without a slash, so BaseURL() has to end in one. A request that gets no
    // answer returns 0, which matches neither the 200 nor the 401 the tests look for.
    auto http = net::NewHttpClient({});
    auto answer = http->Do(
        Context::Background(),
        {"GET", cloud_->BaseURL() + "sync/cursors", {{"X-Sync-Key", key}}, ""});
    EXPECT_OK(answer);
    return answer ? answer->status : 0;
  }

  // Declared first and so destroyed last: the cloud's database lies in this directory and the
  // server has to be gone before it.
  testing::TempDir dir_;
  std::unique_ptr<tally_sim::Simulator> sim_;
  std::unique_ptr<devcloud::Server> cloud_;
  // Email, password and business name keep the defaults of SetupOptions; the session checks
  // compare against these same fields.
  SetupOptions options_;
};

// Checks the two things a run leaves behind, the settings and the session, by reading both back
// from disk.
TEST_F(SetupTest, SavesASignedInSessionAndTicksEveryCompanyWithALiveKey) {
  auto report = syncsetup::SetUp(Context::Background(), options_);
  ASSERT_OK(report);

  const config::Settings s = Saved();
  EXPECT_EQ(s.TallyHost, "127.0.0.1");
  EXPECT_EQ(s.TallyPort, sim_->port());
  EXPECT_EQ(s.APIBaseURL, cloud_->BaseURL());
  EXPECT_EQ(s.TallyThrottleMs, 0);
  EXPECT_EQ(s.SyncFromDate, "2024-04-01");
  EXPECT_EQ(s.SyncToDate, "2024-04-03");
  EXPECT_TRUE(s.Validate().empty());
  const auto& tally = sim_->data().Companies();
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(s.Companies.size(), tally.size());
  for (size_t i = 0; i < tally.size(); ++i) {
    const config::CompanySyncConfig& c = s.Companies[i];
    SCOPED_TRACE(c.TallyCompanyName);
    EXPECT_EQ(c.TallyCompanyName, tally[i].name);
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Gstin, tally[i].gstin);
    EXPECT_EQ(c.CloudCompanyID, report->companies[i].cloud_id);
    // The key is tried in a real request, so a well-formed key that the cloud doesn't know fails
    // here.
    EXPECT_EQ(CursorsStatus(c.SyncAPIKey), 200);
  }

  // The session has its own file, whose path is derived from that of the settings.
  auto sessions =
      auth::Store::NewStore(auth::DefaultSessionPath(options_.settings));
  ASSERT_OK(sessions);
  const auth::Session session = (*sessions)->Current();
  EXPECT_TRUE(session.LoggedIn());
  EXPECT_EQ(session.User.Email, options_.email);
  EXPECT_EQ(session.Tenant.Name, options_.business);
}

// Runs the setup twice with changes in between. The second run has to map both companies to the
// same cloud companies as before, replace their keys, keep the user's dates and clear the cursor
// only where the mapping had changed.
TEST_F(SetupTest, RunAgainIssuesNewKeysAndResetsOnlyACompanyThatMoved) {
  ASSERT_OK(syncsetup::SetUp(Context::Background(), options_));
  const config::Settings first = Saved();
  auto state = state::Store::Open(state::DefaultStatePath(options_.settings));
  ASSERT_OK(state);
  const std::string kept = first.Companies[0].TallyCompanyName;
  const std::string moved = first.Companies[1].TallyCompanyName;
  // Both companies start from the same cursor, 42, so any difference at the end comes from the
  // mapping changed below.
  ASSERT_OK((*state)->AdvanceIfHigher(kept, "vouchers", 42, 3, ""));
  ASSERT_OK((*state)->AdvanceIfHigher(moved, "vouchers", 42, 3, ""));

  // The user set a company's own dates, and its mapping points elsewhere.
  ASSERT_OK(config::Store::Open(options_.settings)
                .value()
                ->Update([](config::Settings& s) {
                  s.Companies[1].SyncFromDate = "2024-04-02";
                  s.Companies[1].CloudCompanyID = "another-cloud-company";
                  return OkStatus();
                }));
  options_.from = "";  // From Tally's books-from date.
  ASSERT_OK(syncsetup::SetUp(Context::Background(), options_));

  const config::Settings second = Saved();
  ASSERT_EQ(second.Companies.size(), first.Companies.size());
  for (size_t i = 0; i < first.Companies.size(); ++i) {
    SCOPED_TRACE(first.Companies[i].TallyCompanyName);
    // For the second company this shows that the mapping to another-cloud-company was put back to
    // the one the first run found.
    EXPECT_EQ(second.Companies[i].CloudCompanyID,
              first.Companies[i].CloudCompanyID);
    EXPECT_NE(second.Companies[i].SyncAPIKey, first.Companies[i].SyncAPIKey);
    // Issuing a new key ends the old one: the cloud now answers 401 to it.
    EXPECT_EQ(CursorsStatus(first.Companies[i].SyncAPIKey), 401);
  }
  EXPECT_EQ(second.Companies[1].SyncFromDate, "2024-04-02");
  EXPECT_EQ(second.SyncFromDate, "2024-04-01");
  // Opened again after the second run, so that the cursors come from disk and not from the store
  // opened before it. The kept company still stands at 42, the moved one is back at 0 and would
  // sync from the start.
  auto reopened =
      state::Store::Open(state::DefaultStatePath(options_.settings));
  ASSERT_OK(reopened);
  EXPECT_EQ((*reopened)->Get(kept, "vouchers").LastAlterID, 42);
  EXPECT_EQ((*reopened)->Get(moved, "vouchers").LastAlterID, 0);
}

// A successful run issues new keys, as the test above shows. An unchanged first key therefore
// tells that a failed run did not save its settings.
TEST_F(SetupTest, FailsWithoutWritingSettings) {
  ASSERT_OK(syncsetup::SetUp(Context::Background(), options_));
  const std::string first_key = Saved().Companies[0].SyncAPIKey;

  // The error is looked for as a part of the message, so a case may give just its stable
  // beginning, as the one without Tally does.
  struct Case {
    const char* what;
    SetupOptions options;
    const char* error;
  };
  // Each copy starts from options that have just worked and breaks one field, so the error can
  // come from that field alone.
  SetupOptions wrong_password = options_, bad_date = options_,
               no_tally = options_;
  wrong_password.password = "not-the-password";
  bad_date.to = "2024-13-01";
  no_tally.tally_port = cloud_->port();  // Not a Tally gateway.
  for (const Case& c :
       {Case{"wrong password", wrong_password,
             "sign in: sign-in page answered 401 Unauthorized: the email or "
             "the password is wrong"},
        Case{"bad date", bad_date, "bad date \"2024-13-01\""},
        Case{"no Tally", no_tally, "list Tally's companies: "}}) {
    SCOPED_TRACE(c.what);
    auto report = syncsetup::SetUp(Context::Background(), c.options);
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().text().find(c.error), std::string::npos)
        << report.error().text();
    EXPECT_EQ(Saved().Companies[0].SyncAPIKey, first_key);
  }
}

// A path joins plain keys with dots and puts other keys in brackets and quotes, as in
// companies["Sharma & Sons"].financials. A missing object is reported once, with its content, and
// not field by field.
TEST(CompareSummariesTest, ListsEachDifferingFieldByItsPath) {
  const std::string tally = R"({"from": "2024-04-01", "companies": {
      "Sharma & Sons": {"vouchers": 3, "voucherTypes": {"Sales":
          {"count": 2, "debitTotal": "100.5"}}, "financials": true},
      "Plain": {"vouchers": 1}}})";
  struct Case {
    const char* what;
    std::string cloud;
    std::vector<std::string> differences;
  };
  // The second case also fixes the order of the report: Plain comes before Sharma & Sons, and
  // financials before voucherTypes, whatever the order in the input.
  for (const Case& c : std::vector<Case>{
           {"equal, keys in another order",
            R"({"companies": {"Plain": {"vouchers": 1}, "Sharma & Sons": {
                "financials": true, "vouchers": 3, "voucherTypes": {"Sales":
                {"debitTotal": "100.5", "count": 2}}}}, "from": "2024-04-01"})",
            {}},
           {"a sum, a flag and a missing company",
            R"({"from": "2024-04-01", "companies": {"Sharma & Sons": {
                "vouchers": 3, "voucherTypes": {"Sales": {"count": 2,
                "debitTotal": "100.4"}}, "financials": false}}})",
            {R"(companies.Plain: tally {"vouchers":1}, cloud missing)",
             R"(companies["Sharma & Sons"].financials: tally true, cloud )"
             "false",
             R"(companies["Sharma & Sons"].voucherTypes.Sales.debitTotal: )"
             R"(tally "100.5", cloud "100.4")"}},
       }) {
    SCOPED_TRACE(c.what);
    auto differences = CompareSummaries(tally, c.cloud);
    ASSERT_OK(differences);
    EXPECT_EQ(*differences, c.differences);
  }
  // The verdict line comes last, after the differences, each indented by two spaces.
  EXPECT_EQ(Verdict({}), "books agree: yes\n");
  EXPECT_EQ(Verdict({"a: tally 1, cloud 2"}),
            "  a: tally 1, cloud 2\nbooks agree: NO\n");
  // Text that can't be parsed is an error of the comparison, not a difference between the books.
  EXPECT_FALSE(CompareSummaries("not json", "{}"));
}

// With a company named, differences in other companies don't count, but the from and to dates
// still do: equal numbers over different spans would say nothing.
TEST(CompareSummariesTest, WithACompanyComparesItAndTheSpanOnly) {
  const std::string tally = R"({"from": "2024-04-01", "to": "2024-04-30",
      "companies": {"Acme": {"vouchers": 3}, "Other": {"vouchers": 9,
          "days": {"2024-04-02": {"count": 9, "digest": "d"}},
          "masters": {"groups": {}, "ledgers": {"L1": {"name": "Cash"}}}}}})";
  struct Case {
    const char* what;
    std::string cloud;
    std::vector<std::string> differences;
  };
  for (const Case& c : std::vector<Case>{
           {"another company missing",
            R"({"from": "2024-04-01", "to": "2024-04-30",
                "companies": {"Acme": {"vouchers": 3}}})",
            {}},
           {"the company differs",
            R"({"from": "2024-04-01", "to": "2024-04-30",
                "companies": {"Acme": {"vouchers": 2}, "Other": {}}})",
            {"companies.Acme.vouchers: tally 3, cloud 2"}},
           {"the company missing, another span",
            R"({"from": "2024-04-02", "to": "2024-04-30", "companies": {}})",
            {R"(from: tally "2024-04-01", cloud "2024-04-02")",
             R"(companies.Acme: tally {"vouchers":3}, cloud missing)"}},
       }) {
    SCOPED_TRACE(c.what);
    auto differences = CompareSummaries(tally, c.cloud, "Acme");
    ASSERT_OK(differences);
    EXPECT_EQ(*differences, c.differences);
  }
  // Both sides are the same text here, yet a misspelt company has to fail instead of passing as
  // equal books.
  auto unknown = CompareSummaries(tally, tally, "Nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "tally summary: no company \"Nobody\"");

  // The display form replaces the long objects with their sizes: one day becomes 1, the empty
  // groups 0, the single ledger 1. Acme is left out, and the text ends in a line break.
  auto shown = CompanySummary(tally, "Other");
  ASSERT_OK(shown);
  EXPECT_EQ(*shown, R"({
  "from": "2024-04-01",
  "to": "2024-04-30",
  "companies": {
    "Other": {
      "vouchers": 9,
      "days": 1,
      "masters": {
        "groups": 0,
        "ledgers": 1
      }
    }
  }
}
)");
}

// One company's books with two days, two vouchers and two ledgers, in the
// summaries' layout.
nlohmann::json Books() {
  // A voucher line holds ledger name, ledger GUID, side and amount, in that order. The digests are
  // plain texts, not calculated from the vouchers, so a case that changes a voucher must change
  // the day's digest itself if it expects a line about the day.
  return nlohmann::json::parse(R"({"from": "2024-04-01", "to": "2024-04-30",
    "companies": {"Acme": {"vouchers": 2, "voucherDigest": "d0",
      "days": {"2024-04-02": {"count": 1, "digest": "d1"},
               "2024-04-03": {"count": 1, "digest": "d2"}},
      "masters": {"groups": {}, "ledgers": {
          "L1": {"name": "Cash", "parent": "Cash-in-Hand"},
          "L2": {"name": "Mehta & Co", "parent": "Sundry Debtors"}}},
      "voucherList": {
        "V1": {"date": "2024-04-02", "type": "Sales", "number": "S/1",
               "cancelled": false, "lines": [["Cash", "L1", "DR", "100"],
                                             ["Sales", "L3", "CR", "100"]]},
        "V2": {"date": "2024-04-03", "type": "Receipt", "number": "R/1",
               "cancelled": false, "lines": [["Cash", "L1", "DR", "5"],
                                             ["Mehta & Co", "L2", "CR", "5"]]}
      }}}})");
}

// Each case edits a copy of Tally's books into the cloud's and lists the lines expected for it.
TEST(CompareSummariesTest, NamesTheDaysVouchersAndMastersThatDiffer) {
  using nlohmann::json;
  const json tally = Books();
  // A reference into tally, which the first case captures, so tally has to live as long as the
  // cases.
  const json& acme = tally["companies"]["Acme"];
  struct Case {
    const char* what;
    std::function<void(json& cloud)> change;
    std::vector<std::string> differences;
  };
  const Case cases[] = {
      {"a voucher deleted in Tally is still in the cloud, one is missing",
       [&](json& c) {
         json& a = c["companies"]["Acme"];
         // V9 is a copy of V1, so its line shows V1's date, type and number under the key V9.
         a["voucherList"]["V9"] = acme["voucherList"]["V1"];
         a["voucherList"].erase("V2");
         a["days"]["2024-04-03"] = {{"count", 0}, {"digest", "0"}};
         a["days"]["2024-04-02"] = {{"count", 2}, {"digest", "d9"}};
       },
       {"companies.Acme: day 2024-04-02: tally 1 vouchers, cloud 2",
        "companies.Acme: day 2024-04-03: tally 1 vouchers, cloud 0",
        "companies.Acme: voucher V2 2024-04-03 Receipt R/1: missing in the "
        "cloud",
        "companies.Acme: voucher V9 2024-04-02 Sales S/1: missing in Tally"}},
      {"fields of one voucher, and a ledger GUID of another",
       [](json& c) {
         json& a = c["companies"]["Acme"];
         a["days"]["2024-04-02"]["digest"] = "d8";
         a["days"]["2024-04-03"]["digest"] = "d9";
         json& v1 = a["voucherList"]["V1"];
         // The expected line still names the voucher by Tally's date, 2024-04-02; the cloud's date
         // appears just as a difference.
         v1["date"] = "2024-04-01";
         v1["cancelled"] = true;
         v1["lines"][0][3] = "90";
         // Changes the GUID but not the name, side or amount, so it must show up as a ledger GUID
         // and not under amount/lines.
         a["voucherList"]["V2"]["lines"][1][1] = "kvc:ledger:mehta & co";
       },
       {"companies.Acme: day 2024-04-02: tally 1 vouchers, cloud 1, digests "
        "differ",
        "companies.Acme: day 2024-04-03: tally 1 vouchers, cloud 1, digests "
        "differ",
        "companies.Acme: voucher V1 2024-04-02 Sales S/1: date: tally "
        "\"2024-04-02\", cloud \"2024-04-01\"; cancelled: tally false, cloud "
        "true; amount/lines: tally [Cash DR 100, Sales CR 100], cloud [Cash "
        "DR 90, Sales CR 100]",
        "companies.Acme: voucher V2 2024-04-03 Receipt R/1: ledger GUID: "
        "Mehta & Co tally \"L2\", cloud \"kvc:ledger:mehta & co\""}},
      {"masters renamed, moved, missing on either side",
       [](json& c) {
         json& ledgers = c["companies"]["Acme"]["masters"]["ledgers"];
         ledgers["L1"]["name"] = "Cash A/c";
         ledgers["L2"]["parent"] = "Sundry Creditors";
         ledgers["L4"] = {{"name", "Old"}, {"parent", "Primary"}};
         c["companies"]["Acme"]["masters"]["groups"]["G1"] = {
             {"name", "Branch"}, {"parent", "Primary"}};
       },
       {"companies.Acme: group G1 \"Branch\": missing in Tally",
        "companies.Acme: ledger L1 \"Cash\": name: tally \"Cash\", cloud "
        "\"Cash A/c\"",
        "companies.Acme: ledger L2 \"Mehta & Co\": parent: tally \"Sundry "
        "Debtors\", cloud \"Sundry Creditors\"",
        "companies.Acme: ledger L4 \"Old\": missing in Tally"}},
      {"no voucher list on one side: the days only, and how to see more",
       [](json& c) {
         json& a = c["companies"]["Acme"];
         a.erase("voucherList");
         a["vouchers"] = 1;
         // A day that one side lacks counts as 0 vouchers there.
         a["days"].erase("2024-04-03");
       },
       {"companies.Acme.vouchers: tally 2, cloud 1",
        "companies.Acme: day 2024-04-03: tally 1 vouchers, cloud 0",
        "companies.Acme: the vouchers are not listed in both summaries; make "
        "them with a voucher list (korvane-dev-cloud summary --list-vouchers "
        "N) to see which differ"}},
      {"25 vouchers missing in the cloud: 20 named, 5 counted",
       [](json& c) {
         json& a = c["companies"]["Acme"];
         // Runs from 10 to 34, which makes 25 keys of equal length, so X10 sorts first. The days
         // and their digests stay equal: the voucher lists are compared all the same.
         for (int i = 10; i < 35; ++i) {
           a["voucherList"]["X" + std::to_string(i)] = a["voucherList"]["V1"];
         }
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that no change carries over to the next.
    json cloud = tally;
    c.change(cloud);
    auto differences = CompareSummaries(tally.dump(), cloud.dump());
    ASSERT_OK(differences);
    // An empty list marks the case with 25 vouchers, which is checked by its size and its ends
    // instead.
    if (!c.differences.empty()) {
      EXPECT_EQ(*differences, c.differences);
      continue;
    }
    // 20 named vouchers and one line that counts the remaining 5.
    ASSERT_EQ(differences->size(), 21u);
    EXPECT_EQ((*differences)[0],
              "companies.Acme: voucher X10 2024-04-02 Sales S/1: missing in "
              "Tally");
    EXPECT_EQ(differences->back(), "companies.Acme: 5 more differing vouchers");
  }
}

}  // namespace
}  // namespace korvane::syncsetup
