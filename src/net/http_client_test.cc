#include "net/http_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "net/test_system.h"
#include "testing/status_matchers.h"

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
namespace sys = test_system;
using sys::Socket;

// An httplib server on an ephemeral loopback port, stopped at scope end.
class TestServer {
 public:
  // `host`: the loopback address to listen on, "127.0.0.1" or "::1".
  explicit TestServer(std::string host = "127.0.0.1")
      : host_(host.find(':') == std::string::npos ? host : "[" + host + "]") {
    port_ = server_.bind_to_any_port(host);
    server_.set_keep_alive_timeout(1);
  }
  ~TestServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  void Start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  bool listening() const { return port_ > 0; }
  std::string url(const std::string& path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }

 private:
  const std::string host_;  // As a URL has it.
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Reads one request from `fd`: its head, then as many body bytes as its
// Content-Length gives (reading everything matters: closing a socket with
// unread input resets the connection). Returns what was read; less when
// the peer closes first.
std::string ReadRequest(Socket fd) {
  std::string got;
  char buf[4096];
  auto more = [&] {
    const std::ptrdiff_t n = sys::Receive(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (!more()) return got;
  }
  const size_t body_at = got.find("\r\n\r\n") + 4;
  size_t length = 0;
  if (size_t p = got.find("Content-Length: "); p < body_at) {
    length = std::stoul(got.substr(p + 16));
  }
  while (got.size() < body_at + length && more()) {
  }
  return got;
}

// A raw TCP listener on loopback that hands each connection, one at a time,
// to `serve` and closes it afterwards: for answers an HTTP server library
// will not produce.
class RawServer {
 public:
  explicit RawServer(std::function<void(Socket)> serve)
      : serve_(std::move(serve)) {
    fd_ = sys::ListenLoopback(8, port_);
    thread_ = std::thread([this] {
      for (;;) {
        Socket c = sys::Accept(fd_);
        if (c == sys::kNoSocket || stop_) {
          if (c != sys::kNoSocket) sys::Close(c);
          return;
        }
        conn_ = c;
        serve_(c);
        conn_ = sys::kNoSocket;
        sys::Close(c);
      }
    });
  }
  // Answers each connection with `reply` once the request head is in.
  explicit RawServer(std::string reply)
      : RawServer([reply = std::move(reply)](Socket c) {
          ReadRequest(c);
          sys::SendAll(c, reply);
        }) {}
  ~RawServer() {
    stop_ = true;
    // Ends a silent serve.
    if (Socket c = conn_; c != sys::kNoSocket) sys::Shutdown(c);
    sys::Shutdown(fd_);
    sys::Close(fd_);
    thread_.join();
  }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  std::function<void(Socket)> serve_;
  Socket fd_ = sys::kNoSocket;
  int port_ = 0;
  std::atomic<Socket> conn_{sys::kNoSocket};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds each connection open without a word until the client closes it.
void Silent(Socket c) {
  char buf[4096];
  while (sys::Receive(c, buf, sizeof buf) > 0) {
  }
}

// A loopback port nothing listens on (any more).
int ClosedPort() {
  int port = 0;
  sys::Close(sys::ListenLoopback(1, port));
  return port;
}

TEST(HttpClientTest, PostsBodyAndReadsStatusHeadersBody) {
  TestServer s;
  s.server().Post(
      "/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 202;
        res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
        res.set_header("X-Seen-Expect", req.get_header_value("Expect"));
        res.set_content("got:" + req.body, "text/plain");
      });
  s.Start();
  auto client = NewHttpClient({.keep_alive = false});
  Request req{"POST",
              s.url("/echo"),
              {{"Content-Type", "text/xml"}},
              std::string(2 << 20, 'x')};  // Large enough to tempt Expect.
  auto res = client->Do(Context::Background(), req);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->status_line, "202 Accepted");
  EXPECT_EQ(res->Header("x-seen-type"), "text/xml");
  EXPECT_EQ(res->Header("X-Seen-Expect"), "");
  EXPECT_EQ(res->body.size(), 4u + (2 << 20));

  // No content type given: none is sent.
  auto bare =
      client->Do(Context::Background(), {"POST", s.url("/echo"), {}, "x"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Header("X-Seen-Type"), "");

  // A line break in a header value is refused before anything is sent.
  auto injected = client->Do(
      Context::Background(),
      {"POST", s.url("/echo"), {{"x-sync-key", "k\r\nX-Evil: 1"}}, "x"});
  ASSERT_FALSE(injected);
  EXPECT_TRUE(Is(injected.error(), kBadURL));
}

TEST(HttpClientTest, SendsAnyMethodWithItsBodyAndTheUserAgent) {
  TestServer s;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_header("X-Agent", req.get_header_value("User-Agent"));
    const bool get = req.method == "GET" || req.method == "HEAD";
    res.set_content(get ? "twelve bytes" : req.body, "text/plain");
  };
  s.server().Get("/", echo).Put("/", echo).Patch("/", echo).Delete("/", echo);
  s.Start();
  auto client = NewHttpClient({.user_agent = "korvane-test/1"});
  for (std::string method : {"PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    auto res = client->Do(Context::Background(),
                          {method, s.url(), {}, "body of " + method});
    ASSERT_OK(res);
    EXPECT_EQ(res->Header("X-Method"), method);
    EXPECT_EQ(res->Header("X-Agent"), "korvane-test/1");
    EXPECT_EQ(res->body, "body of " + method);
  }

  // The answer to HEAD gives the length of a body it does not carry.
  auto head = client->Do(Context::Background(), {"HEAD", s.url(), {}, ""});
  ASSERT_OK(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "12");
  EXPECT_EQ(head->body, "");

  auto anonymous =
      NewHttpClient({})->Do(Context::Background(), {"GET", s.url(), {}, ""});
  ASSERT_OK(anonymous);
  EXPECT_EQ(anonymous->Header("X-Agent"), "");
  EXPECT_EQ(anonymous->body, "twelve bytes");
}

TEST(HttpClientTest, ReadsStatusLineAndHeadersInOrder) {
  auto client = NewHttpClient({});
  RawServer s(
      "HTTP/1.1 502 Bad Gateway\r\nX-A: 1\r\nx-b:  2 \r\nX-A: 3\r\n"
      "Content-Length: 2\r\n\r\nno");
  auto res = client->Do(Context::Background(), {"GET", s.url(), {}, ""});
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->status_line, "502 Bad Gateway");
  using ::testing::Pair;
  EXPECT_THAT(res->headers, ::testing::ElementsAre(
                                Pair("X-A", "1"), Pair("x-b", "2"),
                                Pair("X-A", "3"), Pair("Content-Length", "2")));
  EXPECT_EQ(res->Header("x-a"), "1");
  EXPECT_EQ(res->body, "no");

