// Signed self-update: reads a release manifest from a feed address, decides
// whether it offers a newer version for this platform, downloads the
// program file it names, checks it against the manifest's SHA-256 digest
// and an ECDSA signature by the publisher's pinned key, and swaps it in
// beside the running program with a health check and rollback. The new
// version runs after a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "crypto/ecdsa.h"

namespace korvane::net {
class HttpClient;
}  // namespace korvane::net

namespace korvane::selfupdate {

// The swap could not archive the running program: the system refused.
// Both say, in the user's words, that nothing was changed.
inline constexpr Sentinel ErrUpdateBlockedByAntivirus{
    "update blocked by antivirus: nothing was changed and the connector is "
    "still running the previous version. Add an exclusion for the Korvane "
    "folder (%AppData%\\Korvane) in your antivirus, then check for updates "
    "again"};
inline constexpr Sentinel ErrUpdateBlockedByWindows{
    "update blocked by Windows: nothing was changed and the connector is "
    "still running the previous version. This usually means it is running "
    "from a protected folder such as Downloads or Desktop, where Windows "
    "stops programs replacing files. Quit Korvane, move Korvane.exe into a "
    "folder of its own (for example C:\\Korvane), delete any leftover .old "
    "or .new files beside it, and start it from there"};

// The feed's JSON object. Keys: "version", "notes", "platform" (empty:
// any), "url", "sha256" (hex), "signatureB64" (standard base64 of an ASN.1
// DER ECDSA signature over the SHA-256 digest of the program file),
// "mandatory". Version, URL, SHA256 and SignatureB64 are required.
struct Manifest {
  std::string Version;
  std::string Notes;
  std::string Platform;
  std::string URL;
  std::string SHA256;
  std::string SignatureB64;
  bool Mandatory = false;
};

// What a check found. The first five fields are what the console shows
// ("updateAvailable", "currentVersion", "latestVersion", "notes",
// "mandatory").
struct CheckResult {
  bool UpdateAvailable = false;
  std::string CurrentVersion;  // The running version, always set.
  std::string LatestVersion;   // The manifest's version.
  std::string Notes;
  bool Mandatory = false;
  // Set, with UpdateAvailable false, when the feed offers a newer version
  // but this copy cannot replace its own file because its folder is not
  // writable by this user: an installation managed by the system, whose
  // updates come from there. Holds kPackageManagedNote; empty otherwise.
  std::string Note;
  // The manifest to install; kept only when UpdateAvailable.
  std::optional<Manifest> manifest;
};

inline constexpr std::string_view kPackageManagedNote =
    "updates come through the package manager";

// A version "[v]MAJOR.MINOR.PATCH[-suffix|+suffix]" as the feed writes it.
struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string suffix;  // What follows the first '-' or '+'; may be empty.
};

// Trims white space, drops one leading 'v', cuts at the first '-' or '+'
// (the rest is the suffix) and reads the first three '.'-separated parts
// as decimal numbers; a missing or non-numeric part reads as 0. Never
// fails.
Version ParseVersion(std::string_view text);

// Whether `candidate` is a later release than `running`: the first of
// major, minor, patch that differs decides; on a tie the candidate is newer
// only when it has no suffix and the running version has one (a release
// beats its pre-release).
bool Newer(std::string_view candidate, std::string_view running);

// The PEM text of a public key pinned as base64 (the form a build setting
// holds). Empty text (after trimming) gives empty text. Errors: "update:
// pinned public key is not valid base64: <reason>" and those of reading
// the key (see Updater::New).
Result<std::string> PublicKeyPEMFromBase64(std::string_view text);

// Checks a freshly installed program file (its path) before the update is
// kept; an error rolls the update back.
using HealthCheck = std::function<Status(const std::filesystem::path&)>;

struct Options {
  // The running version, compared with the feed's. Empty: this build's.
  std::string current_version;
  // The program file to replace. Empty: the running program's own.
  std::filesystem::path program_path;
  // Client for the feed and the download. Null: one with the default
  // transport and a 5-minute limit per request.
  std::shared_ptr<net::HttpClient> http;
  // At most this much of the manifest is read; longer text is cut.
  size_t max_manifest_bytes = size_t{1} << 20;
  // At most this much of the program file is read; a longer file is cut
  // and then fails the digest check.
  size_t max_download_bytes = size_t{256} << 20;
};

// Thread-safe. Check calls may run at once; Apply calls run one at a time.
// Built once at start-up and never changed.
class Updater {
 public:
  // `public_key_pem` empty: no key, and the updater is not enabled.
  // Otherwise it must read as an ECDSA public key: "update: signing public
  // key is not valid PEM", "update: parse signing public key: <reason>",
  // "update: signing key is not ECDSA".
  static Result<std::unique_ptr<Updater>> New(std::string feed_url,
                                              std::string public_key_pem,
                                              Options options = {});

  // A feed address is set and a key was read.
  bool Enabled() const { return !feed_url_.empty() && key_.has_value(); }
  const std::string& FeedURL() const { return feed_url_; }
  const std::string& PublicKeyPEM() const { return public_key_pem_; }

  // Asks the feed. Errors: "auto-update is not configured"; "update: fetch
  // manifest: <transport error>"; "update: manifest feed returned HTTP
  // <status>"; a read error of the answer's body as it is; "update: parse
  // manifest: <reason>"; "update: manifest missing required fields". A
  // manifest for another platform is no error: UpdateAvailable stays false
  // with LatestVersion filled in.
  Result<CheckResult> Check(const Context& ctx) const;

  // Downloads, verifies and installs what `result` offers, then runs
  // `health` (optional) on the installed file and rolls back if it fails.
  // Errors: "update: no update to apply"; "update: download binary: ...";
  // "update: download returned HTTP <status>"; "update: sha256 mismatch
  // (want W, got G)"; "update: signature is not valid base64: ...";
  // "update: signature verification FAILED — refusing to apply"; "update:
  // locate current executable: ..."; the swap's errors, among them
  // ErrUpdateBlockedByAntivirus and ErrUpdateBlockedByWindows (recognise
  // with Is); "update: health check failed, rolled back: <health error>"
  // (wrapping it) and "update: health check failed (H) AND rollback failed
  // (R)". Until the archive step nothing on disk has changed.
  Status Apply(const Context& ctx, const HealthCheck& health,
               const CheckResult& result);

 private:
  Updater(std::string feed_url, std::string public_key_pem,
          std::optional<crypto::EcdsaPublicKey> key, Options options);

  Result<std::string> Fetch(const Context& ctx) const;
  Result<std::string> Download(const Context& ctx, const Manifest& m) const;
  Status Verify(const Manifest& m, std::string_view data) const;
  Result<std::filesystem::path> ProgramPath() const;

  // Constant after construction.
  const std::string feed_url_;
  const std::string public_key_pem_;
  const std::optional<crypto::EcdsaPublicKey> key_;
  const Options options_;

  // Orders swaps: held across a whole Apply, its only job.
  std::mutex apply_mu_;
};

}  // namespace korvane::selfupdate
