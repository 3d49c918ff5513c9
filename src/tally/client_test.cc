/*
 * Checks the client's retries, pauses, dead window, deadlines and messages, mostly without a
 * network. The fixture keeps real settings in a temporary directory and builds clients over a
 * scripted transport, which replays prepared outcomes and records each call, so tests can count
 * attempts and inspect deadlines. The last test runs the default transport and a Gateway against a
 * local HTTP server.
 */
#include "tally/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "core/log.h"
#include "tally/client_internal.h"
#include "tally/gateway.h"
#include "tally/requests.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally {
namespace {

using namespace std::chrono_literals;

// A body that mayResend accepts, so Send may use all its attempts on it.
const std::string kExport =
    collection(kCompaniesName, "", "Company", kCompaniesFetch);

// Answers from a script, one entry per call: an error, or a status and a
// body. Records what each call saw.
class ScriptedHttp : public net::HttpClient {
 public:
  // A set err wins over status and body. The defaults describe a successful, empty answer.
  struct Step {
    std::optional<Error> err;
    int status = 200;
    std::string body;
  };
  struct Call {
    std::string url;
    std::optional<Context::Clock::time_point> deadline;
    std::string content_type;
  };

  explicit ScriptedHttp(std::vector<Step> steps)
      : steps_(steps.begin(), steps.end()) {}

  // The client sends through Stream alone; this override is here because the interface asks for
  // it.
  Result<net::Response> Do(const Context&, const net::Request&) override {
    return Error("not used");
  }

  // Follows the order the client relies on: head first, then data. A refused head still returns as
  // a success, which lets the client report the status itself. The body arrives as one chunk, even
  // when empty, and a scripted error comes before any data, so such an attempt counts as
  // undelivered.
  Result<net::Response> Stream(
      const Context& ctx, const net::Request& req,
      const std::function<bool(const net::Response&)>& on_head,
      const std::function<bool(std::string_view)>& on_data) override {
    // Recorded before the script is consulted, so a call beyond its end is counted too.
    // Content-Type is the one header the client adds, hence index 0.
    calls.push_back({req.url, ctx.Deadline(),
                     req.headers.empty() ? "" : req.headers[0].second});
    if (steps_.empty()) return Error("script ran out");
    Step step = steps_.front();
    steps_.pop_front();
    if (step.err) return *step.err;
    net::Response head;
    head.status = step.status;
    if (on_head && !on_head(head)) return head;
    if (!on_data(step.body)) return Error("stopped", net::kAborted);
    return head;
  }

  std::vector<Call> calls;

 private:
  std::deque<Step> steps_;
};

// Carries both the kind and the words of a reset connection; either would be enough for
// connectionLost.
ScriptedHttp::Step Lost() {
  return {
      Error("Post \"http://127.0.0.1:9000/\": read tcp 127.0.0.1:1->"
            "127.0.0.1:9000: read: connection reset by peer",
            net::kConnectionLost)};
}
ScriptedHttp::Step Refused() {
  return {
      Error("Post \"http://127.0.0.1:9000/\": dial tcp 127.0.0.1:9000: "
            "connect: connection refused",
            net::kConnectionRefused)};
}
ScriptedHttp::Step Ok(std::string body) { return {std::nullopt, 200, body}; }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogToStderr(false);
    Result<std::unique_ptr<config::Store>> store =
        config::Store::Open(dir_.path() / "settings.json");
    ASSERT_OK(store);
    store_ = std::move(store).value();
    // Gives each test a known address, which the expected messages spell out.
    SetHost("127.0.0.1", 9000);
  }
  void TearDown() override { SetLogToStderr(true); }

  // Also works after a client has been built, because the client asks the store for the address at
  // every send.
  void SetHost(const std::string& host, int port) {
    config::Settings s = store_->Current();
    s.TallyHost = host;
    s.TallyPort = port;
    ASSERT_OK(store_->Save(s));
  }

  // A client over the script, with pauses of 1 ms and 10 ms so that the
  // log shows which entry was used.
  std::unique_ptr<Client> Scripted(std::vector<ScriptedHttp::Step> steps,
                                   std::chrono::milliseconds dead = 1h) {
    auto http = std::make_unique<ScriptedHttp>(std::move(steps));
    // Taken before ownership moves into the client, so http_ is valid only as long as that client
    // lives.
    http_ = http.get();
    ClientTimings t;
    t.pauses = {1ms, 10ms};
    // The default of one hour keeps an open window from expiring in the middle of a test.
    t.dead_window = dead;
    return std::make_unique<Client>(*store_, std::move(http), t);
  }

  // Declared before store_, so the directory outlives the store that keeps its file there.
  testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  ScriptedHttp* http_ = nullptr;
};

