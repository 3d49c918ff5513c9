#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace korvane::platform {
namespace {

// The write end of the self-pipe; the handler may only do async-signal-safe
// work, so it writes one byte and the watcher thread does the rest.
std::atomic<int> g_wake_fd{-1};

void OnSignal(int) {
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!write(fd, &b, 1);
  }
}

}  // namespace

std::pair<Context, std::function<void()>> NotifyStopContext(
    const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {ctx, cancel};
  g_wake_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  // The watcher ends when the pipe delivers a byte (a signal) or is closed
  // (the stop function).
  auto watcher = std::make_shared<std::thread>([read_fd = fds[0], cancel] {
    char b;
    ssize_t n;
    do {
      n = read(read_fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) cancel();
  });
  auto stop = [watcher, read_fd = fds[0], write_fd = fds[1], cancel] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGHUP, &dfl, nullptr);
    g_wake_fd = -1;
    close(write_fd);  // Wakes the watcher with end of file.
    if (watcher->joinable()) watcher->join();
    close(read_fd);
    cancel();
  };
  return {ctx, stop};
}

}  // namespace korvane::platform
