#include "platform/signals.h"

#include <windows.h>

#include <mutex>

namespace korvane::platform {
namespace {

// The cancel function of the active watch, empty when there is none. The
// system runs console handlers on a thread of their own, so unlike a POSIX
// signal handler ours may take a lock and cancel directly.
std::mutex g_mu;
std::function<void()> g_cancel;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    cancel = g_cancel;
  }
  if (!cancel) return FALSE;  // The watch has just stopped: the default.
  cancel();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as a handler returns from these,
    // so this one does not: the program winds down while it waits, and the
    // system ends it at the latest when its grace period runs out.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::pair<Context, std::function<void()>> NotifyStopContext(
    const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_cancel = cancel;
  }
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_cancel = nullptr;
    return {ctx, cancel};
  }
  auto stop = [cancel] {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_cancel = nullptr;
    }
    cancel();
  };
  return {ctx, stop};
}

}  // namespace korvane::platform