// The refusal comes at attempt index 0, where worthRetrying says no, so one call is made although
// three are allowed.
TEST_F(ClientTest, RefusedFirstAttemptIsNotRetried) {
  auto client = Scripted({Refused()});
  Result<std::string> r = client->Send(Context::Background(), kExport);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(http_->calls.size(), 1u);
  EXPECT_EQ(r.error().text(),
            "could not reach Tally at http://127.0.0.1:9000/. Is Tally running "
            "with the gateway enabled on that port? Post "
            "\"http://127.0.0.1:9000/\": dial tcp 127.0.0.1:9000: connect: "
            "connection refused");
  EXPECT_TRUE(Is(r.error(), net::kConnectionRefused));
  // A refusal is not a dropped connection and must leave the window closed.
  EXPECT_FALSE(client->recentlyDead().has_value());
  EXPECT_EQ(http_->calls[0].content_type, "text/xml; charset=ISO-8859-1");
}

TEST_F(ClientTest, DroppedConnectionsAreRetriedWithThePauses) {
  LogCapture log;
  auto client = Scripted({Lost(), Lost(), Ok("<ENVELOPE>ok\x01</ENVELOPE>")});
  Result<std::string> r = client->Send(Context::Background(), kExport);
  ASSERT_OK(r);
  // The control character \x01 in the scripted answer is removed by the final cleaning.
  EXPECT_EQ(*r, "<ENVELOPE>ok</ENVELOPE>");
  ASSERT_EQ(log.Lines().size(), 2u) << log.Text();
  // The first pause is entry 0 (1 ms) and the second is entry 1 (10 ms); the log is where the
  // choice shows.
  EXPECT_EQ(log.Lines()[0], "tally: request failed (" + Lost().err->text() +
                                ") \u2014 waiting 1ms, then attempt 2 of 3");
  EXPECT_NE(log.Lines()[1].find("waiting 10ms, then attempt 3 of 3"),
            std::string::npos);
  EXPECT_FALSE(client->recentlyDead().has_value());
}

// The same refusal that ends a first attempt is retried here, because it comes at index 1, after a
// drop.
TEST_F(ClientTest, LostThenRefusedGetsAThirdAttempt) {
  auto client = Scripted({Lost(), Refused(), Ok("x")});
  EXPECT_OK(client->Send(Context::Background(), kExport));
  EXPECT_EQ(http_->calls.size(), 3u);
}

// The third drop exhausts the attempts, and only then is the window opened, for 50 ms. The fourth
// step must stay unused until the window has passed.
TEST_F(ClientTest, ThreeDropsOpenTheDeadWindow) {
  auto client = Scripted({Lost(), Lost(), Lost(), Ok("back")}, 50ms);
  Result<std::string> r = client->Send(Context::Background(), kExport);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with(
      "Tally dropped the connection part-way through this request. It did "
      "not recover after 3 attempts. From our side"))
      << r.error().text();
  // The user's message must still be recognisable as a lost connection after wrapping.
  EXPECT_TRUE(connectionLost(r.error()));

  // While dead: no contact, and no attempts sentence.
  Result<std::string> dead = client->Send(Context::Background(), kExport);
  ASSERT_FALSE(dead.ok());
  // Still three calls: the second send was answered from the remembered error.
  EXPECT_EQ(http_->calls.size(), 3u);
  EXPECT_TRUE(dead.error().text().starts_with(
      "Tally dropped the connection part-way through this request. From our "
      "side that looks like tally.exe crashing or being closed, not a "
      "settings problem \u2014 the same port answered the requests just "
      "before this one. Check the machine running Tally for a TallyPrime "
      "error box, and check Tally is still open. Post"))
      << dead.error().text();

  // Once the window has passed Tally is asked again. (Waits for the state,
  // not for a time.)
  while (client->recentlyDead()) std::this_thread::sleep_for(5ms);
  Result<std::string> back = client->Send(Context::Background(), kExport);
  ASSERT_OK(back);
  EXPECT_EQ(*back, "back");
}

