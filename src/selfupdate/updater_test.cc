/*
 * Runs the updater end to end against a manifest feed and a program file that the tests control.
 * Most tests go through a loopback HTTP server: a test publishes a signed manifest with program
 * bytes, Updater checks and applies them to a file in a temp folder, and the test compares error
 * text, file bytes, modes and the folder's listing. The server answers on another thread, so the
 * served content is shared under a mutex. Tests that must run without write permission use an
 * in-memory client instead, and the version and key parsers are tested directly.
 */
#include "selfupdate/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "core/json_writer.h"
#include "core/strings.h"
#include "crypto/base64.h"
#include "crypto/ecdsa_signing.h"
#include "crypto/sha256.h"
#include "net/http_client.h"
#include "platform/program_file.h"
#include "testing/loopback.h"
#include "testing/outsider.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::RunAsOutsider;

// The two contents differ, so reading the program file back is enough to tell whether an update
// took effect.
constexpr std::string_view kOldProgram = "#!old program\n";
constexpr std::string_view kNewProgram = "#!new program, version 1.7.76\n";

// An empty signature leaves its key out altogether, which is how the missing-signature case gets
// its body. The other fields are written even when empty, so an empty platform reaches the updater
// as an empty string.
std::string ManifestJson(const Manifest& m) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Field("version", m.Version);
  w.Field("notes", m.Notes);
  w.Field("platform", m.Platform);
  w.Field("url", m.URL);
  w.Field("sha256", m.SHA256);
  w.FieldOmitEmpty("signatureB64", m.SignatureB64);
  w.Field("mandatory", m.Mandatory);
  w.EndObject();
  return out;
}

// Every entry of a folder with its bytes ("<dir>" for folders) and mode.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // lstat records a symlink's own mode instead of its target's, so replacing a file by a link
    // would show up.
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    std::string& slot = out[entry.path().filename().string()];
    // The mode is written in decimal: a 0755 file holding "abc" becomes "493:abc".
    slot = std::to_string(st.st_mode & 07777) + ":";
    // An unreadable file still gets an entry, so it counts in comparisons and in size().
    slot +=
        entry.is_directory() ? "<dir>" : ReadFile(entry.path()).value_or("?");
  }
  return out;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before chmod. The explicit chmod makes the mode 0755 whatever the umask is.
