#include <curl/curl.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/client_common.h"
#include "net/http_client.h"
#include "platform/addresses.h"

namespace korvane::net {
namespace {

using client_common::CheckHeaderFields;
using client_common::EndedByContext;
using client_common::ErrorPrefix;
using client_common::HeadTooLarge;
using client_common::kMaxHeaderBytes;
using client_common::NotHTTP;
using client_common::StatusText;
using client_common::Trim;
using Clock = Context::Clock;
using std::chrono::milliseconds;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const std::function<bool(const Response&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  Response response;
  size_t header_bytes = 0;
  bool head_done = false;
  bool stopped_at_head = false;  // on_head asked to stop: not an error.
  bool aborted_by_caller = false;
  bool head_too_large = false;
  bool out_of_memory = false;  // Holding the answer exhausted memory.
  // An exception from a caller's callback, rethrown once libcurl is out of
  // the way: it must not unwind through libcurl's C frames.
  std::exception_ptr callback_failure;
};

size_t TakeHeaderLine(Transfer& t, std::string_view line) {
  t.header_bytes += line.size();
  if (t.header_bytes > kMaxHeaderBytes) {
    t.head_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue or a redirect) starts over.
    t.response.headers.clear();
    std::string_view rest = line.substr(line.find(' ') + 1);
    std::string status = Trim(rest);
    int code = 0;
    for (char c : status.substr(0, 3)) code = code * 10 + (c - '0');
    t.response.status = code;
    t.response.status_line =
        StatusText(code, status.size() > 4 ? Trim(status.substr(4)) : "");
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.emplace_back(Trim(line.substr(0, colon)),
                                    Trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t TakeBody(Transfer& t, std::string_view chunk) {
  if (!t.head_done) {
    t.head_done = true;
    if (t.on_head != nullptr && *t.on_head && !(*t.on_head)(t.response)) {
      t.stopped_at_head = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t.on_data == nullptr) {
    t.response.body.append(chunk);
    return chunk.size();
  }
  if (!(*t.on_data)(chunk)) {
    t.aborted_by_caller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return chunk.size();
}

// Runs a callback's work so that no exception leaves it: running out of
// memory becomes an error of the request, anything else is kept for
// Perform to rethrow. `failed` is the value that makes libcurl stop.
template <typename Fn>
size_t Guarded(Transfer& t, size_t failed, Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
  } catch (...) {
    t.callback_failure = std::current_exception();
  }
  return failed;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return Guarded(t, 0, [&] {
    return TakeHeaderLine(t, std::string_view(data, size * n));
  });
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return Guarded(t, CURL_WRITEFUNC_ERROR,
                 [&] { return TakeBody(t, std::string_view(data, size * n)); });
}

// Owners of libcurl's handles and lists.
struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// A request's header lines, freed with the object.
class HeaderList {
 public:
  // False when libcurl could not allocate; the list is then unchanged.
  [[nodiscard]] bool Add(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) return false;
    (void)list_.release();  // Same head, or the new one when it was empty.
    list_.reset(head);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistFree> list_;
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

// "scheme://host:port" of a URL, the key under which a connection to it is
// kept; the URL itself when it does not parse.
std::string Origin(const std::string& url) {
  CURLU* u = curl_url();
  std::string out = url;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (u != nullptr &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = ToLowerASCII(fmt::format("{}://{}:{}", scheme, host, port));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// Whether the URL's host is this machine: "localhost" or a loopback
// address. Like Go's proxy rules, such a request never goes through a
// proxy, whatever the environment says.
bool IsLoopback(const std::string& url) {
  CURLU* u = curl_url();
  char* raw = nullptr;
  std::string host;
  if (u != nullptr &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
    host = raw;
  }
  curl_free(raw);
  curl_url_cleanup(u);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return EqualFoldASCII(host, "localhost") || platform::IsLoopbackAddress(host);
}

bool IsHTTPS(std::string_view url) {
  return url.size() > 8 && EqualFoldASCII(url.substr(0, 8), "https://");
}

// An easy handle and the multi handle that drives it. The multi handle's
// connection cache keeps the last connection the pair used (at most one),
// so a pair taken again for the same origin reuses that connection.
struct Handles {
  EasyHandle easy;
  MultiHandle multi;
  std::string origin;              // Of the last request; empty when new.
  Clock::time_point idle_since{};  // When the last request ended.

  static std::optional<Handles> Make() {
    Handles h{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())};
    if (h.easy == nullptr || h.multi == nullptr) return std::nullopt;
    curl_multi_setopt(h.multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }
};

// Handle pairs, and with them their connections, kept idle between
// requests. Thread-safe.
class HandlePool {
 public:
  HandlePool(size_t max_idle, milliseconds max_idle_time)
      : max_idle_(max_idle), max_idle_time_(max_idle_time) {}

  // The idle pair that last served `origin`, or a new pair; nullopt when
  // libcurl cannot make one.
  std::optional<Handles> Take(const std::string& origin) {
    std::vector<Handles> expired;  // Closed after the lock is released.
    {
      std::lock_guard lock(mu_);
      expired = TakeExpired();
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].origin != origin) continue;
        Handles h = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        return h;
      }
    }
    return Handles::Make();
  }

  // Takes back a pair whose transfer is over. Its options are cleared, so
  // no idle handle points at a request's freed memory. When the pool is
  // full the pair idle longest is closed.
  void Return(Handles h, const std::string& origin) {
    if (max_idle_ == 0) return;
    curl_easy_reset(h.easy.get());
    h.origin = origin;
    h.idle_since = Clock::now();
    std::vector<Handles> closed;  // Closed after the lock is released.
    std::lock_guard lock(mu_);
    closed = TakeExpired();
    if (idle_.size() >= max_idle_) {
      closed.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(h));
  }

 private:
  // REQUIRES: mu_ held.
  std::vector<Handles> TakeExpired() {
    std::vector<Handles> out;
    if (max_idle_time_.count() <= 0) return out;
    const Clock::time_point now = Clock::now();
    // idle_ is in the order the pairs came back: oldest first.
    while (!idle_.empty() && now - idle_.front().idle_since >= max_idle_time_) {
      out.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    return out;
  }

  // Constant after construction.
  const size_t max_idle_;
  const milliseconds max_idle_time_;

  std::mutex mu_;
  std::vector<Handles> idle_;  // Guarded by mu_. Oldest first.
};

// One request's use of a handle pair, given back to the pool (or closed)
// when the lease ends, however the request ends.
class Lease {
 public:
  Lease(HandlePool& pool, std::string origin)
      : pool_(pool), origin_(std::move(origin)), handles_(pool.Take(origin_)) {}
  ~Lease() {
    if (handles_) pool_.Return(*std::move(handles_), origin_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return handles_.has_value(); }
  CURL* easy() const { return handles_->easy.get(); }
  CURLM* multi() const { return handles_->multi.get(); }

 private:
  HandlePool& pool_;
  const std::string origin_;
  std::optional<Handles> handles_;
};

// Wakes a transfer's poll when its context ends. The context may still run
// the callback just after it was unregistered, so the multi handle is
// reached only under a lock, and only until the transfer detaches it.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}

  void Wake() {
    std::lock_guard lock(mu_);
    ended_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  CURLM* multi_;        // Guarded by mu_.
  bool ended_ = false;  // Guarded by mu_.
};

// The easy handle inside a multi handle for one transfer; removed again,
// and the context's wake-up unhooked, when this ends.
class MultiAttachment {
 public:
  MultiAttachment(const Context& ctx, CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), waker_(std::make_shared<Waker>(multi)) {
    added_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
    unhook_ = ctx.AfterFunc([w = waker_] { w->Wake(); });
  }
  ~MultiAttachment() {
    unhook_();
    waker_->Detach();
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  MultiAttachment(const MultiAttachment&) = delete;
  MultiAttachment& operator=(const MultiAttachment&) = delete;

  bool added() const { return added_; }
  bool woken() const { return waker_->ended(); }

 private:
  CURLM* const multi_;
  CURL* const easy_;
  const std::shared_ptr<Waker> waker_;
  bool added_ = false;
  std::function<void()> unhook_;
};

// How long the transfer may take, and whose limit that is.
struct TransferLimit {
  milliseconds limit{0};      // Zero: none.
  bool client_limit = false;  // The client's own overall time-out.
};

// The connection phase that outlived the client's limit for it.
enum class Expired { kNone, kDial, kTLSHandshake };

// How a transfer ended: libcurl's code, or a phase cut short by the client.
struct RunResult {
  CURLcode code = CURLE_OK;
  Expired expired = Expired::kNone;
};

// Watches the phases libcurl does not time apart: opening the TCP
// connection and the TLS handshake after it (libcurl counts both against
// one connect limit, and records neither until both are done). A request
// under way, on a new connection or a reused one, has nothing to watch.
class ConnectWatch {
 public:
  ConnectWatch(milliseconds dial, milliseconds tls_handshake)
      : start_(Clock::now()), dial_(dial), tls_(tls_handshake) {}

  // The phase past its limit, if any; otherwise `*next_look` is brought
  // forward to when the current phase's limit ends, if it has one.
  Expired Check(CURL* h, Clock::time_point* next_look) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) return Expired::kNone;
    // libcurl knows the peer's address once the TCP connection is open.
    char* ip = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    if (ip == nullptr || *ip == '\0') {
      return Past(dial_, start_, Expired::kDial, next_look);
    }
    if (!tls_start_) tls_start_ = Clock::now();
    return Past(tls_, *tls_start_, Expired::kTLSHandshake, next_look);
  }

 private:
  static Expired Past(milliseconds limit, Clock::time_point from, Expired phase,
                      Clock::time_point* next_look) {
    if (limit.count() <= 0) return Expired::kNone;
    const Clock::time_point end = from + limit;
    if (Clock::now() >= end) return phase;
    *next_look = std::min(*next_look, end);
    return Expired::kNone;
  }

  const Clock::time_point start_;
  const milliseconds dial_;
  const milliseconds tls_;
  // When the TCP connection was first seen open.
  std::optional<Clock::time_point> tls_start_;
};

// Whether the transfer reached the server: libcurl knows its address once
// the TCP connection is open.
bool ReachedServer(CURL* h) {
  char* ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  return ip != nullptr && *ip != '\0';
}

// The request's headers, with libcurl's own additions switched off.
std::optional<HeaderList> BuildHeaderList(const Request& req) {
  HeaderList headers;
  bool has_expect = false;
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (!headers.Add(k + ": " + v)) return std::nullopt;
    if (EqualFoldASCII(k, "Expect")) has_expect = true;
    if (EqualFoldASCII(k, "Content-Type")) has_type = true;
  }
  // libcurl would send "Expect: 100-continue" for large bodies; Tally's
  // gateway does not answer it.
  if (!has_expect && !headers.Add("Expect:")) return std::nullopt;
  // Nor may libcurl invent a form content type for a body sent without one.
  if (!has_type && !headers.Add("Content-Type:")) return std::nullopt;
  return headers;
}

// The libcurl client. Thread-safe: each request runs on its caller's
// thread with handles of its own, leased from a shared pool.
class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const ClientOptions& options)
      : options_(options),
        pool_(options.keep_alive ? options.max_idle_connections : 0,
              options.idle_connection_timeout) {
    GlobalInit();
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
  Result<Response> Perform(
      const Context& ctx, const Request& req,
      const std::function<bool(const Response&)>* on_head,
      const std::function<bool(std::string_view)>* on_data);

  TransferLimit LimitFor(const Context& ctx) const;
  static void SetRequest(CURL* h, const Request& req, const HeaderList& headers,
                         Transfer& t);
  void SetTransport(CURL* h, const Request& req, const TransferLimit& limit,
                    bool https) const;
  RunResult Run(const Context& ctx, const Lease& lease, bool https) const;
  Result<Response> Outcome(CURL* h, RunResult run, Transfer& t,
                           const Request& req, const Context& ctx,
                           const TransferLimit& limit) const;
  Error Classify(CURL* h, CURLcode code, const Request& req, const Context& ctx,
                 bool client_timeout) const;

  // Constant after construction.
  const ClientOptions options_;
  HandlePool pool_;  // Thread-safe itself.
};

Result<Response> CurlClient::Perform(
    const Context& ctx, const Request& req,
    const std::function<bool(const Response&)>* on_head,
    const std::function<bool(std::string_view)>* on_data) {
  if (auto err = ctx.Err()) return EndedByContext(req, *err);
  if (auto refused = CheckHeaderFields(req)) return *std::move(refused);
  std::optional<HeaderList> headers = BuildHeaderList(req);
  Lease lease(pool_, Origin(req.url));
  if (!lease || !headers) {
    return Error("curl: cannot create a transfer", kTransport);
  }
  Transfer t;
  t.on_head = on_head;
  t.on_data = on_data;
  const TransferLimit limit = LimitFor(ctx);
  const bool https = IsHTTPS(req.url);
  SetRequest(lease.easy(), req, *headers, t);
  SetTransport(lease.easy(), req, limit, https);
  const RunResult run = Run(ctx, lease, https);
  return Outcome(lease.easy(), run, t, req, ctx, limit);
}

// The context's deadline or the client's own limit, whichever is sooner.
// libcurl enforces it even while the peer is silent.
TransferLimit CurlClient::LimitFor(const Context& ctx) const {
  TransferLimit out;
  if (options_.overall_timeout.count() > 0) {
    out.limit = options_.overall_timeout;
    out.client_limit = true;
  }
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()) +
        milliseconds(1);
    if (left.count() < 1) left = milliseconds(1);
    if (out.limit.count() == 0 || left < out.limit) {
      out.limit = left;
      out.client_limit = false;
    }
  }
  return out;
}

// What to send, and where the answer goes.
void CurlClient::SetRequest(CURL* h, const Request& req,
                            const HeaderList& headers, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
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
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Answers of hundreds of MB arrive in fewer, larger reads.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
}

// How to reach the server: the client's options and the request's limit.
void CurlClient::SetTransport(CURL* h, const Request& req,
                              const TransferLimit& limit, bool https) const {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!options_.proxy_from_environment || IsLoopback(req.url)) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // Ignores the environment too.
  }
  if (!options_.keep_alive) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  // libcurl's connect limit covers the TLS handshake as well; Run watches
  // the two phases apart, and this stays as a backstop.
  const milliseconds connect_limit =
      options_.connect_timeout.count() <= 0 ? milliseconds(0)
      : https ? options_.connect_timeout + options_.tls_handshake_timeout
              : options_.connect_timeout;
  if (connect_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connect_limit.count()));
  }
  if (options_.expect_continue_timeout.count() > 0) {
    curl_easy_setopt(
        h, CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(options_.expect_continue_timeout.count()));
  }
  if (options_.tcp_keepalive.count() > 0) {
    long secs = static_cast<long>(options_.tcp_keepalive.count() / 1000);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, std::max(1L, secs));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, std::max(1L, secs));
  }
  if (limit.limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(limit.limit.count()));
  }
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
}

