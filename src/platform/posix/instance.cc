#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/file_util.h"
#include "core/log.h"

namespace korvane::platform {
namespace {

constexpr char kLockFileName[] = "KorvaneConnector.SingleInstance.lock";

std::filesystem::path LockDir(const std::filesystem::path& fallback_dir) {
  // The runtime dir is per user session and emptied at log-out, which is
  // the scope the lock should have; relative values are invalid there.
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return fallback_dir;
}

SingleInstance Unprotected(const Error& err) {
  Logf("connector: running without the single-instance lock: {}", err);
  return {true, [] {}};
}

}  // namespace

SingleInstance AcquireSingleInstance(
    const std::filesystem::path& fallback_dir) {
  const std::filesystem::path dir = LockDir(fallback_dir);
  if (Status made = MkdirAllPrivate(dir); !made) {
    return Unprotected(made.error());
  }
  const std::filesystem::path path = dir / kLockFileName;
  // O_NOFOLLOW: the fallback folder is the user's own, but a link planted
  // there must not make us create or lock a file elsewhere.
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unprotected(PathError("open", path, errno));
  // A file left by an older copy may carry wider permissions.
  fchmod(fd, 0600);
  // flock belongs to the open file description, so a second open of the
  // file conflicts even inside this process, and children started with
  // exec do not inherit the lock (O_CLOEXEC).
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return {false, [] {}};
    return Unprotected(PathError("lock", path, e));
  }
  auto held = std::make_shared<std::atomic<int>>(fd);
  return {true, [held] {
            const int f = held->exchange(-1);
            if (f >= 0) close(f);
          }};
}

}  // namespace korvane::platform
