/*
 * Answers from the environment, /proc and gethostname, asking afresh on each call and keeping
 * nothing between calls.
 */
#include "platform/paths.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/file_util.h"

namespace korvane::platform {

// An empty variable counts as unset. A relative $XDG_CONFIG_HOME is an error and does not fall
// through to $HOME.
Result<std::filesystem::path> UserConfigDir() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    std::filesystem::path dir(xdg);
    if (!dir.is_absolute()) {
      return Error("path in $XDG_CONFIG_HOME is relative");
    }
    return dir;
  }
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::filesystem::path(home) / ".config";
}

Result<std::filesystem::path> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return PathError("readlink", "/proc/self/exe", errno);
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

Result<std::string> HostName() {
  // Zero-filled and one byte held back, so a cut-off name still ends in a null.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return Errorf("hostname: {}", errno);
  }
  return std::string(buf);
}

}  // namespace korvane::platform