void WriteProgram(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  chmod(path.c_str(), 0755);
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat fails the
// zeroed struct gives 0, which no expected mode equals.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Holds a key pair generated at construction, so two Signers have different keys and a signature
// by one does not verify under the other.
class Signer {
 public:
  Signer() {
    // A constructor has no Status to return, and no test could mean anything without a key, so
    // failure ends the process.
    Result<crypto::EcdsaKeyPairPEM> pair = crypto::GenerateEcdsaP256Key();
    if (!pair) abort();
    pair_ = *pair;
  }
  const std::string& public_pem() const { return pair_.public_pem; }
  // Signs the SHA-256 digest of the bytes, not the bytes themselves, and encodes the result as the
  // manifest carries it.
  std::string SignatureB64(std::string_view bytes) const {
    Result<std::string> sig =
        crypto::SignDigestEcdsa(pair_.private_pem, crypto::Sha256(bytes));
    if (!sig) abort();
    return crypto::Base64Encode(*sig);
  }
  // A manifest offering `bytes` as `version` from `url`.
  Manifest Offer(std::string_view bytes, std::string url,
                 std::string version = "1.7.76") const {
    // Platform and Mandatory keep their defaults; tests that care about them set them on the
    // returned copy.
    Manifest m;
    m.Version = std::move(version);
    m.Notes = "fixes";
    m.URL = std::move(url);
    // Hash and signature are taken over the same bytes, so an offer verifies until a test changes
    // one side.
    m.SHA256 = crypto::Sha256Hex(bytes);
    m.SignatureB64 = SignatureB64(bytes);
    return m;
  }

 private:
  crypto::EcdsaKeyPairPEM pair_;
};

// One key pair serves the whole process, so the key pinned in an updater matches the signatures on
// published manifests. It is created on first use and never deleted.
const Signer& TestSigner() {
  static const Signer* signer = new Signer;
  return *signer;
}

// A feed and its program file served on loopback, with a program file
// P = <dir>/korvane holding kOldProgram.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: handlers are registered before the listening thread starts, and the port is
  // bound before any URL is built from it.
  void SetUp() override {
    server_.Get("/manifest.json",
                [this](const httplib::Request&, httplib::Response& res) {
                  // Handlers run on the server's threads while the test body may be changing what
                  // is served.
                  std::lock_guard lock(mu_);
                  res.status = manifest_status_;
                  res.set_content(manifest_, "application/json");
                });
    server_.Get("/korvane",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  res.status = binary_status_;
                  res.set_content(binary_, "application/octet-stream");
                });
    // One request per connection, so no idle keep-alive connection is left for the server to wait
    // on when it stops.
    server_.set_keep_alive_max_count(1);
    // The system picks a free port, which lets test processes run side by side.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Without this wait a quick test could reach stop() in TearDown before the server is running.
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    program_ = dir_.path() / "korvane";
    WriteProgram(program_, kOldProgram);
  }
  void TearDown() override {
    // stop() makes listen_after_bind return, which lets the join finish. The thread must be joined
    // before the fixture is destroyed, because destroying a joinable std::thread terminates the
    // process.
    server_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Manifest and binary are replaced under one lock, so no request sees the swap halfway through.
  // Takes mu_, so the caller must not hold it.
  void Serve(const Manifest& m, std::string_view binary) {
    std::lock_guard lock(mu_);
    manifest_ = ManifestJson(m);
    binary_ = binary;
  }
  // Serves kNewProgram with a correct manifest; returns the manifest.
  Manifest Publish(std::string version = "1.7.76") {
    Manifest m =
        TestSigner().Offer(kNewProgram, URL("/korvane"), std::move(version));
    // To serve a variant, a test edits the returned copy and calls Serve again; editing the copy
    // alone changes nothing on the server.
    Serve(m, kNewProgram);
    return m;
  }
  // Fills in the running version only when the test left it empty, but always points the updater
  // at program_. With the defaults, 1.7.75 runs and Publish offers 1.7.76.
  std::unique_ptr<Updater> NewUpdater(Options options = {}) {
    if (options.current_version.empty()) options.current_version = "1.7.75";
    options.program_path = program_;
    Result<std::unique_ptr<Updater>> u = Updater::New(
        URL("/manifest.json"), TestSigner().public_pem(), std::move(options));
    EXPECT_OK(u);
    return std::move(*u);
  }
  // Checks, expecting an offer, and applies it.
  Status CheckAndApply(Updater& u, const HealthCheck& health = nullptr) {
    Result<CheckResult> check = u.Check(Context::Background());
    // A failed check is returned like a failed apply, so callers compare a single Status whichever
    // step refused.
    if (!check) return std::move(check).error();
    EXPECT_TRUE(check->UpdateAvailable);
    return u.Apply(Context::Background(), health, *check);
  }

  testing::TempDir dir_;
  // The file the updater replaces. It is the only entry in dir_ after SetUp, so tests can count
  // leftovers.
  fs::path program_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Not recursive: a test that locks it must release it before calling Publish, Serve or Check, as
  // the first two lock it and Check waits on a handler that does.
  std::mutex mu_;
  std::string manifest_;       // Guarded by mu_.
  int manifest_status_ = 200;  // Guarded by mu_.
  std::string binary_;         // Guarded by mu_.
  int binary_status_ = 200;    // Guarded by mu_.
};

