// The korvane-dev-cloud command as a person runs it: options, serving,
// stopping on a signal, its data at the next start, and the summary of the
// books it holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_store.h"
#include "common/books_summary.h"
#include "core/context.h"
#include "core/timeutil.h"
#include "net/http_client.h"
#include "seed.h"
#include "testing/temp_dir.h"

// POSIX expects the program itself to declare this variable. Spawn hands it to posix_spawn so that
// the child runs with the test's own environment.
extern char** environ;

namespace korvane::devcloud {
namespace {

// Without KORVANE_TEST_BIN_DIR the path is relative, so the tests then have to start in the
// directory that holds tools/dev-cloud.
std::string CommandPath() {
  const char* dir = std::getenv("KORVANE_TEST_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") +
         "/tools/dev-cloud/korvane-dev-cloud";
}

// A running command whose standard output is read line by line.
struct Running {
  pid_t pid = -1;
  int out = -1;

  // Takes one byte at a time so that nothing behind the newline is lost to a later read. End of
  // file also ends the line, so an empty result can mean a blank line or a closed pipe.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Blocks until no process holds the pipe's write end, which in these tests means until the
  // command has ended. Call it before Wait: a command that fills the pipe while nobody reads would
  // block and not exit.
  std::string ReadAll() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0)
      all.append(buf, static_cast<size_t>(n));
    return all;
  }
  // Reaps the child and closes the read end, so it belongs last and is called once. A child killed
  // by a signal gives -1, so a 0 after SIGTERM shows that the command caught the signal and exited
  // by itself.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Running Spawn(std::vector<std::string> args) {
  args.insert(args.begin(), CommandPath());
  std::vector<char*> argv;
  // The pointers are taken after the path was inserted, because the insertion may move the
  // strings. args then stays unchanged until posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  Running r;
  if (posix_spawn(&r.pid, argv[0], &actions, nullptr, argv.data(), environ) !=
      0) {
    // After a failure the pid is not usable, so -1 stands for "not running" and the tests check
    // for a pid above 0.
    r.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or ReadAll would wait for an end of file
  // that cannot come.
  close(fds[1]);
  r.out = fds[0];
  return r;
}

TEST(DevCloudCommandTest, HelpAndBadOptions) {
  Running help = Spawn({"--help"});
  ASSERT_GT(help.pid, 0) << CommandPath();
  std::string text = help.ReadAll();
  EXPECT_EQ(help.Wait(), 0);
  for (const char* option :
       {"--port", "--db", "--base-path", "--ticket-ttl", "--session-ttl",
        "--max-batch-items", "--bare", "--fault", "--delay", "--refuse",
        "--no-admin", "--quiet", "--help"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  // Each list holds one mistake in the options and must end the command with status 2 before it
  // serves: 70000 is above the highest TCP port 65535, and "GET:health" names no status.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "x"},
                                       {"--port", "70000"},
                                       {"--fault", "GET:health"},
                                       {"--fault", "GET:health:99999"},
                                       {"--fault", "GET:health:101:1"},
                                       {"--delay", "GET:health:-1"},
                                       {"--refuse", " "},
                                       {"--what"}}) {
    Running r = Spawn(bad);
    r.ReadAll();
    EXPECT_EQ(r.Wait(), 2) << bad[0] << " " << bad.back();
  }
}

TEST(DevCloudCommandTest, SummaryPrintsTheBooksOfADatabaseInUse) {
  testing::TempDir dir;
  const std::filesystem::path db = dir.path() / "cloud.db";
  StoreOptions options;
  // A low count keeps the password hashing of the test account quick.
  options.password_iterations = 10;
  // The store stays open to the end of the test, so the command reads the file while another
  // connection has it in use.
  Result<std::unique_ptr<CloudStore>> store = CloudStore::Open(db, options);
  ASSERT_TRUE(store);
  Result<SeededCompany> company =
      SeedCompany(**store, "a@example.in", "pw", "Nair Engineering Works");
  ASSERT_TRUE(company);
  Answer refusal;
  Result<SyncCaller> caller =
      (*store)->AuthenticateSyncKey(company->sync_key, &refusal);
  ASSERT_TRUE(caller);
  Answer stored = (*store)->UploadBatch(
      *caller, "vouchers",
      R"({"idempotencyKey":"k","items":[{"tallyGuid":"V1",)"
      R"("voucherTypeName":"Sales","date":"2024-04-02","entries":[)"
      R"({"ledgerName":"Cash","drCr":"DR","amount":1180.50}]}]})");
  ASSERT_EQ(stored.status, 200) << stored.body;

  Running r = Spawn({"summary", "--db", db.string(), "--from", "2024-04-01",
                     "--to", "2024-04-30"});
  const std::string out = r.ReadAll();
  EXPECT_EQ(r.Wait(), 0);
  const Date from = ParseISODate("2024-04-01").value();
  const Date to = ParseISODate("2024-04-30").value();
  Result<tools::BooksSummary> want = (*store)->SummarizeBooks(from, to);
  ASSERT_TRUE(want);
  // The printed text must equal, byte for byte, what the library writes for the same span from the
  // store held open here.
  EXPECT_EQ(out, tools::WriteBooksSummary(*want));
  // The amount went in as 1180.50 and comes out without its trailing zero.
  EXPECT_NE(out.find(R"("debitTotal": "1180.5")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("voucherList")"), std::string::npos) << out;
  Running unlisted =
      Spawn({"summary", "--db", db.string(), "--from", "2024-04-01", "--to",
             "2024-04-30", "--list-vouchers", "0"});
  const std::string short_out = unlisted.ReadAll();
  EXPECT_EQ(unlisted.Wait(), 0);
  EXPECT_EQ(short_out.find(R"("voucherList")"), std::string::npos) << short_out;

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for options that are wrong in themselves: no database, a day not written in
  // full, a span that ends before it starts. Status 1 stands for sound options whose database or
  // account does not exist.
  const Case cases[] = {
      {{"summary", "--from", "2024-04-01", "--to", "2024-04-30"}, 2},
      {{"summary", "--db", db.string(), "--from", "2024-4-1", "--to",
        "2024-04-30"},
       2},
      {{"summary", "--db", db.string(), "--from", "2024-04-02", "--to",
        "2024-04-01"},
       2},
      {{"summary", "--db", (dir.path() / "none.db").string(), "--from",
        "2024-04-01", "--to", "2024-04-30"},
       1},
      {{"summary", "--db", db.string(), "--from", "2024-04-01", "--to",
        "2024-04-30", "--email", "b@example.in"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    Running bad = Spawn(c.args);
    EXPECT_EQ(bad.ReadAll(), "");
    EXPECT_EQ(bad.Wait(), c.status);
  }
  // Opening a database normally creates a missing file, so the summary has to notice the missing
  // one by itself and leave nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.db"));
}

TEST(DevCloudCommandTest, ServesUntilSignalledAndKeepsItsData) {
  testing::TempDir dir;
  std::string db = (dir.path() / "cloud.db").string();
  // A kept connection would hold the stand-in's shutdown for its
  // keep-alive time-out.
  auto http = net::NewHttpClient({.keep_alive = false});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Port 0 lets the system pick a free port, so the printed line is where the test learns the
    // address.
    Running r = Spawn(
        {"--port", "0", "--db", db, "--quiet", "--fault", "GET:health:503:1"});
    ASSERT_GT(r.pid, 0);
    std::string line = r.ReadLine();
    size_t at = line.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    // The address ends at the next space. Without one, find gives npos and substr simply takes the
    // rest of the line.
    std::string base = line.substr(at, line.find(' ', at) - at);
    net::Request health{"GET", base + "health", {}, ""};
    // The fault was given with a count of 1: the first request uses it up and gets 503, the second
    // gets the real answer.
    EXPECT_EQ(http->Do(Context::Background(), health)->status, 503);
    EXPECT_EQ(http->Do(Context::Background(), health)->status, 200);
    // The account made in the first round is still there in the second:
    // a wrong password is refused.
    auto login = [&](const std::string& password) {
      net::Request req{"POST",
                       base + "auth/login?client=desktop",
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "email=a%40example.in&password=" + password};
      return http->Do(Context::Background(), req)->status;
    };
    EXPECT_EQ(login(round == 0 ? "pw" : "wrong"), round == 0 ? 200 : 401);
    kill(r.pid, SIGTERM);
    EXPECT_EQ(r.Wait(), 0);
  }
}

}  // namespace
}  // namespace korvane::devcloud
