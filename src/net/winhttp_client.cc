// The HTTP client on Windows, on WinHTTP's asynchronous API. Each request
// runs on its caller's thread, which starts WinHTTP's operations one at a
// time and waits for their completions. Waiting ourselves, rather than
// inside a blocking WinHTTP call, lets a request end the moment its context
// ends or one of the client's limits passes, whether or not WinHTTP notices
// at once that its handle was closed.
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>
// After winsock2.h, so that windows.h does not bring in the old winsock.h.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "core/windows/wide.h"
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
using client_common::kMaxHeaderLine;
using client_common::NotHTTP;
using client_common::StatusText;
using client_common::Trim;
using korvane::windows_detail::ErrorText;
using korvane::windows_detail::Narrow;
using korvane::windows_detail::Widen;
using Clock = Context::Clock;
using std::chrono::milliseconds;

// The most body bytes asked of WinHTTP at a time, and sent to it at a time.
constexpr DWORD kChunkBytes = 256 << 10;

// The text of a WinHTTP error code, whose messages live in winhttp.dll
// rather than in the system's table (and are missing under wine, which
// the few codes a user is likely to meet make up for).
std::string WinHttpErrorText(DWORD code) {
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) {
    return ErrorText(code);
  }
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                     FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = Trim(Narrow(std::wstring_view(buf, buf ? n : 0)));
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) {
    switch (code) {
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        text = "the secure channel could not be set up";
        break;
      case ERROR_WINHTTP_SECURE_FAILURE:
        text = "the server's certificate was refused";
        break;
      case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        text = "the server asks for a client certificate";
        break;
      default:
        return "WinHTTP error " + std::to_string(code);
    }
  }
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// "host:port" for Go-like "dial tcp host:port" texts; IPv6 in brackets.
std::string HostPortText(std::string host, int port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Where a URL points, in the parts WinHTTP takes.
struct Target {
  bool https = false;
  std::wstring host;  // As WinHttpConnect takes it: IPv6 in brackets.
  INTERNET_PORT port = 0;
  std::wstring path;      // Path and query, without the fragment.
  std::string host_text;  // UTF-8, an IPv6 address without brackets.
};

// Reads an http or https URL: scheme://[userinfo@]host[:port][/path][?query]
// with an IPv6 host in brackets. (WinHttpCrackUrl is not used: wine's
// cannot read an IPv6 host.) Spaces and control characters are refused,
// as libcurl refuses them, rather than escaped.
std::optional<Target> ParseTarget(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
      })) {
    return std::nullopt;
  }
  Target t;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (EqualFoldASCII(scheme, "https")) {
    t.https = true;
  } else if (!EqualFoldASCII(scheme, "http")) {
    return std::nullopt;
  }
  url.remove_prefix(colon + 3);
  url = url.substr(0, url.find('#'));
  const size_t path_at = url.find_first_of("/?");
  std::string_view authority = url.substr(0, path_at);
  std::string path(path_at == std::string_view::npos ? std::string_view("/")
                                                     : url.substr(path_at));
  if (path.front() == '?') path.insert(0, "/");
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    t.host_text = std::string(host.substr(1, host.size() - 2));
  } else {
    const size_t p = authority.find(':');
    host = authority.substr(0, p);
    if (p != std::string_view::npos) port = authority.substr(p + 1);
    t.host_text = std::string(host);
  }
  if (t.host_text.empty() || port.size() > 5) return std::nullopt;
  int number =
      t.https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), IsDigitASCII)) {
      return std::nullopt;
    }
    number = std::stoi(std::string(port));
  }
  if (number < 1 || number > 65535) return std::nullopt;
  t.port = static_cast<INTERNET_PORT>(number);
  t.host = Widen(host);
  t.path = Widen(path);
  return t;
}

// ---------------------------------------------------------------------------
// Proxies from the environment, read as libcurl reads them.

// An environment variable in UTF-8; empty when unset. Names are not
// case-sensitive on Windows.
std::string EnvText(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // Too small: n is the size needed.
  }
}

