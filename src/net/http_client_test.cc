#include "net/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "testing/loopback.h"
#include "testing/status_matchers.h"

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

// An httplib server on an ephemeral loopback port, stopped at scope end.
class TestServer {
 public:
  TestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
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
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Reads one request from `fd`: its head, then as many body bytes as its
// Content-Length gives (reading everything matters: closing a socket with
// unread input resets the connection). Returns what was read; less when
// the peer closes first.
std::string ReadRequest(int fd) {
  std::string got;
  char buf[4096];
  auto more = [&] {
    ssize_t n = read(fd, buf, sizeof buf);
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

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A raw TCP listener on loopback that hands each connection, one at a time,
// to `serve` and closes it afterwards: for answers an HTTP server library
// will not produce.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve)
      : serve_(std::move(serve)) {
    fd_ = testing::ListenLoopback(8, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        conn_ = c;
        serve_(c);
        conn_ = -1;
        close(c);
      }
    });
  }
  // Answers each connection with `reply` once the request head is in.
  explicit RawServer(std::string reply)
      : RawServer([reply = std::move(reply)](int c) {
          ReadRequest(c);
          SendAll(c, reply);
        }) {}
  ~RawServer() {
    stop_ = true;
    if (int c = conn_; c >= 0) shutdown(c, SHUT_RDWR);  // Ends a silent serve.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds each connection open without a word until the client closes it.
void Silent(int c) {
  char buf[4096];
  while (read(c, buf, sizeof buf) > 0) {
  }
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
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

TEST(HttpClientTest, ClassifiesAnswersThatAreNotHTTPOrTooLarge) {
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 250; ++i) {
    many_headers += fmt::format("X-{}: {}\r\n", i, std::string(1000, 'h'));
  }
  const std::string_view kNotHTTPText =
      "net/http: HTTP/1.x transport connection broken: malformed HTTP "
      "response";
  struct Case {
    std::string_view name;
    std::string reply;
    const Sentinel* kind;
    std::string text;  // After `Post "<url>": `.
  };
  const Case cases[] = {
      {"no status line", "hello\r\n\r\n", &kNotHTTP, std::string(kNotHTTPText)},
      {"another protocol's greeting", "SSH-2.0-OpenSSH_9.2\r\n", &kNotHTTP,
       std::string(kNotHTTPText)},
      {"status code out of range", "HTTP/1.1 2000 OK\r\n\r\n", &kNotHTTP,
       std::string(kNotHTTPText)},
      {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxx",
       &kNotHTTP, std::string(kNotHTTPText)},
      {"one huge header line",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(150 << 10, 'h') + "\r\n\r\n",
       &kAnswerTooLarge,
       "net/http: server response headers exceeded 102400 bytes; aborted"},
      {"many headers", many_headers + "\r\n", &kAnswerTooLarge,
       "net/http: server response headers exceeded 204800 bytes; aborted"},
  };
  auto client = NewHttpClient({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s(c.reply);
    auto res = client->Do(Context::Background(), {"POST", s.url(), {}, "x"});
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), *c.kind)) << res.error().text();
    EXPECT_EQ(res.error().text(), "Post \"" + s.url() + "\": " + c.text);
  }

  // A scheme the client does not speak is still a bad URL, although
  // libcurl reports it with the same code as an HTTP/0.9 answer.
  RawServer s("hello\r\n\r\n");
  const std::string ftp = "ftp://127.0.0.1" + s.url().substr(16);
  auto res = client->Do(Context::Background(), {"GET", ftp, {}, ""});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kBadURL)) << res.error().text();
  EXPECT_FALSE(Is(res.error(), kNotHTTP));
}

TEST(HttpClientTest, ExceptionsFromTheReaderDoNotCrossLibcurl) {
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

TEST(HttpClientTest, ReusesIdleConnectionsWithinTheClientsLimits) {
  struct Case {
    std::string_view name;
    ClientOptions options;
    std::chrono::milliseconds pause;
    bool reused;
  };
  const Case cases[] = {
      {"keep-alive", {}, 0ms, true},
      {"keep-alive off", {.keep_alive = false}, 0ms, false},
      {"no idle connection kept", {.max_idle_connections = 0}, 0ms, false},
      {"idle past its time", {.idle_connection_timeout = 1ms}, 20ms, false},
  };
  PortEchoServer s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewHttpClient(c.options);
    auto first = client->Do(Context::Background(), {"GET", s.url(), {}, ""});
    std::this_thread::sleep_for(c.pause);
    auto second = client->Do(Context::Background(), {"GET", s.url(), {}, ""});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body == second->body, c.reused)
        << first->body << " then " << second->body;
  }
}

TEST(HttpClientTest, KeepsNoMoreIdleConnectionsThanAllowed) {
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
    fd_ = testing::ListenLoopback(0, port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    for (int& c : fillers_) {
      c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ~FullListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int fillers_[4] = {};
};

TEST(HttpClientTest, ConnectPhasesEndAtTheirOwnLimits) {
  FullListener full;
  RawServer silent(Silent);
  const std::string hangs_url =
      "https://127.0.0.1:" + std::to_string(full.port()) + "/";
  struct Case {
    std::string_view name;
    std::string url;
    std::chrono::milliseconds connect, handshake;
    std::string want;
  };
  const Case cases[] = {
      {"TCP connect hangs", hangs_url, 50ms, 20s,
       "Get \"" + hangs_url + "\": dial tcp 127.0.0.1:" +
           std::to_string(full.port()) + ": i/o timeout"},
      {"TLS handshake stalls", silent.url("https"), 20s, 50ms,
       "Get \"" + silent.url("https") + "\": net/http: TLS handshake timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewHttpClient(
        {.connect_timeout = c.connect, .tls_handshake_timeout = c.handshake});
    // The context bounds the test should a limit not work; it is shorter
    // than the other phase's limit, which must not be the one that ends it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto res = client->Do(ctx, {"GET", c.url, {}, ""});
    cancel();
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kTimeout));
    EXPECT_FALSE(Is(res.error(), kDeadlineExceeded));
    EXPECT_EQ(res.error().text(), c.want);
  }

  // Plain HTTP has no handshake: a silent server is bounded by the
  // context alone.
  auto client = NewHttpClient({.tls_handshake_timeout = 50ms});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto plain = client->Do(ctx, {"GET", silent.url(), {}, ""});
  cancel();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), kDeadlineExceeded)) << plain.error().text();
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
  RawServer s([&](int c) {
    std::string request = ReadRequest(c);  // No "100 Continue" is sent.
    {
      std::lock_guard lock(mu);
      seen = std::move(request);
    }
    SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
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
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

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
  RawServer proxy([&](int c) {
    std::string request = ReadRequest(c);
    {
      std::lock_guard lock(mu);
      proxied.push_back(request.substr(0, request.find("\r\n")));
    }
    SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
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
  EXPECT_EQ(proxied,
            std::vector<std::string>{"GET http://connector.example/ HTTP/1.1"});
}

TEST(HttpClientTest, TcpPortOpen) {
  TestServer s;
  s.Start();
  const std::string url = s.url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_TRUE(TcpPortOpen(Context::Background(), "127.0.0.1", port, 2000ms));
  EXPECT_FALSE(
      TcpPortOpen(Context::Background(), "127.0.0.1", ClosedPort(), 2000ms));
}

}  // namespace
}  // namespace korvane::net
