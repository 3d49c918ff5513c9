// One running copy of the connector per user session. One implementation
// per OS.
#pragma once

#include <filesystem>
#include <functional>

namespace korvane::platform {

// The outcome of AcquireSingleInstance.
struct SingleInstance {
  // True when this process may run: it holds the lock, or the lock could not
  // be set up (the process then runs unprotected). False when another
  // process of this user session holds it.
  bool may_run = true;
  // Gives the lock up. The first call releases it; later calls, and every
  // call when the lock was not taken, do nothing. Safe to call from any
  // thread, including the one that ends the process. A lock never released
  // is held until the process ends.
  std::function<void()> release;
};

// Takes the session's single-instance lock without waiting. On Windows a
// named mutex local to the logon session. Elsewhere a file lock on
// "KorvaneConnector.SingleInstance.lock" (owner-only) in $XDG_RUNTIME_DIR,
// or in `fallback_dir` (created owner-only when missing) when that variable
// is unset, empty or relative; the lock is not passed on to programs this
// process starts. A setup failure is logged and gives may_run true.
SingleInstance AcquireSingleInstance(const std::filesystem::path& fallback_dir);

}  // namespace korvane::platform