TEST(VersionTest, ParsesTheFeedsForms) {
  struct Case {
    std::string_view text;
    Version want;
  };
  // Surrounding space and one leading 'v' are dropped, and the text after '-' or '+' becomes the
  // suffix. Missing or non-numeric parts count as 0 and a fourth part is ignored: "1.x.3.9" gives
  // 1, 0, 3.
  const Case cases[] = {
      {"1.7.75", {1, 7, 75, ""}},
      {" v2.0.1-rc.1 \n", {2, 0, 1, "rc.1"}},
      {"1.7.75+build7", {1, 7, 75, "build7"}},
      {"1.7", {1, 7, 0, ""}},
      {"1.x.3.9", {1, 0, 3, ""}},
      {"vv1.2.3", {0, 2, 3, ""}},  // Only one 'v' is dropped.
      {"", {0, 0, 0, ""}},
      {"1.2.3-", {1, 2, 3, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Version v = ParseVersion(c.text);
    EXPECT_EQ(v.major, c.want.major);
    EXPECT_EQ(v.minor, c.want.minor);
    EXPECT_EQ(v.patch, c.want.patch);
    EXPECT_EQ(v.suffix, c.want.suffix);
  }
}

TEST_F(UpdaterTest, OffersOnlyANewerRelease) {
  struct Case {
    std::string feed, running;
    bool available;
  };
  // Parts compare as numbers, so 1.10.0 beats 1.9.0. With equal numbers, only a release without a
  // suffix over a running version with one is an offer: 1.7.75 replaces 1.7.75-beta, but rc2 does
  // not replace rc1.
  const Case cases[] = {
      {"1.7.76", "1.7.75", true},         {"v1.8.0", "1.7.75", true},
      {"2.0.0", "1.99.99", true},         {"1.7.75", "1.7.75", false},
      {"1.7.75-rc1", "1.7.75", false},    {"1.7.75", "1.7.75-beta", true},
      {"1.7.75+build7", "1.7.75", false}, {"1.7.74", "1.7.75", false},
      {"1.10.0", "1.9.0", true},          {"1.7.75-rc2", "1.7.75-rc1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed + " over " + c.running);
    Manifest m = Publish(c.feed);
    // Set in every case to show that the flag is reported even when there is no offer.
    m.Mandatory = true;
    Serve(m, kNewProgram);
    Options o;
    o.current_version = c.running;
    Result<CheckResult> check = NewUpdater(o)->Check(Context::Background());
    ASSERT_OK(check);
    EXPECT_EQ(check->UpdateAvailable, c.available);
    // The manifest travels with the result only when there is something to apply.
    EXPECT_EQ(check->manifest.has_value(), c.available);
    EXPECT_EQ(check->CurrentVersion, c.running);
    // The version is reported as the feed wrote it: "v1.8.0" keeps its 'v'.
    EXPECT_EQ(check->LatestVersion, c.feed);
    EXPECT_EQ(check->Notes, "fixes");
    EXPECT_TRUE(check->Mandatory);
    EXPECT_EQ(check->Note, "");
  }
}

TEST_F(UpdaterTest, ManifestForAnotherPlatformIsNoOffer) {
  struct Case {
    std::string platform;
    bool available;
  };
  // An empty platform fits any machine. Otherwise the match is exact, so even a trailing space
  // turns the offer down.
  const Case cases[] = {
      {std::string(platform::UpdatePlatform()), true},
      {"", true},
      {"windows/amd64", false},
      {std::string(platform::UpdatePlatform()) + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    Manifest m = Publish();
    m.Platform = c.platform;
    Serve(m, kNewProgram);
    Result<CheckResult> check = NewUpdater()->Check(Context::Background());
    ASSERT_OK(check);
    EXPECT_EQ(check->UpdateAvailable, c.available);
    // The feed's version is reported even when it is meant for another platform.
    EXPECT_EQ(check->LatestVersion, "1.7.76");
  }
}

TEST_F(UpdaterTest, CheckFailures) {
  Manifest good = Publish();
  Manifest unsigned_manifest = good;
  unsigned_manifest.SignatureB64.clear();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;  // Whole text, or its start when it ends in "…".
  };
  // The cases also fix the order of checks. The 404 body is not JSON, yet the status is what is
  // reported; the wrong-type body also lacks a url, yet the type error comes first.
  const Case cases[] = {
      {"no signature", ManifestJson(unsigned_manifest), 200,
       "update: manifest missing required fields"},
      {"no version", R"({"url":"u","sha256":"s","signatureB64":"x"})", 200,
       "update: manifest missing required fields"},
      {"not JSON", "<html>", 200,
       "update: parse manifest: invalid character '<' looking for beginning "
       "of value"},
      {"wrong type", R"({"version":"1.7.76","mandatory":"yes"})", 200,
       "update: parse manifest: json: cannot unmarshal string into Go struct "
       "field Manifest.mandatory of type bool"},
      {"not found", "missing", 404, "update: manifest feed returned HTTP 404"},
      {"longer than the cap", ManifestJson(good) + std::string(64, ' '), 200,
       "update: parse manifest: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block frees mu_ before Check, whose request is answered by a handler that needs
      // the same lock.
      std::lock_guard lock(mu_);
      manifest_ = c.body;
      manifest_status_ = c.status;
    }
    Options o;
    // The cap is one byte less than the good manifest. The padded body is therefore cut just
    // before its closing brace and fails as unfinished JSON, while the other bodies fit under the
    // cap.
    o.max_manifest_bytes = ManifestJson(good).size() - 1;
    Result<CheckResult> check = NewUpdater(o)->Check(Context::Background());
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().text(), c.want);
  }
}

TEST_F(UpdaterTest, UnreachableOrUnconfiguredFeedChangesNothing) {
  int port = 0;
  // Listening briefly yields a port number that was free a moment ago; once closed, connecting to
  // it is refused.
  const int fd = testing::ListenLoopback(1, port);
  ASSERT_GE(fd, 0);
  close(fd);  // Nothing listens there now.
  const auto before = Snapshot(dir_.path());
  Options o;
  o.program_path = program_;
  Result<std::unique_ptr<Updater>> u =
      Updater::New("http://127.0.0.1:" + std::to_string(port) + "/m.json",
                   TestSigner().public_pem(), o);
  ASSERT_OK(u);
  Result<CheckResult> check = (*u)->Check(Context::Background());
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().text().starts_with("update: fetch manifest: "))
      << check.error().text();
  // The text is prefixed for the reader, but the cause stays in the error chain and can still be
  // matched.
  EXPECT_TRUE(Is(check.error(), net::kConnectionRefused));
  EXPECT_EQ(Snapshot(dir_.path()), before);

  // Leaving out either the feed or the key disables updates. New still succeeds, and the refusal
  // comes from Check.
  for (auto [feed, pem] : {std::pair{std::string(), TestSigner().public_pem()},
                           std::pair{URL("/manifest.json"), std::string()}}) {
    Result<std::unique_ptr<Updater>> off = Updater::New(feed, pem, o);
    ASSERT_OK(off);
    EXPECT_FALSE((*off)->Enabled());
    Result<CheckResult> none = (*off)->Check(Context::Background());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "auto-update is not configured");
    // An empty CheckResult carries no manifest, so Apply has its own refusal, separate from the
    // one for a missing configuration.
    EXPECT_EQ((*off)
                  ->Apply(Context::Background(), nullptr, CheckResult{})
                  .error()
                  .text(),
              "update: no update to apply");
  }
}

