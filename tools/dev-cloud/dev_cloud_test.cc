// The stand-in's own rules, over real HTTP on loopback: what the clients'
// tests cannot see (tenants, key replacement, outstanding runs, restarts,
// the view).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/books_summary.h"
#include "core/context.h"
#include "core/json_read.h"
#include "core/timeutil.h"
#include "db.h"
#include "net/http_client.h"
#include "server.h"
#include "testing/loopback.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::devcloud {
namespace {

using namespace std::chrono_literals;
using json = Json;

// An HTTP answer, or a status of -1 with the error in text when no answer came, for instance after
// a deadline.
struct Reply {
  int status = 0;
  json body;  // null when the body is not JSON
  std::string text;
  std::string set_cookie;
};

// Each test gets a fresh directory, client and running server. The members are destroyed in
// reverse order, so the server is gone before the directory with its database is removed.
class DevCloudTest : public ::testing::Test {
 protected:
  // Without keep-alive: a kept connection would hold each stop of the
  // stand-in (StartServer restarts it) for its keep-alive time-out.
  DevCloudTest() : http_(net::NewHttpClient({.keep_alive = false})) {
    StartServer();
  }

  // Also serves as a restart: the database path stays the same, so accounts, companies and records
  // carry over while the two lifetimes can change. A lifetime of 0 makes tickets or sessions
  // expire as soon as they are made.
  void StartServer(std::chrono::seconds ticket_ttl = 120s,
                   std::chrono::seconds session_ttl = 3600s) {
    // The old server is destroyed before the new one opens the file, so whatever the new one knows
    // must come from the database.
    server_.reset();
    ServerOptions o;
    o.db_path = dir_.path() / "cloud.db";
    // Few iterations keep the many sign-ins of these tests quick.
    o.store.password_iterations = 10;
    // BatchesUpsertByGuidAndReportWhatFailed depends on this number: it sends 51 items to go one
    // over.
    o.store.max_batch_items = 50;
    o.store.ticket_ttl = ticket_ttl;
    o.store.session_ttl = session_ttl;
    Result<std::unique_ptr<Server>> s = Server::Start(o);
    ASSERT_OK(s);
    server_ = std::move(s).value();
  }

  // A path with a leading slash, such as "/health" or "/admin/faults", is put behind the server's
  // origin; others, such as "companies", go under the API's base URL. That URL is joined without a
  // separator, so it has to end in a slash.
  Reply Send(std::string method, std::string path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {},
             const Context& ctx = Context::Background()) {
    net::Request req;
    req.method = std::move(method);
    req.url = path.starts_with("/") ? server_->Origin() + path
                                    : server_->BaseURL() + path;
    req.headers = std::move(headers);
    // A Content-Type given by the caller is kept and stands before this one in the list, which
    // InjectedFaults uses to send text/plain to the admin API.
    if (req.method != "GET") {
      req.headers.emplace_back("Content-Type", "application/json");
    }
    req.body = std::move(body);
    Result<net::Response> r = http_->Do(ctx, req);
    // A failed request becomes a Reply too, so a test can expect the failure by comparing the
    // status with -1.
    if (!r) return Reply{-1, nullptr, r.error().text(), ""};
    Reply out{r->status, nullptr, r->body, r->Header("Set-Cookie")};
    // An answer that is not JSON, such as a page, leaves body null; text has it in either case.
    if (Result<json> j = ParseJson(r->body); j) out.body = std::move(j).value();
    return out;
  }

  // Signs in through the page and gives the ticket of the zendrik:// link.
  std::string PageSignIn(const std::string& email,
                         const std::string& password = "pw",
                         std::string* cookie = nullptr) {
    net::Request req;
    req.method = "POST";
    req.url = server_->BaseURL() + "auth/login?client=desktop";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The values go into the form as they are, so callers must pass an email and password that
    // need no escaping, with no "&", "+" or "%" in them.
    req.body = "email=" + email + "&password=" + password;
    Result<net::Response> r = http_->Do(Context::Background(), req);
    // An empty string stands for a refused sign-in as well as for a failed request, so tests can
    // compare with "" to expect a refusal.
    if (!r || r->status != 200) return "";
    if (cookie != nullptr) {
      // Keeps the "name=value" part and drops the attributes behind the first semicolon, which
      // makes it fit for a Cookie header.
      std::string c = r->Header("Set-Cookie");
      *cookie = c.substr(0, c.find(';'));
    }
    size_t at = r->body.find("zendrik://auth?ticket=");
    if (at == std::string::npos) return "";
    // The ticket runs from behind the link's fixed start to the quote that closes the attribute.
    at += std::string("zendrik://auth?ticket=").size();
    return r->body.substr(at, r->body.find('"', at) - at);
  }

  // Goes the whole way of the desktop client: the page gives a ticket and the exchange turns it
  // into a session token. An email that is new to the database gets an account with the password
  // "pw". The result is empty when the exchange is refused.
  std::string SignIn(const std::string& email) {
    Reply r = Send("POST", "auth/mobile/exchange",
                   json{{"ticket", PageSignIn(email)}}.dump());
    if (r.status != 200) return "";
    return r.body["data"]["sessionToken"].get<std::string>();
  }

  static std::vector<std::pair<std::string, std::string>> Bearer(
      const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  // The sync routes identify a company by this header, while the account's own routes take the
  // bearer token; neither is accepted in place of the other.
  static std::vector<std::pair<std::string, std::string>> Key(
      const std::string& key) {
    return {{"x-sync-key", key}};
  }

  // A new company of the token's tenant and its sync key.
  std::pair<std::string, std::string> CompanyWithKey(const std::string& token,
                                                     const std::string& name) {
    Reply c =
        Send("POST", "companies", json{{"name", name}}.dump(), Bearer(token));
    std::string id = c.body["data"]["id"].get<std::string>();
    // Asking for a key again would replace this one, so tests that need it to go on working must
    // not repeat the request.
    Reply k = Send("POST", "companies/" + id + "/sync-key", "", Bearer(token));
    return {id, k.body["data"]["syncApiKey"].get<std::string>()};
  }

  Reply Upload(const std::string& key, const std::string& entity,
               const json& batch) {
    return Send("POST", "sync/" + entity, batch.dump(), Key(key));
  }

  // Asks the store inside the server directly, so a test can check what was really kept and not
  // just what an answer claimed. It goes through the token's account, so the token has to be valid
  // still.
  CompanyView View(const std::string& token, const std::string& company) {
    std::optional<Account> a = server_->store().Authenticate(token, "api");
    EXPECT_TRUE(a.has_value());
    Result<CompanyView> v = server_->store().ViewCompany(*a, company);
    EXPECT_OK(v);
    return v ? *v : CompanyView{};
  }

  // An entity without an entry counts as 0, so records that were cleared and records that were
  // never sent look alike.
  static int64_t Count(const CompanyView& v, const std::string& what) {
    for (const auto& [entity, n] : v.counts) {
      if (entity == what) return n;
    }
    return 0;
  }

  testing::TempDir dir_;
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<Server> server_;
};

// An unpaid bill: the pending amount equals the full amount. The ledger's name is made from its
// GUID, so "L1" becomes "L1 Traders", and bills of different ledgers differ in both.
json Bill(const std::string& ledger, const std::string& ref) {
  return {{"ledgerGuid", ledger},     {"ledgerName", ledger + " Traders"},
          {"billType", "RECEIVABLE"}, {"billRef", ref},
          {"billDate", "2024-04-02"}, {"amount", 1180.5},
          {"pending", 1180.5}};
}

TEST_F(DevCloudTest, TicketIsOneTimeAndSessionEndsAtLogout) {
  Reply page = Send("GET", "auth/login?client=desktop");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("<form"), std::string::npos);

  std::string ticket = PageSignIn("asha@example.in");
  ASSERT_FALSE(ticket.empty());
  // The blanks around the ticket must be trimmed by the exchange, as when somebody pastes it.
  Reply first = Send("POST", "auth/mobile/exchange",
                     json{{"ticket", " " + ticket + "\n"}}.dump());
  ASSERT_EQ(first.status, 200) << first.text;
  const json& data = first.body["data"];
  std::string token = data["sessionToken"].get<std::string>();
  EXPECT_EQ(data["user"]["email"], "asha@example.in");
  EXPECT_EQ(data["user"]["tenantId"], data["tenant"]["id"]);

  // The ticket is well within its 120 seconds here, so the refusal comes from its first use and
  // not from its age.
  Reply again =
      Send("POST", "auth/mobile/exchange", json{{"ticket", ticket}}.dump());
  EXPECT_EQ(again.status, 401);

