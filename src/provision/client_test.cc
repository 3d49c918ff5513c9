/*
 * Checks the provisioning decoders on literal JSON, and the client's methods against a local test
 * server. The decoder tests need no session or server. The others use a fixture that saves a
 * session in a temporary directory and joins a real sign-in client to the server, so the whole
 * path from method to HTTP request is exercised. Such a test sets its routes first, then calls the
 * client, and then looks at the results, the recorded requests or the stored session.
 */
#include "provision/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/test_server.h"
#include "provision/client_internal.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::provision {
namespace {

using cloud::testing::RecordedRequest;
using cloud::testing::Reply;
using cloud::testing::TestServer;
using ::testing::StartsWith;

// A case with an error text must fail with that prefix; the others must give exactly the listed
// ids, in order. The two cases with an unusable "data" fall back to the whole body, which is why
// their error speaks of an object where a list was due.
TEST(DecodersTest, CompanyList) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> ids;  // expected, when no error
    std::string error;             // expected prefix, when failing
  };
  const Case cases[] = {
      {"wrapped",
       R"({"status":200,"data":[{"id":"a"},{"id":"b"}]})",
       {"a", "b"},
       ""},
      {"wrapped empty", R"({"data":[]})", {}, ""},
      {"bare", R"([{"id":"a","tallyName":"Acme","isActive":true}])", {"a"}, ""},
      {"bare empty", "[]", {}, ""},
      {"data null",
       R"({"data":null})",
       {},
       "unexpected companies response: json: cannot unmarshal object"},
      {"data an empty object",
       R"({"data":{}})",
       {},
       "unexpected companies response: json: cannot unmarshal object"},
      {"not JSON", "<html>", {}, "unexpected companies response: "},
      {"field of the wrong type",
       R"([{"id":1}])",
       {},
       "unexpected companies response: json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Company>> r = decodeCompanyList(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), StartsWith(c.error));
      // A failed result holds no list to compare.
      continue;
    }
    ASSERT_OK(r);
    std::vector<std::string> ids;
    for (const Company& co : *r) ids.push_back(co.ID);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(DecodersTest, SingleRecords) {
  // Each field has a value of its own, the two names differing in case, so that a key read into
  // the wrong field shows. The "unknown" member must not disturb the reading.
  Result<Company> wrapped = decodeCompany(
      R"({"data":{"id":"c1","tenantId":"t","name":"Acme","tallyGuid":"g",)"
      R"("tallyName":"ACME","gstin":"27X","state":"MH","isActive":true,)"
      R"("syncKeyIssuedAt":"2026-01-01","tallyInstallationId":"i1",)"
      R"("unknown":{}}})");
  ASSERT_OK(wrapped);
  EXPECT_EQ(*wrapped, (Company{"c1", "t", "Acme", "g", "ACME", "27X", "MH",
                               true, "2026-01-01", "i1"}));

  // A wrapped company without an id falls back to the whole object.
  Result<Company> no_id = decodeCompany(R"({"data":{"id":"","name":"X"}})");
  ASSERT_OK(no_id);
  EXPECT_EQ(*no_id, Company{});
  Result<Company> bare = decodeCompany(R"({"id":"c2"})");
  ASSERT_OK(bare);
  EXPECT_EQ(bare->ID, "c2");
  Result<Company> bad = decodeCompany("[1]");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text(),
              StartsWith("unexpected company response: json: cannot "
                         "unmarshal array"));

  Result<Installation> inst = decodeInstallation(
      R"({"id":"i1","serialNumber":"7","accountId":"a","version":"6",)"
      R"("planName":"Gold"})");
  ASSERT_OK(inst);
  EXPECT_EQ(*inst, (Installation{"i1", "7", "a", "6", "Gold"}));
  // An empty body is not JSON, so the parse error must come out with the installation prefix.
  EXPECT_THAT(decodeInstallation("").error().text(),
              StartsWith("unexpected installation response: "));

  struct KeyCase {
    std::string body;
    std::string key;
    std::string error;
  };
  // The third case has an empty key under "data" and a good one outside, so the outer one must
  // win. In the fourth neither place has a key, which is an error of its own and not a parse
  // error.
  const KeyCase keys[] = {
      {R"({"data":{"companyId":"c","syncApiKey":"k1"}})", "k1", ""},
      {R"({"companyId":"c","syncApiKey":"k2"})", "k2", ""},
      {R"({"data":{"syncApiKey":""},"syncApiKey":"k3"})", "k3", ""},
      {R"({"data":{"companyId":"c"}})", "", "sync-key response missing key"},
      {"nope", "", "unexpected sync-key response: "},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.body);
    Result<SyncKeyResponse> r = decodeSyncKey(c.body);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->SyncAPIKey, c.key);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), StartsWith(c.error));
    }
  }
}

