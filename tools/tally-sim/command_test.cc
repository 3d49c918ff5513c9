// The korvane-tally-sim command as a person runs it: it explains its
// options, refuses unknown ones, serves until told to stop, and stops
// cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "summary.h"
#include "tally/client.h"
#include "tally/masters.h"
#include "tally/requests.h"
#include "testing/status_matchers.h"

namespace korvane::tally_sim {
namespace {

// The command is looked for beside the test's own executable, whatever the working directory. In
// the forked child /proc/self/exe still names the test, because execv has not replaced it yet.
std::string Binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
          "korvane-tally-sim")
      .string();
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // Standard output and error, merged.
};

// The caller owns both results: it closes `out` and passes `pid` to Wait(), which collects the
// child's exit status.
Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    std::string bin = Binary();
    argv.push_back(bin.data());
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by the null pointer. The other pointers lead into `bin` and
    // `args`, which both live until the call.
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers the child inherited from the
    // test, and Wait() then reports 127.
    _exit(127);
  }
  // The parent's copy of the write end has to go, or read() would never report the end of the
  // output after the child has exited.
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads until `stop` appears in the output or the output ends.
std::string ReadUntil(int fd, const std::string& stop) {
  std::string out;
  char buf[4096];
  // The search covers all the text so far, so a `stop` split between two reads is still found.
  // Text read beyond it is returned as well and is not seen by the next call.
  while (out.find(stop) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, so a SIGTERM that the command did not handle cannot pass
  // for exit code 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandTest, HelpAndWrongUsage) {
  Child help = Spawn({"--help"});
  // The output is not expected to hold \x01, so this reads to its end. Reading comes before Wait()
  // because a child blocked on a full pipe would never exit.
  std::string text = ReadUntil(help.out, "\x01");
  close(help.out);
  EXPECT_EQ(Wait(help.pid), 0);
  for (const char* option : {"--port", "--vouchers-per-day", "--encoding",
                             "--heavy-above", "--fail-mode", "--licence"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{"--no-such-option", "1"}, "unknown option: --no-such-option"},
      {{"--port", "70000"}, "--port: value 70000 not in range 0 to 65535"},
      {{"--fail-mode", "slow"},
       "--fail-mode: \"slow\" is not one of "
       "500|reset|cut-off|cut-off-unframed|hang"},
      {{"--summary", "--from", "2024-04-01"}, "--summary requires --to"},
      {{"--from", "2024-04-01", "--to", "2024-04-02"},
       "--from requires --summary"},
      {{"--summary", "--from", "2024-04-02", "--to", "2024-04-01"},
       "--to is before --from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child wrong = Spawn(c.args);
    std::string err = ReadUntil(wrong.out, "\x01");
    close(wrong.out);
    EXPECT_EQ(Wait(wrong.pid), 2);
    // The whole output is compared, so a further line on either stream fails the case.
    EXPECT_EQ(err, "korvane-tally-sim: " + c.problem +
                       "\nRun korvane-tally-sim --help for the options.\n");
  }
}

TEST(CommandTest, SummaryDescribesTheBooksTheSameOptionsServe) {
  Child child = Spawn({"--summary", "--from", "2024-04-03", "--to",
                       "2024-04-09", "--companies", "2", "--vouchers-per-day",
                       "4", "--days", "12", "--ledgers", "6", "--seed", "9",
                       "--port", "1", "--company-name", "<b>Named</b> & Co"});
  std::string out = ReadUntil(child.out, "\x01");
  close(child.out);
  EXPECT_EQ(Wait(child.pid), 0);

  DataOptions o;
  o.companies = 2;
  o.vouchers_per_day = 4;
  o.days = 12;
  o.ledgers = 6;
  o.seed = 9;
  o.company_names = {"<b>Named</b> & Co"};
  DataSet books(o);
  const Date from{std::chrono::year{2024}, std::chrono::April,
                  std::chrono::day{3}};
  const Date to{std::chrono::year{2024}, std::chrono::April,
                std::chrono::day{9}};
  const tools::BooksSummary want = SummarizeBooks(books, from, to);
  EXPECT_EQ(out, tools::WriteBooksSummary(want));
  EXPECT_EQ(want.companies.size(), 2u);
  EXPECT_EQ(want.companies.count("<b>Named</b> & Co"), 1u);
  for (const auto& [name, company] : want.companies) {
    // 3 to 9 April, both included, is 7 days, and 7 days of 4 vouchers make 28.
    EXPECT_EQ(company.vouchers, 28) << name;
  }
}

TEST(CommandTest, ServesUntilTerminatedAndStopsCleanly) {
  Child sim = Spawn({"--port", "0", "--companies", "2", "--quiet"});
  // Port 0 asks for a free port, so the real one has to be taken from the startup line.
  std::string out = ReadUntil(sim.out, "(books from");
  size_t at = out.find("on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  // The text searched for is 13 characters long, and stoi stops at the first character after the
  // digits.
  int port = std::stoi(out.substr(at + 13));
  ASSERT_GT(port, 0);

  tally::Client client([port] {
    return tally::Client::Address{"127.0.0.1", port};
  });
  Result<std::string> answer =
      client.Send(Context::Background(),
                  tally::collection(tally::kCompaniesName, "", "Company",
                                    tally::kCompaniesFetch));
  ASSERT_OK(answer);
  Result<std::vector<tally::Company>> companies =
      tally::ParseCompanies(std::move(*answer));
  ASSERT_TRUE(companies);
  EXPECT_EQ(companies->size(), 2u);

  kill(sim.pid, SIGTERM);
  std::string rest = ReadUntil(sim.out, "\x01");
  close(sim.out);
  EXPECT_EQ(Wait(sim.pid), 0);
  EXPECT_NE(rest.find("tally-sim: stopping"), std::string::npos) << rest;
}

}  // namespace
}  // namespace korvane::tally_sim