// Whether `host` (an address) lies in `network` ("10.0.0.0/8", "fd00::/8").
bool InNetwork(const std::string& host, std::string_view network) {
  const size_t slash = network.find('/');
  const std::string base(network.substr(0, slash));
  int bits = 0;
  for (char c : network.substr(slash + 1)) {
    if (!IsDigitASCII(c) || bits > 128) return false;
    bits = bits * 10 + (c - '0');
  }
  unsigned char a[16] = {}, b[16] = {};
  int size = 4;
  if (inet_pton(AF_INET, host.c_str(), a) != 1 ||
      inet_pton(AF_INET, base.c_str(), b) != 1) {
    size = 16;
    if (inet_pton(AF_INET6, host.c_str(), a) != 1 ||
        inet_pton(AF_INET6, base.c_str(), b) != 1) {
      return false;
    }
  }
  if (bits > size * 8) return false;
  for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Whether a no_proxy list names `host`: "*", the host itself, a domain it
// lies in (a leading dot or none), or, for an address, a network in CIDR
// form. Entries are separated by commas.
bool NoProxyCovers(std::string_view list, const std::string& host) {
  const std::string name = ToLowerASCII(host);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string entry = ToLowerASCII(Trim(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size()
                                                       : comma + 1);
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.front() == '[') {
      entry.erase(0, 1);
      entry.erase(entry.find(']'), 1);
    }
    if (entry.find('/') != std::string::npos) {
      if (InNetwork(name, entry)) return true;
      continue;
    }
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                          name[name.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// A proxy as WinHTTP takes it.
struct Proxy {
  std::wstring server;    // "host:port"; empty: a direct connection.
  std::string host_text;  // For error texts, as Target::host_text.
  int port = 0;
};

// The proxy the environment names for `t`: https_proxy or http_proxy by
// the target's scheme, else all_proxy, unless no_proxy covers the host.
// "localhost" and loopback addresses are always reached directly. Only
// plain HTTP proxies are spoken; a proxy without a port is on port 1080,
// as libcurl has it. Credentials in the proxy's address are not used.
Result<Proxy> ProxyFor(const Target& t) {
  if (EqualFoldASCII(t.host_text, "localhost") ||
      platform::IsLoopbackAddress(t.host_text) ||
      NoProxyCovers(EnvText(L"no_proxy"), t.host_text)) {
    return Proxy{};
  }
  std::string value = Trim(EnvText(t.https ? L"https_proxy" : L"http_proxy"));
  if (value.empty()) value = Trim(EnvText(L"all_proxy"));
  if (value.empty()) return Proxy{};
  std::string_view v = value;
  if (const size_t p = v.find("://"); p != std::string_view::npos) {
    if (!EqualFoldASCII(v.substr(0, p), "http")) {
      return Error(fmt::format("proxy {}: unsupported proxy scheme {}",
                               Quote(value), Quote(v.substr(0, p))),
                   kTransport);
    }
    v.remove_prefix(p + 3);
  }
  v = v.substr(0, v.find('/'));
  if (const size_t at = v.rfind('@'); at != std::string_view::npos) {
    v.remove_prefix(at + 1);
  }
  // host, host:port, [v6] or [v6]:port.
  std::string_view host = v;
  std::string_view port;
  bool valid = true;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    valid = close != std::string_view::npos &&
            (close + 1 == v.size() || v[close + 1] == ':');
    host = valid ? v.substr(1, close - 1) : std::string_view();
    if (valid && close + 1 < v.size()) port = v.substr(close + 2);
  } else if (const size_t colon = v.find(':');
             colon != std::string_view::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    valid = !port.empty();
  }
  Proxy proxy;
  proxy.port = 1080;
  if (!port.empty()) {
    proxy.port = 0;
    for (char c : port) {
      valid = valid && IsDigitASCII(c) && proxy.port <= 65535;
      if (valid) proxy.port = proxy.port * 10 + (c - '0');
    }
  }
  if (!valid || host.empty() || proxy.port < 1 || proxy.port > 65535) {
    return Error(fmt::format("proxy {}: invalid proxy address", Quote(value)),
                 kTransport);
  }
  proxy.host_text = std::string(host);
  proxy.server = Widen(HostPortText(proxy.host_text, proxy.port));
  return proxy;
}

// ---------------------------------------------------------------------------
// One request's exchange with WinHTTP's callbacks.

// How far the connection got, from WinHTTP's notifications. A reused
// connection goes straight to kReady.
enum class Phase { kDial, kTLSHandshake, kReady };

// Why the caller stopped waiting for an operation before it ended.
enum class Cut { kNone, kContext, kOverall, kDial, kTLSHandshake };

// The client's own limits on one request.
struct Limits {
  Clock::time_point start;
  std::optional<Clock::time_point> overall_end;
  milliseconds dial{0};           // Zero: none.
  milliseconds tls_handshake{0};  // Zero: none.
};

// The state WinHTTP's callbacks share with the waiting caller. WinHTTP
// holds a reference from the moment the callback is set until it reports
// the request handle closing: after a request is given up, WinHTTP may
// still complete its last operation into the buffer, or only let go of the
// handle once its socket gives up (wine does not cut a pending receive
// short when the handle closes).
class Call {
 public:
  explicit Call(bool https) : https_(https) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Operations whose data WinHTTP reads or fills later use these, never
  // the caller's memory.
  std::vector<char> buffer;
  std::wstring headers;

  // WinHTTP's reference, dropped when it reports the handle closing.
  void HoldUntilClosed(std::shared_ptr<Call> self) {
    std::lock_guard lock(mu_);
    held_ = std::move(self);
  }
  void Release() {
    std::shared_ptr<Call> held;
    std::lock_guard lock(mu_);
    held = std::move(held_);
  }

  // From WinHTTP, on any of its threads, or on the caller's thread inside
  // the call that started an operation.
  void OnStatus(DWORD status, void* info, DWORD length) {
    std::shared_ptr<Call> release;  // Outlives the lock: may free `this`.
    std::lock_guard lock(mu_);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        server_ip_ = AddressText(info, length);
        break;
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        server_ip_ = AddressText(info, length);
        if (phase_ == Phase::kDial) {
          phase_ = https_ ? Phase::kTLSHandshake : Phase::kReady;
          tls_start_ = Clock::now();
        }
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        // A reused connection starts here. On a new TLS connection the
        // handshake may still be under way: it is over once the request
        // has gone out.
        if (phase_ == Phase::kDial) phase_ = Phase::kReady;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        phase_ = Phase::kReady;
        break;
      case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        if (info != nullptr) received_ += *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr) secure_flags_ = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        done_ = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        bytes_ = info != nullptr ? *static_cast<DWORD*>(info) : 0;
        done_ = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        bytes_ = length;
        done_ = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        error_ = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        if (error_ == 0) error_ = ERROR_WINHTTP_INTERNAL_ERROR;
        done_ = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        release = std::move(held_);
        break;
      default:
        return;
    }
    cv_.notify_all();
  }

  // From the context, when it ends.
  void ContextEnded() {
    std::lock_guard lock(mu_);
    context_ended_ = true;
    cv_.notify_all();
  }

  // Before starting an asynchronous operation.
  void Arm() {
    std::lock_guard lock(mu_);
    done_ = false;
    error_ = 0;
    bytes_ = 0;
  }

  struct Outcome {
    Cut cut = Cut::kNone;
    DWORD error = 0;  // WinHTTP's error code; zero when the operation worked.
    DWORD bytes = 0;  // Of a read or a look for data.
  };

  // Waits for the operation started after Arm to end, or until the context
  // ends or a limit passes.
  Outcome Wait(const Limits& limits) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (done_) return {Cut::kNone, error_, bytes_};
      if (context_ended_) return {Cut::kContext};
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake;
      Cut cut = Cut::kNone;
      auto expired = [&](Clock::time_point end, Cut why) {
        if (now >= end) {
          cut = why;
          return true;
        }
        if (!wake || end < *wake) wake = end;
        return false;
      };
      if (limits.overall_end && expired(*limits.overall_end, Cut::kOverall)) {
        return {cut};
      }
      if (phase_ == Phase::kDial && limits.dial.count() > 0 &&
          expired(limits.start + limits.dial, Cut::kDial)) {
        return {cut};
      }
      if (phase_ == Phase::kTLSHandshake && limits.tls_handshake.count() > 0 &&
          expired(tls_start_ + limits.tls_handshake, Cut::kTLSHandshake)) {
        return {cut};
      }
      if (wake) {
        cv_.wait_until(lock, *wake);
      } else {
        cv_.wait(lock);
      }
    }
  }

  Phase phase() const {
    std::lock_guard lock(mu_);
    return phase_;
  }
  std::string server_ip() const {
    std::lock_guard lock(mu_);
    return server_ip_;
  }
  DWORD secure_flags() const {
    std::lock_guard lock(mu_);
    return secure_flags_;
  }
  // Bytes of the answer WinHTTP has read so far.
  uint64_t received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static std::string AddressText(const void* info, DWORD length) {
    if (info == nullptr) return {};
    const auto* text = static_cast<const wchar_t*>(info);
    return Narrow(std::wstring_view(text, wcsnlen(text, length)));
  }

  const bool https_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::shared_ptr<Call> held_;
  bool done_ = false;
  DWORD error_ = 0;
  DWORD bytes_ = 0;
  bool context_ended_ = false;
  Phase phase_ = Phase::kDial;
  Clock::time_point tls_start_{};
  std::string server_ip_;
  DWORD secure_flags_ = 0;
  uint64_t received_ = 0;
};

