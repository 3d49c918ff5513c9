/*
 * Drives the sync client against a real HTTP server on the loopback address and compares both what
 * arrived on the wire and what the client returned with fixed expectations. In the fixture tests a
 * reply is routed first, a client is made and called, and the recorded requests are read
 * afterwards. The client asks for its base URL through a callback over a string in the fixture, so
 * assigning that string redirects it, even to a port where nothing listens. Other tests call the
 * helpers directly and pin down error texts, message extraction and the composition of idempotency
 * keys byte by byte.
 */
#include "cloud/sync_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include "cloud/sync_client_internal.h"
#include "cloud/test_server.h"
#include "config/settings.h"
#include "core/context.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::cloud {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;
using testing::TestServer;

// Every known field differs from its default, so one that the reader drops shows up in the
// comparison. The unknown "extra" object checks that fields the client has no use for are skipped
// without spoiling the rest.
constexpr char kOkBatch[] =
    R"({"status":200,"message":"ok","data":{"batchId":"b-1","received":2,)"
    R"("upserted":1,"duplicate":true,"failed":1,"failures":["no tallyGuid"],)"
    R"("extra":{"ignored":[1,2]}}})";

// Blocks a handler until the test lets it go (bounded, so a failing test
// cannot hang the server's shutdown). Held by shared_ptr in the handler: the
// server may run the handler only after the test body has returned.
class Gate {
 public:
  // wait_for tests the flag before it sleeps, so a gate opened early lets the handler straight
  // through. Its result is ignored: after 20 seconds the handler simply goes on and answers.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }
  // Once open, the gate stays open; a test that needs to block again needs a new one.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Member order matters: server_ must be declared before base_url_, whose initializer asks the
// running server for its port. Destruction goes the other way, so the server is stopped last.
class SyncClientTest : public ::testing::Test {
 protected:
  // The callback captures the fixture and reads base_url_ when called, so a client already made
  // follows a later change of the string. It must not outlive the fixture.
  Client NewClient(Client::Options options = {}) {
    return Client(
        http_, [this] { return base_url_; }, options);
  }

