// The HTTP client used for every outside service (Tally's gateway, the
// cloud). One interface, one libcurl implementation; tests wrap it to fail
// chosen calls. Thread-safe: one client may serve many tasks at once.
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
//   Post "http://localhost:9000/": dial tcp 127.0.0.1:9000: connect: connection refused
//   Post "http://localhost:9000/": read tcp ...: connection reset by peer
//   Post "http://localhost:9000/": unexpected EOF
// A transfer ended by its context wraps kCanceled or kDeadlineExceeded as
// well as being of kind kTimeout (deadline) or kAborted (cancel).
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
  // Take the proxy from http_proxy / https_proxy / no_proxy.
  bool proxy_from_environment = false;
  // Zero means no limit of the client's own (the context still bounds it).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds overall_timeout{0};
  std::chrono::milliseconds tcp_keepalive{0};
  std::string user_agent;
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

std::unique_ptr<HttpClient> NewCurlClient(const ClientOptions& options);

// True when a TCP connection to host:port opens within `timeout` (closed at
// once). A host containing ':' is put in square brackets.
bool TcpPortOpen(const Context& ctx, std::string_view host, int port,
                 std::chrono::milliseconds timeout);

}  // namespace korvane::net