  EXPECT_EQ(Send("GET", "companies", "", Bearer(token)).status, 200);
  Reply out = Send("POST", "auth/logout", "", Bearer(token));
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body["data"]["redirectTo"],
            server_->BaseURL() + "auth/signed-out");
  EXPECT_EQ(Send("GET", "companies", "", Bearer(token)).status, 401);

  // The account now exists: a wrong password is refused on the page.
  EXPECT_EQ(PageSignIn("asha@example.in", "other"), "");
  EXPECT_NE(PageSignIn("ASHA@example.in", "pw"), "");
}

TEST_F(DevCloudTest, SignInFormOnlyTakesPostsFromItsOwnPage) {
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string origin;
    int status;
  };
  // An empty origin means that no header is sent, which is accepted. Both loopback names pass with
  // the server's own port; port 1 on the same address is a different origin. "null" is what
  // browsers send when they keep the origin back, and it is refused as well.
  for (const Case& c : std::vector<Case>{{"", 200},
                                         {"http://127.0.0.1:" + port, 200},
                                         {"http://localhost:" + port, 200},
                                         {"http://evil.example", 403},
                                         {"http://127.0.0.1:1", 403},
                                         {"null", 403}}) {
    SCOPED_TRACE(c.origin);
    net::Request req;
    req.method = "POST";
    req.url = server_->BaseURL() + "auth/login?client=desktop";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
    req.body = "email=o%40example.in&password=pw";
    Result<net::Response> r = http_->Do(Context::Background(), req);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status);
    // A refused post must not carry a ticket in its body either, so the link has to be there
    // exactly when the status is 200.
    EXPECT_EQ(r->body.find("zendrik://") != std::string::npos, c.status == 200);
  }
}

TEST_F(DevCloudTest, ExpiredTicketsAndSessionsAreRefused) {
  // With a ticket lifetime of 0 the page still hands out a ticket, but it has run out by the time
  // it is exchanged.
  StartServer(0s);
  std::string ticket = PageSignIn("late@example.in");
  ASSERT_FALSE(ticket.empty());
  Reply r =
      Send("POST", "auth/mobile/exchange", json{{"ticket", ticket}}.dump());
  EXPECT_EQ(r.status, 401);

  // Now the ticket is good and the session has no lifetime: the exchange succeeds, and the token
  // it gives is refused at its first use.
  StartServer(120s, 0s);
  Reply s = Send("POST", "auth/mobile/exchange",
                 json{{"ticket", PageSignIn("late@example.in")}}.dump());
  ASSERT_EQ(s.status, 200) << s.text;
  std::string token = s.body["data"]["sessionToken"].get<std::string>();
  EXPECT_EQ(Send("GET", "companies", "", Bearer(token)).status, 401);
}

TEST_F(DevCloudTest, RequestsWithoutValidCredentialsAreRefused) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  std::string forged = key;
  // Changes the last character to one that surely differs: a '0' becomes '1' and anything else
  // becomes '0'. The key keeps its length and form, so just the comparison with the stored key can
  // refuse it.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // The rows cover a missing credential, a well-formed token nobody was given, a good token under
  // the wrong scheme, a malformed and an altered key, and a session token on a sync route. The
  // last row shows that the same route does answer the right key.
  std::vector<Case> cases = {
      {"GET", "companies", {}, 401},
      {"GET", "companies", Bearer("kvs_" + std::string(64, '0')), 401},
      {"GET", "companies", {{"Authorization", "Basic " + token}}, 401},
      {"GET", "sync/cursors", {}, 401},
      {"GET", "sync/cursors", Key("not-a-key"), 401},
      {"GET", "sync/cursors", Key(forged), 401},
      {"GET", "sync/cursors", Bearer(token), 401},
      {"GET", "sync/cursors", Key(key), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Send(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.text;
    // The JSON body repeats the HTTP status, for the accepted request as well as for the refused
    // ones.
    EXPECT_EQ(r.body["status"], c.status);
  }
}

TEST_F(DevCloudTest, CompaniesBelongToOneTenant) {
  std::string a = SignIn("a@example.in");
  std::string b = SignIn("b@example.in");
  auto [company, key] = CompanyWithKey(a, "Asha Traders");

  Reply listed = Send("GET", "companies", "", Bearer(b));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["data"], json::array());
  // The other tenant gets 404 and not 403, so the answer does not tell that a company with this id
  // exists. The requests include both kinds of deletion, which is why the checks afterwards look
  // for the company, its key and its name.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "companies/" + company},
           {"POST", "companies/" + company + "/sync-key"},
           {"DELETE", "companies/" + company + "/synced-data"},
           {"DELETE", "companies/" + company + "/permanent"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Send(method, path, "{}", Bearer(b)).status, 404);
  }
  // Still there for its owner, key and all.
  EXPECT_EQ(Send("GET", "sync/cursors", "", Key(key)).status, 200);
  Reply mine = Send("GET", "companies", "", Bearer(a));
  ASSERT_EQ(mine.body["data"].size(), 1u);
  EXPECT_EQ(mine.body["data"][0]["name"], "Asha Traders");
}

TEST_F(DevCloudTest, CompanyLifecycle) {
  std::string token = SignIn("a@example.in");
  Reply bad =
      Send("POST", "companies", json{{"name", " "}, {"gstin", "27AB"}}.dump(),
           Bearer(token));
  ASSERT_EQ(bad.status, 400);
  // Both mistakes, the blank name and the malformed gstin, are reported at once: message is a list
  // with one entry for each.
  EXPECT_EQ(bad.body["message"].size(), 2u) << bad.text;

  Reply inst =
      Send("POST", "tally-installations",
           json{{"serialNumber", " 790012345 "}, {"version", "4.1"}}.dump(),
           Bearer(token));
  ASSERT_EQ(inst.status, 200) << inst.text;
  std::string inst_id = inst.body["data"]["id"].get<std::string>();
  // The serial number is trimmed and identifies the installation within the account: " 790012345 "
  // and "790012345" are one entry. Registering it again keeps the id and takes over the new
  // version.
  Reply again =
      Send("POST", "tally-installations",
           json{{"serialNumber", "790012345"}, {"version", "5.0"}}.dump(),
           Bearer(token));
  EXPECT_EQ(again.body["data"]["id"], inst_id);
  EXPECT_EQ(again.body["data"]["version"], "5.0");

  auto [company, key1] = CompanyWithKey(token, "Asha Traders");
  Reply linked =
      Send("PATCH", "companies/" + company,
           json{{"tallyInstallationId", inst_id}}.dump(), Bearer(token));
  ASSERT_EQ(linked.status, 200) << linked.text;
  EXPECT_EQ(linked.body["data"]["tallyInstallationId"], inst_id);
  // A PATCH changes the fields it names and leaves the others; the name sent at creation is still
  // there.
  EXPECT_EQ(linked.body["data"]["name"], "Asha Traders");
  // An id that belongs to no registered installation is a mistake in the request, hence 400, while
  // an unknown company in the path gives 404.
  EXPECT_EQ(
      Send("PATCH", "companies/" + company,
           json{{"tallyInstallationId", "ins_other"}}.dump(), Bearer(token))
          .status,
      400);

  // A new key replaces the old one at once.
  Reply k2 =
      Send("POST", "companies/" + company + "/sync-key", "", Bearer(token));
  std::string key2 = k2.body["data"]["syncApiKey"].get<std::string>();
  EXPECT_EQ(Send("GET", "sync/cursors", "", Key(key1)).status, 401);
  EXPECT_EQ(Send("GET", "sync/cursors", "", Key(key2)).status, 200);

  // A deactivated company's key is known but may not upload.
  Send("PATCH", "companies/" + company, json{{"isActive", false}}.dump(),
       Bearer(token));
  // 403 and not 401: the key is recognised but its company is switched off. The replaced key above
  // gets 401 because it no longer belongs to anything.
  EXPECT_EQ(Send("GET", "sync/cursors", "", Key(key2)).status, 403);
  Send("PATCH", "companies/" + company, json{{"isActive", true}}.dump(),
       Bearer(token));

  // In these brace lists the json library turns a list of pairs that start with a string into an
  // object. The extra pair of braces behind "items" makes an array of one such object, and leaving
  // it out would send the object itself.
  ASSERT_EQ(Upload(key2, "ledgers",
                   {{"idempotencyKey", "k1"},
                    {"items", {{{"tallyGuid", "L1"}, {"name", "Cash"}}}}})
                .status,
            200);
  EXPECT_EQ(
      Send("DELETE", "companies/" + company + "/synced-data", "", Bearer(token))
          .status,
      200);
  EXPECT_EQ(Count(View(token, company), "ledgers"), 0);
  // Cleared data forgets its idempotency keys: the same batch applies again.
  Reply reapplied =
      Upload(key2, "ledgers",
             {{"idempotencyKey", "k1"},
              {"items", {{{"tallyGuid", "L1"}, {"name", "Cash"}}}}});
  // Had the key "k1" been remembered, the server would have repeated its first answer and the
  // company would have stayed empty although the client believed its data was stored.
  EXPECT_EQ(reapplied.body["data"]["duplicate"], false);

  EXPECT_EQ(
      Send("DELETE", "companies/" + company + "/permanent", "", Bearer(token))
          .status,
      200);
  // Nothing is left to delete the second time, so the company is unknown; its sync key goes with
  // it and gets 401 below.
  EXPECT_EQ(
      Send("DELETE", "companies/" + company + "/permanent", "", Bearer(token))
          .status,
      404);
  EXPECT_EQ(Send("GET", "sync/cursors", "", Key(key2)).status, 401);
}

