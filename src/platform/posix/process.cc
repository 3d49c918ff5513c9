/*
 * Starts programs with posix_spawn in two ways. RunWithDeadline gathers both output streams
 * through one pipe until they end or time runs out, then reaps the child and reports its status.
 * StartDetached gives the child a session of its own and returns at once, leaving the reaping to a
 * background thread. Both build the argument list with Argv and hold the spawn settings in
 * SpawnSetup, so early returns free them too.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/file_util.h"

extern char** environ;

namespace korvane::platform {
namespace {

// The returned pointers lead into `storage`, which must stay alive and unchanged until the spawn.
// The program name is inserted first, because inserting later could move the strings and leave the
// pointers dangling.
std::vector<char*> Argv(const std::filesystem::path& program,
                        std::vector<std::string>& storage) {
  std::vector<char*> argv;
  storage.insert(storage.begin(), program.string());
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Closes the file actions and attributes however the spawn went.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<ProcessOutcome> RunWithDeadline(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies that adddup2
  // makes as 1 and 2 stay open across exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return PathError("fork/exec", program, errno);
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  std::vector<std::string> storage = args;
  std::vector<char*> argv = Argv(program, storage);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so `spawned` is what goes into
  // the error.
  const int spawned = posix_spawn(&pid, program.c_str(), &setup.actions,
                                  &setup.attr, argv.data(), environ);
  // This process must give up its writing end, or the read below would never see the end of the
  // output.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return PathError("fork/exec", program, spawned);
  }

  ProcessOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Worked out anew on each round, so steady output cannot stretch the limit: with 200 ms
    // allowed and data arriving after 150, the next poll waits at most 50. A rest below one
    // millisecond counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // The deadline is checked above.
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // Every writer has closed: the program has ended.
    outcome.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The kill comes before the wait, which would otherwise last as long as the program does. A
  // killed program did not exit by itself, so its exit_code is -1.
  if (outcome.timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

Status StartDetached(const std::filesystem::path& program,
                     const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir) {
  SpawnSetup setup;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                     fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());
  // In a new session the program has no controlling terminal, so a hang-up of ours does not reach
  // it.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> storage = args;
  std::vector<char*> argv = Argv(program, storage);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &setup.actions,
                                  &setup.attr, argv.data(), environ);
  if (spawned != 0) return PathError("fork/exec", program, spawned);
  // Not waited for: it lives on after this process ends; until then a
  // reaper thread keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return OkStatus();
}

}  // namespace korvane::platform
