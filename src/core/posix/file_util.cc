/*
 * Reads, saves and appends files through POSIX calls and words failures as operation, path and
 * system text. A save creates missing folders, fills a temporary file beside the target, syncs it
 * and renames it over the target, so a reader finds either the old content or the new. Saves of
 * one path within the process take turns on a mutex. The reader and the append file keep their
 * descriptor in handle_, where a negative value means closed.
 */
#include "core/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane {
namespace {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Go's texts for OS errors are glibc's in lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// One mutex per saved path, so saves of one file never interleave.
std::mutex& SaveMutexFor(const std::filesystem::path& path) {
  static std::mutex table_mu;
  // Allocated once and not deleted, so the mutexes outlive static destruction and the returned
  // references stay valid.
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(table_mu);
  // Normalising makes "a/./b" and "a/b" share one mutex. It works on the text alone, so two links
  // to one file still get separate ones.
  auto& slot = (*table)[std::filesystem::absolute(path).lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Status WriteAll(int fd, std::string_view data,
                const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // write may accept fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error PathError(std::string_view op, const std::filesystem::path& path,
                int errnum) {
  std::string text =
      fmt::format("{} {}: {}", op, path.string(), ErrnoText(errnum));
  // Only a missing file carries kNotExist, which lets callers tell it from other failures without
  // reading the text.
  if (errnum == ENOENT) return Error(std::move(text), kNotExist);
  return Error(std::move(text));
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed read is kept first.
      int e = errno;
      close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

Result<FileReader> FileReader::Open(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  // A pipe or device, or a failed fstat, gives size 0 rather than an error.
  const int64_t size =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  return FileReader(fd, path, size);
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  if (handle_ < 0) return PathError("read", path_, EBADF);
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), buf.data(), buf.size());
    // For a non-empty buffer, 0 means the end of the file. A short count is not an error, so
    // callers read on until 0.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

void file_detail::SystemFile::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

Status MkdirAllPrivate(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::filesystem::path parent = dir.parent_path();
  // The parent of "/" is "/" itself; without the second test the recursion would not end there.
  if (!parent.empty() && parent != dir) {
    if (Status s = MkdirAllPrivate(parent); !s) return s;
  }
  // Another thread or process may create the folder after the stat above, so EEXIST counts as
  // success.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return PathError("mkdir", dir, errno);
  }
  return {};
}

Status WriteFileAtomic(const std::filesystem::path& path,
                       std::string_view data) {
  std::lock_guard save_lock(SaveMutexFor(path));
  if (Status s = MkdirAllPrivate(path.parent_path()); !s) return s;
  // Being in the target's folder keeps both names on one file system, which rename needs to
  // replace the target in one step. The name is fixed, so two unserialised saves would write into
  // the same temporary file.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp, errno);
  // A temporary file left by an earlier crash may carry other permissions.
  fchmod(fd, 0600);
  Status written = WriteAll(fd, data, tmp);
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (written && fsync(fd) != 0) written = PathError("sync", tmp, errno);
  // Closes even after a failed write or sync, but the first error is the one reported.
  if (close(fd) != 0 && written) written = PathError("close", tmp, errno);
  if (written && rename(tmp.c_str(), path.c_str()) != 0) {
    written = Error(fmt::format("rename {} {}: {}", tmp.string(), path.string(),
                                ErrnoText(errno)));
  }
  if (!written) unlink(tmp.c_str());
  return written;
}

Status RemoveFile(const std::filesystem::path& path) {
  // A file that is already gone counts as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return PathError("remove", path, errno);
  }
  return {};
}

Status RenameFile(const std::filesystem::path& from,
                  const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return PathError("rename", from, errno);
  }
  return {};
}

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return PathError("stat", path, e);
  }
  // Counting starts from the bytes already in the file, and Write adds to it.
  return AppendFile(fd, path, st.st_size);
}

Status AppendFile::Write(std::string_view data) {
  if (handle_ < 0) return PathError("write", path_, EBADF);
  Status written = WriteAll(static_cast<int>(handle_), data, path_);
  if (written) size_ += static_cast<int64_t>(data.size());
  return written;
}

}  // namespace korvane