  // A status line with an empty reason gets the usual one.
  RawServer bare("HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n");
  auto not_found =
      client->Do(Context::Background(), {"GET", bare.url(), {}, ""});
  ASSERT_OK(not_found);
  EXPECT_EQ(not_found->status_line, "404 Not Found");
}

TEST(HttpClientTest, ReachesAnIPv6Address) {
  TestServer s("::1");
  if (!s.listening()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  s.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  s.Start();
  auto res = NewHttpClient({})->Do(Context::Background(),
                                   {"GET", s.url("/?q=1#part"), {}, ""});
  ASSERT_OK(res);
  EXPECT_EQ(res->body, s.url().substr(7, s.url().size() - 8));  // [::1]:port
}

TEST(HttpClientTest, StreamsBodyInChunksAndStopsAtHead) {
  TestServer s;
  s.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(1 << 20, 'y'), "text/plain");
  });
  s.Start();
  auto client = NewHttpClient({});
  size_t total = 0, chunks = 0;
  int seen_status = 0;
  auto res = client->Stream(
      Context::Background(), {"GET", s.url("/big"), {}, ""},
      [&](const Response& head) {
        seen_status = head.status;
        return true;
      },
      [&](std::string_view c) {
        total += c.size();
        ++chunks;
        return true;
      });
  ASSERT_OK(res);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(total, 1u << 20);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(res->body.empty());

  auto stopped = client->Stream(
      Context::Background(), {"GET", s.url("/big"), {}, ""},
      [](const Response&) { return false; },
      [](std::string_view) { return true; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);

  auto aborted =
      client->Stream(Context::Background(), {"GET", s.url("/big"), {}, ""},
                     nullptr, [](std::string_view) { return false; });
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(Is(aborted.error(), kAborted));
}

