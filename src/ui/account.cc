// Sign-in and the account: who is signed in, the browser sign-in, the
// ticket exchange and sign-out. Nothing of one account is used under
// another: a sign-in drops the company mappings the new account does not
// own, and a sign-out forgets every key, position and run.
//
// A ticket signs the connector in only when it answers the sign-in the
// user started on the page. Any web page can open a "zendrik://" link, so
// a ticket that arrives otherwise (or would switch from one account to
// another) is exchanged into a held session, saved nowhere and touching no
// mapping, until the user accepts it on the page; declined, it is ended.
#include <memory>
#include <set>
#include <utility>

#include "account/rules.h"
#include "auth/client.h"
#include "auth/session.h"
#include "config/settings.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "provision/client.h"
#include "state/cursor_store.h"
#include "sync/status.h"
#include "ui/internal.h"
#include "ui/request.h"
#include "ui/server.h"

namespace korvane::ui {

Reply Server::handleSession(const Request&) {
  auth::Session s;
  if (d_.Session) s = d_.Session->Current();
  const bool logged_in = s.LoggedIn();
  if (!logged_in) s = auth::Session{};
  std::string inst_id, inst_serial;
  if (logged_in) {
    std::lock_guard lock(instMu_);
    inst_id = instID_;
    inst_serial = instSerial_;
  }
  const std::shared_ptr<const auth::Session> held = heldSession(false);
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("loggedIn", logged_in);
    w.Field("email", s.User.Email);
    w.Field("fullName", s.User.FullName);
    w.Field("tenantId", s.User.TenantID);
    w.Field("tenantName", s.Tenant.Name);
    w.Field("role", s.User.Role);
    w.Field("tallyInstallationId", inst_id);
    w.Field("tallySerial", maskSerial(inst_serial));
    // The account of a held sign-in, for the page's question.
    if (held) {
      w.Key("held");
      w.BeginObject();
      w.Field("email", held->User.Email);
      w.Field("fullName", held->User.FullName);
      w.Field("tenantName", held->Tenant.Name);
      w.EndObject();
    }
  });
}

Reply Server::handleSignIn(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  const std::string url = d_.Auth ? d_.Auth->SignInURL() : "";
  {
    std::lock_guard lock(signinMu_);
    signinStarted_ = options_.now();
  }
  const bool opened = d_.OpenBrowser && d_.OpenBrowser(url);
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("opened", opened);
    w.Field("url", url);
  });
}

Reply Server::handleAuthTicket(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  std::string ticket;
  Status decoded = decodeBody(req.body, "ui.ticketBody", [&](ObjectReader& r) {
    r.Read("ticket", ticket);
  });
  if (!decoded) return jsonError(400, "invalid JSON");
  if (d_.Auth == nullptr) return jsonError(401, "sign-in is not available");
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(30));
  Result<auth::Session> session = d_.Auth->ExchangeTicketHeld(ctx, ticket);
  if (!session) {
    release();
    return jsonError(401, session.error().text());
  }
  if (!signInAwaited(*session)) {
    holdSession(ctx, *session);
    release();
    return writeJSON(200, [&](JsonWriter& w) {
      w.Field("loggedIn", signedIn());
      w.Field("held", true);
      w.Field("email", session->User.Email);
    });
  }
  Status adopted = adoptSession(ctx, *session);
  release();
  if (!adopted) return jsonError(500, adopted.error().text());
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("loggedIn", true);
    w.Field("email", session->User.Email);
    w.Field("tenantId", session->User.TenantID);
  });
}

void Server::HoldStartupTicket(const Context& ctx, std::string_view ticket) {
  if (ticket.empty() || d_.Auth == nullptr) return;
  Result<auth::Session> session = d_.Auth->ExchangeTicketHeld(ctx, ticket);
  if (!session) {
    Logf("connector: sign-in failed: {}", session.error());
    return;
  }
  holdSession(ctx, *session);
}

bool Server::signInAwaited(const auth::Session& session) {
  const auth::Session current =
      d_.Session ? d_.Session->Current() : auth::Session{};
  std::lock_guard lock(signinMu_);
  if (!signinStarted_ ||
      options_.now() - *signinStarted_ >= options_.signin_window) {
    return false;
  }
  // Switching accounts is asked about even after a sign-in on the page.
  if (current.LoggedIn() && current.User.ID != session.User.ID) return false;
  signinStarted_.reset();
  return true;
}