  TestServer server_;
  std::string base_url_ = server_.BaseURL();
  std::shared_ptr<net::HttpClient> http_ = NewSyncHTTPClient();
};

// The key has the shape that hash40 produces, 40 lower-case hex digits. The number of items
// matters as well: the test of unreadable answers expects exactly these two to be counted as
// received.
VouchersBatch TwoVouchers() {
  VouchersBatch b;
  b.IdempotencyKey = "0123456789abcdef0123456789abcdef01234567";
  b.Cursor = "17";
  b.Items.resize(2);
  b.Items[0].TallyGUID = "v1";
  b.Items[1].TallyGUID = "v2";
  return b;
}

TEST_F(SyncClientTest, UploadPostsTheBatchWithItsKeyAndReadsTheResult) {
  server_.Route("POST", "/api/v1/sync/vouchers", Reply{200, kOkBatch});
  const VouchersBatch batch = TwoVouchers();

  Result<SyncBatchResult> r =
      NewClient().UploadVouchers(Context::Background(), "sk-1", batch);

  ASSERT_OK(r);
  EXPECT_EQ(*r, (SyncBatchResult{"b-1", 2, 1, true, 1, {"no tallyGuid"}}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-sync-key"), "sk-1");
  // The expected body comes from the encoder itself, so this shows that the bytes are sent
  // unchanged; it says nothing about what the encoding looks like.
  EXPECT_EQ(reqs[0].body, EncodeBatch(batch).value());
}

// A single client makes all the calls, so a URL remembered from an earlier one would send a later
// request to the wrong place.
TEST_F(SyncClientTest, EachUploadGoesToItsPathAndBaseURLIsReadEveryTime) {
  Client client = NewClient();
  const Context ctx = Context::Background();
  struct Case {
    std::string path;
    std::function<Result<SyncBatchResult>()> call;
  };
  // The lambdas hold the client and the context by reference, which works because they are called
  // before this test returns.
  const std::vector<Case> cases = {
      {"sync/ledgers", [&] { return client.UploadLedgers(ctx, "k", {}); }},
      {"sync/groups", [&] { return client.UploadGroups(ctx, "k", {}); }},
      {"sync/stock-items",
       [&] { return client.UploadStockItems(ctx, "k", {}); }},
      {"sync/voucher-types",
       [&] { return client.UploadVoucherTypes(ctx, "k", {}); }},
      {"sync/cost-centres",
       [&] { return client.UploadCostCentres(ctx, "k", {}); }},
      {"sync/vouchers", [&] { return client.UploadVouchers(ctx, "k", {}); }},
      {"sync/outstanding",
       [&] { return client.UploadOutstanding(ctx, "k", {}); }},
      {"sync/financials",
       [&] { return client.UploadFinancials(ctx, "k", {}); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    // Alternate between a base with and without its trailing slash.
    base_url_ = server_.BaseURL() + (i % 2 ? "/" : "");
    // The routed path has one slash at the join whichever base is in use. For i = 1 the base ends
    // in "/api/v1/" and the request must still arrive at "/api/v1/sync/groups"; a doubled slash
    // would miss the route, get a 404 and fail ASSERT_OK. The 201 also shows that success is not
    // limited to 200.
    server_.Route("POST", "/api/v1/" + cases[i].path,
                  Reply{201, R"({"data":{"upserted":3}})"});
    Result<SyncBatchResult> r = cases[i].call();
    ASSERT_OK(r);
    EXPECT_EQ(r->Upserted, 3);
    EXPECT_EQ(server_.Requests().back().path, "/api/v1/" + cases[i].path);
  }

  // A changed setting applies to the very next request.
  TestServer other;
  other.Route("POST", "/api/v1/sync/ledgers", Reply{200, "{}"});
  base_url_ = other.BaseURL();
  ASSERT_OK(client.UploadLedgers(ctx, "k", {}));
  EXPECT_EQ(other.Requests().size(), 1u);
}

// Checks the link from the settings store to the client: saving a new URL is enough to move an
// existing client to another server.
TEST(SyncClientSettingsTest, FollowsTheSettingsStore) {
  korvane::testing::TempDir dir;
  auto store = config::Store::Open(dir.path() / "settings.json");
  ASSERT_OK(store);
  TestServer first, second;
  for (TestServer* s : {&first, &second}) {
    s->Route("GET", "/api/v1/sync/cursors", Reply{200, "{}"});
  }
  // Built before either URL has been saved, so the address cannot have been fixed at construction.
  Client client(NewSyncHTTPClient(), BaseURLFromSettings(**store));

  for (TestServer* s : {&first, &second}) {
    // Starts from the current settings, so that the save changes the URL and nothing else.
    config::Settings settings = (*store)->Current();
    settings.APIBaseURL = s->BaseURL();
    ASSERT_OK((*store)->Save(settings));
    ASSERT_OK(client.GetCursors(Context::Background(), "k"));
    EXPECT_EQ(s->Requests().size(), 1u);
  }
  // Looked at again after the loop: a count still at 1 means the second round did not go to the
  // first server.
  EXPECT_EQ(first.Requests().size(), 1u);
}

// A success status settles the matter for an upload: if the body cannot be read, the call still
// succeeds and the result is filled in from the number of items sent.
TEST_F(SyncClientTest, UnreadableSuccessAnswerCountsTheItemsAsReceived) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"empty body", Reply{200, ""}},
      {"not JSON", Reply{200, "<html>ok</html>", "text/html"}},
      {"data of the wrong type", Reply{200, R"({"data":"done"})"}},
      {"a field of the wrong type", Reply{200, R"({"data":{"upserted":"2"}})"}},
      {"an envelope field of the wrong type",
       Reply{200, R"({"status":"ok","data":{"upserted":2}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing the same method and path again replaces the earlier reply, so the cases can share
    // one server.
    server_.Route("POST", "/api/v1/sync/vouchers", c.reply);
    Result<SyncBatchResult> r =
        NewClient().UploadVouchers(Context::Background(), "k", TwoVouchers());
    ASSERT_OK(r);
    // Received is 2 because two vouchers were sent; the rest stays at its defaults. In the last
    // case data.upserted is a well-formed 2, yet 0 is expected: one field of the wrong type, here
    // the envelope's status, discards everything that was read.
    EXPECT_EQ(*r, (SyncBatchResult{"", 2, 0, false, 0, {}}));
  }

  server_.Route("POST", "/api/v1/sync/financials", Reply{204, ""});
  Result<SyncBatchResult> fin =
      NewClient().UploadFinancials(Context::Background(), "k", {});
  ASSERT_OK(fin);
  // A financials batch has no item list and counts as a single item.
  EXPECT_EQ(fin->Received, 1);
}

// An upload with an empty key is still sent, but without the header rather than with an empty one,
// and the server's 401 decides. ReportEvent differs: it refuses an empty key before sending.
TEST_F(SyncClientTest, EmptySyncKeySendsNoHeaderAndRejectionIsRecognised) {
  server_.Route("POST", "/api/v1/sync/ledgers",
                Reply{401, R"({"status":401,"message":"missing sync key"})"});

  Result<SyncBatchResult> r =
      NewClient().UploadLedgers(Context::Background(), "", {});

  ASSERT_FALSE(r.ok());
  // The sentinel is found inside the wrapping error, so callers can test for a rejected key
  // without comparing texts.
  EXPECT_TRUE(Is(r.error(), ErrSyncKeyRejected));
  EXPECT_EQ(r.error().text(),
            "sync key rejected by the cloud: cloud returned 401: missing sync "
            "key");
  EXPECT_FALSE(server_.Requests().at(0).HasHeader("x-sync-key"));
}

TEST(EnsureOKTest, StatusesAndMessages) {
  struct Case {
    int status;
    std::string status_line;
    std::string body;
    std::string want;  // "" means success
    bool rejected;
  };
  // A non-empty message from the body wins; an empty body, HTML or an empty message falls back to
  // the status line, which is why the number appears twice in "cloud returned 404: 404 Not Found".
  // A body is ignored on success, as the 299 row shows, and a redirect such as 302 is a failure.
  const Case cases[] = {
      {200, "200 OK", "", "", false},
      {299, "299 Whatever", "garbage", "", false},
      {500, "500 Internal Server Error", R"({"message":["a","b"]})",
       "cloud returned 500: a; b", false},
      {404, "404 Not Found", "<html>nope</html>",
       "cloud returned 404: 404 Not Found", false},
      {502, "502 Bad Gateway", "", "cloud returned 502: 502 Bad Gateway",
       false},
      {400, "400 Bad Request", R"({"message":""})",
       "cloud returned 400: 400 Bad Request", false},
      {403, "403 Forbidden", R"({"message":"key revoked"})",
       "sync key rejected by the cloud: cloud returned 403: key revoked", true},
      {401, "401 Unauthorized", "",
       "sync key rejected by the cloud: cloud returned 401: 401 Unauthorized",
       true},
      {302, "302 Found", R"({"Message":"moved"})", "cloud returned 302: moved",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    net::Response resp;
    resp.status = c.status;
    resp.status_line = c.status_line;
    resp.body = c.body;
    Status s = ensureOK(resp);
    // Success rows stop here, since the checks below read s.error(), which needs a failed status.
    if (c.want.empty()) {
      EXPECT_OK(s);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(Is(s.error(), ErrSyncKeyRejected), c.rejected);
  }
}

// An empty result means that the body holds no usable message, and it is what makes ensureOK turn
// to the status line.
TEST(ExtractMessageTest, TextListOrNothing) {
  struct Case {
    std::string body;
    std::string want;
  };
  // List elements are joined with "; ", and numbers among them are written in short form: 1000000
  // becomes 1e+06 while 42 stays 42. Outside a list a number yields nothing, as the row with 12
  // shows. The key matches in any letter case.
  const Case cases[] = {
      {R"({"message":"name is required"})", "name is required"},
      {R"({"message":["a","b"]})", "a; b"},
      {R"({"message":["too big",1000000,2.5,42]})", "too big; 1e+06; 2.5; 42"},
      {R"({"message":[]})", ""},
      {R"({"MESSAGE":"any case"})", "any case"},
      {R"({"message":{"text":"x"}})", ""},
      {R"({"message":12})", ""},
      {R"({"error":"x"})", ""},
      {R"(["message"])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(extractMessage(c.body), c.want);
  }
}

TEST_F(SyncClientTest, FailuresOfAnUpload) {
  // A failure status travels the real wire with its status line.
  server_.Route("POST", "/api/v1/sync/groups", Reply{404, "no", "text/plain"});
  Result<SyncBatchResult> r =
      NewClient().UploadGroups(Context::Background(), "k", {});
  ASSERT_FALSE(r.ok());
  // No path is put in front of an error made from the server's answer, unlike the transport
  // failure at the end of this test.
  EXPECT_EQ(r.error().text(), "cloud returned 404: 404 Not Found");

  // An encoding failure is returned as it is, before anything is sent.
  LedgersBatch bad;
  bad.Items = {{"g", "L"}};
  bad.Items[0].OpeningBalance = std::numeric_limits<double>::quiet_NaN();
  // The 404 upload above has already been recorded, so the check compares with this count and not
  // with zero.
  const size_t sent = server_.Requests().size();
  r = NewClient().UploadLedgers(Context::Background(), "k", bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(server_.Requests().size(), sent);

  // A transport failure names the path.
  // Nothing listens on port 1, and no ephemeral port can take it over.
  base_url_ = "http://127.0.0.1:1/api/v1";
  r = NewClient().UploadLedgers(Context::Background(), "k", {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(),
              StartsWith("failed to upload batch to sync/ledgers: "));
  // The cause stays reachable behind the added path, so a refused connection can be recognised by
  // kind as well as by text.
  EXPECT_TRUE(Is(r.error(), net::kConnectionRefused)) << r.error().text();
}

// The handler holds back its answer, so it is the 100 ms deadline of the caller's context that has
// to end the call.
TEST_F(SyncClientTest, UploadEndsWithTheCallersContext) {
  auto gate = std::make_shared<Gate>();
  server_.Route("POST", "/api/v1/sync/vouchers", [gate](const auto&) {
    gate->Wait();
    return Reply{200, kOkBatch};
  });
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  Result<SyncBatchResult> r =
      NewClient().UploadVouchers(ctx, "k", TwoVouchers());
  cancel();
  // Opened before the assertions: a failing ASSERT leaves the test at once, and the server's
  // shutdown would then wait for the handler until the gate times out.
  gate->Open();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(),
              StartsWith("failed to upload batch to sync/vouchers: "));
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().text();
}

// Entries with an empty type or an empty ID are left out, so "ledgers" is absent from the map and
// not mapped to "". For a repeated type the later entry wins: "vouchers" arrives with 10 and then
// 12, and 12 remains. An unknown field such as "future" is ignored.
TEST_F(SyncClientTest, GetCursorsMapsTypesToIDs) {
  server_.Route(
      "GET", "/api/v1/sync/cursors",
      Reply{200,
            R"({"data":{"companyId":"c1","cursors":[)"
            R"({"entityType":"vouchers","lastAlterId":"10","lastCount":3},)"
            R"({"entityType":"ledgers","lastAlterId":""},)"
            R"({"entityType":"","lastAlterId":"5"},)"
            R"({"entityType":"vouchers","lastAlterId":"12"},)"
            R"({"entityType":"groups","lastAlterId":"7","future":true}]}})"});

  auto r = NewClient().GetCursors(Context::Background(), "sk");

  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"vouchers", "12"},
                                                    {"groups", "7"}}));
  const auto req = server_.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("x-sync-key"), "sk");
  // The content type is sent with this GET too, although its body is empty.
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "");
}

// Unlike an upload, a 200 answer that cannot be decoded is an error here. An ID given as the
// number 5 in place of the text "5" fails the whole call and does not just drop that entry.
TEST_F(SyncClientTest, GetCursorsFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want_prefix;
    bool rejected;
  };
  const Case cases[] = {
      {"rejected key", Reply{403, R"({"message":"bad key"})"},
       "sync key rejected by the cloud: cloud returned 403: bad key", true},
      {"not JSON", Reply{200, "oops", "text/plain"},
       "decoding cursors: ", false},
      {"id as a number",
       Reply{200,
             R"({"data":{"cursors":[{"entityType":"v","lastAlterId":5}]}})"},
       "decoding cursors: json: cannot unmarshal number", false},
      {"cursors not a list", Reply{200, R"({"data":{"cursors":{}}})"},
       "decoding cursors: json: cannot unmarshal object", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("GET", "/api/v1/sync/cursors", c.reply);
    auto r = NewClient().GetCursors(Context::Background(), "sk");
    ASSERT_FALSE(r.ok());
    // Just the beginning is compared, because the decoder's own details follow the prefix.
    EXPECT_THAT(r.error().text(), StartsWith(c.want_prefix));
    EXPECT_EQ(Is(r.error(), ErrSyncKeyRejected), c.rejected);
  }

  // A request that gets no answer carries the "failed to read sync cursors" prefix, whereas the
  // 403 above comes back with ensureOK's text alone.
  base_url_ = "http://127.0.0.1:1/api/v1";
  auto r = NewClient().GetCursors(Context::Background(), "sk");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("failed to read sync cursors: "));
}

TEST_F(SyncClientTest, ReportEventPostsTheEvent) {
  server_.Route("POST", "/api/v1/sync/events", Reply{202, ""});
  Client client = NewClient();

  ASSERT_OK(client.ReportEvent(Context::Background(), "sk", "SYNC_FAILED",
                               "Tally <down>", ""));
  const auto req = server_.Requests().at(0);
  EXPECT_EQ(req.body,
            R"({"event":"SYNC_FAILED","message":"Tally \u003cdown\u003e"})");
  EXPECT_EQ(req.Header("x-sync-key"), "sk");

  // Without a key nothing is sent: the request count below is still the 1 left by the first
  // report.
  Status no_key =
      client.ReportEvent(Context::Background(), "", "SYNC_RECOVERED", "", "");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().text(), "no sync key: company is not provisioned");
  EXPECT_EQ(server_.Requests().size(), 1u);