// WinHTTP's callback for every request; the context is the request's Call.
void CALLBACK StatusCallback(HINTERNET, DWORD_PTR context, DWORD status,
                             void* info, DWORD length) {
  if (context != 0) {
    reinterpret_cast<Call*>(context)->OnStatus(status, info, length);
  }
}

// A WinHTTP handle, closed with its owner.
struct HandleClose {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// A WinHTTP timeout for a limit: zero (none) stays zero, which WinHTTP
// reads as no limit.
int TimeoutMs(milliseconds limit) {
  return static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT_MAX));
}

// What a request's answer says about the body to come.
struct Head {
  Response response;
  std::optional<uint64_t> content_length;  // When the answer gives one.
};

// Reads the status line and headers WinHTTP received, held to the same
// limits and checks as on other systems.
Result<Head> ParseHead(const Request& req, std::string_view raw) {
  Head head;
  size_t total = 0;
  std::vector<std::string_view> lines;
  while (!raw.empty()) {
    const size_t end = raw.find("\r\n");
    const std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 2);
    total += line.size() + 2;
    if (line.size() > kMaxHeaderLine) return HeadTooLarge(req, kMaxHeaderLine);
    if (total > kMaxHeaderBytes) return HeadTooLarge(req, kMaxHeaderBytes);
    if (!line.empty()) lines.push_back(line);
  }
  // "HTTP/1.x NNN reason", the reason optional.
  const std::string_view status = lines.empty() ? "" : lines.front();
  if (status.size() < 12 || !status.starts_with("HTTP/1.") ||
      !IsDigitASCII(status[7]) || status[8] != ' ' ||
      !std::all_of(status.begin() + 9, status.begin() + 12, IsDigitASCII) ||
      (status.size() > 12 && status[12] != ' ') || status[9] == '0') {
    return NotHTTP(req);
  }
  Response& res = head.response;
  res.status =
      (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  res.status_line = StatusText(res.status, Trim(status.substr(12)));
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    res.headers.emplace_back(Trim(lines[i].substr(0, colon)),
                             Trim(lines[i].substr(colon + 1)));
    if (!EqualFoldASCII(res.headers.back().first, "Content-Length")) continue;
    // Go refuses an answer whose lengths are not numbers or disagree.
    const std::string& text = res.headers.back().second;
    uint64_t n = 0;
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), IsDigitASCII)) {
      return NotHTTP(req);
    }
    for (char c : text) n = n * 10 + static_cast<uint64_t>(c - '0');
    if (head.content_length && *head.content_length != n) return NotHTTP(req);
    head.content_length = n;
  }
  return head;
}

