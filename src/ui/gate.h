// The gate in front of every console request. The console has no sign-in
// of its own and listens on loopback, which every web page the user opens
// can send requests to; the gate keeps those pages out:
//  - a request whose Host is not this console's address is refused, so a
//    name that some site re-points at 127.0.0.1 (DNS rebinding) gets
//    nothing;
//  - a request to "/api/" whose Origin is another site is refused (a
//    cross-site form post could otherwise, say, post a foreign sign-in
//    ticket and send the user's books to someone else's account);
//  - a request to "/api/" whose Sec-Fetch-Site is "cross-site" or
//    "same-site" is refused: a cross-site GET carries no Origin, and some
//    routes act on GET.
// What passes the gate still needs the console key for anything but the
// page's own files (see config/console_key.h): that keeps out the other
// users of the machine, whose programs can reach loopback too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ui/request.h"

namespace korvane::ui {

// The reason `req` is refused by the console at 127.0.0.1:`port`, or
// nothing when it may pass.
std::optional<std::string> GateRefusal(const Request& req, int port);

// Why the body of a request with the head `head` must not be read: a body
// whose length is not given up front (chunked, or one read until the
// connection ends) gets 411, one longer than `max_body` bytes 413, a
// Content-Length that is no number 400. Nothing when the body may be read.
struct BodyRefusal {
  int status = 0;
  std::string message;
};
std::optional<BodyRefusal> RefuseBody(const Request& head, size_t max_body);

// Refused requests are counted rather than each logged, so that a page
// sending them without end cannot fill the log and rotate the user's
// diagnostics away: a refusal is logged, with the number refused since the
// line before, only when `every` has passed since that line. Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  RefusalLog(std::chrono::milliseconds every,
             std::function<Clock::time_point()> now);
  // `what`: the request and the reason, e.g. "GET /api/settings: ...".
  void Refused(std::string_view what);

 private:
  // Constant after construction.
  const std::chrono::milliseconds every_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  std::optional<Clock::time_point> logged_;  // Guarded by mu_.
  int64_t unlogged_ = 0;                     // Guarded by mu_.
};

}  // namespace korvane::ui
