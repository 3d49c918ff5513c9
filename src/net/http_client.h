// The HTTP client used for every outside service (Tally's gateway, the
// cloud). One interface with one implementation per system, chosen by the
// build and made by NewHttpClient: libcurl on POSIX systems, WinHTTP on
// Windows. Both give the same answers, error kinds and error texts; where
// one cannot honour an option, ClientOptions says so. Tests wrap a client
// to fail chosen calls. Thread-safe: one client may serve many tasks at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace korvane::net {

// Kinds of transport failure, recognised with Is(). The error's text reads
// like Go's net/http errors, for example
//   Post "http://localhost:9000/": dial tcp 127.0.0.1:9000: connect: connection
//   refused Post "http://localhost:9000/": read tcp ...: connection reset by
//   peer Post "http://localhost:9000/": unexpected EOF
// A transfer ended by its context wraps kCanceled or kDeadlineExceeded as
// well as being of kind kTimeout (deadline) or kAborted (cancel).
// kNotHTTP: the server answered, but not in HTTP/1.x (no status line, an
// unknown version or status code, a malformed Content-Length).
// kAnswerTooLarge: the answer's head is larger than the client takes, or
// the answer does not fit in the memory available.
inline constexpr Sentinel kConnectionRefused{"connection refused"};
inline constexpr Sentinel kConnectionLost{"connection lost"};  // reset, EOF
inline constexpr Sentinel kTimeout{"i/o timeout"};
inline constexpr Sentinel kAborted{"request aborted"};
inline constexpr Sentinel kBadURL{"invalid URL"};
inline constexpr Sentinel kNotHTTP{"not an HTTP answer"};
inline constexpr Sentinel kAnswerTooLarge{"answer too large"};
inline constexpr Sentinel kTransport{"transport failure"};  // anything else

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string status_line;  // Go's resp.Status: "502 Bad Gateway".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // Empty for streamed calls.

  // First header of that name (case-insensitive), or empty text.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // Off: every request opens and closes its own connection.
  bool keep_alive = true;
  // Take the proxy from http_proxy / https_proxy (else all_proxy) and
  // no_proxy, as libcurl reads them. Requests to "localhost" and loopback
  // addresses never use a proxy. The WinHTTP client speaks to plain HTTP
  // proxies only (a proxy URL of another scheme fails the request) and does
  // not use credentials written into the proxy's URL.
  bool proxy_from_environment = false;
  // Limits below: zero means no limit of the client's own (the context
  // still bounds every request).
  // Opening the TCP connection, name lookup included.
  std::chrono::milliseconds connect_timeout{0};
  // The TLS handshake of an https connection, counted from the moment its
  // TCP connection opens. Failure: kTimeout, "net/http: TLS handshake
  // timeout".
  std::chrono::milliseconds tls_handshake_timeout{0};
  // The whole request, answer included.
  std::chrono::milliseconds overall_timeout{0};
  // TCP keep-alive probes after this long idle. The WinHTTP client cannot
  // set them: its connections keep the system's settings.
  std::chrono::milliseconds tcp_keepalive{0};
  // How long a request that carries "Expect: 100-continue" waits for the
  // server's go-ahead before sending its body anyway; zero keeps libcurl's
  // own wait (1 s). The WinHTTP client has no such wait to set: it sends
  // such a request's body as WinHTTP does. Neither client adds that header
  // itself.
  std::chrono::milliseconds expect_continue_timeout{0};
  // With keep_alive: how many idle connections the client keeps for reuse
  // (zero: none), and how long one may stay idle before it is closed
  // instead of reused (zero: libcurl's own age limit, about two minutes).
  // The WinHTTP client honours zero idle connections (each request closes
  // its own) and otherwise leaves both to WinHTTP, which keeps idle
  // connections as it sees fit.
  size_t max_idle_connections = 16;
  std::chrono::milliseconds idle_connection_timeout{0};
  std::string user_agent;  // Empty: no User-Agent header.
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `req` and reads the whole answer. Any HTTP status is a success
  // here; only transport failures and context ends are errors.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;

  // Like Do, but hands the body to `on_data` chunk by chunk as it arrives
  // (the response's body stays empty). on_data returning false aborts the
  // transfer with an error of kind kAborted. `on_head` (optional) sees the
  // status and headers before the first chunk; returning false stops the
  // transfer there without an error (the caller looks at the status).
  virtual Result<Response> Stream(
      const Context& ctx, const Request& req,
      const std::function<bool(const Response& head)>& on_head,
      const std::function<bool(std::string_view chunk)>& on_data) = 0;
};

// The transport of a client to an outside service that asks for nothing
// special; Go's default transport has the same: proxy from the
// environment, 30 s to connect, TCP keep-alive probes after 30 s idle,
// 10 s for a TLS handshake, 1 s for a 100-continue go-ahead, at most 100
// idle connections, each closed after 90 s idle. No overall limit.
ClientOptions DefaultTransportOptions();

std::unique_ptr<HttpClient> NewHttpClient(const ClientOptions& options);

// True when a TCP connection to host:port opens within `timeout` (closed at
// once). A host containing ':' is put in square brackets. On Windows the
// name lookup before the connection is not bounded by `timeout`.
bool TcpPortOpen(const Context& ctx, std::string_view host, int port,
                 std::chrono::milliseconds timeout);

}  // namespace korvane::net
