// A real update: a running connector (a test copy at 1.7.75 that pins the
// build's test key) finds 1.7.76 on a feed served on loopback, verifies and
// installs it, and restarts into it; a release that fails its self-check,
// or whose bytes were tampered with, leaves the program as it was.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/app.h"
#include "config/console_key.h"
#include "config/settings.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/http_client.h"
#include "release.h"
#include "testing/connector_process.h"
#include "testing/loopback.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::updatetest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::filesystem::path TestProgram(const std::string& which) {
  // The variable may be unset, and building a std::string from a null pointer is undefined, so the
  // current directory stands in.
  const char* bin_dir = getenv("KORVANE_TEST_BIN_DIR");
  return std::string(bin_dir ? bin_dir : ".") +
         "/tests/update/korvane-update-" + which;
}

// An update feed on loopback: the manifest and one program file.
class Feed {
 public:
  // The handlers run on the server's threads while the test publishes and counts, so they take the
  // lock for whatever they share with it.
  Feed() {
    server_.Get("/manifest.json",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  ++manifest_requests_;
                  res.set_content(manifest_, "application/json");
                });
    server_.Get("/korvane",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  res.set_content(binary_, "application/octet-stream");
                });
    // Binding comes before the thread starts, so the port is known and url() is valid when the
    // constructor returns. listen_after_bind blocks until the server stops and therefore needs a
    // thread of its own.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Feed() {
    // Stopping makes the listening call return so that the join can finish. Destroying a thread
    // that is still joinable would end the whole process.
    server_.stop();
    thread_.join();
  }

  int manifest_requests() {
    std::lock_guard lock(mu_);
    return manifest_requests_;
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/manifest.json";
  }
  // Publishes `binary` as `version`, signed with the test key over
  // `signed_bytes` (the binary itself unless a test tampers).
  void Publish(const std::string& version, const std::string& binary,
               const std::string& signed_bytes) {
    auto key = ReadFile(std::filesystem::path(KORVANE_TEST_UPDATE_KEY_DIR) /
                        "private.pem");
    ASSERT_OK(key);
    release::Release r;
    r.version = version;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/korvane";
    auto manifest = release::SignedManifest(*key, signed_bytes, r);
    ASSERT_OK(manifest);
    // Taken only once signing has succeeded, so a failed Publish leaves the earlier release in
    // place. Manifest and program are replaced together under the lock.
    std::lock_guard lock(mu_);
    manifest_ = *manifest;
    binary_ = binary;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string manifest_;       // Guarded by mu_.
  std::string binary_;         // Guarded by mu_.
  int manifest_requests_ = 0;  // Guarded by mu_.
};

// Each test runs a real connector process from its own directory, talks to it over its console's
// HTTP interface, and looks at the program file on disk to see what an update did.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() / "bin" / "korvane";
    std::filesystem::create_directories(program_.parent_path());
    // The update replaces the program file in place, so the test works on a copy and leaves the
    // built one alone for other tests.
    std::filesystem::copy_file(TestProgram("old"), program_);
    auto old_bytes = ReadFile(program_);
    ASSERT_OK(old_bytes);
    old_bytes_ = *old_bytes;
    // The configured console port stays occupied for the whole test, so the connector has to
    // listen elsewhere. That is why Call reads the address from ui.port rather than from the
    // settings.
    busy_fd_ = testing::ListenLoopback(1, busy_port_);
    settings_ = dir_.path() / "cfg" / "settings.json";
    ASSERT_OK(WriteFileAtomic(settings_,
                              json{{"configPort", busy_port_},
                                   {"apiBaseUrl", "http://127.0.0.1:1/api/v1/"},
                                   {"updateFeedUrl", feed_.url()}}
                                  .dump()));
  }
  void TearDown() override {
    // A restart leaves a process that is not the one StartOld returned, so whatever still runs is
    // found by the settings path it was started with.
    testing::StopProcessesNaming(settings_.string());
    if (busy_fd_ >= 0) close(busy_fd_);
  }

  // Waits for the line that says the connector is running, so that the console is up before the
  // first Call.
  testing::Connector StartOld() {
    testing::Connector c = testing::StartConnector(
        dir_.path(), {"-config", settings_.string()}, "old", program_);
    EXPECT_TRUE(c.WaitFor("connector (headless): running"));
    return c;
  }
  json Call(std::string method, std::string path, int* status = nullptr) {
    // Read afresh on each call, so the address always belongs to the connector that wrote the file
    // last.
    auto address = ReadFile(settings_.parent_path() / "ui.port");
    EXPECT_OK(address);
    net::Request req;
    req.method = std::move(method);
    req.url = "http://" + address.value_or("") + path;
    req.headers = {{std::string(config::kConsoleKeyHeader), Key()}};
    auto res = http_->Do(Context::Background(), req);
    EXPECT_OK(res);
    // Without a response the failure is already recorded, and a null value is returned so that the
    // caller's comparisons fail instead of crashing.
    if (!res) return {};
    if (status != nullptr) *status = res->status;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing out
    // of the test.
    return json::parse(res->body, nullptr, false);
  }
  // The console key, kept by the connector beside its settings.
  std::string Key() const {
    auto key = config::ReadConsoleKey(settings_);
    EXPECT_OK(key);
    return key.value_or("");
  }
  // Lists the files beside the program, to show whether an update left anything behind. Directory
  // order is unspecified, so the names are sorted before they are compared.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(program_.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  Feed feed_;
  std::filesystem::path program_, settings_;
  std::string old_bytes_;
  int busy_fd_ = -1, busy_port_ = 0;
  // Without keep-alive each call opens its own connection, so none is left over from a process
  // that has since ended.
  std::unique_ptr<net::HttpClient> http_ =
      net::NewHttpClient({.keep_alive = false});
};