TEST_F(DevCloudTest, BatchesUpsertByGuidAndReportWhatFailed) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  // Of the four items just the first can be stored: the second has no GUID, the third has a date
  // in the wrong form, and the last is not an object. Bad items are counted and described while
  // the batch itself succeeds, so received 4 is upserted 1 plus failed 3.
  Reply r = Upload(key, "vouchers",
                   {{"idempotencyKey", "v1"},
                    {"cursor", "120"},
                    {"items",
                     {{{"tallyGuid", "V1"},
                       {"date", "2024-05-01"},
                       {"voucherTypeName", "Sales"},
                       {"amount", 118}},
                      {{"date", "2024-05-02"}, {"voucherNumber", "7"}},
                      {{"tallyGuid", "V3"}, {"date", "1 May 2024"}},
                      "not an object"}}});
  ASSERT_EQ(r.status, 200) << r.text;
  const json& d = r.body["data"];
  EXPECT_EQ(d["received"], 4);
  EXPECT_EQ(d["upserted"], 1);
  EXPECT_EQ(d["failed"], 3);
  ASSERT_EQ(d["failures"].size(), 3u);
  // Positions count from 0, so this is the second item. The number in brackets is its
  // voucherNumber, which lets a person find the voucher when there is no GUID to go by.
  EXPECT_EQ(d["failures"][0], "item 1 (7): missing tallyGuid");

  // The same GUID again replaces the record.
  Upload(key, "vouchers",
         {{"idempotencyKey", "v2"},
          {"items",
           {{{"tallyGuid", "V1"},
             {"date", "2024-05-01"},
             {"voucherTypeName", "Sales"},
             {"amount", 236}}}}});
  CompanyView v = View(token, company);
  // One record and not two, and its amount is the 236 of the second upload in place of 118.
  EXPECT_EQ(Count(v, "vouchers"), 1);
  ASSERT_EQ(v.vouchers.size(), 1u);
  EXPECT_EQ(v.vouchers[0].amount, 236);

  // The second batch brought no cursor, so the 120 from the first one stays in force.
  Reply cursors = Send("GET", "sync/cursors", "", Key(key));
  ASSERT_EQ(cursors.body["data"]["cursors"].size(), 1u);
  EXPECT_EQ(cursors.body["data"]["cursors"][0]["entityType"], "vouchers");
  EXPECT_EQ(cursors.body["data"]["cursors"][0]["lastAlterId"], "120");
  EXPECT_EQ(cursors.body["data"]["companyId"], company);

  struct Case {
    json batch;
    int status;
  };
  // What is wrong with the batch as a whole is refused: not an object, no idempotency key, items
  // that are no list, or 51 items where 50 are allowed. The third row is 200 because an item that
  // cannot be stored fails by itself and leaves the batch accepted.
  std::vector<Case> refused = {
      {json::array(), 400},
      {{{"items", json::array()}}, 400},
      {{{"idempotencyKey", "x"}, {"items", json::array({json{{"a", 1}}})}},
       200},
      {{{"idempotencyKey", "y"}, {"items", "many"}}, 400},
      {{{"idempotencyKey", "z"}, {"items", json(std::vector<int>(51, 1))}},
       413},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.batch.dump().substr(0, 60));
    EXPECT_EQ(Upload(key, "ledgers", c.batch).status, c.status);
  }
}

TEST_F(DevCloudTest, RefusedItemsFailAloneUntilAcceptedAgain) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  auto voucher = [](const std::string& guid) {
    return json{{"tallyGuid", guid},
                {"date", "2024-05-01"},
                {"voucherTypeName", "Sales"},
                {"voucherNumber", guid + "/1"}};
  };
  auto vouchers = [&](const std::string& batch_key) {
    return Upload(key, "vouchers",
                  {{"idempotencyKey", batch_key},
                   {"items", {voucher("V1"), voucher("V2"), voucher("V3")}}});
  };
  // The GUIDs are trimmed, so " L9 " is kept as "L9", and the list comes back sorted, which puts
  // L9 before V2.
  EXPECT_EQ(
      Send("POST", "/admin/refuse", R"({"guids": ["V2", " L9 "]})").status,
      201);
  EXPECT_EQ(Send("GET", "/admin/refuse").body["data"]["guids"],
            json({"L9", "V2"}));
  // These must leave the list as it was, since the uploads below count on V2 and L9 still being
  // refused.
  for (const char* bad : {R"({"guids": []})", R"({"guids": [""]})",
                          R"({"guids": "V2"})", R"({"guids": [7]})", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Send("POST", "/admin/refuse", bad).status, 400);
  }

  Reply r = vouchers("v1");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["data"]["received"], 3);
  EXPECT_EQ(r.body["data"]["upserted"], 2);
  EXPECT_EQ(r.body["data"]["failed"], 1);
  // V2 is the second item, so its position is 1, and the brackets hold its voucher number "V2/1".
  EXPECT_EQ(r.body["data"]["failures"],
            json({"item 1 (V2/1): refused tallyGuid V2"}));
  // The list holds bare GUIDs without an entity, so the same rule that stops a voucher stops the
  // ledger L9. It is the sole item here, so nothing of the batch is stored.
  Reply ledgers =
      Upload(key, "ledgers",
             {{"idempotencyKey", "l1"}, {"items", {{{"tallyGuid", "L9"}}}}});
  EXPECT_EQ(ledgers.body["data"]["failed"], 1) << ledgers.text;
  CompanyView v = View(token, company);
  EXPECT_EQ(Count(v, "vouchers"), 2);
  EXPECT_EQ(Count(v, "ledgers"), 0);

  // Accepted again: the same batch under its old key repeats its answer,
  // under a new key it is stored whole.
  EXPECT_EQ(Send("DELETE", "/admin/refuse").status, 200);
  EXPECT_EQ(Send("GET", "/admin/refuse").body["data"]["guids"], json::array());
  // The recorded answer is repeated without trying the items again, so V2 still counts as failed.
  // A client has to choose a new key to get a formerly refused item stored.
  EXPECT_EQ(vouchers("v1").body["data"]["failed"], 1);
  r = vouchers("v2");
  // V1 and V3 are written over and V2 is added: three upserts, and three vouchers held where there
  // were two.
  EXPECT_EQ(r.body["data"]["upserted"], 3) << r.text;
  EXPECT_EQ(r.body["data"]["failed"], 0);
  EXPECT_EQ(Count(View(token, company), "vouchers"), 3);
}

