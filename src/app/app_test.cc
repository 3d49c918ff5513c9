#include "app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/file_util.h"
#include "core/json_read.h"
#include "core/log.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

// Runs the connector binary with `args` and XDG_CONFIG_HOME pointing into
// `home`; optionally sends SIGTERM once `wait_for` appears in its output.
struct RunResult {
  int status = -1;
  std::string out, err;
};

RunResult RunConnector(const std::filesystem::path& home,
                       std::vector<std::string> args,
                       const std::string& wait_for = "") {
  const char* bin_dir = getenv("KORVANE_TEST_BIN_DIR");
  std::string bin = std::string(bin_dir ? bin_dir : ".") + "/src/app/korvane";
  std::filesystem::path out_file = home / "stdout.txt";
  std::filesystem::path err_file = home / "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    freopen(out_file.c_str(), "w", stdout);
    freopen(err_file.c_str(), "w", stderr);
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  RunResult r;
  if (!wait_for.empty()) {
    for (int i = 0; i < 2000; ++i) {
      auto text = ReadFile(err_file);
      if (text && text->find(wait_for) != std::string::npos) break;
      usleep(5000);
    }
    kill(pid, SIGTERM);
  }
  waitpid(pid, &r.status, 0);
  r.out = ReadFile(out_file).value_or("");
  r.err = ReadFile(err_file).value_or("");
  return r;
}

int ExitCode(const RunResult& r) {
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST(ConnectorBinaryTest, VersionSelfcheckAndBadOptions) {
  testing::TempDir home;
  RunResult version = RunConnector(home.path(), {"-version"});
  EXPECT_EQ(ExitCode(version), 0);
  EXPECT_EQ(version.out, "1.7.75\n");

  auto settings = home.path() / "cfg" / "settings.json";
  RunResult check =
      RunConnector(home.path(), {"-selfcheck", "-config", settings});
  EXPECT_EQ(ExitCode(check), 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
  auto text = ReadFile(settings);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"companies\": []"), std::string::npos);
  // A connector on a settings file of its own keeps its log beside it, out
  // of the user's configuration folder.
  EXPECT_TRUE(
      std::filesystem::exists(home.path() / "cfg" / "diag" / "connector.log"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "config" / "Korvane"));
  RunResult default_check = RunConnector(home.path(), {"-selfcheck"});
  EXPECT_EQ(ExitCode(default_check), 0) << default_check.err;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "Korvane" /
                                      "settings.json"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "Korvane" /
                                      "diag" / "connector.log"));

  RunResult unknown = RunConnector(home.path(), {"-bogus"});
  EXPECT_EQ(ExitCode(unknown), 2);
  EXPECT_TRUE(
      unknown.err.starts_with("flag provided but not defined: -bogus\n"
                              "Usage of "))
      << unknown.err;

  ASSERT_TRUE(WriteFileAtomic(settings, "{broken"));
  RunResult broken =
      RunConnector(home.path(), {"-selfcheck", "-config", settings});
  EXPECT_EQ(ExitCode(broken), 1);
  EXPECT_NE(broken.err.find("selfcheck failed: parse settings " +
                            settings.string() + ": "),
            std::string::npos)
      << broken.err;
  RunResult run_broken = RunConnector(home.path(), {"-config", settings});
  EXPECT_EQ(ExitCode(run_broken), 1);
  EXPECT_NE(run_broken.err.find("connector: startup failed: parse settings"),
            std::string::npos);
}

TEST(ConnectorBinaryTest, RunModeStopsInOrderOnTerminate) {
  testing::TempDir home;
  auto settings = home.path() / "settings.json";
  RunResult run = RunConnector(home.path(), {"-config", settings},
                               "connector (headless): running");
  EXPECT_EQ(ExitCode(run), 0) << run.err;
  EXPECT_NE(run.err.find("connector: version 1.7.75 starting; logging to "),
            std::string::npos);
  EXPECT_NE(run.err.find("connector: shutting down"), std::string::npos);
  auto log = ReadFile(home.path() / "diag" / "connector.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("connector: shutting down"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(settings));
}

TEST(AppTest, BuildsStoresBesideSettingsAndShutsDownTwice) {
  testing::TempDir home;
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  SetLogToStderr(false);
  auto app = App::New(home.path() / "k" / "settings.json", {10ms, 10ms});
  SetLogFileSink(nullptr);
  SetLogToStderr(true);
  ASSERT_OK(app);
  EXPECT_EQ((*app)->State().Path(), home.path() / "k" / "sync-state.json");
  EXPECT_EQ((*app)->Session().Path(), home.path() / "k" / "session.json");
  EXPECT_EQ((*app)->Gateway().client().endpoint(), "http://localhost:9000/");
  EXPECT_EQ((*app)->Gateway().failDumpDir(), home.path() / "k" / "diag");
  (*app)->Shutdown();  // Before StartBackground: nothing to stop.
  auto started = (*app)->StartBackground(Context::Background());
  ASSERT_TRUE(started);
  (*app)->Shutdown();
  (*app)->Shutdown();
}

TEST(AppTest, CursorsForUIHasExactlyFourKeysPerEntity) {
  testing::TempDir home;
  auto store = std::move(*state::Store::Open(home.path() / "s.json"));
  EXPECT_EQ(CursorsForUI(*store), "{}");
  ASSERT_TRUE(store->Set("Acme", "vouchers", {10, Time{}, 2, "2025-03-31"}));
  ASSERT_TRUE(store->Set("Acme", "ledgers", {3, Time{}, 1, ""}));
  auto j = ParseJson(CursorsForUI(*store));
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 1u);
  ASSERT_EQ((*j)["Acme"].size(), 2u);
  for (const char* entity : {"vouchers", "ledgers"}) {
    const auto& c = (*j)["Acme"][entity];
    EXPECT_EQ(c.size(), 4u);
    for (const char* key :
         {"lastAlterId", "lastSyncedAt", "lastCount", "lastWindowTo"}) {
      EXPECT_TRUE(c.contains(key)) << entity << "." << key;
    }
  }
  EXPECT_EQ((*j)["Acme"]["vouchers"]["lastAlterId"], 10);
  EXPECT_EQ((*j)["Acme"]["vouchers"]["lastSyncedAt"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace korvane::app