// The text of a failed TLS handshake, in Go's words where Go has them.
std::string TLSFailureText(DWORD flags, DWORD error, const Target& t) {
  const std::string verify = "tls: failed to verify certificate: ";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) ||
      error == ERROR_WINHTTP_SECURE_INVALID_CA) {
    return verify + "x509: certificate signed by unknown authority";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) ||
      error == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
    return verify + "x509: certificate is not valid for " + t.host_text;
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) ||
      error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
    return verify + "x509: certificate has expired or is not yet valid";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) ||
      error == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
    return verify + "x509: certificate has been revoked";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) ||
      error == ERROR_WINHTTP_SECURE_CERT_REV_FAILED) {
    return verify + "the certificate's revocation status is unknown";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) ||
      error == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE) {
    return verify + "x509: certificate specifies an incompatible key usage";
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) ||
      error == ERROR_WINHTTP_SECURE_INVALID_CERT) {
    return verify + "x509: invalid certificate";
  }
  return "tls: handshake failure: " + WinHttpErrorText(error);
}

bool IsTLSError(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

// One request, from opening its handles to closing them.
class Exchange {
 public:
  Exchange(const ClientOptions& options, const Context& ctx, const Request& req,
           Target target, Proxy proxy)
      : options_(options),
        ctx_(ctx),
        req_(req),
        target_(std::move(target)),
        proxy_(std::move(proxy)),
        call_(std::make_shared<Call>(target_.https)) {
    limits_.start = Clock::now();
    limits_.dial = options.connect_timeout;
    if (target_.https) limits_.tls_handshake = options.tls_handshake_timeout;
    if (options.overall_timeout.count() > 0) {
      limits_.overall_end = limits_.start + options.overall_timeout;
    }
    unhook_ = ctx.AfterFunc([call = call_] { call->ContextEnded(); });
  }
  ~Exchange() {
    unhook_();
    // The request first: closing it ends whatever WinHTTP still does for it.
    request_.reset();
    connect_.reset();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::optional<Error> Open(HINTERNET session);
  std::optional<Error> Send();
  Result<Head> ReceiveHead();
  // Hands the body to `sink` chunk by chunk; sink returning false stops
  // the transfer with kAborted.
  std::optional<Error> ReadBody(
      const std::optional<uint64_t>& content_length,
      const std::function<bool(std::string_view)>& sink);

 private:
  // Starts an operation with `start` and waits for its end.
  template <typename Start>
  Call::Outcome Await(Start&& start) {
    call_->Arm();
    if (!start()) return {Cut::kNone, GetLastError()};
    return call_->Wait(limits_);
  }

  // The error of an operation that did not end well.
  Error Failed(const Call::Outcome& outcome) const;
  Error CutShort(Cut cut) const;
  Error Classify(DWORD error) const;
  // "host:port" of the server (or proxy) dialled, by address once known.
  std::string DialedHostPort() const;
  // Whether the client's own overall limit, rather than the context's
  // deadline, is the sooner.
  bool ClientLimitIsSooner() const;

  const ClientOptions& options_;
  const Context& ctx_;
  const Request& req_;
  const Target target_;
  const Proxy proxy_;
  const std::shared_ptr<Call> call_;
  Limits limits_;
  std::function<void()> unhook_;
  bool head_received_ = false;
  int status_ = 0;  // Of the answer, once its head is in.
  Handle connect_;
  Handle request_;
};

std::optional<Error> Exchange::Open(HINTERNET session) {
  auto failed = [&](std::string_view what) {
    return Error(ErrorPrefix(req_) + std::string(what) + ": " +
                     WinHttpErrorText(GetLastError()),
                 kTransport);
  };
  connect_.reset(
      WinHttpConnect(session, target_.host.c_str(), target_.port, 0));
  if (connect_ == nullptr) return failed("winhttp: cannot open a connection");
  request_.reset(WinHttpOpenRequest(
      connect_.get(), Widen(req_.method).c_str(), target_.path.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      target_.https ? WINHTTP_FLAG_SECURE : 0));
  if (request_ == nullptr) return failed("winhttp: cannot open a request");
  HINTERNET h = request_.get();

  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call_.get());
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                        sizeof context)) {
    return failed("winhttp: cannot set up a request");
  }
  call_->HoldUntilClosed(call_);
  if (WinHttpSetStatusCallback(h, StatusCallback,
                               WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    call_->Release();  // No callback will report the handle closing.
    return failed("winhttp: cannot set up a request");
  }

  // No cookies kept, no redirect followed: the caller sees every answer.
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  if (!options_.keep_alive || options_.max_idle_connections == 0) {
    disable |= WINHTTP_DISABLE_KEEP_ALIVE;
  }
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD max_head = kMaxHeaderBytes;
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &max_head,
                   sizeof max_head);

  // WinHTTP's own limits: the dial's, and the request's (the sooner of the
  // context's deadline and the client's overall limit) for each wait.
  // Call::Wait holds to them as well, since a WinHTTP timeout counts each
  // wait apart and wine leaves some waits unbounded.
  milliseconds limit{0};
  if (limits_.overall_end) limit = options_.overall_timeout;
  if (auto deadline = ctx_.Deadline()) {
    const auto left =
        std::chrono::ceil<milliseconds>(*deadline - Clock::now()) +
        milliseconds(1);
    if (limit.count() == 0 || left < limit) limit = left;
  }
  limit = std::max(limit, milliseconds(0));
  milliseconds dial = options_.connect_timeout;
  if (limit.count() > 0 && (dial.count() == 0 || limit < dial)) dial = limit;
  WinHttpSetTimeouts(h, TimeoutMs(dial), TimeoutMs(dial), TimeoutMs(limit),
                     TimeoutMs(limit));

  for (const auto& [k, v] : req_.headers) {
    call_->headers += Widen(k + ": " + v + "\r\n");
  }
  return std::nullopt;
}

