#include <curl/curl.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/http_client.h"

namespace korvane::net {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go names the operation of a failed request after its method: "Post".
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const std::function<bool(const Response&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  Response response;
  bool head_done = false;
  bool stopped_at_head = false;  // on_head asked to stop: not an error.
  bool aborted_by_caller = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue or a redirect) starts over.
    t->response.headers.clear();
    std::string_view rest = line.substr(line.find(' ') + 1);
    std::string status = Trim(rest);
    int code = 0;
    for (char c : status.substr(0, 3)) code = code * 10 + (c - '0');
    t->response.status = code;
    std::string reason = status.size() > 4 ? Trim(status.substr(4)) : "";
    if (reason.empty()) reason = ReasonPhrase(code);
    t->response.status_line = std::to_string(code) + " " + reason;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(Trim(line.substr(0, colon)),
                                     Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->head_done) {
    t->head_done = true;
    if (t->on_head != nullptr && *t->on_head && !(*t->on_head)(t->response)) {
      t->stopped_at_head = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->on_data == nullptr) {
    t->response.body.append(data, len);
    return len;
  }
  if (!(*t->on_data)(std::string_view(data, len))) {
    t->aborted_by_caller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Host and port of a URL for Go-like "dial tcp host:port" texts.
std::string HostPort(CURL* h, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0' && port > 0) {
    std::string host(ip);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  }
  CURLU* u = curl_url();
  std::string out = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* p = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT);
    if (host != nullptr) out = std::string(host) + ":" + (p ? p : "");
    curl_free(host);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const ClientOptions& options) : options_(options) {
    GlobalInit();
  }
  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    return Perform(ctx, req, nullptr, nullptr);
  }

  Result<Response> Stream(
      const Context& ctx, const Request& req,
      const std::function<bool(const Response&)>& on_head,
      const std::function<bool(std::string_view)>& on_data) override {
    return Perform(ctx, req, &on_head, &on_data);
  }

 private:
  // With keep-alive, handles (and the connections they cache) are reused.
  CURL* TakeHandle() {
    if (options_.keep_alive) {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void ReturnHandle(CURL* h) {
    if (options_.keep_alive) {
      std::lock_guard lock(mu_);
      if (idle_.size() < 16) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  Result<Response> Perform(
      const Context& ctx, const Request& req,
      const std::function<bool(const Response&)>* on_head,
      const std::function<bool(std::string_view)>* on_data);

  Error Classify(CURL* h, CURLcode code, const Request& req,
                 const Context& ctx, bool client_timeout) const;

  const ClientOptions options_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // Guarded by mu_.
};

Result<Response> CurlClient::Perform(
    const Context& ctx, const Request& req,
    const std::function<bool(const Response&)>* on_head,
    const std::function<bool(std::string_view)>* on_data) {
  const std::string op = OpName(req.method);
  if (auto err = ctx.Err()) {
    return Error::Wrapped(fmt::format("{} {}: {}", op, Quote(req.url),
                                      err->text()),
                          *err, Is(*err, kDeadlineExceeded) ? &kTimeout
                                                            : &kAborted);
  }
  // The transfer's time limit: the context's deadline or the client's own,
  // whichever is sooner. libcurl enforces it even while the peer is silent.
  milliseconds limit{0};
  bool client_limit = false;
  if (options_.overall_timeout.count() > 0) {
    limit = options_.overall_timeout;
    client_limit = true;
  }
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline -
                                                         Clock::now()) +
                milliseconds(1);
    if (left.count() < 1) left = milliseconds(1);
    if (limit.count() == 0 || left < limit) {
      limit = left;
      client_limit = false;
    }
  }

  CURL* h = TakeHandle();
  if (h == nullptr) return Error("curl: cannot create a transfer", kTransport);
  Transfer t;
  t.on_head = on_head;
  t.on_data = on_data;
  CurlHeaders headers;
  bool has_expect = false;
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    // A line break in a header would split the request (header injection).
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      ReturnHandle(h);
      return Error(fmt::format("{} {}: net/http: invalid header field for {}",
                               op, Quote(req.url), Quote(k)),
                   kBadURL);
    }
    headers.Add(k + ": " + v);
    if (strcasecmp(k.c_str(), "Expect") == 0) has_expect = true;
    if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
  }
  // libcurl would send "Expect: 100-continue" for large bodies; Tally's
  // gateway does not answer it.
  if (!has_expect) headers.Add("Expect:");
  // Nor may libcurl invent a form content type for a body sent without one.
  if (!has_type) headers.Add("Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.proxy_from_environment) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!options_.keep_alive) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.tcp_keepalive.count() > 0) {
    long secs = static_cast<long>(options_.tcp_keepalive.count() / 1000);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, std::max(1L, secs));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, std::max(1L, secs));
  }
  if (limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body.size()));
  }

  // A multi handle lets a cancelled context wake the transfer at once
  // instead of at libcurl's next progress tick.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, h);
  std::atomic<bool> ended{false};
  auto stop_watch = ctx.AfterFunc([multi, &ended] {
    ended = true;
    curl_multi_wakeup(multi);
  });
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ended.load() && ctx.Err()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  stop_watch();
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  Result<Response> result = t.response;
  if (code != CURLE_OK && !(t.stopped_at_head && code == CURLE_WRITE_ERROR)) {
    if (t.aborted_by_caller) {
      result = Error(fmt::format("{} {}: transfer stopped by the reader", op,
                                 Quote(req.url)),
                     kAborted);
    } else {
      result = Classify(h, code, req, ctx, client_limit);
    }
  } else if (code == CURLE_OK && !t.head_done && on_head && *on_head) {
    (*on_head)(t.response);  // An empty body still shows its head.
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  ReturnHandle(h);
  return result;
}