// Drives the transfer to its end. Driving it through a multi handle lets
// a cancelled context wake it at once instead of at libcurl's next
// progress tick, and lets the client cut connection phases short.
RunResult CurlClient::Run(const Context& ctx, const Lease& lease,
                          bool https) const {
  CURLM* multi = lease.multi();
  CURL* h = lease.easy();
  MultiAttachment attached(ctx, multi, h);
  if (!attached.added()) return {CURLE_FAILED_INIT};
  ConnectWatch watch(options_.connect_timeout,
                     https ? options_.tls_handshake_timeout : milliseconds(0));
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      return {CURLE_FAILED_INIT};
    }
    int queued = 0;
    std::optional<CURLcode> done;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    }
    if (done) return {*done};
    if (running == 0) return {CURLE_OK};
    if (attached.woken() && ctx.Err()) return {CURLE_ABORTED_BY_CALLBACK};
    Clock::time_point next_look = Clock::now() + std::chrono::seconds(1);
    if (Expired e = watch.Check(h, &next_look); e != Expired::kNone) {
      return {CURLE_OPERATION_TIMEDOUT, e};
    }
    const auto wait =
        std::chrono::ceil<milliseconds>(next_look - Clock::now()).count();
    curl_multi_poll(multi, nullptr, 0,
                    static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)),
                    nullptr);
  }
}