Status Server::adoptSession(const Context& ctx, const auth::Session& session) {
  const auth::Session before =
      d_.Session ? d_.Session->Current() : auth::Session{};
  Result<auth::Session> saved = d_.Auth->Adopt(session);
  if (!saved) return std::move(saved).error();
  if (before.LoggedIn() && before.User.ID != session.User.ID) {
    // The earlier account's cycle must not run on into the new one.
    if (d_.StopSync && d_.StopSync()) {
      Logf("ui: switched accounts, cancelled the sync in progress");
    }
    (void)d_.Auth->EndSession(ctx, before);
  }
  if (d_.Provision && d_.Settings) {
    account::ForgetMappingsNotOwnedBy(ctx, *d_.Provision, *d_.Settings);
  }
  forgetInstallation();
  if (d_.Status) d_.Status->ForgetAccount();
  Logf("ui: sign-in ticket exchanged for {}", session.User.Email);
  return OkStatus();
}

void Server::holdSession(const Context& ctx, const auth::Session& session) {
  std::shared_ptr<const auth::Session> replaced;
  {
    std::lock_guard lock(signinMu_);
    replaced = std::exchange(held_, std::make_shared<auth::Session>(session));
    heldAt_ = options_.now();
  }
  if (replaced) (void)d_.Auth->EndSession(ctx, *replaced);
  Logf(
      "ui: a sign-in for {} arrived that was not started on the console; it "
      "waits there for the user to accept or decline it",
      session.User.Email);
}

std::shared_ptr<const auth::Session> Server::heldSession(bool take) {
  std::shared_ptr<const auth::Session> lapsed, out;
  {
    std::lock_guard lock(signinMu_);
    if (held_ && options_.now() - heldAt_ >= options_.held_for) {
      lapsed = std::exchange(held_, nullptr);
    }
    out = take ? std::exchange(held_, nullptr) : held_;
  }
  // Nobody answered: the session ends at the cloud too, as a No would end
  // it, rather than stay valid there unused.
  if (lapsed && d_.Auth != nullptr) {
    Spawn([this, lapsed](const Context& life) {
      auto [ctx, release] = WithTimeout(life, std::chrono::seconds(30));
      (void)d_.Auth->EndSession(ctx, *lapsed);
      release();
      Logf("ui: the sign-in for {} waited unanswered and was ended",
           lapsed->User.Email);
    });
  }
  return out;
}

Reply Server::handleHeldSignIn(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  bool accept = false;
  Status decoded = decodeBody(req.body, "ui.heldBody", [&](ObjectReader& r) {
    r.Read("accept", accept);
  });
  if (!decoded) return jsonError(400, "invalid JSON");
  const std::shared_ptr<const auth::Session> held = heldSession(true);
  if (!held || d_.Auth == nullptr) {
    return jsonError(404, "no sign-in is waiting for an answer");
  }
  auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(30));
  if (!accept) {
    (void)d_.Auth->EndSession(ctx, *held);
    release();
    Logf("ui: the sign-in for {} was declined and ended", held->User.Email);
    return writeJSON(200,
                     [&](JsonWriter& w) { w.Field("loggedIn", signedIn()); });
  }
  Status adopted = adoptSession(ctx, *held);
  release();
  if (!adopted) return jsonError(500, adopted.error().text());
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("loggedIn", true);
    w.Field("email", held->User.Email);
    w.Field("tenantId", held->User.TenantID);
  });
}

Reply Server::handleLogout(const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  std::string browser_signout;
  if (d_.Auth) {
    auto [ctx, release] = WithTimeout(req.ctx, std::chrono::seconds(15));
    browser_signout = d_.Auth->Logout(ctx);
    if (auto held = heldSession(true)) (void)d_.Auth->EndSession(ctx, *held);
    release();
  }
  forgetInstallation();
  // The cycle in progress ends before the account's keys and cursors go,
  // so that it cannot write them back.
  const bool stopped = withSyncStopped(
      [&] { account::ForgetAccountData(d_.Settings, d_.State, d_.Status); });
  if (stopped) Logf("ui: signed out, cancelled the sync in progress");
  if (!browser_signout.empty()) {
    Logf("ui: signed out; the browser's Ondara session was left as it is");
  }
  // A new console key: a page or program that had the old one (whoever
  // used this machine before) loses the console; the page that signed out
  // goes on with the new key it is given here.
  const std::string key = replaceConsoleKey();
  return writeJSON(200, [&](JsonWriter& w) {
    w.Field("loggedIn", false);
    w.Field("stoppedSync", stopped);
    if (!key.empty()) w.Field("consoleKey", key);
  });
}

}  // namespace korvane::ui
