/*
 * Checks the connector on two levels. The ConnectorBinaryTest cases run the built program as child
 * processes in a temporary home and judge exit codes, output and files, while the others call
 * functions and the App in the test process. Most binary cases take the configured port first,
 * start a copy, wait for its "running" line, act on it and then collect the result with Finish,
 * whose flag says whether to send the stop signal. Where a case talks to the console, it reads the
 * address from ui.port and the key from beside the settings, and uses real loopback HTTP.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/handoff.h"
#include "config/console_key.h"
#include "core/file_util.h"
#include "core/json_read.h"
#include "core/log.h"
#include "net/http_client.h"
#include "testing/connector_process.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::app {
namespace {

using testing::Connector;
using testing::Finish;
using testing::RunResult;
using testing::StartConnector;

using namespace std::chrono_literals;

// Runs the connector to its end; when `wait_for` is given, stops it with
// SIGTERM once that text appears in its output.
RunResult RunConnector(const std::filesystem::path& home,
                       std::vector<std::string> args,
                       const std::string& wait_for = "") {
  // Without `wait_for` the program has to end by itself. If the awaited text never shows up, the
  // stop signal is still sent and the caller's checks on the output report the failure.
  Connector c = StartConnector(home, std::move(args));
  if (!wait_for.empty()) c.WaitFor(wait_for);
  return Finish(c, !wait_for.empty());
}

// A settings file whose console falls back to a free port (its own is
// taken while `busy` stays open) and whose cloud is a closed loopback port.
std::filesystem::path SettingsWithTakenPort(const std::filesystem::path& dir,
                                            int& busy_fd) {
  // Goes in as 0 and comes back as the port that was taken. Callers close the descriptor only
  // after the connector has ended, or the configured port would become free in between.
  int port = 0;
  busy_fd = testing::ListenLoopback(1, port);
  const auto settings = dir / "settings.json";
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(WriteFileAtomic(
      settings, "{\"configPort\": " + std::to_string(port) +
                    ", \"apiBaseUrl\": \"http://127.0.0.1:1/api/v1/\"}"));
  return settings;
}

// A process ended by a signal gives -1, which matches none of the codes 0, 1 and 2 that the tests
// expect.
int ExitCode(const RunResult& r) {
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Covers the runs that end without a signal: 0 for success, 1 for a failed self-check or start, 2
// for an unknown option. The steps build on each other through the files they leave behind.
TEST(ConnectorBinaryTest, VersionSelfcheckAndBadOptions) {
  testing::TempDir home;
  RunResult version = RunConnector(home.path(), {"-version"});
  EXPECT_EQ(ExitCode(version), 0);
  // The same version number is expected in RunModeStopsInOrderOnTerminate, so both have to change
  // together.
  EXPECT_EQ(version.out, "1.7.75\n");

  auto settings = home.path() / "cfg" / "settings.json";
  RunResult check =
      RunConnector(home.path(), {"-selfcheck", "-config", settings});
  EXPECT_EQ(ExitCode(check), 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
  auto text = ReadFile(settings);
  ASSERT_TRUE(text);
  // The test never wrote this file, so the self-check itself created it, with an empty company
  // list.
  EXPECT_NE(text->find("\"companies\": []"), std::string::npos);
  // A connector on a settings file of its own keeps its log beside it, out
  // of the user's configuration folder.
  EXPECT_TRUE(
      std::filesystem::exists(home.path() / "cfg" / "diag" / "connector.log"));
  // Has to stand before the next run, which uses the default path and creates this very folder.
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

  // Overwrites the good file, so it follows the checks that read it. The same parse error is then
  // expected behind two prefixes, one for the self-check and one for a normal start.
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

// Follows one headless run from start to SIGTERM: exit code 0, the expected log lines, and the
// files that stay or go.
TEST(ConnectorBinaryTest, RunModeStopsInOrderOnTerminate) {
  testing::TempDir home;
  int busy = -1;
  auto settings = SettingsWithTakenPort(home.path(), busy);
  RunResult run = RunConnector(home.path(), {"-config", settings},
                               "connector (headless): running");
  close(busy);
  EXPECT_EQ(ExitCode(run), 0) << run.err;
  EXPECT_NE(run.err.find("connector: version 1.7.75 starting; logging to "),
            std::string::npos);
  EXPECT_NE(run.err.find("connector (headless): running. Config page: "
                         "http://127.0.0.1:"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("connector: shutting down"), std::string::npos);
  // Neither the settings nor the build supplies a feed or a key here, hence false twice.
  EXPECT_NE(run.err.find("connector: auto-update INERT (feed set: false, "
                         "pinned key set: false) — updates must be "
                         "installed manually"),
            std::string::npos)
      << run.err;
  // The shutdown line must be in the file too, which shows that the log is still being written
  // while the services stop.
  auto log = ReadFile(home.path() / "diag" / "connector.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("connector: shutting down"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(settings));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "ui.port"))
      << "the port file goes with the console";
}

// The desktop starts a second copy with the sign-in link; it hands the
// ticket to the running copy and ends, whatever the running copy answers.
TEST(ConnectorBinaryTest, SecondCopyHandsItsLinkToTheRunningOne) {
  testing::TempDir home;
  int busy = -1;
  auto settings = SettingsWithTakenPort(home.path(), busy);
  // Each copy in this test gets a name of its own, as all three share one home and one settings
  // file.
  Connector first = StartConnector(home.path(), {"-config", settings}, "first");
  ASSERT_TRUE(first.WaitFor("connector (headless): running"));

  // The running copy registers itself as the link handler. Its entry must carry the -config
  // option, or a clicked link would start a copy on the default settings that never finds this
  // one. The desktop puts the link in place of %u.
  auto entry = ReadFile(home.path() / "data" / "applications" /
                        "korvane-zendrik.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/zendrik;"),
            std::string::npos);
  EXPECT_NE(entry->find(" -config " + settings.string() + " %u"),
            std::string::npos)
      << *entry;

  RunResult handed =
      Finish(StartConnector(home.path(),
                            {"-config", settings, "zendrik://auth?ticket=T-1"},
                            "second"),
             false);
  EXPECT_EQ(ExitCode(handed), 0) << handed.err;
  // The running copy could not reach its cloud, so it refused the ticket.
  EXPECT_NE(handed.err.find("connector: running instance rejected the "
                            "sign-in ticket: HTTP 401"),
            std::string::npos)
      << handed.err;

  // With no link to hand over, a second copy on the same settings has nothing to do and must fail.
  RunResult plain = Finish(
      StartConnector(home.path(), {"-config", settings}, "third"), false);
  EXPECT_EQ(ExitCode(plain), 1);
  EXPECT_NE(plain.err.find("connector: another instance is already running"),
            std::string::npos)
      << plain.err;

  RunResult first_run = Finish(first, true);
  close(busy);
  EXPECT_EQ(ExitCode(first_run), 0) << first_run.err;
  // Looks for the absence of a success line: the 401 above must not hide a ticket that was
  // exchanged after all.
  EXPECT_EQ(first_run.err.find("ui: sign-in ticket exchanged"),
            std::string::npos)
      << first_run.err;
  // The hand-off came with the console key: refused by the exchange only.
  EXPECT_EQ(first_run.err.find("ui: refused"), std::string::npos)
      << first_run.err;
}

// "korvane -open" opens the running copy's console with its key through
// an owner-only forwarding file, never naming the key on a command line;
// without a browser it prints the address. The browser here is a stand-in
// for xdg-open: no test starts a real one.
TEST(ConnectorBinaryTest, OpenGivesTheConsoleWithItsKey) {
  testing::TempDir home;
  const std::filesystem::path bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  // PATH is this one folder, still empty, so no opener can be found until the test puts its own
  // there.
  testing::ScopedEnv path("PATH", bin.c_str());
  int busy = -1;
  auto settings = SettingsWithTakenPort(home.path(), busy);
  // Runs "-open" to its natural end, with further options appended; no stop signal is sent.
  auto open = [&](std::vector<std::string> more, const std::string& name) {
    std::vector<std::string> args = {"-config", settings.string(), "-open"};
    args.insert(args.end(), more.begin(), more.end());
    return Finish(StartConnector(home.path(), args, name), false);
  };
  // Comes before any copy is started, so there is no console to open.
  RunResult none = open({}, "none");
  EXPECT_EQ(ExitCode(none), 1);
  EXPECT_NE(none.err.find("korvane: no connector is running for"),
            std::string::npos)
      << none.err;

  Connector running =
      StartConnector(home.path(), {"-config", settings}, "running");
  ASSERT_TRUE(running.WaitFor("connector (headless): running"));
  // Read only after the "running" line, because the configured port is taken and the real one is
  // chosen at start.
  const std::string address = *ReadFile(home.path() / "ui.port");
  const std::string key = *config::ReadConsoleKey(settings);
  // The key travels in the fragment, the part after "#", which browsers do not send to the server.
  const std::string url = "http://" + address + "/#key=" + key;

  // No xdg-open on PATH: the address is printed for the user.
  RunResult printed = open({}, "printed");
  EXPECT_EQ(ExitCode(printed), 0) << printed.err;
  EXPECT_NE(printed.out.find("Open this address in your browser:\n  " + url),
            std::string::npos)
      << printed.out;
  const auto forwarder = home.path() / "open-console.html";
  // The file is a page that forwards at once, after 0 seconds, to the address with the key.
  EXPECT_NE(ReadFile(forwarder).value_or("").find(
                "http-equiv=\"refresh\" content=\"0;url=" + url + "\""),
            std::string::npos);
  // The mask leaves out bits such as setuid and sticky; what remains must be exactly owner read
  // and write, 0600.
  EXPECT_EQ(
      std::filesystem::status(forwarder).permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The desktop's opener gets the file, not the key.
  const auto opened = home.path() / "opened.txt";
  // Writes its arguments, joined by spaces and without a newline. Comparing the whole file with
  // the forwarder's path then shows that the path was the only argument.
  ASSERT_TRUE(WriteFileAtomic(
      bin / "xdg-open",
      "#!/bin/sh\nprintf '%s' \"$*\" > " + opened.string() + "\n"));
  std::filesystem::permissions(bin / "xdg-open",
                               std::filesystem::perms::owner_all);
  RunResult shown = open({}, "shown");
  EXPECT_EQ(ExitCode(shown), 0) << shown.err;
  EXPECT_NE(shown.out.find("korvane: the console opens in your browser"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(ReadFile(opened).value_or(""), forwarder.string());

  // With a desktop, the page's Sign in opens the cloud's sign-in page in
  // the browser itself, and says so.
  {
    auto http = net::NewHttpClient({.keep_alive = false});
    // The request goes to the copy that was started before xdg-open existed in the folder; it has
    // to find the opener at the time of the click.
    net::Request req;
    req.method = "POST";
    req.url = "http://" + address + "/api/auth/signin";
    req.headers = {{"X-Korvane-Key", key},
                   {"Content-Type", "application/json"}};
    req.body = "{}";
    auto answer = http->Do(Context::Background(), req);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("\"opened\":true"), std::string::npos)
        << answer->body;
    const std::string page = ReadFile(opened).value_or("");
    EXPECT_TRUE(page.starts_with("http") &&
                answer->body.find(page) != std::string::npos)
        << page << " / " << answer->body;
  }

  // A new key: the old one no longer opens the console.
  RunResult renewed = open({"-new-key"}, "renewed");
  EXPECT_EQ(ExitCode(renewed), 0) << renewed.err;
  // Read again from disk, since "-new-key" replaced what the test read earlier.
  const std::string new_key = *config::ReadConsoleKey(settings);
  EXPECT_NE(new_key, key);
  auto http = net::NewHttpClient({.keep_alive = false});
  // The running copy was not restarted in between, so a 401 for the old key and a 200 for the new
  // one show that it took over the change while running.
  for (const auto& [given, want] :
       {std::pair{key, 401}, std::pair{new_key, 200}}) {
    net::Request req;
    req.url = "http://" + address + "/api/meta";
    req.headers = {{"X-Korvane-Key", given}};
    auto answer = http->Do(Context::Background(), req);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, want);
  }
  // The forwarding file has to follow as well, or the browser would arrive with the old key.
  EXPECT_NE(ReadFile(forwarder).value_or("").find(new_key), std::string::npos);
  Finish(running, true);
  close(busy);
}

// The console's restart ends this copy and starts the program again with
// the same arguments, which takes the lock and the console over.
TEST(ConnectorBinaryTest, RestartStartsANewCopyWithTheSameArguments) {
  // Drives a restart through the console's own endpoint and then follows the new copy by its log
  // and command line, as the test holds no handle to it.
  testing::TempDir home;
  int busy = -1;
  auto settings = SettingsWithTakenPort(home.path(), busy);
  Connector first = StartConnector(home.path(), {"-config", settings}, "first");
  ASSERT_TRUE(first.WaitFor("connector (headless): running"));
  auto address = ReadFile(home.path() / "ui.port");
  ASSERT_TRUE(address);
  auto key = config::ReadConsoleKey(settings);
  ASSERT_TRUE(key);
  auto http = net::NewHttpClient({.keep_alive = false});
  net::Request req;
  req.method = "POST";
  req.url = "http://" + *address + "/api/update/restart";
  req.headers = {{"X-Korvane-Key", *key}};
  auto answer = http->Do(Context::Background(), req);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;

  // No signal is sent: the old copy must end by itself after its restart pause, with exit code 0.
  RunResult old_copy = Finish(first, false);
  EXPECT_EQ(ExitCode(old_copy), 0) << old_copy.err;
  // The new copy logs only to its file: it has no terminal.
  const auto log_path = home.path() / "diag" / "connector.log";
  bool restarted = false;
  // Polls up to 1000 times with 10 ms between looks, so the new copy gets about ten seconds.
  for (int i = 0; i < 1000 && !restarted; ++i) {
    auto log = ReadFile(log_path);
    // Both copies write to this log, and the first copy's "running" line is already there. Only a
    // last "running" line that stands after the restart line belongs to the new copy.
    restarted =
        log &&
        log->find("connector: restarting as a new copy") != std::string::npos &&
        log->rfind("connector (headless): running") >
            log->find("connector: restarting as a new copy");
    if (!restarted) usleep(10000);
  }
  EXPECT_TRUE(restarted) << ReadFile(log_path).value_or("");
  // Looks processes up by the settings path they name. Finding one shows that the arguments were
  // passed on, and finding just one shows that the old copy is gone.
  const std::vector<pid_t> copies = testing::ProcessesNaming(settings.string());
  EXPECT_EQ(copies.size(), 1u);
  for (pid_t pid : copies) EXPECT_NE(pid, first.pid);
  // Finish only knew the first copy, so its replacement has to be stopped here.
  testing::StopProcessesNaming(settings.string());
  close(busy);
}

TEST(HealthCheckTest, ANewProgramMustPassItsSelfCheckInTime) {
  testing::TempDir dir;
  // Makes a small executable shell script that plays the new program file.
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n"));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  // Succeeds only if the first argument is "-selfcheck", so this also checks what the program is
  // called with.
  EXPECT_OK(healthCheckNewBinary(
      script("good", R"(test "$1" = -selfcheck && echo ok)"), 5s));
  auto broken = healthCheckNewBinary(
      script("broken", "echo cannot load settings; exit 1"), 5s);
  ASSERT_FALSE(broken);
  // The program's output is quoted unchanged, down to its trailing newline before the closing
  // bracket.
  EXPECT_EQ(broken.error().text(),
            "new binary failed self-check: exit status 1 (cannot load "
            "settings\n)");
  // "exec" lets sleep take the shell's place, so killing the started process ends the sleep too.
  // 30 s is far beyond the 200 ms limit, and the empty brackets stand for no output.
  auto hung = healthCheckNewBinary(script("hung", "exec sleep 30"), 200ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(),
            "new binary failed self-check: no answer within 200ms ()");
  // Only the failure is checked, not its text, which depends on how the platform reports a missing
  // program.
  EXPECT_FALSE(healthCheckNewBinary(dir.path() / "missing", 5s));
}

// Pins down the parsing rules. The scheme is matched by case, "+" means a space, a fragment is cut
// off, and the first usable ticket wins: "%zz" is no valid escape, so the later "ok" is taken.
// "%20%20abc%20" decodes to "abc" with spaces around it and is trimmed. A control character spoils
// the link, and other arguments or schemes give an empty ticket.
TEST(HandoffTest, TicketFromDeepLink) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zendrik://auth?ticket=abc", "abc"},
      {"ZENDRIK://auth?ticket=abc", ""},
      {"zendrik://auth?ticket=%20%20abc%20", "abc"},
      {"zendrik://auth?ticket=a+b", "a b"},
      {"zendrik://auth?ticket=first&ticket=second", "first"},
      {"zendrik://auth?state=1&ticket=t#fragment", "t"},
      {"zendrik://auth?state=1", ""},
      {"zendrik://auth", ""},
      {"zendrik://auth?ticket=%zz&ticket=ok", "ok"},
      {"zendrik://auth?ticket=a\nb", ""},
      {"-config", ""},
      {"https://example.in/?ticket=abc", ""},
  };
  for (const auto& [link, want] : cases) {
    // Names the link in a failure message, since all cases share one assertion.
    SCOPED_TRACE(link);
    EXPECT_EQ(ticketFromDeepLink(link), want);
  }
}

TEST(AppTest, BuildsStoresBesideSettingsAndShutsDownTwice) {
  testing::TempDir home;
  // Points the user's configuration folder into the temporary home, away from the real one.
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  SetLogToStderr(false);
  // Sets the first two fields, console_stop and loop_stop; the rest keep their defaults.
  // Reordering the fields of Timing would silently change what this shortens.
  Timing timing{10ms, 10ms};
  timing.console.default_port = 0;
  ASSERT_TRUE(WriteFileAtomic(home.path() / "k" / "settings.json",
                              R"({"configPort": 0})"));
  auto app = App::New(home.path() / "k" / "settings.json", timing);
  // Takes the log file that New opened out of use before the folder goes away, and restores stderr
  // even if the assertion below fails.
  SetLogFileSink(nullptr);
  SetLogToStderr(true);
  ASSERT_OK(app);
  EXPECT_EQ((*app)->State().Path(), home.path() / "k" / "sync-state.json");
  EXPECT_EQ((*app)->Session().Path(), home.path() / "k" / "session.json");
  // The settings name no gateway address, so this is the default.
  EXPECT_EQ((*app)->Gateway().client().endpoint(), "http://localhost:9000/");
  EXPECT_EQ((*app)->Gateway().failDumpDir(), home.path() / "k" / "diag");
  (*app)->Shutdown();  // Before StartBackground: nothing to stop.
  // An early Shutdown must leave the App able to start. The two calls after this one check that
  // stopping twice does no harm.
  auto started = (*app)->StartBackground(Context::Background());
  ASSERT_TRUE(started);
  (*app)->Shutdown();
  (*app)->Shutdown();
}

TEST(AppTest, CursorsForUIHasExactlyFourKeysPerEntity) {
  testing::TempDir home;
  auto store = std::move(*state::Store::Open(home.path() / "s.json"));
  EXPECT_EQ(CursorsForUI(*store), "{}");
  // The values stand for the alter id, the sync time, the count and the window end, in that order.
  ASSERT_TRUE(store->Set("Acme", "vouchers", {10, Time{}, 2, "2025-03-31"}));
  ASSERT_TRUE(store->Set("Acme", "ledgers", {3, Time{}, 1, ""}));
  auto j = ParseJson(CursorsForUI(*store));
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 1u);
  ASSERT_EQ((*j)["Acme"].size(), 2u);
  for (const char* entity : {"vouchers", "ledgers"}) {
    const auto& c = (*j)["Acme"][entity];
    // A size of four together with the four lookups below rules out both extra and missing keys.
    EXPECT_EQ(c.size(), 4u);
    for (const char* key :
         {"lastAlterId", "lastSyncedAt", "lastCount", "lastWindowTo"}) {
      EXPECT_TRUE(c.contains(key)) << entity << "." << key;
    }
  }
  EXPECT_EQ((*j)["Acme"]["vouchers"]["lastAlterId"], 10);
  // A zero time must appear as a full date in year 1, not as an empty string or null.
  EXPECT_EQ((*j)["Acme"]["vouchers"]["lastSyncedAt"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace korvane::app