// The answer groups a company's vouchers by calendar month within a span of days and gives the
// totals as text with two decimals. The uploads are chosen so that a total taken over the wrong
// vouchers, or one with a rounding error, would differ from the expected one.
TEST_F(DevCloudTest, VoucherMonthsCountAndTotalTheHeldVouchersToThePaisa) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  auto [other, other_key] = CompanyWithKey(token, "B");
  auto voucher = [](const std::string& guid, const std::string& date,
                    double amount) {
    return json{{"tallyGuid", guid}, {"date", date}, {"amount", amount}};
  };
  // The amount has a third decimal on purpose. April adds up to 0.1 + 0.2 + 1.005 = 1.305, which
  // is to be shown as 1.31.
  json cancelled = voucher("V4", "2026-04-15", 1.005);
  cancelled["isCancelled"] = true;
  ASSERT_EQ(Upload(key, "vouchers",
                   {{"idempotencyKey", "v1"},
                    {"items",
                     {voucher("V1", "2026-03-31", 100.1),
                      voucher("V2", "2026-04-01", 0.1),
                      voucher("V3", "2026-04-30", 0.2),
                      cancelled,
                      voucher("V5", "2026-05-01", -50),
                      voucher("V6", "2026-04-02", 7),
                      {{"tallyGuid", "V7"}, {"date", "2026-04-03"}}}}})
                .status,
            200);
  // V6 was uploaded with the amount 7 and is deleted here; if it were still counted, April would
  // show five vouchers and 8.31.
  ASSERT_EQ(Send("POST", "sync/deletions",
                 json{{"idempotencyKey", "d1"},
                      {"entityType", "vouchers"},
                      {"tallyGuids", {"V6"}}}
                     .dump(),
                 Key(key))
                .status,
            200);
  ASSERT_EQ(Upload(other_key, "vouchers",
                   {{"idempotencyKey", "o1"},
                    {"items", {voucher("W1", "2026-04-10", 9)}}})
                .status,
            200);

  // 0.1 + 0.2 + 1.005 (cancelled, as stored; it rounds up as written) and
  // one voucher without an amount; the deleted one and the other
  // company's are not held here.
  Reply r = Send("GET", "sync/vouchers/months?from=2026-03-31&to=2026-04-30",
                 "", Key(key));
  ASSERT_EQ(r.status, 200) << r.text;
  // Both ends of the span belong to it: V1 lies on its first day and V3 on its last. April counts
  // V2, V3, the cancelled V4 and V7, which has no amount and adds nothing to the total. V5 falls
  // in May and is left out.
  EXPECT_EQ(r.body["data"], json::parse(R"({"months": [
                {"month": "2026-03", "count": 1, "total": "100.10"},
                {"month": "2026-04", "count": 4, "total": "1.31"}]})"));
  r = Send("GET", "sync/vouchers/months?from=2026-05-01&to=2026-05-31", "",
           Key(key));
  EXPECT_EQ(r.body["data"]["months"],
            json::parse(R"([{"month": "2026-05", "count": 1,
                             "total": "-50.00"}])"));

  // The POST carries a good key and a good span, so its 405 is due to the method alone. A month
  // such as "2026-04" is not taken for a day, so both ends must be written in full.
  struct Case {
    const char* name;
    std::string method, query, key;
    int status;
  } refused[] = {
      {"no key", "GET", "?from=2026-04-01&to=2026-04-30", "", 401},
      {"not a read", "POST", "?from=2026-04-01&to=2026-04-30", key, 405},
      {"to before from", "GET", "?from=2026-04-30&to=2026-04-01", key, 400},
      {"no span", "GET", "", key, 400},
      {"a month for a day", "GET", "?from=2026-04&to=2026-05", key, 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // An empty key sends no header at all, which is a different case from a header with an empty
    // value.
    EXPECT_EQ(Send(c.method, "sync/vouchers/months" + c.query, "",
                   c.key.empty() ? decltype(Key(key)){} : Key(c.key))
                  .status,
              c.status);
  }
}

TEST_F(DevCloudTest, BatchFollowedByNulAndJunkIsRefusedWhole) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  const std::string batch =
      json{{"idempotencyKey", "n1"},
           {"cursor", "9"},
           {"items", {{{"tallyGuid", "L1"}, {"name", "Cash"}}}}}
          .dump();

  // The NUL is added as a character, so the string keeps it and what follows. A reader that
  // stopped at the NUL would see a complete, valid batch and apply it; the request must be judged
  // by its full length.
  Reply r =
      Send("POST", "sync/ledgers", batch + '\0' + R"({"junk": 1})", Key(key));
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(Count(View(token, company), "ledgers"), 0);
  // The cursor must not move either. If it did, a client would go on from 9 and never send the
  // ledger again.
  EXPECT_TRUE(Send("GET", "sync/cursors", "", Key(key))
                  .body["data"]["cursors"]
                  .empty());

  // The same batch alone is applied, under the same idempotency key.
  ASSERT_EQ(Send("POST", "sync/ledgers", batch, Key(key)).status, 200);
  EXPECT_EQ(Count(View(token, company), "ledgers"), 1);
}

TEST_F(DevCloudTest, RepeatedIdempotencyKeyAppliesNothing) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  // This batch is sent twice with a newer one in between, so applying it again would bring back
  // the old name and turn the cursor from 9 to 5.
  json first = {{"idempotencyKey", "k1"},
                {"cursor", "5"},
                {"items", {{{"tallyGuid", "L1"}, {"name", "Old name"}}}}};
  Reply r1 = Upload(key, "ledgers", first);
  Upload(key, "ledgers",
         {{"idempotencyKey", "k2"},
          {"cursor", "9"},
          {"items", {{{"tallyGuid", "L1"}, {"name", "New name"}}}}});
  Reply r3 = Upload(key, "ledgers", first);
  ASSERT_EQ(r3.status, 200);
  EXPECT_EQ(r3.body["data"]["duplicate"], true);
  EXPECT_EQ(r3.body["data"]["batchId"], r1.body["data"]["batchId"]);
  // The repeated answer is the one given the first time, so it still says that one record was
  // upserted although nothing was written now. The batchId is the old one for the same reason.
  EXPECT_EQ(r3.body["data"]["upserted"], 1);

  CompanyView v = View(token, company);
  ASSERT_EQ(v.ledgers.size(), 1u);
  EXPECT_EQ(v.ledgers[0].name, "New name");
  ASSERT_EQ(v.cursors.size(), 1u);
  EXPECT_EQ(v.cursors[0].second, "9");

  // Keys are per company: another company's identical batch applies.
  auto [other, other_key] = CompanyWithKey(token, "B");
  // The other company has not seen "k1" yet, so the key is new there.
  EXPECT_EQ(Upload(other_key, "ledgers", first).body["data"]["duplicate"],
            false);
}

TEST_F(DevCloudTest, MasterKeysListOneEntityOfOneCompany) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  auto [other, other_key] = CompanyWithKey(token, "B");
  Upload(key, "ledgers",
         {{"idempotencyKey", "l"},
          {"items",
           {{{"tallyGuid", "L2"}, {"name", "Two"}},
            {{"tallyGuid", "L1"}, {"name", "One"}}}}});
  Upload(key, "groups",
         {{"idempotencyKey", "g"},
          {"items", {{{"tallyGuid", "G1"}, {"name", "Group"}}}}});
  Upload(key, "vouchers",
         {{"idempotencyKey", "v"},
          {"items", {{{"tallyGuid", "V1"}, {"date", "2024-05-01"}}}}});
  // Uses the same idempotency key "l" as the first company, and its ledger L9 must not show up in
  // that company's list.
  Upload(other_key, "ledgers",
         {{"idempotencyKey", "l"},
          {"items", {{{"tallyGuid", "L9"}, {"name", "Nine"}}}}});
  auto keys = [&](const std::string& entity) {
    Reply r =
        Send("GET", "sync/masters/keys?entityType=" + entity, "", Key(key));
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["data"]["guids"];
  };
  // The ledgers were uploaded as L2, L1 and come back sorted by GUID.
  EXPECT_EQ(keys("ledgers"), json({"L1", "L2"}));
  EXPECT_EQ(keys("groups"), json({"G1"}));
  // A known kind of master with no records gives an empty list, not an error; unknown or
  // unsuitable kinds are in the table below.
  EXPECT_EQ(keys("cost-centres"), json::array());

  Reply del = Send("POST", "sync/deletions",
                   json{{"idempotencyKey", "d"},
                        {"entityType", "ledgers"},
                        {"tallyGuids", {"L1"}}}
                       .dump(),
                   Key(key));
  ASSERT_EQ(del.status, 200) << del.text;
  // A deleted master leaves the list, so a client that compares it with its own books does not try
  // to delete it again.
  EXPECT_EQ(keys("ledgers"), json({"L2"}));

  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Vouchers and bills exist as data but are not masters, so asking for them is a 400 just like
  // naming no entity at all.
  const std::vector<Case> refused = {
      {"GET", "sync/masters/keys?entityType=vouchers", Key(key), 400},
      {"GET", "sync/masters/keys?entityType=bills", Key(key), 400},
      {"GET", "sync/masters/keys", Key(key), 400},
      {"POST", "sync/masters/keys?entityType=ledgers", Key(key), 405},
      {"GET", "sync/masters/keys?entityType=ledgers", {}, 401},
      {"GET", "sync/masters/keys?entityType=ledgers", Key("sk_unknown"), 401},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Send(c.method, c.path, "", c.headers).status, c.status);
  }
}

