/*
 * Decides from a request's head alone whether the request may go on, and limits how often refusals
 * are logged. RefuseBody has to run before the body is read, while GateRefusal tests the Host
 * first and, for API paths, the Origin and then Sec-Fetch-Site; the first test that fails gives
 * the reason. Both functions are stateless and return nothing for a pass. RefusalLog holds the
 * only state, under its mutex.
 */
#include "ui/gate.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/strings.h"

namespace korvane::ui {
namespace {

// The names under which the page may reach this console.
bool OwnHost(std::string_view host, int port) {
  // Splits at the last colon and compares the port as text, so a host without a port, or
  // "localhost:08420" for port 8420, does not match.
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos ||
      host.substr(colon + 1) != std::to_string(port)) {
    return false;
  }
  const std::string_view name = host.substr(0, colon);
  return name == "127.0.0.1" || EqualFoldASCII(name, "localhost");
}

}  // namespace

std::optional<std::string> GateRefusal(const Request& req, int port) {
  const std::string host = req.Header("Host");
  if (!OwnHost(host, port)) {
    return "refused: this console answers only at 127.0.0.1:" +
           std::to_string(port);
  }
  if (!req.path.starts_with("/api/")) return std::nullopt;
  const std::string origin = req.Header("Origin");
  if (!origin.empty()) {
    constexpr std::string_view kScheme = "http://";
    const bool own =
        origin.size() > kScheme.size() &&
        EqualFoldASCII(origin.substr(0, kScheme.size()), kScheme) &&
        OwnHost(std::string_view(origin).substr(kScheme.size()), port);
    if (!own) return "refused: another site may not use this console";
  }
  const std::string site = ToLowerASCII(req.Header("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") {
    return "refused: another site may not use this console";
  }
  return std::nullopt;
}

std::optional<BodyRefusal> RefuseBody(const Request& head, size_t max_body) {
  // The HTTP library reads such a body until the connection ends, with no
  // limit; a length must be given up front.
  if (!head.Header("Transfer-Encoding").empty()) {
    return BodyRefusal{411, "a request body needs a Content-Length"};
  }
  const std::string length(TrimSpace(head.Header("Content-Length")));
  if (length.empty()) {
    // The methods whose body the library reads even without a length.
    for (std::string_view m : {"POST", "PUT", "PATCH", "DELETE", "PRI"}) {
      if (head.method == m) {
        return BodyRefusal{411, "a request body needs a Content-Length"};
      }
    }
    return std::nullopt;
  }
  uint64_t n = 0;
  const auto [end, ec] =
      std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return BodyRefusal{413, "request body too large"};
  }
  // A number must fill the whole field: "12a" parses as 12 but stops before the "a", and "-1" does
  // not parse as unsigned; both get 400.
  if (ec != std::errc() || end != length.data() + length.size()) {
    return BodyRefusal{400, "malformed Content-Length"};
  }
  if (n > max_body) return BodyRefusal{413, "request body too large"};
  return std::nullopt;
}

RefusalLog::RefusalLog(std::chrono::milliseconds every,
                       std::function<Clock::time_point()> now)
    : every_(every), now_(std::move(now)) {}

void RefusalLog::Refused(std::string_view what) {
  int64_t before = 0;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (logged_ && now - *logged_ < every_) {
      ++unlogged_;
      return;
    }
    logged_ = now;
    before = std::exchange(unlogged_, 0);
  }
  // Logging happens after the lock is released, so a slow log write does not hold up other threads
  // reporting refusals. If five were held back, this line reports itself and those 5.
  if (before == 0) {
    Logf("ui: refused {}", what);
  } else {
    Logf("ui: refused {}, and {} other request(s) since the last such line",
         what, before);
  }
}

}  // namespace korvane::ui