TEST(HttpClientTest, ClassifiesTransportFailures) {
  auto client = NewHttpClient({.keep_alive = false});
  const int closed = ClosedPort();
  auto refused = client->Do(
      Context::Background(),
      {"POST", "http://127.0.0.1:" + std::to_string(closed) + "/", {}, "x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kConnectionRefused));
  EXPECT_EQ(refused.error().text(),
            "Post \"http://127.0.0.1:" + std::to_string(closed) +
                "/\": dial tcp 127.0.0.1:" + std::to_string(closed) +
                ": connect: connection refused");

  RawServer nothing("");
  auto eof =
      client->Do(Context::Background(), {"POST", nothing.url(), {}, "x"});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), kConnectionLost)) << eof.error().text();
  EXPECT_NE(eof.error().text().find("EOF"), std::string::npos);

  RawServer partial(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<ENVELOPE>");
  auto cut =
      client->Do(Context::Background(), {"POST", partial.url(), {}, "x"});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), kConnectionLost)) << cut.error().text();
  EXPECT_NE(cut.error().text().find("unexpected EOF"), std::string::npos);
}

// An answer the client must refuse, with the error it must give.
struct RefusedAnswer {
  std::string_view name;
  std::string reply;
  const Sentinel* kind;
  std::string text;  // After `Post "<url>": `.
};

void ExpectRefused(HttpClient& client, const RefusedAnswer& c) {
  SCOPED_TRACE(c.name);
  RawServer s(c.reply);
  auto res = client.Do(Context::Background(), {"POST", s.url(), {}, "x"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), *c.kind)) << res.error().text();
  EXPECT_EQ(res.error().text(), "Post \"" + s.url() + "\": " + c.text);
}

TEST(HttpClientTest, ClassifiesAnswersThatAreNotHTTP) {
  const std::string kNotHTTPText =
      "net/http: HTTP/1.x transport connection broken: malformed HTTP "
      "response";
  const RefusedAnswer cases[] = {
      {"no status line", "hello\r\n\r\n", &kNotHTTP, kNotHTTPText},
      {"another protocol's greeting", "SSH-2.0-OpenSSH_9.2\r\n", &kNotHTTP,
       kNotHTTPText},
      {"status code out of range", "HTTP/1.1 2000 OK\r\n\r\n", &kNotHTTP,
       kNotHTTPText},
      {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxx",
       &kNotHTTP, kNotHTTPText},
  };
  auto client = NewHttpClient({});
  for (const RefusedAnswer& c : cases) ExpectRefused(*client, c);

  // A scheme the client does not speak is still a bad URL, although
  // libcurl reports it with the same code as an HTTP/0.9 answer.
  RawServer s("hello\r\n\r\n");
  const std::string ftp = "ftp://127.0.0.1" + s.url().substr(16);
  auto res = client->Do(Context::Background(), {"GET", ftp, {}, ""});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kBadURL)) << res.error().text();
  EXPECT_FALSE(Is(res.error(), kNotHTTP));
}

TEST(HttpClientTest, RefusesAnswerHeadsTooLarge) {
  if (sys::UnderWine()) {
    GTEST_SKIP() << "wine's WinHTTP reads at most 128000 bytes of an "
                    "answer's head and drops the rest without an error";
  }
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 250; ++i) {
    many_headers += fmt::format("X-{}: {}\r\n", i, std::string(1000, 'h'));
  }
  const RefusedAnswer cases[] = {
      {"one huge header line",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(150 << 10, 'h') + "\r\n\r\n",
       &kAnswerTooLarge,
       "net/http: server response headers exceeded 102400 bytes; aborted"},
      {"many headers", many_headers + "\r\n", &kAnswerTooLarge,
       "net/http: server response headers exceeded 204800 bytes; aborted"},
  };
  auto client = NewHttpClient({});
  for (const RefusedAnswer& c : cases) ExpectRefused(*client, c);
}