TEST_F(UpdateTest, ARunningCopyInstallsTheNewerReleaseAndRestartsIntoIt) {
  auto new_bytes = ReadFile(TestProgram("new"));
  ASSERT_OK(new_bytes);
  // The bytes served are the bytes signed, so the hash check passes and the release goes on to its
  // self-check.
  feed_.Publish("1.7.76", *new_bytes, *new_bytes);
  testing::Connector old = StartOld();
  EXPECT_NE(ReadFile(old.err_file)
                .value_or("")
                .find("connector: auto-update armed (feed " + feed_.url() +
                      ", current v1.7.75)"),
            std::string::npos);
  EXPECT_EQ(Call("GET", "/api/meta")["updateEnabled"], true);
  json check = Call("GET", "/api/update/check");
  EXPECT_EQ(check["updateAvailable"], true) << check;
  EXPECT_EQ(check["latestVersion"], "1.7.76");

  json applied = Call("POST", "/api/update/apply");
  EXPECT_EQ(applied["applied"], true) << applied;
  EXPECT_EQ(applied["canRestart"], true);
  // The file on disk is already the new release while the old process is still the one answering.
  // Only the restart below brings the new code into use.
  EXPECT_EQ(ReadFile(program_).value_or(""), *new_bytes);
  // A successful update leaves just the program in its directory, with no download or backup
  // beside it.
  EXPECT_EQ(Listing(), std::vector<std::string>{"korvane"});

  EXPECT_EQ(Call("POST", "/api/update/restart")["restarting"], true);
  testing::RunResult ended = testing::Finish(old, false);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. A process
  // killed by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
      << ended.err;
  // The restarted copy keeps the key: a page opened before goes on working.
  const std::string key = Key();
  json meta;
  // Allows about ten seconds of waiting. A missing port file, a refused connection or an answer
  // from another version only means that the new copy is not ready yet, so each leads to another
  // try.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    auto address = ReadFile(settings_.parent_path() / "ui.port");
    if (!address) continue;
    net::Request req;
    req.url = "http://" + *address + "/api/meta";
    req.headers = {{std::string(config::kConsoleKeyHeader), key}};
    auto res = http_->Do(Context::Background(), req);
    if (!res) continue;
    meta = json::parse(res->body, nullptr, false);
    if (meta.value("version", "") == "1.7.76") break;
  }
  EXPECT_EQ(meta["version"], "1.7.76") << "the restarted copy runs the update";
}

