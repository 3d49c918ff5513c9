/*
 * Exercises the sign-in client over real HTTP against a local test server, with a real session
 * store in a temporary folder. A fixture test sets the server's answer with Route, calls one
 * client method, then compares three things: the returned value, the store with its file, and the
 * requests the server recorded. Those requests pile up during a test, so a check that nothing was
 * sent compares the total. The two answer readers are plain functions and are tested from tables
 * without a server.
 */
#include "auth/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/client_internal.h"
#include "cloud/test_server.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::auth {
namespace {

using cloud::testing::RecordedRequest;
using cloud::testing::Reply;
using cloud::testing::TestServer;
using ::testing::StartsWith;

constexpr char kExchange[] = "/api/v1/auth/mobile/exchange";
constexpr char kLogout[] = "/api/v1/auth/logout";

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::NewStore(dir_.path() / "session.json");
    ASSERT_OK(store);
    store_ = std::move(store).value();
    // The client gets the address through a callback that reads base_url_, so a test can point
    // later calls elsewhere by assigning to it, without building a new client.
    client_ = std::make_unique<Client>(
        NewSignInHTTPClient(), [this] { return base_url_; }, *store_);
  }

  // Saves straight to the store, skipping the exchange. The file is written too, so tests can
  // later check that it was deleted.
  void SignIn(std::string token) {
    Session s;
    s.SessionToken = std::move(token);
    ASSERT_OK(store_->Save(s));
  }

  // The order of these members matters: base_url_ is initialised from server_, and client_ holds a
  // reference to *store_, so it is declared last and destroyed first.
  korvane::testing::TempDir dir_;
  TestServer server_;
  std::string base_url_ = server_.BaseURL() + "/";
  std::unique_ptr<Store> store_;
  std::unique_ptr<Client> client_;
};

TEST_F(SignInTest, SignInURLAddsTheSlashOnce) {
  EXPECT_EQ(client_->SignInURL(),
            server_.BaseURL() + "/auth/login?client=desktop");
  // The fixture's address ends in a slash and this one does not; both must give the same link,
  // with neither a doubled nor a missing slash.
  base_url_ = server_.BaseURL();
  EXPECT_EQ(client_->SignInURL(),
            server_.BaseURL() + "/auth/login?client=desktop");
}