TEST(HttpClientTest, ExceptionsFromTheReaderLeaveTheClientUsable) {
  TestServer s;
  s.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("body", "text/plain");
  });
  s.Start();
  auto client = NewHttpClient({});
  const Request get{"GET", s.url(), {}, ""};

  // Running out of memory while taking the answer is an error of the
  // request; any other exception reaches the caller once the transfer is
  // cleaned up.
  auto starved =
      client->Stream(Context::Background(), get, nullptr,
                     [](std::string_view) -> bool { throw std::bad_alloc(); });
  ASSERT_FALSE(starved);
  EXPECT_TRUE(Is(starved.error(), kAnswerTooLarge)) << starved.error().text();
  EXPECT_THROW((void)client->Stream(Context::Background(), get, nullptr,
                                    [](std::string_view) -> bool {
                                      throw std::runtime_error("reader");
                                    }),
               std::runtime_error);

  auto after = client->Do(Context::Background(), get);
  ASSERT_OK(after);
  EXPECT_EQ(after->body, "body");
}

TEST(HttpClientTest, ContextDeadlineAndCancelEndSilentTransfers) {
  std::atomic<bool> release{false};  // Outlives the server's handlers.
  TestServer s;
  s.server().Post("/hang",
                  [&](const httplib::Request&, httplib::Response& res) {
                    for (int i = 0; i < 500 && !release; ++i)
                      std::this_thread::sleep_for(10ms);
                    res.set_content("late", "text/plain");
                  });
  s.Start();
  auto client = NewHttpClient({.keep_alive = false});

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto timed = client->Do(ctx, {"POST", s.url("/hang"), {}, "x"});
  cancel();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), kTimeout));
  EXPECT_TRUE(Is(timed.error(), kDeadlineExceeded)) << timed.error().text();

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel2] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // The server would answer after 5 s; a cancel that did not reach the
  // transfer would show up as a success here.
  auto canceled = client->Do(ctx2, {"POST", s.url("/hang"), {}, "x"});
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), kCanceled)) << canceled.error().text();
  release = true;

  auto overall = NewHttpClient({.keep_alive = false, .overall_timeout = 100ms});
  release = false;
  auto limited =
      overall->Do(Context::Background(), {"POST", s.url("/hang"), {}, "x"});
  release = true;
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), kTimeout));
  EXPECT_NE(limited.error().text().find("Client.Timeout exceeded"),
            std::string::npos);
}

// A server that answers each request with the client's port, which tells
// one connection from another.
class PortEchoServer {
 public:
  explicit PortEchoServer(int batch = 1) : batch_(batch) {
    s_.server().Get(
        "/", [this](const httplib::Request& req, httplib::Response& res) {
          // Answer only once `batch_` requests are in, so that each of them
          // holds its own connection meanwhile.
          std::unique_lock lock(mu_);
          ++arrived_;
          cv_.notify_all();
          cv_.wait_for(lock, 10s, [&] { return arrived_ % batch_ == 0; });
          res.set_content(std::to_string(req.remote_port), "text/plain");
        });
    s_.Start();
  }
  std::string url() const { return s_.url(); }

 private:
  const int batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;  // Guarded by mu_.
  // Last, so that it stops (and its handlers end) before what they use
  // goes away.
  TestServer s_;
};

// The client ports of `n` requests sent at once.
std::set<std::string> PortsOfConcurrentGets(HttpClient& client,
                                            const std::string& url, int n) {
  std::vector<std::string> ports(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto res = client.Do(Context::Background(), {"GET", url, {}, ""});
      ports[i] = res ? res->body : res.error().text();
    });
  }
  for (auto& t : threads) t.join();
  return {ports.begin(), ports.end()};
}

// Whether a client's second GET to `url`, `pause` after its first,
// reuses the first one's connection.
bool SecondGetReuses(const ClientOptions& options, const std::string& url,
                     std::chrono::milliseconds pause) {
  auto client = NewHttpClient(options);
  auto first = client->Do(Context::Background(), {"GET", url, {}, ""});
  std::this_thread::sleep_for(pause);
  auto second = client->Do(Context::Background(), {"GET", url, {}, ""});
  EXPECT_TRUE(first && second);
  if (!first || !second) return false;
  return first->body == second->body;
}

TEST(HttpClientTest, ReusesIdleConnectionsUnlessTold) {
  struct Case {
    std::string_view name;
    ClientOptions options;
    bool reused;
  };
  const Case cases[] = {
      {"keep-alive", {}, true},
      {"keep-alive off", {.keep_alive = false}, false},
      {"no idle connection kept", {.max_idle_connections = 0}, false},
  };
  PortEchoServer s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecondGetReuses(c.options, s.url(), 0ms), c.reused);
  }
}