TEST_F(ClientTest, OneShotSendsNeitherRetryNorCheckTheWindow) {
  auto client = Scripted({Lost(), Ok("fresh")});
  // Opens the window by hand. The sends below pass false for both may_resend and check_dead, so
  // they reach the transport regardless.
  client->markDead(*Lost().err);
  EXPECT_FALSE(
      client->SendWith(Context::Background(), kExport, {false, false}).ok());
  EXPECT_TRUE(client->recentlyDead().has_value()) << "left to the caller";
  Result<std::string> r =
      client->SendWith(Context::Background(), kExport, {false, false});
  ASSERT_OK(r);
  EXPECT_FALSE(client->recentlyDead().has_value()) << "a success closes it";
  EXPECT_FALSE(mayResend("<ENVELOPE><TALLYREQUEST>Import</TALLYREQUEST>"));
  EXPECT_FALSE(mayResend(
      "<TALLYREQUEST>Export</TALLYREQUEST><IMPORTDATA></IMPORTDATA>"));
  EXPECT_TRUE(mayResend(kExport));
}

// Covers the three cases of the cap: no deadline gets 20 minutes, 5 minutes is kept, and 24 hours
// is cut to 20 minutes.
TEST_F(ClientTest, DeadlinesAreCappedAtTheLongestSend) {
  auto client = Scripted({Ok("a"), Ok("b"), Ok("c")});
  const auto before = Context::Clock::now();
  ASSERT_OK(client->Send(Context::Background(), kExport));
  auto [five, cancel5] = WithTimeout(Context::Background(), 5min);
  ASSERT_OK(client->Send(five, kExport));
  auto [day, cancel_day] = WithTimeout(Context::Background(), 24h);
  ASSERT_OK(client->Send(day, kExport));
  ASSERT_EQ(http_->calls.size(), 3u);
  ASSERT_TRUE(http_->calls[0].deadline && http_->calls[2].deadline);
  // The exact deadline is unknown, so it is bounded by clock readings taken before and after the
  // send.
  EXPECT_GE(*http_->calls[0].deadline, before + 20min);
  EXPECT_LE(*http_->calls[0].deadline, Context::Clock::now() + 20min);
  // Equality shows that a shorter deadline is passed on as it is, not computed again.
  EXPECT_EQ(http_->calls[1].deadline, five.Deadline());
  EXPECT_LE(*http_->calls[2].deadline, Context::Clock::now() + 20min);
  cancel5();
  cancel_day();
}

TEST_F(ClientTest, CancelDuringThePauseReturnsTheContextError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto http = std::make_unique<ScriptedHttp>(
      std::vector<ScriptedHttp::Step>{Lost(), Ok("never")});
  ClientTimings t;
  // A pause of one hour means the test can only finish quickly if the cancel interrupts the wait.
  t.pauses = {1h};
  Client client(*store_, std::move(http), t);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Result<std::string> r = client.Send(ctx, kExport);
  stopper.join();
  ASSERT_FALSE(r.ok());
  // The context's own text, without the advice about Tally that describeSendFailure would add.
  EXPECT_EQ(r.error().text(), "context canceled");
}

TEST_F(ClientTest, ClassificationByKindAndByWords) {
  // No kind is set here, so the words alone must decide.
  EXPECT_TRUE(
      connectionLost(Error("wsarecv: An existing connection was "
                           "forcibly closed by the remote host.")));
  // The text "y: x" holds none of the words, so this passes only if the kind survives wrapping.
  EXPECT_TRUE(connectionLost(Wrapf(Error("x", net::kConnectionLost), "y: {}")));
  // The capital N checks that the text is lowered before it is compared.
  EXPECT_TRUE(connectionRefused(Error("No connection could be made because")));
  EXPECT_TRUE(isTimeout(Error(kDeadlineExceeded)));
  EXPECT_TRUE(isTimeout(Error("i/o", net::kTimeout)));
  // The same error at index 0 and then 1 shows that a refusal is judged by its position.
  EXPECT_FALSE(worthRetrying(*Refused().err, 0));
  EXPECT_TRUE(worthRetrying(*Refused().err, 1));
  EXPECT_FALSE(worthRetrying(Error("something else"), 1));
  const Error timed =
      describeSendFailure("http://h:1/", Error(kDeadlineExceeded), 1);
  EXPECT_EQ(timed.text(),
            "Tally accepted this request and did not answer it in time. It is "
            "running and reachable at http://h:1/ \u2014 it is busy or unable "
            "to build this particular response. context deadline exceeded");
  EXPECT_TRUE(Is(timed, kDeadlineExceeded));
}