  // Replaces the 202 route, so the same client now meets a rejection, which must be recognisable
  // just as it is for uploads.
  server_.Route("POST", "/api/v1/sync/events",
                Reply{403, R"({"message":"revoked"})"});
  Status rejected = client.ReportEvent(Context::Background(), "sk",
                                       "SYNC_RECOVERED", "", "d");
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(Is(rejected.error(), ErrSyncKeyRejected));
}

// The background context brings no deadline, so the 100 ms event_timeout from the options is what
// has to end the call while the gate is shut.
TEST_F(SyncClientTest, ReportEventHasItsOwnDeadline) {
  auto gate = std::make_shared<Gate>();
  server_.Route("POST", "/api/v1/sync/events", [gate](const auto&) {
    gate->Wait();
    return Reply{200, "{}"};
  });
  Status s =
      NewClient({.event_timeout = std::chrono::milliseconds(100)})
          .ReportEvent(Context::Background(), "sk", "SYNC_FAILED", "m", "d");
  // Again opened ahead of the assertions, so that an early exit does not leave the handler
  // waiting.
  gate->Open();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), StartsWith("could not report SYNC_FAILED: "));
  EXPECT_TRUE(Is(s.error(), kDeadlineExceeded)) << s.error().text();
}

TEST(IdempotencyKeyTest, KnownDigestsAndComposition) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223b00361a3.
  EXPECT_EQ(hash40("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a3");
  // The four parts are joined with "|" in this order; a different separator or order would change
  // the keys.
  EXPECT_EQ(IdempotencyKeyFor("financials", "Acme", "20240401-20250331", "x"),
            hash40("financials|Acme|20240401-20250331|x"));

  std::vector<LedgerDTO> items = {{"g1", "Cash"}, {"g2", "Bank"}};
  // The 3 goes in as decimal text and is independent of the number of items, of which there are
  // two here.
  EXPECT_EQ(IdempotencyKeyForItems("ledgers", "Acme", 3,
                                   std::span<const LedgerDTO>(items)),
            hash40("ledgers|Acme|3|" +
                   EncodeItems(std::span<const LedgerDTO>(items)).value()));
  // A text given in place of items is hashed in its JSON form, so the quotes around outstanding-17
  // are part of the input.
  EXPECT_EQ(
      IdempotencyKeyForItems("outstanding-none", "Acme", 0, "outstanding-17"),
      hash40(R"(outstanding-none|Acme|0|"outstanding-17")"));

  // An item list that cannot be encoded hashes as an empty list text.
  items[0].ClosingBalance = std::numeric_limits<double>::infinity();
  // The failure is not reported: a key still comes back, made from the other three parts and
  // ending at the last bar.
  EXPECT_EQ(IdempotencyKeyForItems("ledgers", "Acme", 3,
                                   std::span<const LedgerDTO>(items)),
            hash40("ledgers|Acme|3|"));
}