TEST(HttpClientTest, ClosesConnectionsIdlePastTheirTime) {
  if (!sys::ClientLimitsIdleConnections()) {
    GTEST_SKIP() << "WinHTTP decides itself how long idle connections stay";
  }
  PortEchoServer s;
  EXPECT_FALSE(
      SecondGetReuses({.idle_connection_timeout = 1ms}, s.url(), 20ms));
}

TEST(HttpClientTest, KeepsNoMoreIdleConnectionsThanAllowed) {
  if (!sys::ClientLimitsIdleConnections()) {
    GTEST_SKIP() << "WinHTTP decides itself how many idle connections stay";
  }
  for (size_t max_idle : {1, 2}) {
    SCOPED_TRACE(max_idle);
    PortEchoServer s(/*batch=*/2);
    auto client = NewHttpClient({.max_idle_connections = max_idle});
    const std::set<std::string> before =
        PortsOfConcurrentGets(*client, s.url(), 2);
    const std::set<std::string> after =
        PortsOfConcurrentGets(*client, s.url(), 2);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    size_t reused = 0;
    for (const std::string& p : after) reused += before.count(p);
    EXPECT_EQ(reused, max_idle);
  }
}

// A loopback listener whose accept queue is full, so that a further
// connection attempt hangs: the kernel drops its SYNs.
class FullListener {
 public:
  FullListener() {
    fd_ = sys::ListenLoopback(0, port_);
    for (Socket& c : fillers_) c = sys::StartConnect(port_);
  }
  ~FullListener() {
    for (Socket c : fillers_) sys::Close(c);
    sys::Close(fd_);
  }
  int port() const { return port_; }

 private:
  Socket fd_ = sys::kNoSocket;
  int port_ = 0;
  Socket fillers_[4] = {};
};

// Expects a GET of `url` to end with `want` at the limit of one connection
// phase, well before the other phase's limit.
void ExpectPhaseTimeout(const std::string& url,
                        std::chrono::milliseconds connect,
                        std::chrono::milliseconds handshake,
                        const std::string& want) {
  auto client = NewHttpClient(
      {.connect_timeout = connect, .tls_handshake_timeout = handshake});
  // The context bounds the test should a limit not work; it is shorter
  // than the other phase's limit, which must not be the one that ends it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto res = client->Do(ctx, {"GET", url, {}, ""});
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kTimeout));
  EXPECT_FALSE(Is(res.error(), kDeadlineExceeded));
  EXPECT_EQ(res.error().text(), want);
}

TEST(HttpClientTest, TCPConnectEndsAtTheConnectLimit) {
  FullListener full;
  const std::string url =
      "https://127.0.0.1:" + std::to_string(full.port()) + "/";
  ExpectPhaseTimeout(url, 50ms, 20s,
                     "Get \"" + url + "\": dial tcp 127.0.0.1:" +
                         std::to_string(full.port()) + ": i/o timeout");
}

TEST(HttpClientTest, TLSHandshakeEndsAtItsOwnLimit) {
  RawServer silent(Silent);
  // Plain HTTP has no handshake: a silent server is bounded by the
  // context alone.
  auto client = NewHttpClient({.tls_handshake_timeout = 50ms});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto plain = client->Do(ctx, {"GET", silent.url(), {}, ""});
  cancel();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), kDeadlineExceeded)) << plain.error().text();

  if (sys::UnderWine()) {
    GTEST_SKIP() << "wine's WinHTTP reports the TCP connection open only "
                    "once the TLS handshake is done, so the two phases "
                    "cannot be told apart";
  }
  ExpectPhaseTimeout(
      silent.url("https"), 20s, 50ms,
      "Get \"" + silent.url("https") + "\": net/http: TLS handshake timeout");
}