TEST_F(UpdaterTest, AppliesAVerifiedReleaseAndKeepsTheProgramMode) {
  Manifest m = Publish();
  // The hash comparison must ignore letter case and surrounding whitespace, so this altered form
  // still has to match.
  m.SHA256 = ToUpperASCII(m.SHA256) + "\n";
  Serve(m, kNewProgram);
  std::string seen_by_health;
  fs::path health_path;
  // The file is read inside the callback to prove that the new program is already at its final
  // path when the health check runs.
  ASSERT_OK(CheckAndApply(*NewUpdater(), [&](const fs::path& p) {
    health_path = p;
    seen_by_health = ReadFile(p).value_or("");
    return Status();
  }));
  EXPECT_EQ(health_path, program_);
  EXPECT_EQ(seen_by_health, kNewProgram);
  EXPECT_EQ(*ReadFile(program_), kNewProgram);
  // The new file must carry the old program's mode, or it could not be started.
  EXPECT_EQ(ModeOf(program_), 0755u);
  EXPECT_EQ(Snapshot(dir_.path()).size(), 1u) << "N.old and N.new are gone";
}

TEST_F(UpdaterTest, RefusesAFileThatFailsVerificationAndChangesNothing) {
  const std::string served = std::string(kNewProgram);
  struct Case {
    std::string name;
    // Edits the manifest, the served bytes or the options after a valid offer has been made, so
    // each case breaks a single thing.
    std::function<void(Manifest&, std::string& binary, Options&)> change;
    std::string want;  // Whole text, or its start when it ends in "...".
  };
  // The first case turns "#!new" into "#!nXw" after the hash was computed. The signature cases
  // leave the hash correct, so only the signature check can refuse them.
  const Case cases[] = {
      {"tampered file", [](Manifest&, std::string& b, Options&) { b[3] = 'X'; },
       "update: sha256 mismatch (want " + crypto::Sha256Hex(served) +
           ", got ..."},
      {"signature over other bytes",
       [](Manifest& m, std::string&, Options&) {
         m.SignatureB64 = TestSigner().SignatureB64("other bytes");
       },
       "update: signature verification FAILED — refusing to apply"},
      {"signature by another key",
       [](Manifest& m, std::string& b, Options&) {
         // A temporary Signer has a fresh key: the signature fits the bytes but not the pinned
         // key.
         m.SignatureB64 = Signer().SignatureB64(b);
       },
       "update: signature verification FAILED — refusing to apply"},
      {"signature not base64",
       [](Manifest& m, std::string&, Options&) { m.SignatureB64 = "MEU*"; },
       "update: signature is not valid base64: illegal base64 data at input "
       "byte 3"},
      {"file longer than the cap",
       [](Manifest&, std::string& b, Options& o) {
         // The download stops one byte short, so the cap shows up as a hash mismatch and not as an
         // error of its own.
         o.max_download_bytes = b.size() - 1;
       },
       "update: sha256 mismatch (want ..."},
      {"download fails",
       [this](Manifest&, std::string&, Options&) {
         std::lock_guard lock(mu_);
         binary_status_ = 500;
       },
       "update: download returned HTTP 500"},
      {"download unreachable",
       [](Manifest& m, std::string&, Options&) {
         m.URL = "http://127.0.0.1:1/korvane";
       },
       "update: download binary: Get \"http://127.0.0.1:1/korvane\": ..."},
  };
  // Taken once, before the loop: every refusal must leave the folder exactly as it was at the
  // start, with no partial download beside the program.
  const auto before = Snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = Publish();
    std::string binary = served;
    Options o;
    c.change(m, binary, o);
    Serve(m, binary);
    Status applied = CheckAndApply(*NewUpdater(o));
    {
      // Undoes the 500 set by the failing-download case, which would otherwise carry over into the
      // cases after it.
      std::lock_guard lock(mu_);
      binary_status_ = 200;
    }
    ASSERT_FALSE(applied);
    // A trailing "..." marks a prefix match, for messages whose ending varies, such as the hash
    // that was actually computed.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(applied.error().text().starts_with(
          c.want.substr(0, c.want.size() - 3)))
          << applied.error().text();
    } else {
      EXPECT_EQ(applied.error().text(), c.want);
    }
    EXPECT_EQ(Snapshot(dir_.path()), before);
  }
}

