#include "platform/program_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file_util.h"

#ifndef KORVANE_UPDATE_PLATFORM
#error "KORVANE_UPDATE_PLATFORM is set by src/platform/CMakeLists.txt"
#endif

namespace korvane::platform {

std::string_view UpdatePlatform() { return KORVANE_UPDATE_PLATFORM; }

bool DirWritable(const std::filesystem::path& dir) {
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

Status WriteFileWithModeOf(const std::filesystem::path& path,
                           std::string_view data,
                           const std::filesystem::path& like) {
  struct stat st;
  const mode_t mode =
      stat(like.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t{0755};
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  // The mode given to open passes through the umask and does not touch a
  // file that was already there. A file owned by someone else keeps its
  // mode: what matters is that its bytes are ours.
  (void)fchmod(fd, mode);
  Status done;
  while (done && !data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      done = PathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (done && fsync(fd) != 0) done = PathError("sync", path, errno);
  if (close(fd) != 0 && done) done = PathError("close", path, errno);
  return done;
}

Status RenameFile(const std::filesystem::path& from,
                  const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  const int errnum = errno;
  Error err = PathError("rename " + from.string(), to, errnum);
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      return Error(err.text(), kAccessDenied);
    default:
      return err;
  }
}

}  // namespace korvane::platform