// The order of the members matters: they are destroyed from last to first, so the client goes
// before the sign-in client it refers to, and that one before the session store and the server.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session file lies in the test's own directory, so no real session is read or changed.
    auto store = auth::Store::NewStore(dir_.path() / "session.json");
    ASSERT_OK(store);
    sessions_ = std::move(store).value();
    auth::Session s;
    // Any token will do; RequestsAndBodies expects this one back as "Bearer tok".
    s.SessionToken = "tok";
    ASSERT_OK(sessions_->Save(s));
    // The address comes from a callable that reads server_, so server_ must outlive the sign-in
    // client.
    signin_ = std::make_unique<auth::Client>(
        auth::NewSignInHTTPClient(), [this] { return server_.BaseURL(); },
        *sessions_);
    client_ = std::make_unique<Client>(*signin_);
  }

  korvane::testing::TempDir dir_;
  TestServer server_;
  std::unique_ptr<auth::Store> sessions_;
  std::unique_ptr<auth::Client> signin_;
  std::unique_ptr<Client> client_;
  const Context ctx_ = Context::Background();
};

// Calls five methods once each and compares what reached the server, so it pins the paths, the
// exact JSON and the authorisation header.
TEST_F(ProvisionTest, RequestsAndBodies) {
  server_.Route("POST", "/api/v1/companies",
                Reply{201, R"({"data":{"id":"new"}})"});
  // The routes are written in escaped form: the id "a/b" must arrive as the single segment a%2Fb,
  // and "c 1" below as c%201.
  server_.Route("POST", "/api/v1/companies/a%2Fb/sync-key",
                Reply{200, R"({"syncApiKey":"k"})"});
  server_.Route("POST", "/api/v1/tally-installations",
                Reply{200, R"({"data":{"id":"i9"}})"});
  // An answer without a body must be enough for linking, which decodes nothing.
  server_.Route("PATCH", "/api/v1/companies/c%201", Reply{204, ""});
  server_.Route("DELETE", "/api/v1/companies/c1/synced-data", Reply{200, ""});

  // Mixes padded and empty values: the padding must be gone from the body, and the empty GUID and
  // state must not appear in it.
  Result<Company> created =
      client_->Create(ctx_, " Acme ", "Acme\t", "", " 27X ", "", " i1 ");
  ASSERT_OK(created);
  EXPECT_EQ(created->ID, "new");
  Result<SyncKeyResponse> key = client_->IssueSyncKey(ctx_, "a/b");
  ASSERT_OK(key);
  EXPECT_EQ(key->SyncAPIKey, "k");
  Result<Installation> inst = client_->RegisterInstallation(
      ctx_, NewRegisterRequest(" 7123 ", "", " 6.6 ", "Gold", " PC-1 "));
  ASSERT_OK(inst);
  EXPECT_EQ(inst->ID, "i9");
  EXPECT_OK(client_->LinkInstallation(ctx_, "c 1", "i9"));
  EXPECT_OK(client_->ClearSyncedData(ctx_, "c1"));

  const auto reqs = server_.Requests();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(reqs.size(), 5u);
  // Compared as text, so the order in which Create writes its fields counts as well.
  EXPECT_EQ(reqs[0].body, R"({"name":"Acme","tallyName":"Acme","gstin":"27X",)"
                          R"("tallyInstallationId":"i1"})");
  EXPECT_EQ(reqs[1].body, "");
  // The empty account id is missing here, and the serial and version have lost their spaces.
  EXPECT_EQ(reqs[2].body,
            R"({"serialNumber":"7123","version":"6.6","planName":"Gold",)"
            R"("machineName":"PC-1"})");
  EXPECT_EQ(reqs[3].body, R"({"tallyInstallationId":"i9"})");
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok") << r.path;
  }
}

