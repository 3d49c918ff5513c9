// Test helper: runs `save_forever` in a child process, kills it with
// SIGKILL at a random moment, and repeats; after each kill `check` sees the
// file as the killed child left it. Crash-safety of whole-file saves is
// what it shows: the file must always read back as one whole version.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "core/file_util.h"

namespace korvane::testing {

inline void KillWhileSaving(
    const std::filesystem::path& path, int rounds,
    const std::function<void()>& save_forever,
    const std::function<void(const std::string&)>& check) {
  std::mt19937 rng(42);
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      save_forever();
      _exit(3);  // Never returns unless it could not start.
    }
    usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed to start";
    if (!std::filesystem::exists(path)) continue;
    SCOPED_TRACE("round " + std::to_string(round));
    check(*ReadFile(path));
  }
}

}  // namespace korvane::testing
