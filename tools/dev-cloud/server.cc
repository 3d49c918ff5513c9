/*
 * Serves a CloudStore over HTTP on 127.0.0.1. Start checks the options, opens the store, binds the
 * port and runs the accept loop on a thread of its own; pool threads then pass each request to
 * Impl::Handle, which routes it to the health, admin, view or API code and gets back an Answer to
 * write out. On the health and API routes a matching fault rule can first delay or replace that
 * answer. The rules, the bare flag and the stopping flag are shared by request threads and the
 * public methods under one mutex.
 */
#include "server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"
#include "pages.h"

namespace korvane::devcloud {
namespace {

constexpr std::string_view kViewCookie = "korvane_view";
// Each connection holds a thread while its client sends a request, so the
// library's eight would let a few stalled clients (a half-sent request, a
// browser's spare sockets) leave none for anyone else.
constexpr size_t kServingThreads = 32;

// The kind of a ReadBody error picks the status: serve_body answers 413 for kBodyTooLarge and 400
// for anything else.
constexpr Sentinel kBodyTooLarge{"request body too large"};
constexpr Sentinel kBodyUnreadable{"request body cut short or malformed"};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is defined for unsigned char values and EOF, and a plain char above 127 may
           // be negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The policy lets a page use inline styles and post forms to its own origin, but not run scripts
// or be framed. no-store keeps pages that show tickets or account data out of the browser's cache.
Answer Html(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "text/html; charset=utf-8";
  a.headers.emplace_back(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
      "frame-ancestors 'none'");
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

// The value of one cookie in a Cookie header.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The character after the name must be '='. For the name "korvane_view", the part
    // "korvane_view=abc" gives "abc", while "korvane_viewer=abc" is passed over because an 'e'
    // stands there.
    if (StartsWith(part, name) && part.size() > name.size() &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return {};
}

bool RuleMatches(const FaultRule& rule, std::string_view method,
                 std::string_view path) {
  if (!rule.method.empty() && !EqualFoldAscii(rule.method, method)) {
    return false;
  }
  if (!rule.path.empty() && rule.path.back() == '*') {
    return StartsWith(
        path, std::string_view(rule.path).substr(0, rule.path.size() - 1));
  }
  return rule.path == path;
}

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "no such route";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "request address too long";
    default:
      return "request failed";
  }
}

// An injected failure: its raw body, or the envelope with its message, or
// (neither given) an empty body so that clients fall back to the status
// line.
Answer FaultAnswer(const FaultRule& f) {
  // A body wins when both are given, and the rule's content type is used on this branch alone.
  if (!f.body.empty() || f.message.empty()) {
    return Answer{f.status, f.body, f.content_type, {}};
  }
  return ErrorAnswer(f.status, {f.message});
}

// The keys are those POST /admin/faults reads, so a listed rule can be posted back. `times` is the
// count still left, as TakeFault lowers it, with 0 for no limit.
void WriteRule(JsonWriter& w, const FaultRule& r) {
  w.BeginObject();
  w.Field("method", r.method);
  w.Field("path", r.path);
  w.Field("status", r.status);
  w.Field("message", r.message);
  w.Field("body", r.body);
  w.Field("contentType", r.content_type);
  w.Field("delayMs", static_cast<int64_t>(r.delay.count()));
  w.Field("times", r.times);
  w.EndObject();
}

}  // namespace

// Start, AddFault and POST /admin/faults each call this before a rule joins the list, so TakeFault
// and FaultAnswer can use rules without checking them again. The bounds are inclusive: a delay of
// exactly 24 hours passes.
Status CheckFaultRule(const FaultRule& rule) {
  if (rule.status != 0 && (rule.status < 200 || rule.status > 599)) {
    return Errorf(
        "status {} is not one an HTTP server can answer with "
        "(200 to 599, or 0 for a delay alone)",
        rule.status);
  }
  if (rule.delay < std::chrono::milliseconds(0)) {
    return Errorf("delay {}ms is negative", rule.delay.count());
  }
  if (rule.delay > std::chrono::hours(24)) {
    return Errorf("delay {}ms is longer than a day", rule.delay.count());
  }
  if (rule.times < 0) return Errorf("times {} is negative", rule.times);
  // The value goes into a response header, where a line break would end the header early.
  if (rule.content_type.find_first_of("\r\n") != std::string::npos) {
    return Error("the content type must be one line");
  }
  return OkStatus();
}