Result<Response> CurlClient::Outcome(CURL* h, RunResult run, Transfer& t,
                                     const Request& req, const Context& ctx,
                                     const TransferLimit& limit) const {
  if (t.callback_failure) std::rethrow_exception(t.callback_failure);
  const CURLcode code = run.code;
  if (code == CURLE_OK) {
    // An empty body still shows its head.
    if (!t.head_done && t.on_head != nullptr && *t.on_head) {
      (*t.on_head)(t.response);
    }
    return std::move(t.response);
  }
  if (t.stopped_at_head && code == CURLE_WRITE_ERROR) {
    return std::move(t.response);
  }
  if (t.aborted_by_caller) {
    return Error(ErrorPrefix(req) + "transfer stopped by the reader", kAborted);
  }
  if (t.head_too_large) return HeadTooLarge(req, kMaxHeaderBytes);
  if (t.out_of_memory) {
    return Error(ErrorPrefix(req) +
                     "net/http: answer too large for the memory available",
                 kAnswerTooLarge);
  }
  if (run.expired == Expired::kTLSHandshake && !ctx.Err()) {
    return Error(ErrorPrefix(req) + "net/http: TLS handshake timeout",
                 kTimeout);
  }
  // A dial cut short reads as libcurl's own connect time-out.
  return Classify(h, code, req, ctx, limit.client_limit);
}

