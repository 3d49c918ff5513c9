/*
 * Checks the session lock from two sides: by a second call in this process and by a forked child
 * that makes the call itself. Each test sets XDG_RUNTIME_DIR through ScopedEnv and works in a
 * temporary folder, so the lock files are the test's own. The cases go from taking and releasing
 * the lock, through the choice of folder, to a setup failure that still lets the process run.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

constexpr char kLockName[] = "KorvaneConnector.SingleInstance.lock";

// Whether another process, calling AcquireSingleInstance itself, may run.
bool ChildMayRun(const std::filesystem::path& fallback) {
  // The child opens the lock file anew and so gets an open file description of its own. The
  // descriptor it inherits through fork therefore does not let it past a lock the parent holds.
  const pid_t pid = fork();
  if (pid == 0) {
    SetLogToStderr(false);
    // _exit skips the exit handlers and buffered output copied from the parent. A lock the child
    // did take ends with it.
    _exit(AcquireSingleInstance(fallback).may_run ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 0;
}

// The descriptor of this process open on `path`, or -1.
int OpenDescriptorOf(const std::filesystem::path& path) {
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    // A link that cannot be read gives an empty path, which does not match, instead of an
    // exception.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

TEST(InstanceTest, OneHolderAtATimeUntilReleased) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::filesystem::path fallback = tmp.path() / "cfg" / "korvane";

  SingleInstance first = AcquireSingleInstance(fallback);
  ASSERT_TRUE(first.may_run);
  struct stat st {};
  ASSERT_EQ(stat((fallback / kLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Two opens of one file conflict under flock even within a process, so this call meets the same
  // refusal as another copy would.
  SingleInstance second = AcquireSingleInstance(fallback);
  EXPECT_FALSE(second.may_run);
  second.release();  // The loser's release leaves the holder's lock alone.
  EXPECT_FALSE(ChildMayRun(fallback));

  first.release();
  SingleInstance third = AcquireSingleInstance(fallback);
  EXPECT_TRUE(third.may_run);
  // A second release must not close what now sits in the first's
  // descriptor number (the third's, most likely).
  first.release();
  EXPECT_FALSE(AcquireSingleInstance(fallback).may_run);
  EXPECT_FALSE(ChildMayRun(fallback));
  third.release();
  EXPECT_TRUE(ChildMayRun(fallback));
}

TEST(InstanceTest, LockLivesInTheRuntimeDirWhenThereIsOne) {
  TempDir tmp;
  const std::filesystem::path runtime_dir = tmp.path() / "run";
  std::filesystem::create_directory(runtime_dir);
  const std::filesystem::path fallback = tmp.path() / "cfg";
  const std::string relative = "relative/run";
  const struct {
    const char* runtime;
    std::filesystem::path want_dir;
  } cases[] = {
      {runtime_dir.c_str(), runtime_dir},
      {nullptr, fallback},
      {"", fallback},
      {relative.c_str(), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime ? c.runtime : "(unset)");
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    // Three of the four cases use the fallback folder. Without this clean-up, a file left by one
    // case could satisfy or spoil the checks of the next.
    std::filesystem::remove_all(fallback);
    std::filesystem::remove(runtime_dir / kLockName);
    SingleInstance lock = AcquireSingleInstance(fallback);
    EXPECT_TRUE(lock.may_run);
    EXPECT_TRUE(std::filesystem::exists(c.want_dir / kLockName));
    const std::filesystem::path other =
        c.want_dir == fallback ? runtime_dir : fallback;
    EXPECT_FALSE(std::filesystem::exists(other / kLockName));
    // Programs this process starts must not inherit the lock.
    const int fd = OpenDescriptorOf(c.want_dir / kLockName);
    // Looked up before the release, which closes the descriptor.
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Dropping the struct would not close the descriptor; only calling release does.
    lock.release();
  }
}

TEST(InstanceTest, RunsUnprotectedWhenTheLockCannotBeSetUp) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::filesystem::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  LogCapture log;
  SetLogToStderr(false);
  // The fallback folder cannot be made below a file.
  SingleInstance lock = AcquireSingleInstance(file / "korvane");
  SetLogToStderr(true);
  EXPECT_TRUE(lock.may_run);
  // Nothing was locked, but release must still be callable.
  lock.release();
  EXPECT_TRUE(log.Contains("single-instance lock")) << log.Text();
  EXPECT_TRUE(log.Contains("not a directory")) << log.Text();
}

}  // namespace
}  // namespace korvane::platform