struct Server::Impl {
  ServerOptions options;
  std::unique_ptr<CloudStore> store;
  httplib::Server http;
  std::thread thread;
  // Set in Start before the serving thread exists and only read after that, so it needs no lock.
  int port = 0;

  std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;          // Guarded by mu.
  bool bare = false;              // Guarded by mu.
  std::vector<FaultRule> faults;  // Guarded by mu.

  std::string Origin() const {
    return "http://127.0.0.1:" + std::to_string(port);
  }
  std::string BaseURL() const { return Origin() + options.base_path; }

  // The first rule matching the request, counted as used.
  std::optional<FaultRule> TakeFault(std::string_view method,
                                     std::string_view path) {
    std::lock_guard lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!RuleMatches(*it, method, path)) continue;
      // The copy is taken before the erase, which would destroy the rule `it` points to. A rule
      // with times 2 drops to 1 on its first match and to 0 on its second, when it is removed; one
      // that starts at 0 skips the countdown and stays until cleared.
      FaultRule rule = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return rule;
    }
    return std::nullopt;
  }

  // Waits `d`, or less when the server stops first.
  void Delay(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The wait releases the mutex, so a delayed request does not hold up others that need the
    // rules or the bare flag. The predicate is tested before waiting too, so a delay that begins
    // after Stop returns at once.
    stopped_cv.wait_for(lock, d, [&] { return stopping; });
  }

  bool Bare() {
    std::lock_guard lock(mu);
    return bare;
  }

  // The most the body of `req` may hold.
  size_t BodyLimit(const httplib::Request& req) const;
  // The body of `req`, read whole; errors of kind kBodyTooLarge (more
  // than BodyLimit) or kBodyUnreadable. `res` holds the status the
  // library sets when it stops reading.
  Result<std::string> ReadBody(const httplib::Request& req,
                               const httplib::ContentReader& read,
                               const httplib::Response& res) const;

  Answer Handle(const httplib::Request& req);
  Answer Api(const httplib::Request& req, std::string_view rel);
  Answer Account(const httplib::Request& req, std::string_view rel);
  Answer Sync(const httplib::Request& req, std::string_view rel);
  Answer SignInPage(const httplib::Request& req);
  Answer View(const httplib::Request& req);
  Answer Admin(const httplib::Request& req);
  Answer AdminRefuse(const std::string& method, const Json& body);
};

// Works from the method and raw path because the body has to be bounded before Handle routes the
// request. Posts to a sync entity other than financials get the batch limit; everything else,
// unknown routes included, gets the ordinary one.
size_t Server::Impl::BodyLimit(const httplib::Request& req) const {
  const std::string sync = options.base_path + "sync/";
  std::string_view path = req.path;
  if (req.method == "POST" && StartsWith(path, sync)) {
    std::string_view entity = path.substr(sync.size());
    if (IsSyncEntity(entity) && entity != "financials") {
      return options.max_batch_body;
    }
  }
  return options.max_request_body;
}