Error CurlClient::Classify(CURL* h, CURLcode code, const Request& req,
                           const Context& ctx, bool client_timeout) const {
  const std::string prefix =
      fmt::format("{} {}: ", OpName(req.method), Quote(req.url));
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  auto with_ctx = [&](const Error& ctx_err, const Sentinel& kind,
                      std::string_view extra) {
    return Error::Wrapped(prefix + ctx_err.text() + std::string(extra),
                          ctx_err, &kind);
  };
  if (auto err = ctx.Err()) {
    return with_ctx(*err, Is(*err, kDeadlineExceeded) ? kTimeout : kAborted,
                    "");
  }
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) {
        return Error(prefix + "dial tcp " + HostPort(h, req.url) +
                         ": connect: connection refused",
                     kConnectionRefused);
      }
      return Error(prefix + "dial tcp " + HostPort(h, req.url) +
                       ": connect: " +
                       (os_errno ? std::string(strerror(os_errno))
                                 : std::string("connection failed")),
                   kTransport);
    case CURLE_OPERATION_TIMEDOUT: {
      double connect_time = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect_time);
      if (connect_time == 0) {
        return Error(prefix + "dial tcp " + HostPort(h, req.url) +
                         ": i/o timeout",
                     kTimeout);
      }
      if (client_timeout) {
        return Error(prefix + "context deadline exceeded (Client.Timeout "
                              "exceeded while awaiting headers)",
                     kTimeout);
      }
      // The context's deadline was the limit; report it as such.
      return with_ctx(Error(kDeadlineExceeded), kTimeout, "");
    }
    case CURLE_GOT_NOTHING:
      return Error(prefix + "EOF", kConnectionLost);
    case CURLE_PARTIAL_FILE:
      return Error(prefix + "unexpected EOF", kConnectionLost);
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:
      return Error(prefix + "server response headers too large",
                   kAnswerTooLarge);
#endif
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      // libcurl ends a transfer whose headers add up to too much with a
      // receive error of its own, not of the socket.
      long header_bytes = 0;
      curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header_bytes);
      if (code == CURLE_RECV_ERROR && os_errno == 0 &&
          header_bytes >= CURL_MAX_HTTP_HEADER) {
        return Error(prefix + "server response headers too large",
                     kAnswerTooLarge);
      }
      const char* dir = code == CURLE_RECV_ERROR ? "read" : "write";
      std::string why = os_errno == ECONNRESET ? "connection reset by peer"
                        : os_errno == EPIPE    ? "broken pipe"
                        : os_errno == ECONNABORTED
                            ? "software caused connection abort"
                            : "connection reset by peer";
      return Error(prefix + dir + " tcp " + HostPort(h, req.url) + ": " + why,
                   kConnectionLost);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(prefix + "dial tcp: lookup " + HostPort(h, req.url) +
                       ": no such host",
                   kTransport);
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Only http and https are allowed, so for such an address this is
      // the answer: HTTP/0.9 (no status line) or an unknown HTTP version.
      const std::string scheme =
          ToLowerASCII(std::string_view(req.url).substr(0, req.url.find(':')));
      if (scheme == "http" || scheme == "https") {
        return Error(prefix + "malformed HTTP response", kNotHTTP);
      }
      return Error(prefix + "invalid URL", kBadURL);
    }
    case CURLE_URL_MALFORMAT:
      return Error(prefix + "invalid URL", kBadURL);
    case CURLE_WEIRD_SERVER_REPLY:
      return Error(prefix + "malformed HTTP response", kNotHTTP);
    case CURLE_OUT_OF_MEMORY: {
      // libcurl before 8.6 rejects an over-long header line this way.
      curl_off_t body = 0;
      curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &body);
      if (body > 0) return Error(prefix + curl_easy_strerror(code), kTransport);
      return Error(prefix + "server response headers too large",
                   kAnswerTooLarge);
    }
    default:
      return Error(prefix + curl_easy_strerror(code), kTransport);
  }
}

}  // namespace

std::unique_ptr<HttpClient> NewCurlClient(const ClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

bool TcpPortOpen(const Context& ctx, std::string_view host, int port,
                 milliseconds timeout) {
  GlobalInit();
  if (ctx.Err()) return false;
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  const std::string url = "http://" + h + ":" + std::to_string(port) + "/";
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    timeout = std::max(milliseconds(1), std::min(timeout, left));
  }
  CURL* c = curl_easy_init();
  if (c == nullptr) return false;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(timeout.count()));
  CURLcode code = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return code == CURLE_OK;
}

}  // namespace korvane::net