std::optional<Error> Exchange::Send() {
  HINTERNET h = request_.get();
  const std::string& body = req_.body;
  if (body.size() > MAXDWORD) {
    return Error(ErrorPrefix(req_) + "net/http: request body too large",
                 kTransport);
  }
  // The head goes alone, so that its being sent marks the end of a TLS
  // handshake (see Call::OnStatus); the body follows in chunks.
  const Call::Outcome opened = Await([&] {
    return WinHttpSendRequest(
        h,
        call_->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS
                               : call_->headers.c_str(),
        call_->headers.empty() ? 0 : static_cast<DWORD>(-1L),
        WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(body.size()),
        reinterpret_cast<DWORD_PTR>(call_.get()));
  });
  if (opened.cut != Cut::kNone || opened.error != 0) return Failed(opened);
  size_t sent = 0;
  while (sent < body.size()) {
    const size_t n = std::min<size_t>(body.size() - sent, kChunkBytes);
    call_->buffer.assign(body.begin() + sent, body.begin() + sent + n);
    const Call::Outcome wrote = Await([&] {
      return WinHttpWriteData(h, call_->buffer.data(), static_cast<DWORD>(n),
                              nullptr);
    });
    if (wrote.cut != Cut::kNone || wrote.error != 0) return Failed(wrote);
    sent += n;
  }
  return std::nullopt;
}