TEST_F(ClientTest, EndpointBracketsIPv6Hosts) {
  SetHost("::1", 9001);
  auto client = Scripted({});
  EXPECT_EQ(client->endpoint(), "http://[::1]:9001/");
  SetHost("tally-pc", 9000);
  EXPECT_EQ(client->endpoint(), "http://tally-pc:9000/");
}

// Input that is not valid UTF-8 is read as single bytes, so 0xE9 becomes c3 a9. In the UTF-16
// case, 0xD83D and 0xDE00 combine to U+1F600, and the lone 0xD800 becomes U+FFFD.
TEST(SanitizeTallyResponseTest, Encodings) {
  EXPECT_EQ(sanitizeTallyResponse("caf\xe9\x01"), "caf\xc3\xa9");
  // Tab, CR, LF and 0x7F stay while other control characters go. The literal is split because "b"
  // would otherwise be read as another hex digit of \x7f.
  EXPECT_EQ(sanitizeTallyResponse("a\x01\x1f\t\r\n\x7f"
                                  "b"),
            "a\t\r\n\x7f"
            "b");
  EXPECT_EQ(sanitizeTallyResponse("caf\xc3\xa9"), "caf\xc3\xa9");
  // UTF-16 with a byte-order mark, both orders; a surrogate pair; a lone
  // surrogate; a NUL that is then dropped.
  EXPECT_EQ(
      sanitizeTallyResponse(std::string("\xff\xfe<\0\xe9\0\x3d\xd8\x00\xde"
                                        "\0\xd8\0\0",
                                        14)),
      "<\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");
  // The explicit length is needed because the text contains NUL bytes, at which a plain C string
  // would end.
  EXPECT_EQ(sanitizeTallyResponse(std::string("\xfe\xff\0<\0\xe9", 6)),
            "<\xc3\xa9");
  EXPECT_EQ(sanitizeTallyResponse(""), "");
}

// Over a real socket: an HTTP 500 is one attempt with its own text, an
// ISO-8859-1 answer comes back as UTF-8, and a closed port is refused.
TEST_F(ClientTest, OverARealSocket) {
  httplib::Server server;
  std::atomic<int> hits = 0;  // Counted on the server's threads.
  server.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    if (req.body.find("GsgFail") != std::string::npos) {
      res.status = 500;
      res.set_content("boom", "text/plain");
      return;
    }
    res.set_content("<ENVELOPE><COMPANY NAME=\"Caf\xe9\"/></ENVELOPE>",
                    "text/xml");
  });
  // The port is bound before the thread starts, so its number is known and no fixed port can
  // clash.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  SetHost("127.0.0.1", port);
  ClientTimings t;
  t.pauses = {1ms};
  // A null transport makes the client build its default one, so real HTTP is exercised here.
  Client client(*store_, nullptr, t);
  Gateway gateway(client);

  Result<std::string> failed = client.Send(
      Context::Background(), collection("GsgFail", "", "Company", "NAME"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "tally gateway returned HTTP 500 from http://127.0.0.1:" +
                std::to_string(port) + "/");
  // Three attempts were allowed, so a single hit shows that an HTTP status error is not retried.
  EXPECT_EQ(hits, 1);

  Result<std::vector<Company>> companies =
      gateway.GetCompanies(Context::Background());
  ASSERT_OK(companies);
  ASSERT_EQ(companies->size(), 1u);
  EXPECT_EQ((*companies)[0].Name, "Caf\xc3\xa9");
  EXPECT_TRUE(gateway.Reachable(Context::Background()));
  EXPECT_TRUE(client.PortOpen(Context::Background()));

  // stop() makes listen_after_bind return; without it the join would wait forever. Once the thread
  // has ended the port is closed, which the refusal below needs.
  server.stop();
  thread.join();
  Result<std::string> refused = client.Send(Context::Background(), kExport);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with(
      "could not reach Tally at http://127.0.0.1:" + std::to_string(port) +
      "/. Is Tally running"))
      << refused.error().text();
  EXPECT_FALSE(client.PortOpen(Context::Background()));
}

}  // namespace
}  // namespace korvane::tally
