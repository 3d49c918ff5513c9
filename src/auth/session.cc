/*
 * Converts a session to and from JSON and keeps the current one both in memory and in its file.
 * Decoding runs through ReadSessionFields, which hands the nested user and tenant objects to their
 * own readers. The store has two locks, taken in the order save_mu_, then mu_: the first spans a
 * whole change of file and memory, the second only the copy or swap, so readers do not wait for
 * the disk.
 */
#include "auth/session.h"

#include <system_error>
#include <utility>

#include "core/file_util.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace korvane::auth {
namespace {

// The Read calls report nothing themselves; the reader holds what went wrong, so status() must be
// returned after the last of them.
Status ReadUserFields(const Json& obj, AuthUser& out) {
  ObjectReader rd(obj, "AuthUser");
  rd.Read("id", out.ID);
  rd.Read("tenantId", out.TenantID);
  rd.Read("email", out.Email);
  rd.Read("fullName", out.FullName);
  rd.Read("role", out.Role);
  return rd.status();
}

Status ReadTenantFields(const Json& obj, AuthTenant& out) {
  ObjectReader rd(obj, "AuthTenant");
  rd.Read("id", out.ID);
  rd.Read("name", out.Name);
  return rd.status();
}

Status ReadSessionFields(const Json& obj, Session& out) {
  ObjectReader rd(obj, "Session");
  rd.Read("sessionToken", out.SessionToken);
  rd.Read("expiresAt", out.ExpiresAt);
  if (const Json* u = rd.Find("user"); u != nullptr) {
    // out.User is moved into the call and set again from its result, so out must not be used after
    // an error.
    Result<AuthUser> user =
        DecodeObjectField(*u, "Session.user", "auth.AuthUser",
                          std::move(out.User), ReadUserFields);
    if (!user) return std::move(user).error();
    out.User = std::move(*user);
  }
  if (const Json* t = rd.Find("tenant"); t != nullptr) {
    Result<AuthTenant> tenant =
        DecodeObjectField(*t, "Session.tenant", "auth.AuthTenant",
                          std::move(out.Tenant), ReadTenantFields);
    if (!tenant) return std::move(tenant).error();
    out.Tenant = std::move(*tenant);
  }
  // A missing or null time leaves SavedAt at its default. A value that is not a string is noted in
  // the reader, while an unreadable string ends the decoding at once.
  if (const Json* at = rd.Find("savedAt"); at != nullptr && !at->is_null()) {
    if (!at->is_string()) {
      rd.Mismatch("savedAt", *at, "time.Time");
    } else {
      Result<Time> t = ParseRFC3339(at->get_ref<const std::string&>());
      if (!t) return std::move(t).error();
      out.SavedAt = *t;
    }
  }
  return rd.status();
}

}  // namespace

std::string EncodeSession(const Session& s) {
  std::string out;
  JsonWriter w(&out, 2);
  w.BeginObject();
  w.Field("sessionToken", s.SessionToken);
  w.FieldOmitEmpty("expiresAt", s.ExpiresAt);
  w.Key("user");
  w.BeginObject();
  w.Field("id", s.User.ID);
  w.Field("tenantId", s.User.TenantID);
  w.Field("email", s.User.Email);
  w.Field("fullName", s.User.FullName);
  w.Field("role", s.User.Role);
  w.EndObject();
  w.Key("tenant");
  w.BeginObject();
  w.Field("id", s.Tenant.ID);
  w.Field("name", s.Tenant.Name);
  w.EndObject();
  w.Field("savedAt", FormatRFC3339(s.SavedAt));
  w.EndObject();
  return out;
}

Result<Session> DecodeSession(std::string_view json) {
  return DecodeJsonObject(json, "auth.Session", Session{}, ReadSessionFields);
}

std::filesystem::path DefaultSessionPath(
    const std::filesystem::path& settings_path) {
  if (settings_path.empty()) return "session.json";
  // A bare "settings.json" has an empty parent, so the result is again the relative
  // "session.json".
  return settings_path.parent_path() / "session.json";
}

Result<std::unique_ptr<Store>> Store::NewStore(
    const std::filesystem::path& path) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Store> store(new Store(path));
  Result<std::string> text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), kNotExist)) return store;
    return std::move(text).error();
  }
  // A damaged file only means signing in again.
  if (Result<Session> s = DecodeSession(*text); s) {
    // No lock is needed, as no other thread can have the store yet.
    store->current_ = std::move(s).value();
  }
  return store;
}

Session Store::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

Status Store::Save(Session session) {
  std::lock_guard save_lock(save_mu_);
  session.SavedAt = Time::Now().UTC();
  // The file comes first: if writing fails, current_ has not been touched and still matches the
  // last successful save.
  if (Status s = WriteFileAtomic(path_, EncodeSession(session)); !s) {
    return s;
  }
  std::unique_lock lock(mu_);
  current_ = std::move(session);
  return {};
}

void Store::Clear() {
  // Ordered with saves, so a save in flight cannot bring the file back.
  std::lock_guard save_lock(save_mu_);
  {
    std::unique_lock lock(mu_);
    current_ = Session{};
  }
  // The error_code overload keeps a missing file or a failed delete from throwing.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

bool Store::ClearIfCurrent(std::string_view token) {
  std::lock_guard save_lock(save_mu_);
  {
    std::unique_lock lock(mu_);
    // Comparing and clearing under one lock, with save_mu_ held throughout, lets no Save slip in
    // between and lose its new file.
    if (current_.SessionToken != token) return false;
    current_ = Session{};
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  return true;
}

}  // namespace korvane::auth