Result<std::string> Server::Impl::ReadBody(const httplib::Request& req,
                                           const httplib::ContentReader& read,
                                           const httplib::Response& res) const {
  const size_t limit = BodyLimit(req);
  std::string body;
  size_t declared = 0;
  const std::string length = req.get_header_value("Content-Length");
  auto [end, ec] =
      std::from_chars(length.data(), length.data() + length.size(), declared);
  // The declared length is only a hint for the allocation. A missing or unreadable one leaves the
  // string to grow as data comes, and one above the limit reserves nothing.
  if (ec == std::errc() && declared <= limit) body.reserve(declared);
  // Past the limit the rest is read and dropped (as much again at most),
  // so that the answer is not lost to a reset and the connection stays in
  // step with the next request.
  size_t dropped = 0;
  const bool whole = read([&](const char* data, size_t n) {
    // `body` never grows past the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 bytes held, a chunk of 20 is dropped whole, and reading goes on until more than 100 bytes
    // have been dropped. Testing `dropped` first keeps a later, smaller chunk from being appended
    // after the gap.
    if (dropped == 0 && n <= limit - body.size()) {
      body.append(data, n);
      return true;
    }
    dropped += n;
    return dropped <= limit;
  });
  // The library turns down a declared length above its own maximum with status 413 and hands over
  // no data, so `dropped` is still 0 in that case.
  if (dropped > 0 || (!whole && res.status == 413)) {
    return Error(fmt::format("request body too large: over {} bytes", limit),
                 kBodyTooLarge);
  }
  if (!whole) return Error(kBodyUnreadable);
  return body;
}

// The order of the tests matters: /health, /admin/ and /view are matched before the base path, so
// they keep working whatever base path is set, even "/". Admin and view requests take no fault,
// which means a rule that matches everything can still be cleared over HTTP.
Answer Server::Impl::Handle(const httplib::Request& req) {
  std::string_view path = req.path;
  if (path == "/health") {
    if (std::optional<FaultRule> f = TakeFault(req.method, "health")) {
      Delay(f->delay);
      // Status 0 stands for a delay alone, after which the request gets its real answer.
      if (f->status != 0) return FaultAnswer(*f);
    }
    return store->Health();
  }
  if (StartsWith(path, "/admin/")) {
    // With the admin routes switched off, the answer is the same as for an unknown path.
    if (!options.admin) return ErrorAnswer(404, {"no such route"});
    return Admin(req);
  }
  if (path == "/view" || StartsWith(path, "/view/")) return View(req);
  // Start makes the base path end in '/', so with "/api/" the path "/api/companies" leaves
  // "companies", and "/apix" does not match.
  if (!StartsWith(path, options.base_path)) {
    return ErrorAnswer(404, {"no such route"});
  }
  std::string_view rel = path.substr(options.base_path.size());
  // Faults come before routing and sign-in, so a rule can answer for a route that does not exist
  // or a caller with no session, and such a request still uses up one of its `times`.
  if (std::optional<FaultRule> f = TakeFault(req.method, rel)) {
    Delay(f->delay);
    if (f->status != 0) return FaultAnswer(*f);
  }
  return Api(req, rel);
}

// The health, sign-in, signed-out and ticket exchange routes come first because their callers need
// no session yet. Sync routes check a sync key instead, and whatever remains goes to Account,
// which asks for a bearer token.
Answer Server::Impl::Api(const httplib::Request& req, std::string_view rel) {
  const std::string& m = req.method;
  if (rel == "health" && m == "GET") return store->Health();
  if (rel == "auth/login") return SignInPage(req);
  if (rel == "auth/signed-out" && m == "GET") {
    return Html(200, SignedOutPage(BaseURL() + "auth/login?client=desktop"));
  }
  if (rel == "auth/mobile/exchange") {
    if (m != "POST") return ErrorAnswer(405, {"method not allowed"});
    return store->ExchangeTicket(req.body, Bare());
  }
  if (StartsWith(rel, "sync/")) return Sync(req, rel);
  return Account(req, rel);
}