TEST_F(DevCloudTest, OutstandingRunClosesOnlyWhenComplete) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  // Sends the chunks of one run in order, with keys such as "r1-0" and "r1-1" so that none counts
  // as a repetition. A total of 0 leaves runItemCount out. The last chunk is marked as final, and
  // its reply is returned because that is where the server says how many bills it closed.
  auto run = [&](std::string run_id, int64_t total, std::vector<json> chunks) {
    Reply last;
    for (size_t i = 0; i < chunks.size(); ++i) {
      json batch = {{"idempotencyKey", run_id + "-" + std::to_string(i)},
                    {"items", chunks[i]},
                    {"syncRunId", run_id}};
      if (total > 0) batch["runItemCount"] = total;
      if (i + 1 == chunks.size()) batch["finalChunk"] = true;
      last = Upload(key, "outstanding", batch);
    }
    return last;
  };
  auto open_refs = [&] {
    std::vector<std::string> refs;
    for (const BillRow& b : View(token, company).open_bills)
      refs.push_back(b.ref);
    return refs;
  };

  // The chunks hold 2 + 1 bills, which matches the announced 3, so the run is complete. There were
  // no earlier bills, so none is closed.
  Reply r = run("r1", 3,
                {json::array({Bill("L1", "INV-1"), Bill("L2", "INV-2")}),
                 json::array({Bill("L3", "INV-3")})});
  EXPECT_EQ(r.body["data"]["closed"], 0) << r.text;
  EXPECT_EQ(open_refs(), (std::vector<std::string>{"INV-1", "INV-2", "INV-3"}));

  // INV-2 was paid: the next complete run leaves it out.
  r = run(
      "r2", 2,
      {json::array({Bill("L1", "INV-1")}), json::array({Bill("L3", "INV-3")})});
  // Nothing tells the server that INV-2 was paid; it is closed because a complete run of two bills
  // does not contain it.
  EXPECT_EQ(r.body["data"]["closed"], 1);
  EXPECT_EQ(open_refs(), (std::vector<std::string>{"INV-1", "INV-3"}));

  // A run whose first chunk never arrived closes nothing.
  r = Upload(key, "outstanding",
             {{"idempotencyKey", "r3-1"},
              {"items", json::array({Bill("L3", "INV-3")})},
              {"syncRunId", "r3"},
              {"runItemCount", 2},
              {"finalChunk", true}});
  // The run announced two bills and one arrived. Closing now would treat the missing bill as paid,
  // so the reply has no "closed" at all and a failure line says why. The batch is still accepted.
  EXPECT_FALSE(r.body["data"].contains("closed"));
  EXPECT_NE(r.body["data"]["failures"][0].get<std::string>().find(
                "no bill was closed"),
            std::string::npos);
  EXPECT_EQ(open_refs(), (std::vector<std::string>{"INV-1", "INV-3"}));

  // A bill that could not be stored also keeps the others open.
  json broken = Bill("L9", "INV-9");
  // Day and month come first here, so the bill is refused. One bill was announced and none could
  // be stored, so the run does not count as complete, although the chunk did arrive.
  broken["billDate"] = "02-04-2024";
  r = run("r4", 1, {json::array({broken})});
  EXPECT_EQ(r.body["data"]["failed"], 1);
  EXPECT_EQ(open_refs(), (std::vector<std::string>{"INV-1", "INV-3"}));

  // The close-out of a company without open bills closes them all.
  r = run("r5", 0, {json::array()});
  // The run has no bills and no announced count, just the mark of the final chunk, and it closes
  // INV-1 and INV-3.
  EXPECT_EQ(r.body["data"]["closed"], 2);
  EXPECT_TRUE(open_refs().empty());

  // A final chunk without a syncRunId cannot be matched with the other chunks of its run, so it is
  // refused and not treated as an empty run.
  EXPECT_EQ(Upload(key, "outstanding",
                   {{"idempotencyKey", "x"},
                    {"items", json::array()},
                    {"finalChunk", true}})
                .status,
            400);
}

TEST_F(DevCloudTest, FinancialsAndEvents) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  // The snapshot is one record with its fields at the top level and no items list. The counters of
  // the reply still work: one upserted, or one failed.
  json snapshot = {
      {"idempotencyKey", "f1"},
      {"periodStart", "2024-04-01"},
      {"periodEnd", "2025-03-31"},
      {"salesTotal", 1e6},
      {"cashBalance", -250.75},
      {"statement", {{"source", "tally-pnl"}, {"lines", json::array()}}}};
  Reply ok = Upload(key, "financials", snapshot);
  EXPECT_EQ(ok.body["data"]["upserted"], 1) << ok.text;
  EXPECT_EQ(Upload(key, "financials", snapshot).body["data"]["duplicate"],
            true);
  json bad = snapshot;
  bad["idempotencyKey"] = "f2";
  // The period now ends the day before it starts. The request is accepted and reports one failure,
  // and the earlier snapshot stays in place, as the view shows.
  bad["periodEnd"] = "2024-03-31";
  EXPECT_EQ(Upload(key, "financials", bad).body["data"]["failed"], 1);
  CompanyView v = View(token, company);
  EXPECT_EQ(v.financials_period, "2024-04-01 to 2025-03-31");
  EXPECT_NE(v.financials_json.find("tally-pnl"), std::string::npos);

  auto event = [&](json e) {
    return Send("POST", "sync/events", e.dump(), Key(key));
  };
  EXPECT_EQ(event({{"event", "SYNC_FAILED"},
                   {"message", "m"},
                   {"dedupeKey", "fail:2024-05-01"}})
                .body["data"]["duplicate"],
            false);
  // The same dedupeKey marks the event as reported already, even though the message is missing
  // this time.
  EXPECT_EQ(event({{"event", "SYNC_FAILED"}, {"dedupeKey", "fail:2024-05-01"}})
                .body["data"]["duplicate"],
            true);
  event({{"event", "SYNC_RECOVERED"},
         {"message", "A is syncing normally again."}});
  // Without a dedupeKey nothing is taken for a repetition, so both recoveries are kept. With the
  // one failure that makes three events, and the middle one is the recovery with the message.
  event({{"event", "SYNC_RECOVERED"}});
  EXPECT_EQ(event({{"message", "no name"}}).status, 400);
  v = View(token, company);
  ASSERT_EQ(v.events.size(), 3u);
  EXPECT_EQ(v.events[1].message, "A is syncing normally again.");
}

// A voucher as JSON text, its two amounts written as given.
std::string VoucherText(const std::string& guid, const std::string& date,
                        const std::string& type, const std::string& debit,
                        const std::string& credit) {
  // Doubled braces stand for single ones in the output. The amounts are inserted as raw text, so
  // spellings such as "0.10" or "5e0" reach the server; a json object would turn them into doubles
  // first. The cash line has a ledger GUID and the sales line has none.
  return fmt::format(
      R"({{"tallyGuid":"{}","voucherTypeName":"{}","voucherNumber":"{}",)"
      R"("date":"{}","amount":0,"isCancelled":false,"entries":[)"
      R"({{"ledgerGuid":"L1","ledgerName":"Cash","drCr":"DR","amount":{}}},)"
      R"({{"ledgerName":"Sales","drCr":"CR","amount":{},"costCentre":"HO"}}]}})",
      guid, type, guid + "/1", date, debit, credit);
}

std::string BillText(const std::string& ref, const std::string& pending) {
  return fmt::format(
      R"({{"ledgerGuid":"L2","ledgerName":"Mehta","billType":"RECEIVABLE",)"
      R"("billRef":"{}","billDate":"2024-04-02","amount":{},"pending":{}}})",
      ref, pending, pending);
}

// What the summary should hold for a voucher made by VoucherText: the number is the GUID with
// "/1", the cash line is the debit with GUID L1, and the sales line is the credit with an empty
// GUID.
tools::SummaryVoucher Summarised(const std::string& guid,
                                 const std::string& date,
                                 const std::string& type,
                                 const std::string& amount) {
  tools::SummaryVoucher v{guid, date, type, guid + "/1", false, {}};
  tools::Decimal a = tools::Decimal::Parse(amount).value();
  v.lines = {{"Cash", true, a, "L1"}, {"Sales", false, a, ""}};
  return v;
}