TEST_F(SignInTest, ExchangeSendsTheTrimmedTicketAndSavesTheSession) {
  server_.Route(
      "POST", kExchange,
      Reply{200, R"({"status":200,"data":{"sessionToken":"tok","user":)"
                 R"({"id":"u1","email":"a@b.in"},"tenant":{"id":"t1",)"
                 R"("name":"Acme"},"expiresAt":"later"}})"});

  Result<Session> s =
      client_->ExchangeTicket(Context::Background(), "  tkt-1\n");

  ASSERT_OK(s);
  EXPECT_EQ(s->SessionToken, "tok");
  EXPECT_EQ(s->User.Email, "a@b.in");
  EXPECT_EQ(s->Tenant.Name, "Acme");
  EXPECT_FALSE(s->SavedAt.IsZero());
  // Equality covers SavedAt, which Store::Save stamps on its own copy. The client therefore has to
  // return the session as stored, not the one it decoded.
  EXPECT_EQ(store_->Current(), *s);
  const RecordedRequest req = server_.Requests().at(0);
  EXPECT_EQ(req.body, R"({"ticket":"tkt-1"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_FALSE(req.HasHeader("Authorization"));
}

TEST(DecodeSessionTest, BothShapesAndTheirFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string token;  // expected, when no error
    std::string error;  // expected prefix, when failing
  };
  // Data of another kind, such as the string "x", is passed over and the top-level token "d" is
  // used. A top-level token of the wrong type is different: 7 gives a type error, not the
  // missing-token one.
  const Case cases[] = {
      {"wrapped", R"({"data":{"sessionToken":"a"}})", "a", ""},
      {"bare", R"({"sessionToken":"b","user":{"id":"u"}})", "b", ""},
      {"empty token in data, token at the top",
       R"({"data":{"sessionToken":""},"sessionToken":"c"})", "c", ""},
      {"data of another kind", R"({"data":"x","sessionToken":"d"})", "d", ""},
      {"no token anywhere", R"({"data":{"user":{}}})", "",
       "sign-in response missing session token"},
      {"not JSON", "<html>", "", "unexpected sign-in response: "},
      {"a list", "[]", "", "unexpected sign-in response: "},
      {"token of the wrong type", R"({"sessionToken":7})", "",
       "unexpected sign-in response: json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Session> s = decodeSession(c.body);
    if (c.error.empty()) {
      ASSERT_OK(s);
      EXPECT_EQ(s->SessionToken, c.token);
    } else {
      ASSERT_FALSE(s.ok());
      // Only the start is compared, because the rest is the JSON reader's own wording.
      EXPECT_THAT(s.error().text(), StartsWith(c.error));
    }
  }
}

TEST_F(SignInTest, ExchangeFailuresLeaveTheEarlierSession) {
  SignIn("old");
  struct Case {
    const char* name;
    std::string ticket;
    Reply reply;
    std::string error;
  };
  // The blank ticket is only spaces and a tab, so trimming leaves nothing to send. A list of
  // messages is joined with "; ", and an empty body falls back to the status line.
  const Case cases[] = {
      {"blank ticket", " \t ", Reply{}, "empty sign-in ticket"},
      {"message", "t", Reply{400, R"({"message":"ticket expired"})"},
       "ticket expired"},
      {"message list", "t", Reply{400, R"({"message":["a","b"]})"}, "a; b"},
      {"status line", "t", Reply{502, "", "text/plain"}, "502 Bad Gateway"},
      {"missing token", "t", Reply{200, R"({"data":{}})"},
       "sign-in response missing session token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the answer for the same path. The route is set for the blank ticket as
    // well, so a request sent by mistake would be counted below.
    server_.Route("POST", kExchange, c.reply);
    Result<Session> s =
        client_->ExchangeTicket(Context::Background(), c.ticket);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(store_->Current().SessionToken, "old");
  }
  // The blank ticket never reached the server.
  EXPECT_EQ(server_.Requests().size(), 4u);

  // Nothing is expected to listen on local port 1, so the connection itself fails. The text after
  // the prefix depends on the system and is not compared.
  base_url_ = "http://127.0.0.1:1/";
  Result<Session> s = client_->ExchangeTicket(Context::Background(), "t");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(),
              StartsWith("could not reach the server to complete sign-in: "));
}

TEST_F(SignInTest, ExchangeReportsAFailedSave) {
  server_.Route("POST", kExchange, Reply{200, R"({"sessionToken":"new"})"});
  // A folder under the temporary file's name makes the store's atomic write fail, after the
  // exchange itself has succeeded.
  std::filesystem::create_directory(dir_.path() / "session.json.tmp");
  Result<Session> s = client_->ExchangeTicket(Context::Background(), "t");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(),
              StartsWith("signed in, but saving the session failed: "));
  // The token "new" did arrive, but Save makes a session current only after its file is written,
  // so the user stays signed out.
  EXPECT_FALSE(store_->Current().LoggedIn());
}