// The expected texts are compared whole, so a prefix added by the client would fail the test.
TEST_F(ProvisionTest, FailuresCarryTheServiceMessageAlone) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // Several messages are joined with "; ", and an answer without a body falls back to the status
  // line.
  const Case cases[] = {
      {"message list", Reply{400, R"({"message":["name taken","too long"]})"},
       "name taken; too long"},
      {"status line", Reply{500, ""}, "500 Internal Server Error"},
      {"forbidden", Reply{403, R"({"message":"not your company"})"},
       "not your company"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the case before, since the path stays the same.
    server_.Route("GET", "/api/v1/companies", c.reply);
    Result<std::vector<Company>> r = client_->List(ctx_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  // None of the failures above, the 403 included, may end the session.
  EXPECT_TRUE(sessions_->Current().LoggedIn());

  // A 401 is different: the call reports an expired session and the stored one is cleared, so the
  // next call fails as not signed in.
  server_.Route("GET", "/api/v1/companies", Reply{401, ""});
  Result<std::vector<Company>> r = client_->List(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "session expired, please sign in again");
  EXPECT_FALSE(sessions_->Current().LoggedIn());
  EXPECT_TRUE(Is(client_->List(ctx_).error(), auth::ErrNotSignedIn));
}

// Only the 404 is forgiven. The 409 shows that other failures of the same call still reach the
// caller with the service's message.
TEST_F(ProvisionTest, DeleteTreatsAMissingCompanyAsDone) {
  server_.Route("DELETE", "/api/v1/companies/gone/permanent",
                Reply{404, R"({"message":"no such company"})"});
  server_.Route("DELETE", "/api/v1/companies/busy/permanent",
                Reply{409, R"({"message":"sync running"})"});
  EXPECT_OK(client_->DeleteCompanyPermanently(ctx_, "gone"));
  Status busy = client_->DeleteCompanyPermanently(ctx_, "busy");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "sync running");
}

// The three spaces are trimmed to nothing by NewRegisterRequest. The empty request log proves that
// the refusal came before any contact with the server.
TEST_F(ProvisionTest, BlankSerialIsRefusedLocally) {
  Result<Installation> r = client_->RegisterInstallation(
      ctx_, NewRegisterRequest("   ", "a", "v", "p", "m"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no Tally serial to register");
  EXPECT_TRUE(server_.Requests().empty());
}

// The listing is full of near misses. "x" matches by name but has another Tally name, so it must
// be passed over; "c1" and "c2" both match by Tally name, and the first must win; "c3" has an
// empty Tally name, so its name counts.
TEST_F(ProvisionTest, EnsureReusesTheFirstMatchingCompany) {
  server_.Route(
      "GET", "/api/v1/companies",
      Reply{200,
            R"({"data":[{"id":"x","name":"acme traders","tallyName":"Other"},)"
            R"({"id":"c1","name":"Cloud name","tallyName":" ACME TRADERS "},)"
            R"({"id":"c2","tallyName":"Acme Traders"},)"
            R"({"id":"c3","name":"Bolt Works","tallyName":""}]})"});
  // Only "c1" and "c3" have a key route, so choosing another company would not give the expected
  // key.
  server_.Route("POST", "/api/v1/companies/c1/sync-key",
                Reply{200, R"({"data":{"companyId":"zz","syncApiKey":"k1"}})"});
  server_.Route("POST", "/api/v1/companies/c3/sync-key",
                Reply{500, R"({"message":"key service down"})"});

  // Differs from the listed name in case and in its trailing space, so both the folding and the
  // trimming are needed to match.
  auto [id, key] =
      client_->EnsureCompanyWithKey(ctx_, "acme traders ", "27X", "MH", "i1");
  ASSERT_OK(key);
  EXPECT_EQ(id, "c1");  // not the id the key answer carries
  EXPECT_EQ(*key, "k1");

  // Matching on the name when the Tally name is empty; a key failure still
  // gives the company id.
  auto [id3, key3] =
      client_->EnsureCompanyWithKey(ctx_, "BOLT WORKS", "", "", "");
  EXPECT_EQ(id3, "c3");
  ASSERT_FALSE(key3.ok());
  EXPECT_EQ(key3.error().text(), "key service down");

  // Looks at the path as well as the method, because issuing a key is a POST too.
  for (const RecordedRequest& r : server_.Requests()) {
    EXPECT_FALSE(r.method == "POST" && r.path == "/api/v1/companies")
        << "a matching company must be reused";
  }
}

// With an empty listing the calls must be list, create and key, in that order, and the key must be
// asked for under the id that the creation returned.
TEST_F(ProvisionTest, EnsureCreatesAMissingCompany) {
  server_.Route("GET", "/api/v1/companies", Reply{200, "[]"});
  server_.Route("POST", "/api/v1/companies",
                Reply{201, R"({"id":"made","name":"Bolt Works"})"});
  server_.Route("POST", "/api/v1/companies/made/sync-key",
                Reply{200, R"({"syncApiKey":"k2"})"});

  auto [id, key] =
      client_->EnsureCompanyWithKey(ctx_, " Bolt Works", "27Y", "", "");
  ASSERT_OK(key);
  EXPECT_EQ(id, "made");
  EXPECT_EQ(*key, "k2");
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The trimmed name appears twice, as name and as Tally name; the empty state and installation id
  // are left out.
  EXPECT_EQ(reqs[1].body,
            R"({"name":"Bolt Works","tallyName":"Bolt Works","gstin":"27Y"})");

  // When the listing itself fails, nothing is known about the company, so the error comes back
  // with an empty id.
  server_.Route("GET", "/api/v1/companies", Reply{502, ""});
  auto [no_id, failed] = client_->EnsureCompanyWithKey(ctx_, "X", "", "", "");
  EXPECT_EQ(no_id, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "502 Bad Gateway");
}

}  // namespace
}  // namespace korvane::provision