// Answers in a fixed order: 404 for an unknown route, then 401 without a live session, then 405
// for a wrong method. A signed-out client therefore sees 401 even when its method is wrong too.
Answer Server::Impl::Account(const httplib::Request& req,
                             std::string_view rel) {
  const std::string& m = req.method;
  bool known = rel == "auth/logout" || rel == "companies" ||
               StartsWith(rel, "companies/") || rel == "tally-installations";
  if (!known) return ErrorAnswer(404, {"no such route"});

  std::string auth = req.get_header_value("Authorization");
  std::string_view token;
  // "Bearer " is 7 characters, so a longer header has at least one character of token. The scheme
  // is matched in any case; with another scheme the token stays empty.
  if (auth.size() > 7 &&
      EqualFoldAscii(std::string_view(auth).substr(0, 7), "Bearer ")) {
    token = std::string_view(auth).substr(7);
  }
  // Inside Impl the plain name Account means this method, so the type has to be written with its
  // namespace.
  std::optional<devcloud::Account> account = store->Authenticate(token, "api");
  if (!account) {
    return ErrorAnswer(401, {"not signed in, or the session has expired"});
  }
  bool bare_answer = Bare();
  if (rel == "auth/logout") {
    if (m != "POST") return ErrorAnswer(405, {"method not allowed"});
    return store->Logout(*account, BaseURL() + "auth/signed-out", bare_answer);
  }
  if (rel == "tally-installations") {
    if (m != "POST") return ErrorAnswer(405, {"method not allowed"});
    return store->RegisterInstallation(*account, req.body, bare_answer);
  }
  if (rel == "companies") {
    if (m == "GET") return store->ListCompanies(*account, bare_answer);
    if (m == "POST")
      return store->CreateCompany(*account, req.body, bare_answer);
    return ErrorAnswer(405, {"method not allowed"});
  }
  // companies/<id>[/<action>]
  std::string_view rest = rel.substr(std::string_view("companies/").size());
  // "42/sync-key" splits into id "42" and action "sync-key". With "42" there is no slash, substr
  // up to npos takes the whole text and the action is empty; "42/" is treated the same way.
  // "42/a/b" gives the action "a/b", which ends in the 404 below.
  size_t slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  std::string_view action =
      slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (id.empty()) return ErrorAnswer(404, {"company not found"});
  if (action.empty()) {
    if (m == "PATCH")
      return store->PatchCompany(*account, id, req.body, bare_answer);
    return ErrorAnswer(405, {"method not allowed"});
  }
  if (action == "sync-key") {
    if (m != "POST") return ErrorAnswer(405, {"method not allowed"});
    return store->IssueSyncKey(*account, id, bare_answer);
  }
  if (action == "synced-data") {
    if (m != "DELETE") return ErrorAnswer(405, {"method not allowed"});
    return store->ClearSyncedData(*account, id);
  }
  if (action == "permanent") {
    if (m != "DELETE") return ErrorAnswer(405, {"method not allowed"});
    return store->DeleteCompany(*account, id);
  }
  return ErrorAnswer(404, {"no such route"});
}

// Checks the route, then the sync key, then the method, as Account does with its token. The caller
// that the key stands for is passed to each store call.
Answer Server::Impl::Sync(const httplib::Request& req, std::string_view rel) {
  std::string_view what = rel.substr(std::string_view("sync/").size());
  const std::string& m = req.method;
  const bool span = what == "vouchers/days" || what == "vouchers/keys" ||
                    what == "vouchers/months";
  const bool read = what == "cursors" || span || what == "masters/keys";
  bool known =
      read || what == "events" || what == "deletions" || IsSyncEntity(what);
  if (!known) return ErrorAnswer(404, {"no such route"});
  Answer refusal;
  Result<SyncCaller> caller =
      store->AuthenticateSyncKey(req.get_header_value("x-sync-key"), &refusal);
  // What the client gets is the answer the store left in `refusal`, not the error inside the
  // Result.
  if (!caller) return refusal;
  // From here on the read routes are known to be GETs, so the branches for them need not look at
  // the method again.
  if (read && m != "GET") return ErrorAnswer(405, {"method not allowed"});
  if (what == "cursors") return store->GetCursors(*caller);
  if (span) {
    const std::string from = req.get_param_value("from");
    const std::string to = req.get_param_value("to");
    if (what == "vouchers/days")
      return store->GetVoucherDays(*caller, from, to);
    if (what == "vouchers/keys")
      return store->GetVoucherKeys(*caller, from, to);
    return store->GetVoucherMonths(*caller, from, to);
  }
  if (what == "masters/keys") {
    return store->GetMasterKeys(*caller, req.get_param_value("entityType"));
  }
  if (what == "deletions" && m == "POST") {
    return store->DeleteRecords(*caller, req.body);
  }
  if (m != "POST") return ErrorAnswer(405, {"method not allowed"});
  if (what == "events") return store->RecordEvent(*caller, req.body);
  // The other known names have returned by now, so `what` is one that IsSyncEntity accepted.
  return store->UploadBatch(*caller, what, req.body);
}