TEST_F(DevCloudTest, SummaryAddsUpTheAmountsAsTheyWereWritten) {
  std::string token = SignIn("a@example.in");
  Reply made = Send("POST", "companies",
                    json{{"name", "Sharma Traders (Pune)"},
                         {"tallyName", "Sharma & Sons Traders"}}
                        .dump(),
                    Bearer(token));
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"].get<std::string>();
  const std::string key =
      Send("POST", "companies/" + id + "/sync-key", "", Bearer(token))
          .body["data"]["syncApiKey"]
          .get<std::string>();
  // Joins the batch from text so that the amounts stay as they were written. fields is the inside
  // of a JSON object without its braces and must not be empty, because a comma follows it.
  auto upload = [&](const std::string& entity, const std::string& fields,
                    const std::vector<std::string>& items) {
    std::string body = "{" + fields + R"(,"items":[)";
    for (size_t i = 0; i < items.size(); ++i) {
      body += (i ? "," : "") + items[i];
    }
    return Send("POST", "sync/" + entity, body + "]}", Key(key));
  };

  // As doubles 0.10 + 0.25 would be 0.35000000000000003, and V3's amount
  // 12345678901234568.
  Reply first = upload(
      "vouchers", R"("idempotencyKey":"v1")",
      {VoucherText("V1", "2024-04-01", "Sales", "0.10", "0.1"),
       VoucherText("V2", "2024-04-30", "Sales", "0.2", "0.20"),
       VoucherText("V3", "2024-04-15", "Receipt", "12345678901234567.89",
                   "1.234567890123456789e+16"),
       VoucherText("V4", "2024-05-01", "Sales", "5e0", "0.5E1"),
       R"({"tallyGuid":"V5","voucherTypeName":"Journal","date":"2024-04-10",)"
       R"("amount":0,"isCancelled":true,"entries":[]})",
       R"({"tallyGuid":"V6","voucherTypeName":"Sales","date":"2024-04-10",)"
       R"("entries":[{"drCr":"DR","amount":"12"}]})"});
  EXPECT_EQ(first.body["data"]["failed"], 1) << first.text;
  // V6 is the sixth item and so has position 5, while entries within a voucher count from 1. Its
  // amount is the string "12", and a string is not accepted as a number. Having no voucherNumber,
  // the item is named without brackets.
  EXPECT_EQ(first.body["data"]["failures"][0],
            "item 5: entry 1: amount must be a number of at most 400 digits");
  // Uploaded again with another amount, a voucher replaces its old self.
  upload("vouchers", R"("idempotencyKey":"v2")",
         {VoucherText("V2", "2024-04-30", "Sales", "0.25", "0.25")});
  upload("ledgers", R"("idempotencyKey":"l1")",
         {R"({"tallyGuid":"L1","name":"Cash","parentGroup":"Cash-in-Hand"})",
          R"({"tallyGuid":"L2","name":"Mehta"})"});
  upload("groups", R"("idempotencyKey":"g1")",
         {R"({"tallyGuid":"G1","name":"Cash-in-Hand"})"});
  upload("outstanding",
         R"("idempotencyKey":"o1","syncRunId":"r1","runItemCount":2,)"
         R"("finalChunk":true)",
         {BillText("INV-1", "1180.50"), BillText("INV-2", "0.10")});
  Upload(key, "financials",
         {{"idempotencyKey", "f1"},
          {"periodStart", "2024-04-01"},
          {"periodEnd", "2024-04-30"}});

  const Date from = ParseISODate("2024-04-01").value();
  const Date to = ParseISODate("2024-04-30").value();
  // The expected summary is built by hand and compared as a whole, so a field the store fills
  // wrongly shows up without a check of its own. V6 is absent since it was refused.
  tools::BooksSummary want;
  want.from = "2024-04-01";
  want.to = "2024-04-30";
  tools::CompanyBooks& books = want.companies["Sharma & Sons Traders"];
  books.voucher_list.emplace();
  // V1's debit was sent as "0.10" and its credit as "0.1". Both are the same decimal value, so one
  // amount can stand for the two lines.
  books.AddVoucher(Summarised("V1", "2024-04-01", "Sales", "0.1"));
  books.AddVoucher(Summarised("V2", "2024-04-30", "Sales", "0.25"));
  books.AddVoucher(
      Summarised("V3", "2024-04-15", "Receipt", "12345678901234567.89"));
  // A cancelled voucher without entries or a number is still counted and listed.
  books.AddVoucher({"V5", "2024-04-10", "Journal", "", true, {}});
  // May's voucher lies outside the span: counted and listed apart.
  books.outside_span = 1;
  books.voucher_list->emplace("V4",
                              Summarised("V4", "2024-05-01", "Sales", "5"));
  books.masters["ledgers"] = {{"L1", {"Cash", "Cash-in-Hand"}},
                              {"L2", {"Mehta", ""}}};
  books.masters["groups"] = {{"G1", {"Cash-in-Hand", ""}}};
  books.open_bills = 2;
  // The two pending amounts, 1180.50 and 0.10, added as decimals.
  books.open_bills_pending = tools::Decimal::Parse("1180.6").value();
  books.financials = true;
  Result<tools::BooksSummary> got = server_->store().SummarizeBooks(from, to);
  ASSERT_OK(got);
  EXPECT_EQ(*got, want) << tools::WriteBooksSummary(*got);
  // Checks the expectation itself: 0.10 from V1 and 0.25 from the second upload of V2. Had V2 kept
  // its first amount, this would be 0.3, and V4 does not count because it lies outside the span.
  EXPECT_EQ(books.voucher_types.at("Sales").debit_total.ToString(), "0.35");

  // INV-2 was paid: the next complete run closes it.
  upload("outstanding",
         R"("idempotencyKey":"o2","syncRunId":"r2","runItemCount":1,)"
         R"("finalChunk":true)",
         {BillText("INV-1", "1180.5")});
  got = server_->store().SummarizeBooks(from, to);
  ASSERT_OK(got);
  EXPECT_EQ(got->companies.at("Sharma & Sons Traders").open_bills, 1);
  // What is left is INV-1 alone; the 0.10 of the closed INV-2 has gone from the sum.
  EXPECT_EQ(
      got->companies.at("Sharma & Sons Traders").open_bills_pending.ToString(),
      "1180.5");
  // May: one voucher, and no snapshot covers it.
  got = server_->store().SummarizeBooks(ParseISODate("2024-05-01").value(),
                                        ParseISODate("2024-05-31").value());
  ASSERT_OK(got);
  const tools::CompanyBooks& may = got->companies.at("Sharma & Sons Traders");
  EXPECT_EQ(may.vouchers, 1);
  // V1, V2, V3 and V5 lie in April, and the refused V6 was not stored, which leaves four.
  EXPECT_EQ(may.outside_span, 4);
  EXPECT_FALSE(may.financials);
}

TEST_F(DevCloudTest, SummaryNamesEachCompanyAfterItsTallyCompany) {
  std::string a = SignIn("a@example.in");
  std::string b = SignIn("b@example.in");
  auto create = [&](const std::string& token, const json& fields) {
    EXPECT_EQ(Send("POST", "companies", fields.dump(), Bearer(token)).status,
              201);
  };
  create(a, {{"name", "Pune office"}, {"tallyName", "Sharma & Sons Traders"}});
  // This company has no tallyName, so its own name is used in the summary, without the blanks
  // around it.
  create(a, {{"name", " Nair Engineering Works "}});
  create(b, {{"name", "Other"}, {"tallyName", "Sharma & Sons Traders"}});
  const Date day = ParseISODate("2024-04-01").value();
  CloudStore& store = server_->store();

  Result<tools::BooksSummary> all = store.SummarizeBooks(day, day);
  // Two accounts each have a company with the same tallyName, and the summary keeps its companies
  // by that name. Adding the books of both together would be wrong, so it refuses and asks for one
  // account.
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().text(),
              ::testing::HasSubstr(
                  "both stand for the Tally company Sharma & Sons Traders; "
                  "give the email of one account"));
  // The email is trimmed and matched without regard to case. With one account chosen the names no
  // longer clash.
  Result<tools::BooksSummary> mine =
      store.SummarizeBooks(day, day, " A@example.in");
  ASSERT_OK(mine);
  std::vector<std::string> names;
  for (const auto& [name, books] : mine->companies) names.push_back(name);
  // The companies come out in the order of their names, not in the order they were created.
  EXPECT_EQ(names, (std::vector<std::string>{"Nair Engineering Works",
                                             "Sharma & Sons Traders"}));
  Result<tools::BooksSummary> nobody =
      store.SummarizeBooks(day, day, "c@example.in");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "no account has the email c@example.in");
}