Error CurlClient::Classify(CURL* h, CURLcode code, const Request& req,
                           const Context& ctx, bool client_timeout) const {
  const std::string prefix = ErrorPrefix(req);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (auto err = ctx.Err()) return EndedByContext(req, *err);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) {
        return Error(prefix + "dial tcp " + HostPort(h, req.url) +
                         ": connect: connection refused",
                     kConnectionRefused);
      }
      return Error(prefix + "dial tcp " + HostPort(h, req.url) + ": connect: " +
                       (os_errno ? std::string(strerror(os_errno))
                                 : std::string("connection failed")),
                   kTransport);
    case CURLE_OPERATION_TIMEDOUT: {
      double connect_time = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect_time);
      if (connect_time == 0) {
        return Error(
            prefix + "dial tcp " + HostPort(h, req.url) + ": i/o timeout",
            kTimeout);
      }
      if (client_timeout) {
        return Error(prefix +
                         "context deadline exceeded (Client.Timeout "
                         "exceeded while awaiting headers)",
                     kTimeout);
      }
      // The context's deadline was the limit; report it as such.
      return EndedByContext(req, Error(kDeadlineExceeded));
    }
    case CURLE_GOT_NOTHING:
      return Error(prefix + "EOF", kConnectionLost);
    case CURLE_PARTIAL_FILE:
      return Error(prefix + "unexpected EOF", kConnectionLost);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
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
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also libcurl's answer to a reply without an HTTP status line
      // (HTTP/0.9, or another protocol's greeting) or with an unknown
      // version; a URL with another scheme never connects.
      if (ReachedServer(h)) return NotHTTP(req);
      return Error(prefix + "invalid URL", kBadURL);
    case CURLE_URL_MALFORMAT:
      return Error(prefix + "invalid URL", kBadURL);
    case CURLE_WEIRD_SERVER_REPLY:
      return NotHTTP(req);
    case CURLE_OUT_OF_MEMORY:
      // What libcurl says of a header line longer than it takes.
      if (ReachedServer(h)) return HeadTooLarge(req, CURL_MAX_HTTP_HEADER);
      return Error(prefix + curl_easy_strerror(code), kTransport);
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:
      return HeadTooLarge(req, CURL_MAX_HTTP_HEADER);
#endif
    default:
      return Error(prefix + curl_easy_strerror(code), kTransport);
  }
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const ClientOptions& options) {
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
  EasyHandle c(curl_easy_init());
  if (c == nullptr) return false;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(timeout.count()));
  return curl_easy_perform(c.get()) == CURLE_OK;
}

}  // namespace korvane::net