// GET shows the form and POST signs in. One successful SignIn yields two credentials: a ticket,
// put in a link for the client to trade at auth/mobile/exchange, and a view token, set as a cookie
// for the /view pages.
Answer Server::Impl::SignInPage(const httplib::Request& req) {
  std::string client = req.get_param_value("client");
  std::string action = options.base_path + "auth/login?client=desktop";
  if (client != "desktop") {
    return Html(400, MessagePage("Sign-in",
                                 "This page signs in the Korvane connector; "
                                 "open it from the connector's page."));
  }
  if (req.method == "GET") return Html(200, LoginPage(action, "", ""));
  if (req.method != "POST") return ErrorAnswer(405, {"method not allowed"});
  // A form posted from another site must not sign the browser in.
  std::string origin = req.get_header_value("Origin");
  std::string port_text = ":" + std::to_string(port);
  // Scheme, host and port must all match, in either spelling of loopback, so a page served from
  // another local port is turned away, as is an Origin of "null".
  bool own_origin = origin == "http://127.0.0.1" + port_text ||
                    origin == "http://localhost" + port_text;
  if (!origin.empty() && !own_origin) {
    return Html(403, MessagePage("Sign-in",
                                 "This form only accepts posts "
                                 "from its own page."));
  }
  httplib::Params form;
  // The library fills in form fields only for bodies it reads itself, and this one came through
  // ReadBody. The parser is in the library's detail namespace, so check this call when upgrading.
  httplib::detail::parse_query_text(req.body, form);
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  std::string email = field("email");
  Result<CloudStore::SignedIn> signed_in = store->SignIn(
      email, field("password"), field("fullName"), field("business"));
  if (!signed_in) {
    // The form comes back with the email filled in, but the password has to be typed again.
    return Html(401, LoginPage(action, signed_in.error().text(), email));
  }
  Answer a = Html(200, TicketPage("zendrik://auth?ticket=" + signed_in->ticket,
                                  Origin() + "/view/"));
  // Path=/view keeps the cookie off the API routes, HttpOnly hides it from scripts, and
  // SameSite=Strict holds it back from requests that other sites start.
  a.headers.emplace_back(
      "Set-Cookie", std::string(kViewCookie) + "=" + signed_in->view_token +
                        "; Path=/view; HttpOnly; SameSite=Strict");
  return a;
}

// Signs the browser in by the cookie from SignInPage rather than by a bearer token. The token is
// looked up as "view", while Account asks for "api".
Answer Server::Impl::View(const httplib::Request& req) {
  if (req.method != "GET") return ErrorAnswer(405, {"method not allowed"});
  std::string token = CookieValue(req.get_header_value("Cookie"), kViewCookie);
  std::optional<devcloud::Account> account = store->Authenticate(token, "view");
  std::string login = BaseURL() + "auth/login?client=desktop";
  if (!account) {
    return Html(401, SignInFirstPage(login));
  }
  std::string_view path = req.path;
  if (path == "/view" || path == "/view/") {
    return Html(200,
                ViewIndexPage(account->email, store->CompaniesOf(*account)));
  }
  constexpr std::string_view kCompany = "/view/companies/";
  if (StartsWith(path, kCompany)) {
    // The id is whatever follows the prefix, further slashes included.
    Result<CompanyView> v =
        store->ViewCompany(*account, path.substr(kCompany.size()));
    if (!v) return Html(404, MessagePage("Not found", v.error().text()));
    return Html(200, CompanyPage(*v));
  }
  return Html(404, MessagePage("Not found", "No such page."));
}