TEST_F(DevCloudTest, SummaryRefusesRecordsStoredWithoutTheirAmountText) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  auto upload = [&](const std::string& batch_key) {
    return Send("POST", "sync/vouchers",
                R"({"idempotencyKey":")" + batch_key + R"(","items":[)" +
                    VoucherText("V1", "2024-04-01", "Sales", "1", "1") + "]}",
                Key(key));
  };
  ASSERT_EQ(upload("v1").status, 200);
  // The server has to let go of the database first, because the test changes its tables through a
  // connection of its own.
  server_.reset();
  {
    // As a database of a version without the text columns would be.
    Result<std::unique_ptr<Db>> db = Db::Open(dir_.path() / "cloud.db");
    ASSERT_OK(db);
    ASSERT_OK(
        (*db)->ExecScript("ALTER TABLE records DROP COLUMN ledger_lines;"
                          "ALTER TABLE bills DROP COLUMN pending_text;"));
  }
  // The uploads further down write amount texts again, so opening an older database has to bring
  // the dropped columns back. The old rows cannot get their text back that way, which is what the
  // summary must notice.
  StartServer();
  const Date day = ParseISODate("2024-04-01").value();
  Result<tools::BooksSummary> old = server_->store().SummarizeBooks(day, day);
  // The voucher's amount could still be read as a double, but the summary promises the amounts as
  // they were written, so it refuses and names the voucher and its company.
  ASSERT_FALSE(old);
  EXPECT_THAT(old.error().text(),
              ::testing::HasSubstr("voucher V1 of A was stored by a version "
                                   "of korvane-dev-cloud that kept no amount "
                                   "text"));
  // Stored again, it counts.
  Reply again = upload("v2");
  // The key has to be a new one: under "v1" the server would just repeat its old answer and the
  // row would stay without text.
  ASSERT_EQ(again.body["data"]["upserted"], 1) << again.text;
  Reply bill = Send(
      "POST", "sync/outstanding",
      R"({"idempotencyKey":"o1","items":[)" + BillText("INV-1", "7") + "]}",
      Key(key));
  ASSERT_EQ(bill.body["data"]["upserted"], 1) << bill.text;
  Result<tools::BooksSummary> now = server_->store().SummarizeBooks(day, day);
  ASSERT_OK(now);
  EXPECT_EQ(now->companies.at("A").vouchers, 1);
  EXPECT_EQ(now->companies.at("A").open_bills_pending.ToString(), "7");

  // Lines kept before their ledger GUIDs were: the GUIDs come from the
  // voucher as it was stored.
  server_.reset();
  {
    Result<std::unique_ptr<Db>> db = Db::Open(dir_.path() / "cloud.db");
    ASSERT_OK(db);
    // Writes the lines in the older form of three parts, name, side and amount, with no ledger
    // GUID.
    ASSERT_OK((*db)->ExecScript(
        R"(UPDATE records SET ledger_lines = '[["Cash","DR","1"],)"
        R"(["Sales","CR","1"]]' WHERE entity = 'vouchers';)"));
  }
  StartServer();
  Result<tools::BooksSummary> older = server_->store().SummarizeBooks(day, day);
  ASSERT_OK(older);
  // The summary must be equal to the one before the change, including the GUID L1 of the cash
  // line, which the shortened lines no longer hold.
  EXPECT_EQ(*older, *now);
}

TEST_F(DevCloudTest, EverythingSurvivesARestart) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  json batch = {{"idempotencyKey", "k1"},
                {"cursor", "77"},
                {"items", {{{"tallyGuid", "L1"}, {"name", "Cash"}}}}};
  Upload(key, "ledgers", batch);
  // This ticket is left unused until after the restart, where its exchange shows that tickets are
  // kept in the database and not just in memory.
  std::string ticket = PageSignIn("a@example.in");

  StartServer();
  // Digests of passwords and secrets are for the owner's eyes only.
  EXPECT_EQ(
      std::filesystem::status(dir_.path() / "cloud.db").permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Send("GET", "companies", "", Bearer(token)).body["data"][0]["id"],
            company);
  Reply cursors = Send("GET", "sync/cursors", "", Key(key));
  EXPECT_EQ(cursors.body["data"]["cursors"][0]["lastAlterId"], "77");
  // The idempotency keys have to survive as well, or a client that retries after a restart would
  // have its batch applied twice.
  EXPECT_EQ(Upload(key, "ledgers", batch).body["data"]["duplicate"], true);
  EXPECT_EQ(
      Send("POST", "auth/mobile/exchange", json{{"ticket", ticket}}.dump())
          .status,
      200);
}

TEST_F(DevCloudTest, InjectedFaults) {
  std::string token = SignIn("a@example.in");
  auto [company, key] = CompanyWithKey(token, "A");
  json batch = {{"idempotencyKey", "k1"}, {"items", json::array()}};

  // The rule fits whatever lies below sync/ and is good for one answer, so the first upload gets
  // an empty 500 and the same batch goes through on the second try.
  ASSERT_OK(server_->AddFault(
      {.method = "POST", .path = "sync/*", .status = 500, .times = 1}));
  Reply failed = Upload(key, "vouchers", batch);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.text, "");
  EXPECT_EQ(Upload(key, "vouchers", batch).status, 200);

  // A session ended by the service answers 401 from then on.
  EXPECT_EQ(server_->ExpireSessions("A@example.in"), 1);
  EXPECT_EQ(Send("GET", "companies", "", Bearer(token)).status, 401);

  // The same through the admin API, which only takes JSON.
  json rule = {
      {"path", "sync/cursors"}, {"status", 403}, {"message", "blocked"}};
  EXPECT_EQ(Send("POST", "/admin/faults", rule.dump()).status, 201);
  Reply blocked = Send("GET", "sync/cursors", "", Key(key));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body["message"], "blocked");
  EXPECT_EQ(Send("DELETE", "/admin/faults", "").status, 200);
  EXPECT_EQ(Send("GET", "sync/cursors", "", Key(key)).status, 200);
  // The rule itself is the same one that was accepted above, so the refusal is due to the content
  // type alone.
  EXPECT_EQ(Send("POST", "/admin/faults", rule.dump(),
                 {{"Content-Type", "text/plain"}})
                .status,
            415);

  // Settings no server could answer with are refused, here and in the
  // admin API.
  struct Bad {
    FaultRule rule;
    std::string why;
  };
  // Each rule has one bad setting, next to the start of the message it must get. 25 hours are
  // 90000000 ms, over the 86400000 ms of a day. The line break in the content type would begin a
  // header line of its own in the answer.
  const Bad bad[] = {
      {{.path = "health", .status = 99999},
       "status 99999 is not one an HTTP server can answer with (200 to 599, "
       "or 0 for a delay alone)"},
      {{.path = "health", .status = 101}, "status 101 is not one"},
      {{.path = "health", .delay = -5ms}, "delay -5ms is negative"},
      {{.path = "health", .delay = 25h},
       "delay 90000000ms is longer than a day"},
      {{.path = "health", .status = 500, .times = -1}, "times -1 is negative"},
      {{.path = "health", .status = 500, .content_type = "a\r\nSet-Cookie: x"},
       "the content type must be one line"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    Status added = server_->AddFault(b.rule);
    ASSERT_FALSE(added.ok());
    EXPECT_TRUE(added.error().text().starts_with(b.why))
        << added.error().text();
    // The same rule goes in through the admin API as well, where the text is the same with "fault
    // " in front. Both ways must refuse it, so neither can set a rule the other would not.
    json posted = {{"path", b.rule.path},
                   {"status", b.rule.status},
                   {"delayMs", b.rule.delay.count()},
                   {"times", b.rule.times},
                   {"contentType", b.rule.content_type}};
    Reply refused = Send("POST", "/admin/faults", posted.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body["message"].get<std::string>().starts_with(
        "fault " + b.why))
        << refused.text;
  }
  // None of the refused rules may have been kept, or /health would fail here and in the steps that
  // follow.
  EXPECT_EQ(Send("GET", "/admin/faults").body["data"], json::array());
  EXPECT_EQ(Send("GET", "/health").status, 200);
  testing::TempDir other;
  // Rules given at start are checked too, and the server then does not start. The message shows
  // the missing method as "*".
  Result<std::unique_ptr<Server>> refused = Server::Start(
      {.db_path = other.path() / "c.db", .faults = {bad[0].rule}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "dev-cloud: fault *:health: status 99999 is not one"))
      << refused.error().text();

  // A slow answer outlasts a short deadline; stopping ends the wait.
  ASSERT_OK(
      server_->AddFault({.path = "health", .delay = std::chrono::hours(1)}));
  // The client gives up after 100 ms while the server is still due to wait an hour.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Reply slow = Send("GET", "/health", "", {}, ctx);
  cancel();
  EXPECT_EQ(slow.status, -1);
  // Stop has to cut that hour short; if it waited for the delay to end, the test would hang here.
  server_->Stop();
}

