// The one way to Tally's gateway: posts an XML envelope, retries what a
// retry can cure, remembers for a moment that Tally has just dropped a
// connection, turns transport failures into messages that tell the user
// what is wrong, and hands back the answer as clean UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "net/http_client.h"
#include "tally/encoding.h"

namespace korvane::config {
class Store;
}

namespace korvane::tally {

// Kind of the failures that are no transport failure (a request that could
// not be built, an HTTP status outside 200-299). Never retried; reported
// with their own text, which is the inner error's.
inline constexpr Sentinel kProtocolError{"tally protocol error"};

// Timings of the client. The defaults are the product's; tests shrink them.
struct ClientTimings {
  // Longest time one send may take (a later caller deadline is capped).
  std::chrono::milliseconds max_send = std::chrono::minutes(20);
  // Pause before attempt 2, 3, ...; a later attempt uses the last entry.
  std::vector<std::chrono::milliseconds> pauses = {std::chrono::seconds(5),
                                                   std::chrono::seconds(15)};
  int attempts = 3;
  // How long Tally counts as dead after a dropped connection.
  std::chrono::milliseconds dead_window = std::chrono::seconds(3);
  std::chrono::milliseconds port_timeout = std::chrono::seconds(2);
};

// Thread-safe: one Client serves the sync run, the scheduler's checks and
// the console at once. Only the dead state is shared and mutable.
class Client {
 public:
  // `store` must outlive the client; host and port are read from it at
  // every call. `http` defaults to net::NewHttpClient without keep-alive
  // and without proxy.
  explicit Client(const config::Store& store,
                  std::unique_ptr<net::HttpClient> http = nullptr,
                  ClientTimings timings = {});
  // Tally's host and port, asked for at every call.
  struct Address {
    std::string host;
    int64_t port = 0;
  };
  explicit Client(std::function<Address()> address,
                  std::unique_ptr<net::HttpClient> http = nullptr,
                  ClientTimings timings = {});
  ~Client();

  // "http://host:port/" from the current settings (an IPv6 host in
  // square brackets).
  std::string endpoint() const;

  // How one send goes about its request.
  struct SendPolicy {
    // Up to three attempts for what a retry can cure; one otherwise.
    bool may_resend = true;
    // Fail at once while Tally is recently dead.
    bool check_dead = true;
  };

  // The retrying send of every ordinary request: SendWith(ctx, body,
  // {mayResend(body), true}).
  Result<std::string> Send(const Context& ctx, std::string_view body);
  // One to three attempts, as the policy says. Errors are
  // describeSendFailure's, the caller context's own error when it ends
  // during a pause, or a kProtocolError.
  Result<std::string> SendWith(const Context& ctx, std::string_view body,
                               SendPolicy policy);
  // SendWith without holding the answer: its body goes to `on_data` as it
  // arrives (raw, not cleaned). A failed attempt is made again only when
  // none of its answer was handed over. on_data returning false stops the
  // transfer with an error of kind net::kAborted, returned as it is.
  Status SendStreamWith(const Context& ctx, std::string_view body,
                        SendPolicy policy,
                        const std::function<bool(std::string_view)>& on_data);
  // One POST; a transport failure is returned as it is.
  Result<std::string> sendOnce(const Context& ctx, std::string_view endpoint,
                               std::string_view body);
  // One POST whose answer body is fed to `on_data` as it arrives (raw,
  // not cleaned). No retry, no dead check; a success closes the dead
  // window. on_data returning false stops the transfer with an error of
  // kind net::kAborted.
  Status sendStream(const Context& ctx, std::string_view body,
                    const std::function<bool(std::string_view)>& on_data);

  // True when a TCP connection to Tally's port opens within 2 s.
  bool PortOpen(const Context& ctx) const;
  // True when the company-list request is answered without error.
  bool IsReachable(const Context& ctx);

  // The dead state.
  void markDead(const Error& err);
  void markAlive();
  std::optional<Error> recentlyDead() const;

 private:
  struct Transfer {
    Status status;
    bool delivered = false;       // Part of the answer reached on_data.
    bool reader_stopped = false;  // on_data said stop.
  };
  // The attempts of SendStreamWith; `restart` (optional) lets an attempt
  // follow one that handed over part of its answer, and is called before.
  Status sendAttempts(const Context& ctx, std::string_view body,
                      SendPolicy policy,
                      const std::function<bool(std::string_view)>& on_data,
                      const std::function<void()>& restart);
  // One POST, its answer fed to on_data. Errors as sendOnce's.
  Transfer transferOnce(const Context& ctx, std::string_view endpoint,
                        std::string_view body,
                        const std::function<bool(std::string_view)>& on_data);

  const std::function<Address()> address_;
  const std::unique_ptr<net::HttpClient> http_;
  const ClientTimings timings_;

  mutable std::mutex dead_mu_;
  // Guarded by dead_mu_. No value: not dead.
  std::optional<Context::Clock::time_point> dead_until_;
  std::optional<Error> dead_err_;  // Guarded by dead_mu_.
};

}  // namespace korvane::tally