Result<Head> Exchange::ReceiveHead() {
  HINTERNET h = request_.get();
  const Call::Outcome got =
      Await([&] { return WinHttpReceiveResponse(h, nullptr); });
  if (got.cut != Cut::kNone || got.error != 0) return Failed(got);
  head_received_ = true;
  DWORD size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                      WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                           WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return Classify(GetLastError());
  }
  raw.resize(size / sizeof(wchar_t));
  Result<Head> head = ParseHead(req_, Narrow(raw));
  if (head) status_ = head->response.status;
  return head;
}

std::optional<Error> Exchange::ReadBody(
    const std::optional<uint64_t>& content_length,
    const std::function<bool(std::string_view)>& sink) {
  HINTERNET h = request_.get();
  call_->buffer.resize(kChunkBytes);
  uint64_t received = 0;
  for (;;) {
    const Call::Outcome ready =
        Await([&] { return WinHttpQueryDataAvailable(h, nullptr); });
    if (ready.cut != Cut::kNone || ready.error != 0) return Failed(ready);
    if (ready.bytes == 0) break;
    const DWORD want = std::min(ready.bytes, kChunkBytes);
    const Call::Outcome read = Await([&] {
      return WinHttpReadData(h, call_->buffer.data(), want, nullptr);
    });
    if (read.cut != Cut::kNone || read.error != 0) return Failed(read);
    if (read.bytes == 0) break;
    received += read.bytes;
    bool more = false;
    try {
      more = sink(std::string_view(call_->buffer.data(), read.bytes));
    } catch (const std::bad_alloc&) {
      return Error(ErrorPrefix(req_) +
                       "net/http: answer too large for the memory available",
                   kAnswerTooLarge);
    }
    if (!more) {
      return Error(ErrorPrefix(req_) + "transfer stopped by the reader",
                   kAborted);
    }
  }
  // WinHTTP may end a body cut short as if it were whole. An answer to
  // HEAD, and a 1xx, 204 or 304 answer, has no body whatever its length.
  const bool bodiless = req_.method == "HEAD" || status_ < 200 ||
                        status_ == 204 || status_ == 304;
  if (content_length && !bodiless && received < *content_length) {
    if (auto err = ctx_.Err()) return EndedByContext(req_, *err);
    return Error(ErrorPrefix(req_) + "unexpected EOF", kConnectionLost);
  }
  return std::nullopt;
}