// A distinct error value, so the test can check that the callback's own error survives the
// wrapping.
inline constexpr Sentinel kUnhealthy{"new program does not start"};

TEST_F(UpdaterTest, FailedHealthCheckRollsBack) {
  Publish();
  Status applied = CheckAndApply(
      *NewUpdater(), [](const fs::path&) -> Status { return kUnhealthy; });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(),
            "update: health check failed, rolled back: new program does not "
            "start");
  EXPECT_TRUE(Is(applied.error(), kUnhealthy));
  EXPECT_EQ(*ReadFile(program_), kOldProgram);
  EXPECT_EQ(ModeOf(program_), 0755u);
  // The rejected program is kept beside the restored one under the .bad name.
  EXPECT_EQ(*ReadFile(dir_.path() / "korvane.bad"), kNewProgram);
  // Just the program and korvane.bad: neither korvane.old nor korvane.new may stay behind.
  EXPECT_EQ(Snapshot(dir_.path()).size(), 2u);

  // A second attempt replaces the earlier rejected file.
  Status again = CheckAndApply(*NewUpdater(), [&](const fs::path&) -> Status {
    fs::remove(dir_.path() / "korvane.old");  // Rollback cannot restore.
    return kUnhealthy;
  });
  ASSERT_FALSE(again);
  // When both steps fail the message carries both causes, the health check's and the rename's, so
  // the operator can see which file is missing.
  EXPECT_EQ(again.error().text(),
            "update: health check failed (new program does not start) AND "
            "rollback failed (update: rollback (restore old): rename " +
                (dir_.path() / "korvane.old").string() + " " +
                program_.string() + ": no such file or directory)");
  EXPECT_EQ(*ReadFile(dir_.path() / "korvane.bad"), kNewProgram);
}

