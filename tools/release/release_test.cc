/*
 * Takes releases all the way from signing to installing: a manifest is made, served by a local
 * HTTP server and handed to the connector's own updater, which must accept it and replace the
 * installed program. ReleaseTest owns the server, its thread and the program file; UpdateWith
 * publishes a manifest and runs one check and one apply against it. The last test needs no server
 * and looks at the command's exit statuses and error texts.
 */
#include "release.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "command.h"
#include "core/file_util.h"
#include "core/json_read.h"
#include "core/strings.h"
#include "crypto/sha256.h"
#include "selfupdate/updater.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::release {
namespace {

namespace fs = std::filesystem;

// A test must sign exactly these bytes, since they are what the server gives out at /korvane and
// the manifest's digest has to match the download.
constexpr std::string_view kNewProgram = "#!program 1.7.76\n";

// An update feed on loopback serving a manifest and a program file, and a
// program file P = <dir>/korvane to replace.
class ReleaseTest : public ::testing::Test {
 protected:
  // The order matters: handlers are set before the server listens, the port is bound before the
  // thread starts, and the loop waits until the server runs, so that no test connects too early.
  void SetUp() override {
    server_.Get("/manifest.json",
                [this](const httplib::Request&, httplib::Response& res) {
                  // The handler runs on one of the server's threads while the test's thread sets
                  // manifest_.
                  std::lock_guard lock(mu_);
                  res.set_content(manifest_, "application/json");
                });
    server_.Get(
        "/korvane", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(std::string(kNewProgram), "application/octet-stream");
        });
    // Closes each connection after one request, so stopping the server need not wait for an idle
    // one.
    server_.set_keep_alive_max_count(1);
    // The system picks a free port, which lets several tests run at once. URL gives a usable
    // address only from here on.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    program_ = dir_.path() / "korvane";
    // The installed program, which a successful update must turn into kNewProgram.
    ASSERT_OK(WriteFileAtomic(program_, "#!program 1.7.75\n"));
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return and so ends the thread. Joining first would wait
    // forever, and not joining at all would end the process when thread_ is destroyed.
    server_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Serves `manifest`, then checks and applies it with an updater pinning
  // `pinned_b64` and running 1.7.75; gives the check's result.
  selfupdate::CheckResult UpdateWith(const std::string& manifest,
                                     const std::string& pinned_b64) {
    {
      // Held only while the text is set: the check below makes the server take the same mutex, and
      // would get no answer if it were still locked here.
      std::lock_guard lock(mu_);
      manifest_ = manifest;
    }
    Result<std::string> pem = selfupdate::PublicKeyPEMFromBase64(pinned_b64);
    EXPECT_OK(pem);
    selfupdate::Options o;
    o.current_version = "1.7.75";
    o.program_path = program_;
    Result<std::unique_ptr<selfupdate::Updater>> u =
        selfupdate::Updater::New(URL("/manifest.json"), *pem, o);
    // EXPECT and an early return are used because ASSERT cannot stand in a function that returns a
    // value. The failure is recorded and the caller gets an empty CheckResult.
    EXPECT_OK(u);
    if (!u) return {};
    Result<selfupdate::CheckResult> check = (*u)->Check(Context::Background());
    EXPECT_OK(check);
    if (!check) return {};
    EXPECT_TRUE(check->UpdateAvailable);
    EXPECT_OK((*u)->Apply(Context::Background(), nullptr, *check));
    return *check;
  }