// DELETE empties the refused list, GET lists it and POST adds to it. Admin has already made sure
// that `body` is an object.
Answer Server::Impl::AdminRefuse(const std::string& method, const Json& body) {
  if (method == "DELETE") {
    store->AcceptAll();
    // ErrorAnswer is used here for its envelope of status and message, although the status means
    // success. The other admin routes do the same.
    return ErrorAnswer(200, {"every item accepted"});
  }
  if (method == "GET") {
    std::string out;
    JsonWriter w(&out);
    w.BeginObject();
    w.Field("status", 200);
    w.Field("message", "ok");
    w.Key("data");
    w.BeginObject();
    w.Key("guids");
    w.BeginArray();
    for (const std::string& g : store->Refused()) w.String(g);
    w.EndArray();
    w.EndObject();
    w.EndObject();
    return Answer{200, out, "application/json", {}};
  }
  if (method != "POST") return ErrorAnswer(405, {"method not allowed"});
  const Json* guids = FindKey(body, "guids");
  std::vector<std::string> list;
  // The whole list is checked before the store is touched: one entry that is not a string, or is
  // blank, ends the loop and refuses the request. Entries are kept trimmed.
  bool ok = guids != nullptr && guids->is_array() && !guids->empty();
  for (size_t i = 0; ok && i < guids->size(); ++i) {
    const Json& g = (*guids)[i];
    ok = g.is_string() && !TrimASCIISpace(g.get<std::string>()).empty();
    if (ok) list.emplace_back(TrimASCIISpace(g.get<std::string>()));
  }
  if (!ok) {
    return ErrorAnswer(400, {"guids must be a non-empty list of GUIDs"});
  }
  store->Refuse(list);
  return ErrorAnswer(201, {fmt::format("{} GUID(s) refused", list.size())});
}

Answer Server::Impl::Admin(const httplib::Request& req) {
  std::string_view path = req.path;
  const std::string& m = req.method;
  // A web page can post forms to loopback, but cannot send a JSON content
  // type there without a preflight this server never grants.
  if (m != "GET" &&
      !StartsWith(req.get_header_value("Content-Type"), "application/json")) {
    return ErrorAnswer(415, {"admin requests must be application/json"});
  }
  // An empty body counts as {}, so a GET or DELETE without one passes the object check.
  Result<Json> body = ParseJson(req.body.empty() ? "{}" : req.body);
  if (!body || !body->is_object()) {
    return ErrorAnswer(400, {"request body must be a JSON object"});
  }
  ObjectReader r(*body, "admin");
  if (path == "/admin/faults") {
    if (m == "DELETE") {
      std::lock_guard lock(mu);
      faults.clear();
      return ErrorAnswer(200, {"faults cleared"});
    }
    if (m == "POST") {
      FaultRule rule;
      int64_t delay_ms = 0;
      r.Read("method", rule.method);
      r.Read("path", rule.path);
      r.Read("status", rule.status);
      r.Read("message", rule.message);
      r.Read("body", rule.body);
      r.Read("contentType", rule.content_type);
      r.Read("delayMs", delay_ms);
      r.Read("times", rule.times);
      // Asked once after the last Read and before the values are used, so a badly typed field does
      // not become a rule.
      if (Status s = r.status(); !s)
        return ErrorAnswer(400, {s.error().text()});
      rule.delay = std::chrono::milliseconds(delay_ms);
      if (Status s = CheckFaultRule(rule); !s) {
        return ErrorAnswer(400, {"fault " + s.error().text()});
      }
      std::lock_guard lock(mu);
      faults.push_back(rule);
      return ErrorAnswer(201, {"fault added"});
    }
    if (m == "GET") {
      std::string out;
      JsonWriter w(&out);
      w.BeginObject();
      w.Field("status", 200);
      w.Field("message", "ok");
      w.Key("data");
      w.BeginArray();
      {
        // Request threads may lower or erase rules in TakeFault, so the list is written out under
        // the lock.
        std::lock_guard lock(mu);
        for (const FaultRule& f : faults) WriteRule(w, f);
      }
      w.EndArray();
      w.EndObject();
      return Answer{200, out, "application/json", {}};
    }
  }
  // Other methods on /admin/faults fall through to the 404 at the end, whereas AdminRefuse answers
  // 405 itself.
  if (path == "/admin/refuse") return AdminRefuse(m, *body);
  if (path == "/admin/answers" && m == "POST") {
    bool want = false;
    r.Read("bare", want);
    std::lock_guard lock(mu);
    bare = want;
    return ErrorAnswer(200, {want ? "bare answers" : "enveloped answers"});
  }
  if (path == "/admin/sessions/expire" && m == "POST") {
    std::string email;
    r.Read("email", email);
    int64_t n = store->ExpireSessions(email);
    return ErrorAnswer(200, {fmt::format("{} session(s) ended", n)});
  }
  return ErrorAnswer(404, {"no such route"});
}