Error Exchange::Failed(const Call::Outcome& outcome) const {
  if (outcome.cut != Cut::kNone) return CutShort(outcome.cut);
  return Classify(outcome.error);
}

Error Exchange::CutShort(Cut cut) const {
  const std::string prefix = ErrorPrefix(req_);
  switch (cut) {
    case Cut::kDial:
      return Error(prefix + "dial tcp " + DialedHostPort() + ": i/o timeout",
                   kTimeout);
    case Cut::kTLSHandshake:
      return Error(prefix + "net/http: TLS handshake timeout", kTimeout);
    case Cut::kOverall:
      return Error(prefix +
                       "context deadline exceeded (Client.Timeout exceeded "
                       "while awaiting headers)",
                   kTimeout);
    case Cut::kContext:
    case Cut::kNone:
      break;
  }
  return EndedByContext(req_, ctx_.Err().value_or(Error(kCanceled)));
}

std::string Exchange::DialedHostPort() const {
  std::string ip = call_->server_ip();
  if (proxy_.server.empty()) {
    return HostPortText(ip.empty() ? target_.host_text : ip, target_.port);
  }
  return HostPortText(ip.empty() ? proxy_.host_text : ip, proxy_.port);
}

bool Exchange::ClientLimitIsSooner() const {
  if (!limits_.overall_end) return false;
  const auto deadline = ctx_.Deadline();
  return !deadline || *limits_.overall_end < *deadline;
}

Error Exchange::Classify(DWORD error) const {
  if (auto err = ctx_.Err()) return EndedByContext(req_, *err);
  const std::string prefix = ErrorPrefix(req_);
  if (IsTLSError(error)) {
    return Error(prefix + TLSFailureText(call_->secure_flags(), error, target_),
                 kTransport);
  }
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Error(prefix + "dial tcp " + DialedHostPort() +
                       ": connect: connection refused",
                   kConnectionRefused);
    case ERROR_WINHTTP_TIMEOUT:
      switch (call_->phase()) {
        case Phase::kDial:
          return CutShort(Cut::kDial);
        case Phase::kTLSHandshake:
          return CutShort(Cut::kTLSHandshake);
        case Phase::kReady:
          break;
      }
      if (ClientLimitIsSooner()) return CutShort(Cut::kOverall);
      return EndedByContext(req_, Error(kDeadlineExceeded));
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error(
          prefix + "dial tcp: lookup " + DialedHostPort() + ": no such host",
          kTransport);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_RESEND_REQUEST:
      // WinHTTP does not tell a reset from an orderly close.
      return Error(prefix + (head_received_ ? "unexpected EOF" : "EOF"),
                   kConnectionLost);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      // Also WinHTTP's word for a connection closed without a byte of
      // answer, which Go calls EOF.
      if (!head_received_ && call_->received() == 0) {
        return Error(prefix + "EOF", kConnectionLost);
      }
      return NotHTTP(req_);
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
      return NotHTTP(req_);
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
      return HeadTooLarge(req_, kMaxHeaderBytes);
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return Error(prefix + "invalid URL", kBadURL);
    default:
      return Error(prefix + WinHttpErrorText(error), kTransport);
  }
}

// The WinHTTP client. Thread-safe: each request runs on its caller's
// thread with handles of its own, under a session shared by all requests
// that take the same way (directly, or through one proxy). WinHTTP keeps
// each session's connections for reuse.
class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const ClientOptions& options) : options_(options) {}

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

  // The session for requests through `proxy` ("host:port"; empty: none),
  // made on first use; nullptr, and the error in `error`, when WinHTTP
  // cannot make it.
  HINTERNET Session(const std::wstring& proxy, DWORD& error);

  // Constant after construction.
  const ClientOptions options_;

  std::mutex mu_;
  std::map<std::wstring, Handle> sessions_;  // Guarded by mu_.
};

