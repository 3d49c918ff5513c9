/*
 * Runs real shell commands to check both ways of starting a program: one that waits and collects,
 * and one that returns at once.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/file_util.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, RunWithDeadlineCollectsOutputAndStatus) {
  auto ok = RunWithDeadline("/bin/sh", {"-c", "echo out; echo err >&2"}, 5s);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_FALSE(ok->timed_out);
  // Both streams share one pipe, so the lines arrive in the order they were written.
  EXPECT_EQ(ok->output, "out\nerr\n");

  auto failed = RunWithDeadline("/bin/sh", {"-c", "exit 3"}, 5s);
  ASSERT_OK(failed);
  EXPECT_EQ(failed->exit_code, 3);

  const auto start = std::chrono::steady_clock::now();
  auto slow =
      RunWithDeadline("/bin/sh", {"-c", "echo started; sleep 30"}, 200ms);
  // Running out of time is an outcome, not an error, and output gathered before the deadline is
  // kept.
  ASSERT_OK(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->exit_code, -1);
  EXPECT_EQ(slow->output, "started\n");
  // Well under the 30 seconds of sleep, which shows the wait was cut short, yet roomy enough for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  EXPECT_FALSE(RunWithDeadline("/no/such/program", {}, 1s));
}

TEST(ProcessTest, StartDetachedRunsInItsFolderWithoutWaiting) {
  testing::TempDir dir;
  // The half-second sleep leaves time to check below that the file is not there yet.
  ASSERT_OK(StartDetached("/bin/sh", {"-c", "sleep 0.5; pwd > where.txt"},
                          dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "where.txt"))
      << "did not wait for it";
  // The shell makes the file before it writes the line: wait for the line.
  Result<std::string> where = Error("not yet");
  // At most 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500; ++i) {
    where = ReadFile(dir.path() / "where.txt");
    if (where && where->ends_with('\n')) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_OK(where);
  EXPECT_EQ(*where, dir.path().string() + "\n");
  EXPECT_FALSE(StartDetached("/no/such/program", {}, dir.path()));
}

}  // namespace
}  // namespace korvane::platform