TEST_F(DevCloudTest, RefusesAPortThatIsTakenOrOutsideTCPs) {
  testing::TempDir other;
  ServerOptions o;
  // The second server gets a database of its own, so the port is the one thing the two could
  // quarrel about.
  o.db_path = other.path() / "second.db";
  o.port = server_->port();
  Result<std::unique_ptr<Server>> second = Server::Start(o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            fmt::format("dev-cloud: port {} of 127.0.0.1 is already in use "
                        "(another copy of this stand-in, or another program)",
                        server_->port()));
  // One number above the range and one below it. Both must be refused by name, and not cut down to
  // 16 bits: 70000 would otherwise become port 4464.
  for (int port : {70000, -1}) {
    o.port = port;
    Result<std::unique_ptr<Server>> bad = Server::Start(o);
    ASSERT_FALSE(bad);
    EXPECT_EQ(
        bad.error().text(),
        fmt::format("dev-cloud: port {} is not a TCP port (0 to 65535)", port));
  }
  // The first copy still answers every request.
  EXPECT_EQ(Send("GET", "/health").status, 200);
}

TEST_F(DevCloudTest, AnswersWhileClientsHoldHalfSentRequests) {
  // Clients that stop part-way hold their connections for the whole read
  // time-out, here longer than the test may take.
  server_.reset();
  ServerOptions o;
  o.db_path = dir_.path() / "cloud.db";
  // Long enough that a connection held by a silent client is not released by the time-out during
  // the test.
  o.read_timeout = 10min;
  Result<std::unique_ptr<Server>> s = Server::Start(o);
  ASSERT_OK(s);
  server_ = std::move(s).value();
  std::vector<int> stalled;
  for (int i = 0; i < 12; ++i) {
    const int fd = testing::ConnectLoopback(server_->port());
    ASSERT_GE(fd, 0);
    // Half of the clients stop in the middle of the request line's version and the other half in
    // the middle of the path. If such clients used up whatever handles requests, the complete
    // request to /health below would get no answer.
    testing::SendAll(fd, i % 2 == 0 ? "GET /health HT" : "POST /api/v1/sync/");
    stalled.push_back(fd);
  }
  // The deadline only keeps a failure from hanging the run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2min);
  EXPECT_EQ(Send("GET", "/health", "", {}, ctx).status, 200);
  cancel();
  for (int fd : stalled) close(fd);
}

TEST_F(DevCloudTest, HoldsItsBodyLimitsForChunkedBodiesToo) {
  server_.reset();
  ServerOptions o;
  o.db_path = dir_.path() / "cloud.db";
  // Two limits, set far apart so that the sizes in the table show which of them was applied: 4000
  // bytes for record batches and 1000 for other requests.
  o.max_batch_body = 4000;
  o.max_request_body = 1000;
  Result<std::unique_ptr<Server>> s = Server::Start(o);
  ASSERT_OK(s);
  server_ = std::move(s).value();
  struct Case {
    std::string path;
    size_t size;
    bool chunked;
    std::string want;  // a body within its limit reaches the key check
  };
  const std::string over_batch = "413 Payload Too Large\r\n";
  // A size equal to the limit passes and one byte more does not. Events and financials lie below
  // sync/ as well, yet they take the smaller limit. No request carries a key, so a 401 means that
  // the body was let through. The plain rows expect the same refusal when the length is announced
  // up front.
  const Case cases[] = {
      {"sync/vouchers", 4000, true, "401 Unauthorized\r\n"},
      {"sync/vouchers", 4001, true, over_batch},
      {"sync/vouchers", 100000, true, over_batch},
      {"sync/vouchers", 4001, false, over_batch},
      {"sync/events", 1001, true, over_batch},
      {"sync/financials", 1001, true, over_batch},
      {"companies", 1000, true, "401 Unauthorized\r\n"},
      {"companies", 1001, true, over_batch},
      {"companies", 1001, false, over_batch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size) +
                 (c.chunked ? " chunked" : ""));
    const int fd = testing::ConnectLoopback(server_->port());
    ASSERT_GE(fd, 0);
    std::string request = "POST /api/v1/" + c.path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/json\r\nConnection: close\r\n";
    const std::string body(c.size, ' ');
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      // Pieces of 900 bytes stay below both limits, so the server can notice the excess only by
      // adding them up. A body of 4001 bytes goes out as four pieces of 900 and one of 401. The
      // size in front of each is hexadecimal, 384 for 900.
      for (size_t at = 0; at < body.size(); at += 900) {
        const std::string piece = body.substr(at, 900);
        request += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      request += "0\r\n\r\n";
    } else {
      request += fmt::format("Content-Length: {}\r\n\r\n{}", c.size, body);
    }
    testing::SendAll(fd, request);
    // The request asks for the connection to be closed, so reading to the end returns once the
    // answer is complete.
    const std::string answer = testing::ReadToEnd(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.want)) << answer;
    if (c.want == over_batch) {
      EXPECT_NE(answer.find("request body too large: over "), std::string::npos)
          << answer;
    }
  }
  // After the refused bodies the server must still answer a normal request.
  EXPECT_EQ(Send("GET", "/health").status, 200);
}

TEST_F(DevCloudTest, BareAnswersCarryTheDataAlone) {
  std::string token = SignIn("a@example.in");
  // From here on the answers come without the envelope: what was under "data" is the whole body.
  // The token was fetched before, because SignIn reads it from under "data".
  server_->SetBareAnswers(true);
  Reply created =
      Send("POST", "companies", json{{"name", "A"}}.dump(), Bearer(token));
  EXPECT_EQ(created.body["name"], "A");
  EXPECT_TRUE(Send("GET", "companies", "", Bearer(token)).body.is_array());
  // The field has another name here than in the wrapped answer, where it is redirectTo.
  EXPECT_EQ(Send("POST", "auth/logout", "", Bearer(token)).body["redirectUrl"],
            server_->BaseURL() + "auth/signed-out");
}

TEST_F(DevCloudTest, ViewShowsOnlyTheSignedInTenantsBooksEscaped) {
  std::string cookie;
  // One sign-in gives two credentials: the cookie for the pages under /view/ and the ticket that
  // is exchanged for the API's token.
  std::string ticket = PageSignIn("a@example.in", "pw", &cookie);
  Reply ex =
      Send("POST", "auth/mobile/exchange", json{{"ticket", ticket}}.dump());
  std::string token = ex.body["data"]["sessionToken"].get<std::string>();
  auto [company, key] = CompanyWithKey(token, "Asha & Sons");
  Upload(key, "ledgers",
         {{"idempotencyKey", "k"},
          {"items",
           {{{"tallyGuid", "L1"},
             {"name", "<script>alert(1)</script>"},
             {"closingBalance", -1234567.5}}}}});
  Upload(
      key, "outstanding",
      {{"idempotencyKey", "o"}, {"items", json::array({Bill("L1", "INV-1")})}});

  Reply index = Send("GET", "/view/", "", {{"Cookie", cookie}});
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.text.find("Asha &amp; Sons"), std::string::npos);
  Reply page =
      Send("GET", "/view/companies/" + company, "", {{"Cookie", cookie}});
  ASSERT_EQ(page.status, 200);
  // Looks through the whole page, so the page's own markup must not contain a plain script tag
  // either.
  EXPECT_EQ(page.text.find("<script>"), std::string::npos);
  EXPECT_NE(page.text.find("&lt;script&gt;alert(1)&lt;/script&gt;"),
            std::string::npos);
  // Digits are grouped in the Indian way: the last three together and then by twos, so 1234567.5
  // becomes 12,34,567.50.
  EXPECT_NE(page.text.find("-12,34,567.50"), std::string::npos);
  EXPECT_NE(page.text.find("INV-1"), std::string::npos);

  EXPECT_EQ(Send("GET", "/view/").status, 401);
  std::string other;
  PageSignIn("b@example.in", "pw", &other);
  // A signed-in visitor of another tenant gets 404, the same answer as the API gives for a company
  // that is not theirs, while a visitor without a cookie gets 401.
  EXPECT_EQ(
      Send("GET", "/view/companies/" + company, "", {{"Cookie", other}}).status,
      404);
  // The view cookie is not a bearer token.
  EXPECT_EQ(
      Send("GET", "companies", "", Bearer(cookie.substr(cookie.find('=') + 1)))
          .status,
      401);
}

}  // namespace
}  // namespace korvane::devcloud
