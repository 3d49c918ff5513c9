// Test helper: runs a function in a child process for which file
// permission bits hold, so that tests can meet "permission denied" even
// when they run as root (as CI does). As root the child enters a user
// namespace of its own with no user mapped, which leaves it none of root's
// rights over the files (it counts as "others"); otherwise it runs as the
// test's own user.
//
// The child is forked: call this only while the test has no other threads
// running (no server, no pending transfer), and keep `fn` to plain work.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace korvane::testing {

// True when this process has root's rights over files.
inline bool RunningAsRoot() { return geteuid() == 0; }

// Runs `fn` in the child and gives back the text it returned; nullopt when
// the child could not shed root's rights or died. A user namespace needs a
// single-threaded process: under ThreadSanitizer, whose runtime keeps a
// thread of its own in the child, root cannot shed its rights. Folders and
// files the child must read need "others" permission bits when the test runs as
// root.
inline std::optional<std::string> RunAsOutsider(
    const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    if (RunningAsRoot() && unshare(CLONE_NEWUSER) != 0) _exit(3);
    const std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvane::testing