TEST_F(UpdateTest, RefusedReleasesLeaveTheProgramAsItWas) {
  testing::Connector old = StartOld();
  // Taken while the connector runs, so files it may have made itself are not mistaken for traces
  // of the update.
  const std::vector<std::string> before = Listing();

  // Signed over other bytes than those served.
  auto new_bytes = ReadFile(TestProgram("new"));
  ASSERT_OK(new_bytes);
  // The manifest describes the original bytes but the feed serves longer ones, so the download
  // must be refused by its hash before it replaces anything.
  feed_.Publish("1.7.76", *new_bytes + "tampered", *new_bytes);
  int status = 0;
  json tampered = Call("POST", "/api/update/apply", &status);
  EXPECT_EQ(status, 500);
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with that text. The rest of the message is left open.
  EXPECT_EQ(tampered["message"].get<std::string>().rfind(
                "update: sha256 mismatch", 0),
            0u)
      << tampered;
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(ReadFile(program_).value_or(""), old_bytes_);

  // Signed properly, but it does not start: rolled back.
  const std::string broken = "#!/bin/sh\necho cannot start\nexit 1\n";
  // The signature matches this script, so it passes the hash check and is installed. Only running
  // it shows the fault: it exits with status 1, and both that status and its output must appear in
  // the message.
  feed_.Publish("1.7.76", broken, broken);
  json rolled_back = Call("POST", "/api/update/apply", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(rolled_back["message"],
            "update: health check failed, rolled back: new binary failed "
            "self-check: exit status 1 (cannot start\n)");
  // The old bytes are back in place, and the rejected program is kept beside them as korvane.bad
  // for inspection.
  EXPECT_EQ(ReadFile(program_).value_or(""), old_bytes_);
  EXPECT_EQ(ReadFile(dir_.path() / "bin" / "korvane.bad").value_or(""), broken);

  // The same version: nothing to do.
  feed_.Publish("1.7.75", old_bytes_, old_bytes_);
  EXPECT_EQ(Call("POST", "/api/update/apply"),
            json({{"applied", false}, {"message", "already up to date"}}));
  testing::RunResult ended = testing::Finish(old, true);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0);
}

// The loop reads the setting at every pass: off, it never asks the feed;
// switched on, the next pass does.
TEST(UpdateLoopTest, AsksTheFeedOnlyWhileAutomaticUpdatesAreOn) {
  testing::TempDir dir;
  Feed feed;
  auto current = ReadFile(TestProgram("old"));
  ASSERT_OK(current);
  feed.Publish("1.7.75", *current, *current);  // Nothing newer to install.
  auto key = ReadFile(std::filesystem::path(KORVANE_TEST_UPDATE_KEY_DIR) /
                      "public.b64");
  ASSERT_OK(key);
  const auto settings = dir.path() / "settings.json";
  ASSERT_OK(WriteFileAtomic(settings,
                            json{{"configPort", 0},
                                 {"apiBaseUrl", "http://127.0.0.1:1/api/v1/"},
                                 {"updateFeedUrl", feed.url()}}
                                .dump()));
  app::Timing timing;
  timing.console.default_port = 0;
  // Very short intervals let many passes of the loop fit into the waits below.
  timing.update_first = 10ms;
  timing.update_every = 20ms;
  SetLogToStderr(false);
  auto built = app::App::New(settings, timing,
                             {"1.7.75", "", std::string(TrimSpace(*key))});
  ASSERT_OK(built);
  std::unique_ptr<app::App> app = std::move(built).value();
  // The updater counts as enabled although automatic updates are still off. The lack of requests
  // below is therefore due to the setting and not to a missing feed or key.
  ASSERT_TRUE(app->Updater().Enabled());
  auto started = app->StartBackground(Context::Background());
  ASSERT_OK(started);
  // At one pass every 20 ms this leaves time for several, each of which must find the setting off
  // and leave the feed alone.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(feed.manifest_requests(), 0);
  // Changed through the running app's own store and without a restart, so the loop has to notice
  // the new value by itself.
  ASSERT_OK(app->Store().Update([](config::Settings& s) {
    s.AutoUpdate = true;
    return OkStatus();
  }));
  // Polls for up to about five seconds and ends at the first request, so a slow machine has time
  // and a fast one does not wait.
  for (int i = 0; i < 500 && feed.manifest_requests() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(feed.manifest_requests(), 0);
  app->Shutdown();
  started->second();
  SetLogToStderr(true);
}

}  // namespace
}  // namespace korvane::updatetest
