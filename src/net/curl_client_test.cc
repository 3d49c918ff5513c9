/*
 * Runs the client made by NewCurlClient, and TcpPortOpen, against real sockets on 127.0.0.1.
 * TestServer supplies well-formed HTTP answers from handlers that a test registers before Start,
 * while RawServer sends fixed bytes and ClosedPort finds a port that refuses connections. Each
 * server takes a port chosen by the system and runs its accept loop on its own thread, which its
 * destructor stops and joins. The tests then check results by status, headers and body, and
 * failures by error kind and, for some, by their text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "net/http_client.h"

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

// An httplib server on an ephemeral loopback port, stopped at scope end.
class TestServer {
 public:
  TestServer() {
    // Binding here rather than in Start makes url() valid as soon as the object exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.set_keep_alive_timeout(1);
  }
  ~TestServer() {
    server_.stop();
    // Without a call to Start there is no thread to join; a started one must be joined, as
    // destroying a joinable std::thread ends the program.
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  // Call it once, after the handlers are registered. It returns only when the server loop reports
  // itself running.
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

// A raw TCP listener that answers each connection with `reply` and closes,
// for failures an HTTP server library will not produce.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which asks the system for a free port; getsockname
    // then reads back the one it chose, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    // Started last, since the thread uses the listening socket at once. It serves one connection
    // at a time.
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // A connection accepted during shutdown is closed unanswered; a failed accept ends the
        // loop as well.
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        (void)!write(c, reply_.data(), reply_.size());
        close(c);
      }
    });
  }
  ~RawServer() {
    // Set before the shutdown that wakes a blocked accept, so that the thread leaves its loop
    // instead of serving again. The join comes last because the thread reads these members until
    // it returns.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The socket is bound but never listens, so once it is closed a connection to its port is refused.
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

TEST(CurlClientTest, PostsBodyAndReadsStatusHeadersBody) {
  TestServer s;
  s.server().Post("/echo", [](const httplib::Request& req,
                              httplib::Response& res) {
    res.status = 202;
    // Request headers are echoed as response headers so that the test can see what the client
    // really sent. An absent one comes back as empty text.
    res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Seen-Expect", req.get_header_value("Expect"));
    res.set_content("got:" + req.body, "text/plain");
  });
  s.Start();
  auto client = NewCurlClient({.keep_alive = false});
  Request req{"POST", s.url("/echo"), {{"Content-Type", "text/xml"}},
              std::string(2 << 20, 'x')};  // Large enough to tempt Expect.
  auto res = client->Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->status_line, "202 Accepted");
  EXPECT_EQ(res->Header("x-seen-type"), "text/xml");
  EXPECT_EQ(res->Header("X-Seen-Expect"), "");
  // The handler puts the 4 bytes of "got:" before the 2097152 sent, so 2097156 must return.
  EXPECT_EQ(res->body.size(), 4u + (2 << 20));

  // No content type given: none is sent.
  auto bare = client->Do(Context::Background(), {"POST", s.url("/echo"), {}, "x"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Header("X-Seen-Type"), "");

  // A line break in a header value is refused before anything is sent.
  auto injected = client->Do(
      Context::Background(),
      {"POST", s.url("/echo"), {{"x-sync-key", "k\r\nX-Evil: 1"}}, "x"});
  ASSERT_FALSE(injected);
  EXPECT_TRUE(Is(injected.error(), kBadURL));
}

TEST(CurlClientTest, StreamsBodyInChunksAndStopsAtHead) {
  TestServer s;
  s.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(1 << 20, 'y'), "text/plain");
  });
  s.Start();
  auto client = NewCurlClient({});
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
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(total, 1u << 20);
  // More than one call shows that the 1 MiB body was handed over in pieces, not gathered first.
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(res->body.empty());

  auto stopped = client->Stream(
      Context::Background(), {"GET", s.url("/big"), {}, ""},
      [](const Response&) { return false; },
      [](std::string_view) { return true; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);

  // No head callback is given here. Refusing a chunk is an error, unlike refusing the head above,
  // which counts as success.
  auto aborted = client->Stream(
      Context::Background(), {"GET", s.url("/big"), {}, ""}, nullptr,
      [](std::string_view) { return false; });
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(Is(aborted.error(), kAborted));
}

TEST(CurlClientTest, ClassifiesTransportFailures) {
  auto client = NewCurlClient({.keep_alive = false});
  // Kept in a variable because a second call could return another port, and the URL and the
  // expected text must agree.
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

  // An empty reply closes the connection before any status line.
  RawServer nothing("");
  auto eof = client->Do(Context::Background(), {"POST", nothing.url(), {}, "x"});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), kConnectionLost)) << eof.error().text();
  EXPECT_NE(eof.error().text().find("EOF"), std::string::npos);

  // The head promises 1000 bytes but only the 10 of the body text follow, so the connection ends
  // 990 short. The error must then say "unexpected EOF".
  RawServer partial(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<ENVELOPE>");
  auto cut = client->Do(Context::Background(), {"POST", partial.url(), {}, "x"});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), kConnectionLost)) << cut.error().text();
  EXPECT_NE(cut.error().text().find("unexpected EOF"), std::string::npos);
}

TEST(CurlClientTest, ContextDeadlineAndCancelEndSilentTransfers) {
  std::atomic<bool> release{false};  // Outlives the server's handlers.
  TestServer s;
  s.server().Post("/hang", [&](const httplib::Request&, httplib::Response& res) {
    // Waits at most 500 times 10 ms, 5 s in all, but notices release within about 10 ms, so the
    // server's shutdown need not sit out the full wait.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  s.Start();
  auto client = NewCurlClient({.keep_alive = false});

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto timed = client->Do(ctx, {"POST", s.url("/hang"), {}, "x"});
  cancel();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), kTimeout));
  EXPECT_TRUE(Is(timed.error(), kDeadlineExceeded)) << timed.error().text();

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel2] {
    // The pause lets the request get under way, so that the cancel meets a transfer in progress.
    std::this_thread::sleep_for(50ms);
    c();
  });
  // The server would answer after 5 s; a cancel that did not reach the
  // transfer would show up as a success here.
  auto canceled = client->Do(ctx2, {"POST", s.url("/hang"), {}, "x"});
  // Joined before the assertion, because a failing ASSERT returns from the test and would destroy
  // a joinable thread.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), kCanceled)) << canceled.error().text();
  release = true;

  auto overall = NewCurlClient({.keep_alive = false, .overall_timeout = 100ms});
  // Set back so that this request hangs too. Its context has no deadline, which leaves the
  // client's own 100 ms limit to end it.
  release = false;
  auto limited = overall->Do(Context::Background(), {"POST", s.url("/hang"), {}, "x"});
  // Freed before the assertions, so that an early return does not leave the server waiting for its
  // handler.
  release = true;
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), kTimeout));
  EXPECT_NE(limited.error().text().find("Client.Timeout exceeded"),
            std::string::npos);
}

TEST(CurlClientTest, TcpPortOpen) {
  TestServer s;
  s.Start();
  const std::string url = s.url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // No handler is registered, as opening the TCP connection is enough.
  EXPECT_TRUE(TcpPortOpen(Context::Background(), "127.0.0.1", port, 2000ms));
  EXPECT_FALSE(
      TcpPortOpen(Context::Background(), "127.0.0.1", ClosedPort(), 2000ms));
}

}  // namespace
}  // namespace korvane::net
