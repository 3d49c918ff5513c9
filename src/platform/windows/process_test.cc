/*
 * Runs the test_child program through RunWithDeadline and StartDetached and checks what comes
 * back. The first argument picks the child's behaviour, so each expectation here has to match what
 * that mode prints or returns. RunWithDeadline reports through its result, while a detached child
 * can only be observed through the file it writes.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/file_util.h"
#include "platform/windows/test_child.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessTest, RunWithDeadlineCollectsOutputAndStatus) {
  // The child flushes stdout before it writes to stderr, so the order of the two lines in the
  // single output string is fixed.
  auto ok = RunWithDeadline(TestChildProgram(), {"output"}, 20s);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->exit_code, 3);
  EXPECT_FALSE(ok->timed_out);
  EXPECT_EQ(ok->output, "out\nerr\n");

  const auto start = std::chrono::steady_clock::now();
  // The child would sleep 30 s; returning in under 15 s shows that the 1 s deadline ended the run.
  // Output written before the deadline is kept.
  auto slow = RunWithDeadline(TestChildProgram(), {"sleep", "30000"}, 1s);
  ASSERT_OK(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->exit_code, -1);
  EXPECT_EQ(slow->output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  const fs::path missing =
      fs::path(TestChildProgram()).parent_path() / "no.exe";
  auto not_there = RunWithDeadline(missing, {}, 1s);
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error().text(),
            "fork/exec " + missing.string() + ": no such file or directory");
  EXPECT_TRUE(Is(not_there.error(), kNotExist));
}

// The program gets each argument back whole, whatever blanks, quotes,
// backslashes and letters beyond the code page it holds.
TEST(ProcessTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      R"(say "hi")",
      R"(trailing\)",
      R"(C:\dir with space\)",
      R"(\\server\share\"quoted\")",
      "tab\there",
      "Ünïcödé 帳簿",
      "-config=a b",
  };
  // The leading "args" selects the mode and is not echoed. Brackets make the empty argument
  // visible, as "[]".
  std::vector<std::string> child_args = {"args"};
  child_args.insert(child_args.end(), args.begin(), args.end());
  auto run = RunWithDeadline(TestChildProgram(), child_args, 20s);
  ASSERT_OK(run);
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(run->output, want);
}

// What the program started is killed with it at the deadline, rather than
// living on with the pipe's far end.
TEST(ProcessTest, TheDeadlineEndsWhatTheProgramStarted) {
  auto run = RunWithDeadline(TestChildProgram(), {"spawn-sleep", "30000"}, 2s);
  ASSERT_OK(run);
  EXPECT_TRUE(run->timed_out);
  // The child's first line is the process id of the sleeper it started.
  const std::string pid_text = run->output.substr(0, run->output.find('\n'));
  ASSERT_FALSE(pid_text.empty()) << run->output;
  const HANDLE grandchild =
      OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid_text)));
  if (grandchild == nullptr) return;  // Gone already.
  // Five seconds is far short of the sleeper's 30, so a signalled handle means it was killed and
  // did not simply finish.
  EXPECT_EQ(WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0);
  TerminateProcess(grandchild, 1);
  CloseHandle(grandchild);
}

TEST(ProcessTest, StartDetachedRunsInItsFolderWithoutWaiting) {
  korvane::testing::TempDir tmp;
  const fs::path dir = tmp.path() / u8"Ünï dir";
  fs::create_directory(dir);
  const fs::path report = tmp.path() / "where.txt";
  ASSERT_OK(
      StartDetached(TestChildProgram(), {"whereami", report.string()}, dir));
  EXPECT_FALSE(fs::exists(report)) << "did not wait for it";
  // The child opens the report unshared and keeps it so until the text is written, so a read
  // meanwhile fails and is retried, for at least 10 s in all.
  Result<std::string> where = Error("not yet");
  for (int i = 0; i < 1000 && !(where = ReadFile(report)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_OK(where);
  const std::u8string dir_text = dir.u8string();
  EXPECT_EQ(*where,
            std::string(dir_text.begin(), dir_text.end()) + "\nno handles\n");
  EXPECT_FALSE(StartDetached(tmp.path() / "no.exe", {}, tmp.path()));
}

}  // namespace
}  // namespace korvane::platform
