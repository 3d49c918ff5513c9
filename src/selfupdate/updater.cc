/*
 * Finds, fetches, verifies and installs a newer copy of the program. Check reads the feed through
 * Fetch and ParseManifest, and hands back a manifest only when platform, version and folder
 * permissions all allow an install. Apply takes that result, holds the downloaded program in
 * memory, has Verify pass it, and only then lets SwapIn touch the disk. SwapIn works by renames
 * among neighbouring files, so the previous program stays available to RollBack until the health
 * check has passed. Both network reads share GetCapped and its size cap.
 */
#include "selfupdate/updater.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "core/build_config.h"
#include "core/file_util.h"
#include "core/json_read.h"
#include "core/strings.h"
#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "platform/program_file.h"

namespace korvane::selfupdate {
namespace {

namespace fs = std::filesystem;

// The whole part must be a number that fits: "12" gives 12, while "12a", an empty part and a value
// too large for int64_t all give 0. The end-pointer test is what rejects "12a", since from_chars
// itself is content to stop after the 12.
int64_t NumberOrZero(std::string_view part) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

// Shared by PublicKeyPEMFromBase64 and Updater::New, so a bad key gives the same messages
// whichever of them meets it first.
Result<crypto::EcdsaPublicKey> ParsePublicKey(std::string_view pem) {
  Result<crypto::EcdsaPublicKey> key = crypto::EcdsaPublicKey::FromPEM(pem);
  if (key) return key;
  if (Is(key.error(), crypto::kNoPEMBlock)) {
    return Error("update: signing public key is not valid PEM");
  }
  if (Is(key.error(), crypto::kNotECDSA)) {
    return Error("update: signing key is not ECDSA");
  }
  return Wrapf(key.error(), "update: parse signing public key: {}");
}

Result<Manifest> ParseManifest(std::string_view text) {
  Result<Manifest> m =
      DecodeJsonObject(text, "selfupdate.Manifest", Manifest{},
                       [](const Json& obj, Manifest& out) {
                         ObjectReader r(obj, "Manifest");
                         r.Read("version", out.Version);
                         r.Read("notes", out.Notes);
                         r.Read("platform", out.Platform);
                         r.Read("url", out.URL);
                         r.Read("sha256", out.SHA256);
                         r.Read("signatureB64", out.SignatureB64);
                         r.Read("mandatory", out.Mandatory);
                         return r.status();
                       });
  if (!m) return Wrapf(std::move(m).error(), "update: parse manifest: {}");
  // An empty string counts as missing. Only presence is tested here: the digest and the signature
  // text are judged later in Verify, and a version that is not numeric is read as zeros by
  // ParseVersion.
  if (m->Version.empty() || m->URL.empty() || m->SHA256.empty() ||
      m->SignatureB64.empty()) {
    return Error("update: manifest missing required fields");
  }
  return m;
}

// An answer read up to a size cap. Only a 2xx answer's body is read.
struct CappedAnswer {
  int status = 0;
  std::string body;
};

// GETs `url`, keeping at most `cap` bytes of the body: the transfer stops
// there, as a longer answer is cut rather than refused. `in_body` tells a
// failure after the answer's head from one before it.
Result<CappedAnswer> GetCapped(const Context& ctx, net::HttpClient& http,
                               const std::string& url, size_t cap,
                               bool& in_body) {
  CappedAnswer answer;
  bool capped = false;
  // Cleared before the request, so a failure to connect leaves it false whatever the caller passed
  // in.
  in_body = false;
  net::Request req;
  req.url = url;
  Result<net::Response> done = http.Stream(
      ctx, req,
      [&](const net::Response& head) {
        answer.status = head.status;
        in_body = true;
        return head.status >= 200 && head.status <= 299;
      },
      [&](std::string_view chunk) {
        // Takes only what still fits. With a cap of 10 and 8 bytes held, a chunk of 5 adds 2, the
        // body reaches 10 and the false return ends the transfer. The size never passes the cap,
        // so the subtraction cannot wrap.
        answer.body.append(chunk.substr(0, cap - answer.body.size()));
        capped = answer.body.size() >= cap;
        return !capped;
      });
  // Stopping at the cap is this function's own doing, so an error from Stream after that point is
  // not a failure. Without the capped test, a long answer could be refused instead of cut.
  if (!done && !capped) return std::move(done).error();
  // When the cap ended the transfer there may be no response in `done`; the status noted by the
  // head callback then stands.
  if (done) answer.status = done->status;
  return answer;
}

// Appends to the full file name instead of replacing the extension: "app.exe" with ".old" gives
// "app.exe.old". The result stays in the program's own folder, so the swap's renames never cross
// into another directory.
fs::path Beside(const fs::path& program, std::string_view suffix) {
  fs::path p = program;
  p += std::string(suffix);
  return p;
}

// Undoes an installed swap: puts the new file aside as N.bad and the
// previous program back.
Status RollBack(const fs::path& program) {
  // The new file has to leave the program's name before the previous one can take it back. A .bad
  // file from an earlier rollback is removed first to clear that name.
  const fs::path bad = Beside(program, ".bad");
  (void)RemoveFile(bad);
  if (Status s = platform::RenameFile(program, bad); !s) {
    return Wrapf(std::move(s).error(), "update: rollback (aside new): {}");
  }
  if (Status s = platform::RenameFile(Beside(program, ".old"), program); !s) {
    return Wrapf(std::move(s).error(), "update: rollback (restore old): {}");
  }
  return {};
}

// The error for a refused archive step: the user's words for what they
// can do, the system's reason after them.
Error ArchiveError(Error renamed, const fs::path& old,
                   const std::optional<Error>& old_left) {
  // The two Wrapped sentinels let callers recognise these cases with Is, while the text still
  // carries the system's reason. Any refusal other than a virus report or denied access gets the
  // plain archive message.
  if (Is(renamed, platform::kVirusDetected)) {
    return Error::Wrapped(
        fmt::format("{}: {}", ErrUpdateBlockedByAntivirus.text, renamed),
        Error(ErrUpdateBlockedByAntivirus));
  }
  if (!Is(renamed, platform::kAccessDenied)) {
    return Wrapf(std::move(renamed), "update: archive current binary: {}");
  }
  // A leftover .old file that would not go away is a likely reason for the denied rename, so the
  // message names that file and why its removal failed.
  if (old_left) {
    return Error::Wrapped(
        fmt::format("{} (a previous update left {} behind and it could not "
                    "be removed: {}): {}",
                    ErrUpdateBlockedByWindows.text, old.filename().string(),
                    *old_left, renamed),
        Error(ErrUpdateBlockedByWindows));
  }
  return Error::Wrapped(
      fmt::format("{}: {}", ErrUpdateBlockedByWindows.text, renamed),
      Error(ErrUpdateBlockedByWindows));
}

// Puts `data` in place of the program file P = D/N. On success P holds
// the new program and D/N.old the previous one; on failure P is as it
// was. Files pass through: P; P and N.new; N.old and N.new; N.old and P.
Status SwapIn(const fs::path& program, std::string_view data) {
  // The new program is written out in full under its own name first. A failed or partial write
  // therefore leaves the installed program untouched, and a stale .new file is cleared at the next
  // attempt.
  const fs::path next = Beside(program, ".new");
  const fs::path old = Beside(program, ".old");
  (void)RemoveFile(next);
  if (Status s = platform::WriteFileWithModeOf(next, data, program); !s) {
    return Wrapf(std::move(s).error(), "update: write new binary: {}");
  }
  std::optional<Error> old_left;
  std::error_code ec;
  if (fs::exists(old, ec)) {
    // Failing to remove the old archive does not end the swap. The rename below decides, and this
    // error is kept only to explain a refusal there.
    if (Status s = RemoveFile(old); !s) old_left = std::move(s).error();
  }
  if (Status s = platform::RenameFile(program, old); !s) {
    (void)RemoveFile(next);
    return ArchiveError(std::move(s).error(), old, old_left);
  }
  // At this point nothing stands under the program's name. If the new file cannot take it, the
  // archived one is moved back before the error is returned.
  if (Status s = platform::RenameFile(next, program); !s) {
    (void)platform::RenameFile(old, program);
    (void)RemoveFile(next);
    return Wrapf(std::move(s).error(), "update: install new binary: {}");
  }
  return {};
}

}  // namespace

Version ParseVersion(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  // The suffix is cut off before the split at dots, so dots inside it do not count: "v1.4.2-rc.1"
  // gives 1, 4, 2 and the suffix "rc.1".
  if (size_t cut = text.find_first_of("-+"); cut != text.npos) {
    v.suffix = std::string(text.substr(cut + 1));
    text = text.substr(0, cut);
  }
  int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int64_t* part : parts) {
    const size_t dot = text.find('.');
    *part = NumberOrZero(text.substr(0, dot));
    if (dot == text.npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool Newer(std::string_view candidate, std::string_view running) {
  const Version c = ParseVersion(candidate);
  const Version r = ParseVersion(running);
  if (c.major != r.major) return c.major > r.major;
  if (c.minor != r.minor) return c.minor > r.minor;
  if (c.patch != r.patch) return c.patch > r.patch;
  // Suffix texts are not compared with each other: "1.4.0" is newer than "1.4.0-rc1", but
  // "1.4.0-rc2" is not.
  return c.suffix.empty() && !r.suffix.empty();
}

Result<std::string> PublicKeyPEMFromBase64(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::string();
  Result<std::string> pem = crypto::Base64Decode(text);
  if (!pem) {
    return Wrapf(std::move(pem).error(),
                 "update: pinned public key is not valid base64: {}");
  }
  // Parsed only to report a bad key early; the text is what is returned, and Updater::New parses
  // it again.
  if (Result<crypto::EcdsaPublicKey> key = ParsePublicKey(*pem); !key) {
    return std::move(key).error();
  }
  return pem;
}

Updater::Updater(std::string feed_url, std::string public_key_pem,
                 std::optional<crypto::EcdsaPublicKey> key, Options options)
    : feed_url_(std::move(feed_url)),
      public_key_pem_(std::move(public_key_pem)),
      key_(std::move(key)),
      options_(std::move(options)) {}

Result<std::unique_ptr<Updater>> Updater::New(std::string feed_url,
                                              std::string public_key_pem,
                                              Options options) {
  // Stays unset for an empty PEM text. That is no error here, but Enabled then returns false and
  // both Check and Apply refuse to run.
  std::optional<crypto::EcdsaPublicKey> key;
  if (!public_key_pem.empty()) {
    Result<crypto::EcdsaPublicKey> parsed = ParsePublicKey(public_key_pem);
    if (!parsed) return std::move(parsed).error();
    key = std::move(*parsed);
  }
  if (options.current_version.empty()) {
    options.current_version = std::string(build::kVersion);
  }
  if (!options.http) {
    net::ClientOptions client = net::DefaultTransportOptions();
    client.overall_timeout = std::chrono::minutes(5);
    options.http = net::NewHttpClient(client);
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Updater>(
      new Updater(std::move(feed_url), std::move(public_key_pem),
                  std::move(key), std::move(options)));
}

Result<std::filesystem::path> Updater::ProgramPath() const {
  if (!options_.program_path.empty()) return options_.program_path;
  return platform::ExecutablePath();
}

Result<std::string> Updater::Fetch(const Context& ctx) const {
  bool in_body = false;
  Result<CappedAnswer> answer = GetCapped(ctx, *options_.http, feed_url_,
                                          options_.max_manifest_bytes, in_body);
  if (!answer) {
    // Once the head has arrived the error is passed on unprefixed; the fetch prefix marks failures
    // before that.
    if (in_body) return std::move(answer).error();
    return Wrapf(std::move(answer).error(), "update: fetch manifest: {}");
  }
  if (answer->status < 200 || answer->status > 299) {
    return Errorf("update: manifest feed returned HTTP {}", answer->status);
  }
  return std::move(answer->body);
}

Result<CheckResult> Updater::Check(const Context& ctx) const {
  CheckResult result;
  result.CurrentVersion = options_.current_version;
  if (!Enabled()) return Error("auto-update is not configured");
  Result<std::string> body = Fetch(ctx);
  if (!body) return std::move(body).error();
  Result<Manifest> m = ParseManifest(*body);
  if (!m) return std::move(m).error();
  // Filled in before the tests below, so the early returns still tell the console what the feed
  // offers.
  result.LatestVersion = m->Version;
  result.Notes = m->Notes;
  result.Mandatory = m->Mandatory;
  if (!m->Platform.empty() && m->Platform != platform::UpdatePlatform()) {
    return result;
  }
  if (!Newer(m->Version, result.CurrentVersion)) return result;
  // A copy installed where this user cannot write (a system package) is
  // updated by whoever installed it; offering the update would only fail.
  if (Result<fs::path> program = ProgramPath();
      program && !platform::DirWritable(program->parent_path())) {
    result.Note = std::string(kPackageManagedNote);
    return result;
  }
  // Also reached when ProgramPath fails, as the folder test is then skipped; Apply looks the path
  // up again and reports that error itself.
  result.UpdateAvailable = true;
  result.manifest = std::move(*m);
  return result;
}

Result<std::string> Updater::Download(const Context& ctx,
                                      const Manifest& m) const {
  bool in_body = false;
  // `in_body` is needed for the call only; a failure before or during the body gets the same
  // prefix here.
  Result<CappedAnswer> answer = GetCapped(ctx, *options_.http, m.URL,
                                          options_.max_download_bytes, in_body);
  if (!answer) {
    return Wrapf(std::move(answer).error(), "update: download binary: {}");
  }
  if (answer->status < 200 || answer->status > 299) {
    return Errorf("update: download returned HTTP {}", answer->status);
  }
  return std::move(answer->body);
}

Status Updater::Verify(const Manifest& m, std::string_view data) const {
  const crypto::Sha256Digest digest = crypto::Sha256(data);
  const std::string got = crypto::HexLower(digest);
  // Compared without regard to ASCII case because `got` is lower-case hex, while the manifest may
  // write its digest in upper case.
  if (!EqualFoldASCII(TrimSpace(m.SHA256), got)) {
    return Errorf("update: sha256 mismatch (want {}, got {})", m.SHA256, got);
  }
  Result<std::string> sig = crypto::Base64Decode(TrimSpace(m.SignatureB64));
  if (!sig) {
    return Wrapf(std::move(sig).error(),
                 "update: signature is not valid base64: {}");
  }
  // Checks the digest computed from `data`, not the manifest's text, so the signature covers the
  // bytes about to be installed. `key_` is dereferenced untested: callers must have made sure it
  // is set, as Apply does.
  if (!key_->VerifyDigest(digest, *sig)) {
    return Error("update: signature verification FAILED — refusing to apply");
  }
  return {};
}

Status Updater::Apply(const Context& ctx, const HealthCheck& health,
                      const CheckResult& result) {
  std::lock_guard swap_lock(apply_mu_);
  // A default-built result, or one from a check that found nothing to install, ends here before
  // any download.
  if (!result.UpdateAvailable || !result.manifest) {
    return Error("update: no update to apply");
  }
  if (!key_) return Error("auto-update is not configured");
  Result<std::string> data = Download(ctx, *result.manifest);
  if (!data) return std::move(data).error();
  // Must stay ahead of SwapIn: the same in-memory bytes that pass here are the ones written to
  // disk.
  if (Status ok = Verify(*result.manifest, *data); !ok) return ok;
  Result<fs::path> program = ProgramPath();
  if (!program) {
    return Wrapf(std::move(program).error(),
                 "update: locate current executable: {}");
  }
  if (Status swapped = SwapIn(*program, *data); !swapped) return swapped;
  if (health) {
    if (Status healthy = health(*program); !healthy) {
      // A successful rollback leaves the rejected program beside the restored one as .bad. If it
      // fails too, both errors are reported, since the previous version may not be back in place.
      if (Status rolled = RollBack(*program); !rolled) {
        return Errorf(
            "update: health check failed ({}) AND rollback failed "
            "({})",
            healthy.error(), rolled.error());
      }
      return Wrapf(std::move(healthy).error(),
                   "update: health check failed, rolled back: {}");
    }
  }
  // The running process may still hold the previous file; the next update
  // removes what is left.
  (void)RemoveFile(Beside(*program, ".old"));
  return {};
}

}  // namespace korvane::selfupdate