TEST(ExtractRedirectURLTest, FirstNonEmptyInOrder) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A null "data" is skipped and the top level is used, but a wrong type inside "data" spoils the
  // whole answer: with redirectTo 5 the result is "", although a top-level redirectUrl of "d" is
  // there.
  const Case cases[] = {
      {R"({"data":{"redirectTo":"a","redirectUrl":"b"},"redirectTo":"c"})",
       "a"},
      {R"({"data":{"redirectUrl":"b"},"redirectTo":"c","redirectUrl":"d"})",
       "b"},
      {R"({"data":{},"redirectTo":"c","redirectUrl":"d"})", "c"},
      {R"({"redirectUrl":"https://x/bye"})", "https://x/bye"},
      {R"({"data":null,"redirectUrl":"d"})", "d"},
      {R"({"data":{"redirectTo":5},"redirectUrl":"d"})", ""},
      {R"({"ok":true})", ""},
      {"[]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(extractRedirectURL(c.body), c.want);
  }
}

TEST_F(SignInTest, LogoutAlwaysForgetsTheSession) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // The second case carries the same address as the first, but with status 500 it is not passed
  // on. The local session is forgotten in both.
  const Case cases[] = {
      {"redirect", Reply{200, R"({"redirectUrl":"https://k/bye"})"},
       "https://k/bye"},
      {"server error", Reply{500, R"({"redirectUrl":"https://k/bye"})"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed on each round, since the logout of the round before has emptied the store.
    SignIn("tok");
    server_.Route("POST", kLogout, c.reply);
    EXPECT_EQ(client_->Logout(Context::Background()), c.want);
    EXPECT_FALSE(store_->Current().LoggedIn());
    EXPECT_FALSE(std::filesystem::exists(store_->Path()));
    // The last recorded request is this round's logout; earlier rounds are still in the list.
    const RecordedRequest req = server_.Requests().back();
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
    // No JSON content type: the request has no body.
    EXPECT_NE(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, "");
  }

  // Unreachable service, and no session at all: nothing to report either.
  SignIn("tok");
  base_url_ = "http://127.0.0.1:1/";
  EXPECT_EQ(client_->Logout(Context::Background()), "");
  EXPECT_FALSE(store_->Current().LoggedIn());
  const size_t sent = server_.Requests().size();
  EXPECT_EQ(client_->Logout(Context::Background()), "");
  EXPECT_EQ(server_.Requests().size(), sent);
}

TEST_F(SignInTest, AuthorizedDoCarriesTheTokenAndPassesAnswersBack) {
  SignIn("tok");
  // The route is the full path as the server receives it, while the call below passes only the
  // part after "/api/v1/".
  server_.Route("PATCH", "/api/v1/companies/c1",
                Reply{403, R"({"message":"not yours"})"});
  // Counts runs of the body maker, which must be called exactly once for the one request sent.
  int made = 0;
  Result<net::Response> r =
      client_->AuthorizedDo(Context::Background(), "PATCH", "companies/c1",
                            [&]() -> Result<std::string> {
                              ++made;
                              return std::string(R"({"a":1})");
                            });
  ASSERT_OK(r);
  // A 403 comes back as an ordinary response for the caller to read. It must not end the session
  // the way a 401 does, which the LoggedIn check below confirms.
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(made, 1);
  const RecordedRequest req = server_.Requests().at(0);
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_TRUE(store_->Current().LoggedIn());

  // The body maker fails before anything goes out: its error comes back unchanged, and the request
  // count stays at 1, from the PATCH above.
  Result<net::Response> refused = client_->AuthorizedDo(
      Context::Background(), "POST", "companies",
      []() -> Result<std::string> { return Error("no body today"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "no body today");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SignInTest, A401SignsOutAndLaterCallsSendNothing) {
  SignIn("tok");
  server_.Route("GET", "/api/v1/companies", Reply{401, ""});

  Result<net::Response> r =
      client_->AuthorizedDo(Context::Background(), "GET", "companies");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "session expired, please sign in again");
  EXPECT_TRUE(Is(r.error(), ErrSessionExpired));
  EXPECT_FALSE(store_->Current().LoggedIn());
  EXPECT_FALSE(std::filesystem::exists(store_->Path()));

  // The 401 emptied the store, so this call finds no token and stops with the other error. The
  // server still has only the first request.
  r = client_->AuthorizedDo(Context::Background(), "GET", "companies");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotSignedIn));
  EXPECT_EQ(r.error().text(), "not signed in");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SignInTest, A401ForAnEarlierSessionKeepsTheNewOne) {
  SignIn("old");
  // The handler runs while the client waits for its answer, so the new session is saved after
  // "old" was sent and before the 401 is seen. A clear tied to the sent token, as in
  // Store::ClearIfCurrent, then finds "new" and leaves it.
  server_.Route("GET", "/api/v1/companies", [&](const RecordedRequest&) {
    // The user signs in again while the old token's request is out.
    Session fresh;
    fresh.SessionToken = "new";
    EXPECT_OK(store_->Save(fresh));
    return Reply{401, ""};
  });
  Result<net::Response> r =
      client_->AuthorizedDo(Context::Background(), "GET", "companies");
  ASSERT_FALSE(r.ok());
  // The caller is still told that the session expired, because its own request was refused, even
  // though a newer session is in place.
  EXPECT_TRUE(Is(r.error(), ErrSessionExpired));
  EXPECT_EQ(store_->Current().SessionToken, "new");
}

}  // namespace
}  // namespace korvane::auth