// The steps that can fail come before a Server exists, so the caller gets either an error or a
// server that is already accepting requests at its final port.
Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Gives the base path a slash at both ends: "api" becomes "/api/", and an empty one becomes "/".
  // The first step also makes sure the string is not empty when back() is called. Handle, BaseURL
  // and BodyLimit rely on this form.
  if (impl->options.base_path.empty() || impl->options.base_path[0] != '/') {
    impl->options.base_path.insert(0, "/");
  }
  if (impl->options.base_path.back() != '/') impl->options.base_path += '/';
  impl->bare = options.bare_answers;
  // Rules are checked before the store is opened, so a bad one fails without touching the
  // database.
  for (const FaultRule& rule : options.faults) {
    if (Status s = CheckFaultRule(rule); !s) {
      return Wrapf(s.error(), "dev-cloud: fault {}:{}: {}",
                   rule.method.empty() ? "*" : rule.method, rule.path);
    }
  }
  impl->faults = options.faults;
  Result<std::unique_ptr<CloudStore>> store =
      CloudStore::Open(options.db_path, options.store);
  if (!store) return store.error();
  impl->store = std::move(store).value();
  impl->store->Refuse(options.refused_guids);

  // The handlers are kept inside impl->http and point back to the Impl around it. Moving the
  // unique_ptr into the Server at the end changes the owner but not the address, so `self` stays
  // valid.
  Impl* self = impl.get();
  auto write = [](Answer a, httplib::Response& res) {
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, a.content_type);
  };
  auto serve = [self, write](const httplib::Request& req,
                             httplib::Response& res) {
    write(self->Handle(req), res);
  };
  // Bodies are read here rather than by the library, which holds its
  // limit for bodies with a Content-Length only.
  auto serve_body = [self, write](const httplib::Request& req,
                                  httplib::Response& res,
                                  const httplib::ContentReader& read) {
    Result<std::string> body = self->ReadBody(req, read, res);
    if (!body) {
      const int status = Is(body.error(), kBodyTooLarge) ? 413 : 400;
      write(ErrorAnswer(status, {body.error().text()}), res);
      // What is left of the body may still be on its way.
      res.set_header("Connection", "close");
      return;
    }
    // The library passes the request as const, so a copy carries the body. After this Handle sees
    // the same kind of request whichever way its body was read.
    httplib::Request with_body = req;
    with_body.body = std::move(body).value();
    write(self->Handle(with_body), res);
  };
  // One pattern per method takes all paths, which leaves the routing to Handle. A new method needs
  // a line here before Handle can see it.
  self->http.Get(".*", serve);
  self->http.Post(".*", serve_body);
  self->http.Patch(".*", serve_body);
  self->http.Delete(".*", serve);
  self->http.Put(".*", serve_body);
  // The library calls this for responses of status 400 and above, including those Handle produced,
  // so the handler has to tell the two apart.
  self->http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        // Answers of this server carry a content type, even an injected
        // empty one; only the library's own refusals get the envelope.
        if (!res.body.empty() || res.has_header("Content-Type")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        Answer a = ErrorAnswer(res.status, {StatusText(res.status)});
        res.set_content(a.body, a.content_type);
        return httplib::Server::HandlerResponse::Handled;
      }));
  if (options.log_requests) {
    self->http.set_logger(
        [](const httplib::Request& req, const httplib::Response& res) {
          // req.path leaves out the query string. Passwords, keys and tokens travel in bodies and
          // headers, which are not logged.
          Logf("dev-cloud: {} {} -> {}", req.method, req.path, res.status);
        });
  }
  // The library owns the returned pool and deletes it when listening ends.
  self->http.new_task_queue = [] {
    return new httplib::ThreadPool(kServingThreads);
  };
  self->http.set_read_timeout(options.read_timeout);
  // An idle keep-alive connection would hold up Stop for this long.
  self->http.set_keep_alive_timeout(1);
  // The library's own limit, for a declared length: above both of ours.
  self->http.set_payload_max_length(
      std::max(options.max_batch_body, options.max_request_body));

  // The library's default options add SO_REUSEPORT, which lets a second
  // copy listen on the same port and take half of the requests to its own
  // database. SO_REUSEADDR alone still allows a quick restart.
  self->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR,
               reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  int port = options.port;
  if (port < 0 || port > 65535) {
    // The resolver would take 70000 for 4464 and listen there.
    return Errorf("dev-cloud: port {} is not a TCP port (0 to 65535)", port);
  }
  if (port == 0) {
    // The system picks a free port and the call returns its number, or a negative one on failure.
    port = self->http.bind_to_any_port("127.0.0.1");
    if (port < 0) return Error("dev-cloud: cannot listen on 127.0.0.1");
  } else if (!self->http.bind_to_port("127.0.0.1", port)) {
    // errno is read straight after the failed bind, before another call can overwrite it.
    if (errno == EADDRINUSE) {
      return Errorf(
          "dev-cloud: port {} of 127.0.0.1 is already in use "
          "(another copy of this stand-in, or another program)",
          port);
    }
    return Errorf("dev-cloud: cannot listen on 127.0.0.1:{}", port);
  }
  // Has to come before the thread starts, since request threads read the port without a lock for
  // links and the Origin check.
  self->port = port;
  // Shared because the thread writes the flag when listening ends, which is normally long after
  // Start has returned and its locals are gone.
  auto listen_ended = std::make_shared<std::atomic<bool>>(false);
  self->thread = std::thread([self, listen_ended] {
    self->http.listen_after_bind();
    listen_ended->store(true);
  });
  // Stop() before the accept loop runs would be lost, so wait for it.
  while (!self->http.is_running()) {
    // If listening fails at once, is_running() stays false and this loop would not end without the
    // flag.
    if (listen_ended->load()) {
      // Destroying a std::thread that is still joinable ends the program, so it is joined before
      // `impl` goes away.
      self->thread.join();
      return Errorf("dev-cloud: cannot serve on 127.0.0.1:{}", port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

// The flag is set and the waiters woken before the join, because the serving thread ends only
// after its pool has finished the requests in hand, and a fault delay may last up to a day.
// Nothing resets the flag, so a stopped server cannot be started again.
void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  impl_->http.stop();
  // A second call, such as the destructor's after an explicit Stop, finds the thread already
  // joined and skips this.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }
std::string Server::BaseURL() const { return impl_->BaseURL(); }
std::string Server::Origin() const { return impl_->Origin(); }

// Rules are tried in the order they were added, so an earlier one that also matches hides this one
// until it is used up or cleared.
Status Server::AddFault(const FaultRule& rule) {
  if (Status s = CheckFaultRule(rule); !s) return s;
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(rule);
  return OkStatus();
}

// A request that has already taken its copy of a rule still waits and answers by it.
void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Server::SetBareAnswers(bool bare) {
  std::lock_guard lock(impl_->mu);
  impl_->bare = bare;
}

int64_t Server::ExpireSessions(const std::string& email) {
  return impl_->store->ExpireSessions(email);
}

// The reference lasts as long as the Server. Request threads use the same store at the same time.
CloudStore& Server::store() { return *impl_->store; }

}  // namespace korvane::devcloud