TEST(IdempotencyKeyTest, StableAndSensitiveToEveryInput) {
  std::vector<VoucherDTO> base(2);
  base[0].TallyGUID = "v1";
  base[0].Entries = std::vector<VoucherEntryDTO>{{"l", "L", "Dr", 100}};
  base[1].TallyGUID = "v2";
  auto key = [](std::string_view entity, std::string_view company,
                int64_t chunk, const std::vector<VoucherDTO>& items) {
    return IdempotencyKeyForItems(entity, company, chunk,
                                  std::span<const VoucherDTO>(items));
  };
  const std::string k = key("vouchers", "Acme", 0, base);
  ASSERT_EQ(k.size(), 40u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same inputs must give the same key again, or a repeated upload could not be matched with
  // the first one.
  EXPECT_EQ(key("vouchers", "Acme", 0, base), k);

  // These are full copies, so every variant departs from the base in one respect and the base
  // itself stays as it was.
  auto amount = base;
  (*amount[0].Entries)[0].Amount = 100.01;
  auto second = base;
  second[1].Narration = "x";
  auto null_entries = base;
  // A reset list is encoded as "entries":null, while the base has a list of one entry.
  null_entries[0].Entries.reset();
  auto fewer = base;
  fewer.pop_back();
  const std::string others[] = {
      key("vouchers", "Acme", 1, base),
      key("ledgers", "Acme", 0, base),
      key("vouchers", "Acme2", 0, base),
      key("vouchers", "Acme", 0, amount),
      key("vouchers", "Acme", 0, second),
      key("vouchers", "Acme", 0, null_entries),
      key("vouchers", "Acme", 0, fewer),
  };
  // The variants are compared with the base key and not with one another.
  for (const std::string& other : others) EXPECT_NE(other, k);
}

}  // namespace
}  // namespace korvane::cloud
