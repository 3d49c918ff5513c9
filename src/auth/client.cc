/*
 * Signs the connector in and out of the cloud and sends requests on behalf of the signed-in user.
 * A one-time ticket is exchanged for a session, which Adopt saves in the store; AuthorizedDo then
 * takes the token from there for each request. A 401 answer drops the stored session, so later
 * calls fail as not signed in until a new ticket is exchanged. The base address is asked for again
 * on each use, so a changed setting applies to the next request.
 */
#include "auth/client.h"

#include <chrono>
#include <utility>

#include "auth/client_internal.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/strings.h"

namespace korvane::auth {
namespace {

std::string Bearer(std::string_view token) {
  std::string h = "Bearer ";
  h.append(token);
  return h;
}

bool Success(const net::Response& r) {
  return r.status >= 200 && r.status <= 299;
}

// The redirect fields of one object; false when one has the wrong type
// (Go's decoder then fails the whole answer).
bool ReadRedirects(const Json& obj, std::string& to, std::string& url) {
  ObjectReader rd(obj, "logoutResponse");
  rd.Read("redirectTo", to);
  rd.Read("redirectUrl", url);
  return rd.status().ok();
}

}  // namespace

// Accepts the session either inside a "data" object or as the whole body. The wrapped form counts
// only when it yields a logged-in session; otherwise the whole body is tried, and its error is the
// one reported.
Result<Session> decodeSession(std::string_view body) {
  Result<Json> doc = ParseJson(body);
  if (doc && doc->is_object()) {
    const Json* data = FindKey(*doc, "data");
    if (data != nullptr && data->is_object()) {
      Result<Session> wrapped = DecodeSession(data->dump());
      if (wrapped && wrapped->LoggedIn()) return wrapped;
    }
  }
  if (!doc) return Wrapf(doc.error(), "unexpected sign-in response: {}");
  Result<Session> bare = DecodeSession(body);
  if (!bare) {
    return Wrapf(std::move(bare).error(), "unexpected sign-in response: {}");
  }
  if (!bare->LoggedIn()) return Error("sign-in response missing session token");
  return bare;
}

std::string extractRedirectURL(std::string_view body) {
  Result<Json> doc = ParseJson(body);
  if (!doc || !doc->is_object()) return "";
  std::string data_to, data_url, top_to, top_url;
  // A null "data" is treated like a missing one, but a "data" of another non-object type voids the
  // whole answer.
  if (const Json* data = FindKey(*doc, "data");
      data != nullptr && !data->is_null()) {
    if (!data->is_object() || !ReadRedirects(*data, data_to, data_url)) {
      return "";
    }
  }
  // The outer fields are checked even when "data" already gave an address, so
  // {"data":{"redirectTo":"/a"},"redirectUrl":5} gives an empty result.
  if (!ReadRedirects(*doc, top_to, top_url)) return "";
  // The order is the priority: the inner object before the outer one, and redirectTo before
  // redirectUrl in each.
  for (std::string* s : {&data_to, &data_url, &top_to, &top_url}) {
    if (!s->empty()) return std::move(*s);
  }
  return "";
}

Client::Client(std::shared_ptr<net::HttpClient> http,
               cloud::BaseURLSource base_url, Store& sessions)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      sessions_(sessions) {}

std::string Client::baseURL() const {
  // The trailing slash is what lets callers append paths such as "auth/logout" without a leading
  // one.
  return cloud::WithTrailingSlash(base_url_());
}

std::string Client::SignInURL() const {
  return baseURL() + "auth/login?client=desktop";
}

// Exchange and saving are separate steps, so ExchangeTicketHeld can obtain a session without
// touching the store and Adopt can save it later.
Result<Session> Client::ExchangeTicket(const Context& ctx,
                                       std::string_view ticket) {
  Result<Session> session = ExchangeTicketHeld(ctx, ticket);
  if (!session) return session;
  return Adopt(*session);
}

Result<Session> Client::Adopt(const Session& session) {
  if (Status saved = sessions_.Save(session); !saved) {
    return Wrapf(std::move(saved).error(),
                 "signed in, but saving the session failed: {}");
  }
  // The stored copy carries the save time.
  Session current = sessions_.Current();
  // Another sign-in may have replaced the stored session since the save; the token comparison
  // keeps the caller from getting that other session.
  if (current.SessionToken == session.SessionToken) return current;
  return session;
}

Result<Session> Client::ExchangeTicketHeld(const Context& ctx,
                                           std::string_view ticket) {
  const std::string_view trimmed = TrimSpace(ticket);
  if (trimmed.empty()) return Error("empty sign-in ticket");

  net::Request req;
  req.method = "POST";
  req.url = baseURL() + "auth/mobile/exchange";
  req.headers.emplace_back("Content-Type", "application/json");
  JsonWriter w(&req.body);
  w.BeginObject();
  w.Field("ticket", trimmed);
  w.EndObject();

  Result<net::Response> resp = http_->Do(ctx, req);
  if (!resp) {
    return Wrapf(std::move(resp).error(),
                 "could not reach the server to complete sign-in: {}");
  }
  if (!Success(*resp)) {
    // The server's own message is preferred, and the status line stands in when the body has none.
    std::string msg = cloud::extractMessage(resp->body);
    if (msg.empty()) msg = resp->status_line;
    return Error(std::move(msg));
  }
  return decodeSession(resp->body);
}

std::string Client::Logout(const Context& ctx) {
  // The server is told first, while the session is still stored; the local copy is then cleared
  // whatever the server answered.
  const std::string address = EndSession(ctx, sessions_.Current());
  sessions_.Clear();
  return address;
}

std::string Client::EndSession(const Context& ctx, const Session& session) {
  std::string address;
  if (session.LoggedIn()) {
    net::Request req;
    req.method = "POST";
    req.url = baseURL() + "auth/logout";
    req.headers.emplace_back("Authorization", Bearer(session.SessionToken));
    Result<net::Response> resp = http_->Do(ctx, req);
    // A failed request or a non-2xx status is not reported: the address just stays empty, and
    // signing out goes on.
    if (resp && Success(*resp)) address = extractRedirectURL(resp->body);
  }
  return address;
}

Result<net::Response> Client::AuthorizedDo(const Context& ctx,
                                           std::string_view method,
                                           std::string_view path,
                                           const BodyMaker& body) {
  // One copy serves the whole call, so the token sent and the token compared after a 401 are the
  // same even if the store changes meanwhile.
  const Session session = sessions_.Current();
  if (!session.LoggedIn()) return Error(ErrNotSignedIn);

  net::Request req;
  if (body) {
    // The body is made only after the sign-in check, and a failure here returns before anything is
    // sent.
    Result<std::string> made = body();
    if (!made) return std::move(made).error();
    req.body = std::move(made).value();
  }
  req.method = std::string(method);
  req.url = baseURL();
  req.url.append(path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", Bearer(session.SessionToken));

  Result<net::Response> resp = http_->Do(ctx, req);
  if (!resp) return resp;
  if (resp->status == 401) {
    // Clears only if this token is still the stored one, so a late 401 for an old token does not
    // sign out a newer session.
    sessions_.ClearIfCurrent(session.SessionToken);
    return Error(ErrSessionExpired);
  }
  // Other statuses, including 403 and 500, are handed back as results, so callers must check the
  // status themselves.
  return resp;
}

std::unique_ptr<net::HttpClient> NewSignInHTTPClient() {
  using std::chrono::seconds;
  net::ClientOptions opts = net::DefaultTransportOptions();
  // Limits only the connection phase, so an unreachable server fails after 10 seconds although the
  // call as a whole has no limit here.
  opts.connect_timeout = seconds(10);
  opts.overall_timeout = seconds(0);  // None: callers bound each call.
  return net::NewHttpClient(opts);
}

}  // namespace korvane::auth