TEST(HttpClientTest, ConnectLimitsDoNotCutAnAnswerThatIsSlowToCome) {
  // The connect limit is far shorter than the wait for the answer, on a new
  // connection and on a reused one.
  TestServer s;
  s.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(500ms);
    res.set_content("late", "text/plain");
  });
  s.Start();
  auto client =
      NewHttpClient({.connect_timeout = 200ms, .tls_handshake_timeout = 200ms});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto res = client->Do(Context::Background(), {"GET", s.url(), {}, ""});
    ASSERT_OK(res);
    EXPECT_EQ(res->body, "late");
  }
}

TEST(HttpClientTest, SendsTheBodyOfAnExpectContinueRequestWithoutAGoAhead) {
  std::mutex mu;
  std::string seen;  // Guarded by mu.
  RawServer s([&](Socket c) {
    std::string request = ReadRequest(c);  // No "100 Continue" is sent.
    {
      std::lock_guard lock(mu);
      seen = std::move(request);
    }
    sys::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto client = NewHttpClient({.expect_continue_timeout = 10ms});
  auto res =
      client->Do(Context::Background(),
                 {"POST", s.url(), {{"Expect", "100-continue"}}, "hello"});
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "ok");
  std::lock_guard lock(mu);
  EXPECT_NE(seen.find("Expect: 100-continue\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\nhello")) << seen;
}

// Sets an environment variable, or removes it (nullopt), for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    old_ = sys::GetEnv(name);
    sys::SetEnv(name, value);
  }
  ~ScopedEnv() { sys::SetEnv(name_, old_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, ProxyFromTheEnvironmentIsBypassedForLoopback) {
  TestServer direct;
  direct.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.Start();
  std::mutex mu;
  std::vector<std::string> proxied;  // Guarded by mu.
  RawServer proxy([&](Socket c) {
    std::string request = ReadRequest(c);
    {
      std::lock_guard lock(mu);
      proxied.push_back(request.substr(0, request.find("\r\n")));
    }
    sys::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  });
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  const std::string port = direct.url().substr(16);  // ":<port>/"
  struct Case {
    std::string url;
    std::string body;
  };
  const Case cases[] = {
      {"http://127.0.0.1" + port, "direct"},
      {"http://LocalHost" + port, "direct"},
      // Never resolved: the proxy answers for it.
      {"http://connector.example/", "proxy"},
  };
  auto client = NewHttpClient({.proxy_from_environment = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = client->Do(Context::Background(), {"GET", c.url, {}, ""});
    ASSERT_OK(res);
    EXPECT_EQ(res->body, c.body);
  }
  std::lock_guard lock(mu);
  // The default port may be spelt out or left implicit.
  EXPECT_THAT(proxied, ::testing::ElementsAre(::testing::AnyOf(
                           "GET http://connector.example/ HTTP/1.1",
                           "GET http://connector.example:80/ HTTP/1.1")));
}

TEST(HttpClientTest, NoProxyNamesHostsReachedDirectly) {
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  // 192.0.2.1, an address kept for documentation, answers nobody: a
  // request sent there directly fails, one sent through the proxy gets the
  // proxy's answer.
  struct Case {
    std::string no_proxy;
    bool proxied;
  };
  const Case cases[] = {
      {"", true},
      {"example.org, 192.0.2.1", false},
      {"192.0.2.0/24", false},
      {"*", false},
      {"192.0.3.0/24,.example.org", true},
  };
  auto client = NewHttpClient({.keep_alive = false,
                               .proxy_from_environment = true,
                               .connect_timeout = 200ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    ScopedEnv no_proxy("no_proxy", c.no_proxy);
    auto res =
        client->Do(Context::Background(), {"GET", "http://192.0.2.1/", {}, ""});
    EXPECT_EQ(res.ok() && res->body == "proxy", c.proxied)
        << (res ? res->body : res.error().text());
  }
}

TEST(HttpClientTest, TcpPortOpen) {
  TestServer s;
  s.Start();
  const std::string url = s.url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_TRUE(TcpPortOpen(Context::Background(), "127.0.0.1", port, 2000ms));
  EXPECT_FALSE(
      TcpPortOpen(Context::Background(), "127.0.0.1", ClosedPort(), 2000ms));

  // A connection that never opens ends at the limit, or at the context's
  // end, whichever is first.
  FullListener full;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      TcpPortOpen(Context::Background(), "127.0.0.1", full.port(), 100ms));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(TcpPortOpen(ctx, "127.0.0.1", full.port(), 20s));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace korvane::net
