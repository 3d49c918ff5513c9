// The signed-in user's session and the store that keeps it in session.json.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/timeutil.h"

namespace korvane::auth {

struct AuthUser {
  std::string ID;        // "id"
  std::string TenantID;  // "tenantId"
  std::string Email;     // "email"
  std::string FullName;  // "fullName"
  std::string Role;      // "role"

  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

struct AuthTenant {
  std::string ID;    // "id"
  std::string Name;  // "name"

  friend bool operator==(const AuthTenant&, const AuthTenant&) = default;
};

// The file's record and the exchange's result. An empty token means signed
// out. The token is a secret: never log it.
struct Session {
  std::string SessionToken;  // "sessionToken"
  std::string ExpiresAt;     // "expiresAt", omitted when empty; opaque
  AuthUser User;             // "user"
  AuthTenant Tenant;         // "tenant", always written
  Time SavedAt;              // "savedAt", stamped by Store::Save

  bool LoggedIn() const { return !SessionToken.empty(); }

  friend bool operator==(const Session&, const Session&) = default;
};

// session.json's text: two-space indentation, keys in field order.
std::string EncodeSession(const Session& session);
// Reads a session object (keys matched without regard to case, unknown keys
// ignored). Errors are the JSON reader's.
Result<Session> DecodeSession(std::string_view json);

// The settings file's folder joined with "session.json"; "session.json"
// alone for an empty settings path.
std::filesystem::path DefaultSessionPath(
    const std::filesystem::path& settings_path);

// Owns session.json. Thread-safe: Current copies under a shared lock; saves
// are serialised and publish the session only once it is on disk.
class Store {
 public:
  // Loads the file at `path`. A missing file or one that does not parse
  // gives an empty session; any other read error is returned unchanged.
  static Result<std::unique_ptr<Store>> NewStore(
      const std::filesystem::path& path);

  const std::filesystem::path& Path() const { return path_; }
  // A copy of the current session (empty when signed out).
  Session Current() const;
  // Stamps SavedAt with the current UTC time, writes the file (owner-only)
  // and makes the session current. Errors are the write's, unwrapped; the
  // current session is unchanged on failure.
  Status Save(Session session);
  // Forgets the session in memory, then deletes the file (a failure to
  // delete is ignored).
  void Clear();
  // Clear, but only while `token` is still the current session's token: a
  // rejection of an earlier session must not sign out a newer one. True
  // when it cleared.
  bool ClearIfCurrent(std::string_view token);

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  // Constant after construction.
  const std::filesystem::path path_;

  std::mutex save_mu_;  // Orders file writes.
  mutable std::shared_mutex mu_;
  Session current_;  // Guarded by mu_.
};

}  // namespace korvane::auth
