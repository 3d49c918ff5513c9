#include "platform/instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/windows/test_child.h"
#include "testing/status_matchers.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kMutexName[] = L"Local\\KorvaneConnector.SingleInstance";

// Whether the lock's mutex exists, looked at without creating it.
bool MutexExists() {
  const HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

// What another process of this session, taking the lock itself, is told.
std::string ChildSees() {
  auto run = RunWithDeadline(TestChildProgram(), {"instance", "0"}, 20s);
  EXPECT_OK(run);
  if (!run) return "";
  EXPECT_EQ(run->exit_code, 0);
  return run->output;
}

TEST(InstanceTest, OneHolderAtATimeUntilReleased) {
  ASSERT_FALSE(MutexExists());
  SingleInstance first = AcquireSingleInstance({});
  ASSERT_TRUE(first.may_run);
  EXPECT_TRUE(MutexExists());
  EXPECT_EQ(ChildSees(), "taken\n");
  SingleInstance second = AcquireSingleInstance({});
  EXPECT_FALSE(second.may_run);
  second.release();  // The loser's release leaves the holder's lock alone.
  EXPECT_EQ(ChildSees(), "taken\n");

  first.release();
  EXPECT_FALSE(MutexExists());
  EXPECT_EQ(ChildSees(), "may run\n");
  SingleInstance third = AcquireSingleInstance({});
  EXPECT_TRUE(third.may_run);
  first.release();  // A second release does nothing.
  EXPECT_EQ(ChildSees(), "taken\n");
  third.release();
  EXPECT_EQ(ChildSees(), "may run\n");
}

// A holder that ends without releasing gives the lock up with its end; so
// does one killed at a deadline.
TEST(InstanceTest, TheLockEndsWithItsHolder) {
  Result<ProcessOutcome> holder = Error("not run");
  std::thread run([&] {
    holder = RunWithDeadline(TestChildProgram(), {"instance", "30000"}, 3s);
  });
  bool seen_taken = false;
  for (int i = 0; i < 200 && !seen_taken; ++i) {
    seen_taken = MutexExists();
    if (!seen_taken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen_taken);
  if (seen_taken) {
    EXPECT_FALSE(AcquireSingleInstance({}).may_run);
  }
  run.join();
  ASSERT_OK(holder);
  EXPECT_EQ(holder->output, "may run\n");
  EXPECT_TRUE(holder->timed_out);
  SingleInstance after = AcquireSingleInstance({});
  EXPECT_TRUE(after.may_run);
  after.release();
}

}  // namespace
}  // namespace korvane::platform