// Three threads apply the same offer through one Updater, and the health callback detects any
// overlap.
TEST_F(UpdaterTest, AppliesRunOneAtATime) {
  Publish();
  std::unique_ptr<Updater> u = NewUpdater();
  Result<CheckResult> check = u->Check(Context::Background());
  ASSERT_OK(check);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto health = [&](const fs::path&) {
    // fetch_add returns the count before the increment, so anything but 0 means another callback
    // is still running.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Staying inside for a while gives an unserialised Apply time to collide; without the pause an
    // overlap could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inside.fetch_sub(1);
    return Status();
  };
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // Each call must succeed, including those that find the release already installed by an
      // earlier thread.
      if (!u->Apply(Context::Background(), health, *check)) ++failures;
    });
  }
  // Destroying a jthread joins it, so all applies are finished before the results are read.
  threads.clear();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*ReadFile(program_), kNewProgram);
}

TEST(PublicKeyTest, PinnedKeyIsBase64OfAnEcdsaPEM) {
  // A well-formed public key of another type, which must be refused for its type and not for its
  // encoding.
  constexpr std::string_view kEd25519 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END PUBLIC KEY-----\n";
  const std::string pem = TestSigner().public_pem();
  struct Case {
    std::string name, text, want_pem, want_error;
  };
  // Whitespace around the text is ignored, and blank text gives an empty PEM without an error. In
  // "LS0t!" the bad character is at offset 4, the byte the message names.
  const Case cases[] = {
      {"valid", "\n " + crypto::Base64Encode(pem) + "\n", pem, ""},
      {"empty", " \n", "", ""},
      {"not base64", "LS0t!", "",
       "update: pinned public key is not valid base64: illegal base64 data "
       "at input byte 4"},
      {"not PEM", crypto::Base64Encode("hello"), "",
       "update: signing public key is not valid PEM"},
      {"not ECDSA", crypto::Base64Encode(kEd25519), "",
       "update: signing key is not ECDSA"},
      {"not a key",
       crypto::Base64Encode("-----BEGIN PUBLIC KEY-----\naGVsbG8=\n"
                            "-----END PUBLIC KEY-----\n"),
       "", "update: parse signing public key: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = PublicKeyPEMFromBase64(c.text);
    // An empty want_error marks a case that must succeed.
    if (c.want_error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want_pem);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.want_error.ends_with("...")) {
      EXPECT_TRUE(got.error().text().starts_with(
          c.want_error.substr(0, c.want_error.size() - 3)))
          << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want_error);
    }
    // New reads the key the same way.
    Result<std::string> decoded = crypto::Base64Decode(TrimSpace(c.text));
    // Text that is not base64 yields no PEM to hand to New, so that case ends here.
    if (decoded) {
      Result<std::unique_ptr<Updater>> u =
          Updater::New("http://feed", *decoded);
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text(), got.error().text());
    }
  }
}

// A client that answers from memory, for tests that fork: no threads.
class MemoryHttp : public net::HttpClient {
 public:
  // Keyed by the full URL; a URL without an entry is answered with 404.
  std::map<std::string, std::string> bodies;

  Result<net::Response> Do(const Context&, const net::Request&) override {
    // Fails loudly if a request goes through Do, so these tests hold only while the updater
    // fetches through Stream.
    return Error("not used");
  }
  Result<net::Response> Stream(
      const Context&, const net::Request& req,
      const std::function<bool(const net::Response&)>& on_head,
      const std::function<bool(std::string_view)>& on_data) override {
    net::Response head;
    auto it = bodies.find(req.url);
    head.status = it == bodies.end() ? 404 : 200;
    // Refusing the head ends the request without an error, whereas refusing the data below is
    // reported as aborted.
    if (on_head && !on_head(head)) return head;
    // The whole body arrives as one chunk.
    if (it != bodies.end() && !on_data(it->second)) {
      return Error("aborted", net::kAborted);
    }
    return head;
  }
};