  testing::TempDir dir_;
  fs::path program_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string manifest_;  // Guarded by mu_.
};

// Replaces what `out` and `err` held, so a test can use the same two strings for several runs.
int RunCommand(const std::vector<std::string>& args, std::string* out,
               std::string* err) {
  std::ostringstream o, e;
  const int status = Run(args, o, e);
  *out = o.str();
  *err = e.str();
  return status;
}

TEST_F(ReleaseTest, CommandsMakeAKeyAndAManifestTheUpdaterAccepts) {
  const std::string priv = (dir_.path() / "release.pem").string();
  const std::string pub = (dir_.path() / "release.pub.pem").string();
  std::string out, err;
  ASSERT_EQ(
      RunCommand({"keygen", "--private", priv, "--public", pub}, &out, &err), 0)
      << err;
  // The printed line is the pinned form and a line end, which must go before the comparison.
  const std::string pinned(TrimSpace(out));
  EXPECT_EQ(pinned, PinnedKeyForm(*ReadFile(pub)));
  struct stat st {};
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  // The mask drops the file type, which st_mode holds as well; only the owner may read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path binary = dir_.path() / "korvane-1.7.76";
  const fs::path manifest = dir_.path() / "manifest.json";
  ASSERT_OK(WriteFileAtomic(binary, kNewProgram));
  ASSERT_EQ(RunCommand({"sign", "--key", priv, "--binary", binary.string(),
                        "--version", "1.7.76", "--notes", "Faster sync",
                        "--url", URL("/korvane"), "--mandatory", "--manifest",
                        manifest.string()},
                       &out, &err),
            0)
      << err;

  selfupdate::CheckResult check = UpdateWith(*ReadFile(manifest), pinned);
  EXPECT_EQ(check.LatestVersion, "1.7.76");
  EXPECT_EQ(check.Notes, "Faster sync");
  EXPECT_TRUE(check.Mandatory);
  EXPECT_EQ(*ReadFile(program_), kNewProgram);
}

// Calls SignedManifest directly with a key pair read from files, leaving notes and platform empty.
// The version has a leading "v", and the updater must still find it newer than 1.7.75.
TEST_F(ReleaseTest, BuildsTestKeySignsAManifestOfTheFeedsForm) {
  const fs::path key_dir = KORVANE_TEST_UPDATE_KEY_DIR;
  Result<std::string> priv = ReadFile(key_dir / "private.pem");
  Result<std::string> pinned = ReadFile(key_dir / "public.b64");
  ASSERT_OK(priv);
  ASSERT_OK(pinned);
  Release r;
  r.version = "v1.7.76";
  r.url = URL("/korvane");
  Result<std::string> manifest = SignedManifest(*priv, kNewProgram, r);
  ASSERT_OK(manifest);

  Result<Json> doc = ParseJson(*manifest);
  ASSERT_OK(doc);
  std::vector<std::string> keys;
  // Collected in the document's order, so the comparison checks the order of the keys as well as
  // their names.
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "notes", "platform", "url",
                                      "sha256", "signatureB64", "mandatory"}));
  EXPECT_EQ((*doc)["sha256"], crypto::Sha256Hex(kNewProgram));
  EXPECT_EQ((*doc)["mandatory"], false);

  // The result is not needed, as UpdateWith itself expects the check and the apply to succeed.
  UpdateWith(*manifest, *pinned);
  EXPECT_EQ(*ReadFile(program_), kNewProgram);
}

TEST(ReleaseCommandTest, ReportsWrongUsageAndUnusableKeys) {
  testing::TempDir dir;
  const std::string pub = (dir.path() / "k.pub").string();
  const std::string priv = (dir.path() / "k.pem").string();
  const std::string bin = (dir.path() / "bin").string();
  const std::string out_json = (dir.path() / "m.json").string();
  std::string out, err;
  // A real pair is made first, so that each case below fails for its own reason: the public key
  // file, given as --key, can be read but is no private key.
  ASSERT_EQ(
      RunCommand({"keygen", "--private", priv, "--public", pub}, &out, &err),
      0);
  ASSERT_OK(WriteFileAtomic(bin, "x"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{"publish"}, 2, "korvane-release: unknown command publish"},
      {{"sign", "--key", priv, "--binary", bin, "--version", "1"},
       2,
       "korvane-release: --manifest is required"},
      {{"sign", "--key", pub, "--binary", bin, "--version", "1", "--manifest",
        out_json},
       1,
       "korvane-release: sign: read private key: "},
      {{"sign", "--key", priv, "--binary", bin + ".missing", "--version", "1",
        "--manifest", out_json},
       1,
       "korvane-release: open " + bin + ".missing: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    EXPECT_EQ(RunCommand(c.args, &out, &err), c.status);
    // Only the start is compared, as some messages go on with a reason from a lower layer.
    EXPECT_TRUE(err.starts_with(c.err_start)) << err;
    // No run in this test may succeed in signing, so the manifest must not exist after any of
    // them.
    EXPECT_FALSE(fs::exists(out_json));
  }
}

}  // namespace
}  // namespace korvane::release