HINTERNET WinHttpClient::Session(const std::wstring& proxy, DWORD& error) {
  std::lock_guard lock(mu_);
  Handle& session = sessions_[proxy];
  if (session == nullptr) {
    const std::wstring agent = Widen(options_.user_agent);
    session.reset(
        WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                    proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                  : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                    proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (session == nullptr) error = GetLastError();
  }
  return session.get();
}

Result<Response> WinHttpClient::Perform(
    const Context& ctx, const Request& req,
    const std::function<bool(const Response&)>* on_head,
    const std::function<bool(std::string_view)>* on_data) {
  if (auto err = ctx.Err()) return EndedByContext(req, *err);
  if (auto refused = CheckHeaderFields(req)) return *std::move(refused);
  std::optional<Target> target = ParseTarget(req.url);
  if (!target) return Error(ErrorPrefix(req) + "invalid URL", kBadURL);
  Result<Proxy> proxy =
      options_.proxy_from_environment ? ProxyFor(*target) : Proxy{};
  if (!proxy) {
    return Error(ErrorPrefix(req) + proxy.error().text(), kTransport);
  }
  DWORD session_error = 0;
  HINTERNET session = Session(proxy->server, session_error);
  if (session == nullptr) {
    return Error(ErrorPrefix(req) + "winhttp: cannot open a session: " +
                     WinHttpErrorText(session_error),
                 kTransport);
  }

  Exchange x(options_, ctx, req, *std::move(target), *std::move(proxy));
  if (auto err = x.Open(session)) return *std::move(err);
  if (auto err = x.Send()) return *std::move(err);
  Result<Head> head = x.ReceiveHead();
  if (!head) return std::move(head).error();
  Response& res = head->response;
  if (on_head != nullptr && *on_head && !(*on_head)(res)) {
    return std::move(res);  // Closing the request ends the transfer.
  }
  auto sink = [&](std::string_view chunk) {
    if (on_data != nullptr) return (*on_data)(chunk);
    res.body.append(chunk);
    return true;
  };
  if (auto err = x.ReadBody(head->content_length, sink)) {
    return *std::move(err);
  }
  return std::move(res);
}

void WinsockInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Whether a TCP connection to `addr` opens before `end` (and before the
// context ends), looked at every 50 ms.
bool ConnectsBefore(const Context& ctx, const addrinfo& addr,
                    Clock::time_point end) {
  const SOCKET s = socket(addr.ai_family, addr.ai_socktype, addr.ai_protocol);
  if (s == INVALID_SOCKET) return false;
  bool open = false;
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == 0) {
    if (connect(s, addr.ai_addr, static_cast<int>(addr.ai_addrlen)) == 0) {
      open = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      while (!ctx.Err()) {
        const auto left =
            std::chrono::ceil<std::chrono::microseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        const auto slice = std::min<int64_t>(left.count(), 50'000);
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{static_cast<long>(slice / 1'000'000),
                   static_cast<long>(slice % 1'000'000)};
        const int n = select(0, nullptr, &writable, &failed, &tv);
        if (n < 0) break;
        if (n == 0) continue;
        int err = 0;
        int len = sizeof err;
        open = FD_ISSET(s, &writable) &&
               getsockopt(s, SOL_SOCKET, SO_ERROR,
                          reinterpret_cast<char*>(&err), &len) == 0 &&
               err == 0;
        break;
      }
    }
  }
  closesocket(s);
  return open;
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const ClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

bool TcpPortOpen(const Context& ctx, std::string_view host, int port,
                 milliseconds timeout) {
  if (ctx.Err()) return false;
  WinsockInit();
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    timeout = std::max(milliseconds(1), std::min(timeout, left));
  }
  const Clock::time_point end = Clock::now() + timeout;
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The lookup itself is not bounded; the connections are.
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) !=
      0) {
    return false;
  }
  bool open = false;
  for (const addrinfo* a = found; a != nullptr && !open; a = a->ai_next) {
    open = ConnectsBefore(ctx, *a, end);
  }
  freeaddrinfo(found);
  return open;
}

}  // namespace korvane::net