// A program in a folder this user cannot write: P and the files beside it
// are readable by all, the folder is not writable.
class ReadOnlyFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() / "korvane";
    WriteProgram(program_, kOldProgram);
    auto http = std::make_shared<MemoryHttp>();
    Manifest m = TestSigner().Offer(kNewProgram, "mem://korvane");
    http->bodies["mem://manifest.json"] = ManifestJson(m);
    http->bodies["mem://korvane"] = std::string(kNewProgram);
    Options o;
    o.current_version = "1.7.75";
    o.program_path = program_;
    o.http = http;
    Result<std::unique_ptr<Updater>> u = Updater::New(
        "mem://manifest.json", TestSigner().public_pem(), std::move(o));
    ASSERT_OK(u);
    updater_ = std::move(*u);
  }
  // Restores write permission, without which the temp folder's contents could not be deleted by an
  // ordinary user.
  void TearDown() override { chmod(dir_.path().c_str(), 0700); }
  // Mode 0555 lets everyone list and enter the folder but blocks creating, renaming and removing
  // entries. Files already inside can still be written if their own mode allows it.
  void LockFolder() { chmod(dir_.path().c_str(), 0555); }

  testing::TempDir dir_;
  fs::path program_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(ReadOnlyFolderTest, CheckSaysUpdatesComeFromThePackageManager) {
  LockFolder();
  // Root ignores folder modes, so the check runs with those rights shed. An empty result means
  // they could not be shed, and the test is skipped.
  std::optional<std::string> seen = RunAsOutsider([&] {
    Result<CheckResult> check = updater_->Check(Context::Background());
    if (!check) return check.error().text();
    return fmt::format("{} {} {}", check->UpdateAvailable, check->LatestVersion,
                       check->Note);
  });
  if (!seen)
    GTEST_SKIP() << "cannot shed root's rights here (no user namespaces, or a "
                    "sanitizer thread)";
  // The newer version is still shown, but it is not offered, and the note tells the user where
  // updates come from.
  EXPECT_EQ(*seen, "false 1.7.76 updates come through the package manager");
}

TEST_F(ReadOnlyFolderTest, RefusedArchiveSaysWhatBlockedTheUpdate) {
  const fs::path old = dir_.path() / "korvane.old";
  const fs::path next = dir_.path() / "korvane.new";
  // The first move of an update is program to korvane.old, so that is the rename the locked folder
  // refuses.
  const std::string refused_rename = "rename " + program_.string() + " " +
                                     old.string() + ": permission denied";
  struct Case {
    std::string name;
    bool old_left;
    std::string want;
  };
  const Case cases[] = {
      {"leftover that cannot be removed", true,
       std::string(ErrUpdateBlockedByWindows.text) +
           " (a previous update left korvane.old behind and it could not be "
           "removed: remove " +
           old.string() + ": permission denied): " + refused_rename},
      {"no leftover", false,
       std::string(ErrUpdateBlockedByWindows.text) + ": " + refused_rename},
  };
  // The check happens while the folder is writable: the offer stands.
  Result<CheckResult> check = updater_->Check(Context::Background());
  ASSERT_OK(check);
  ASSERT_TRUE(check->UpdateAvailable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left the folder locked, and the setup below has to add and remove files.
    chmod(dir_.path().c_str(), 0700);
    fs::remove(old);
    if (c.old_left) WriteProgram(old, "older program");
    // A stray N.new, writable by all, lets the write step through; only
    // the rename meets the locked folder.
    WriteProgram(next, "");
    // WriteProgram leaves the file at 0755, which others cannot write, so the mode is widened
    // afterwards.
    chmod(next.c_str(), 0666);
    LockFolder();
    std::optional<std::string> seen = RunAsOutsider([&] {
      Status applied = updater_->Apply(Context::Background(), nullptr, *check);
      if (applied) return std::string("applied");
      // The callback hands back only text, so the sentinel match is tested inside it and passed on
      // as a "W " or "- " prefix.
      return std::string(
                 Is(applied.error(), ErrUpdateBlockedByWindows) ? "W " : "- ") +
             applied.error().text();
    });
    if (!seen)
      GTEST_SKIP() << "cannot shed root's rights here (no user namespaces, or "
                      "a sanitizer thread)";
    EXPECT_EQ(*seen, "W " + c.want);
    // A refused rename must leave the old program in place and runnable.
    EXPECT_EQ(*ReadFile(program_), kOldProgram);
  }
}

}  // namespace
}  // namespace korvane::selfupdate
