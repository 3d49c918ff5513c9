// The sign-in client: exchanges the browser's sign-in ticket for a session,
// signs out, and sends account requests with the session's bearer token.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "cloud/service.h"
#include "core/context.h"
#include "core/result.h"
#include "net/http_client.h"

namespace korvane::auth {

inline constexpr Sentinel ErrNotSignedIn{"not signed in"};
// The error of an account request answered 401 (the session is cleared).
inline constexpr Sentinel ErrSessionExpired{
    "session expired, please sign in again"};

// Makes a request body; an error stops the request and is returned as it is.
using BodyMaker = std::function<Result<std::string>()>;

// Thread-safe: no state of its own besides what the session store guards.
class Client {
 public:
  // `http` is the sign-in client (proxy from the environment, no overall
  // limit: callers bound every call with their context). `sessions` must
  // outlive the client.
  Client(std::shared_ptr<net::HttpClient> http, cloud::BaseURLSource base_url,
         Store& sessions);

  // The settings' APIBaseURL with a trailing "/".
  std::string baseURL() const;
  // The page that signs the user in, opened in the browser.
  std::string SignInURL() const;

  // Exchanges a sign-in ticket for a session and saves it. Errors: "empty
  // sign-in ticket" (nothing sent), "could not reach the server to complete
  // sign-in: %w", the service's message (or status line) for a failure
  // status, decodeSession's, "signed in, but saving the session failed: %w".
  // A failure leaves the earlier session as it was.
  Result<Session> ExchangeTicket(const Context& ctx, std::string_view ticket);

  // Exchanges a sign-in ticket for a session without saving it: the caller
  // decides whether it is adopted (Adopt) or ended (EndSession). Errors as
  // ExchangeTicket's, but for the save.
  Result<Session> ExchangeTicketHeld(const Context& ctx,
                                     std::string_view ticket);
  // Saves a session that ExchangeTicketHeld gave, making it the current
  // one. Errors: "signed in, but saving the session failed: %w".
  Result<Session> Adopt(const Session& session);

  // Ends the session on the service and always forgets it locally. Gives
  // the address the service asks to show, or "" (it never fails).
  std::string Logout(const Context& ctx);
  // Ends `session` on the service only, leaving the saved one alone.
  // Gives the address the service asks to show, or "" (it never fails).
  std::string EndSession(const Context& ctx, const Session& session);

  // Sends an account request to baseURL() + path with the bearer token.
  // Errors: ErrNotSignedIn (nothing sent), the body maker's error, the
  // transport's error unchanged, ErrSessionExpired on a 401 (the session is
  // cleared first). Any other answer, success or not, is returned.
  Result<net::Response> AuthorizedDo(const Context& ctx,
                                     std::string_view method,
                                     std::string_view path,
                                     const BodyMaker& body = nullptr);

  Store& sessions() const { return sessions_; }

 private:
  // Constant after construction.
  const std::shared_ptr<net::HttpClient> http_;
  const cloud::BaseURLSource base_url_;
  Store& sessions_;
};

// The sign-in HTTP client, which the provisioning client shares: proxy from
// the environment, 10 s to connect, TCP keep-alive 30 s, 10 s for a TLS
// handshake, 1 s for a 100-continue go-ahead, at most 100 idle connections
// each closed after 90 s idle; no overall limit (callers bound each call).
// The one construction of it.
std::unique_ptr<net::HttpClient> NewSignInHTTPClient();

}  // namespace korvane::auth
