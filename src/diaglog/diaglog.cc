#include "diaglog/diaglog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_util.h"
#include "platform/paths.h"

namespace korvane::diaglog {
namespace {

std::mutex g_mu;
std::shared_ptr<Writer> g_current;  // Guarded by g_mu.

}  // namespace

std::filesystem::path DefaultDir() {
  auto dir = platform::UserConfigDir();
  if (!dir) return {};
  return *dir / "Korvane" / "diag";
}

Result<std::filesystem::path> Start(const std::filesystem::path& dir) {
  if (dir.empty()) return Error("diaglog: no directory");
  if (Status s = MkdirAllPrivate(dir); !s) {
    return Wrapf(s.error(), "diaglog: create {}: {}", dir.string());
  }
  auto writer = Writer::Open(dir);
  if (!writer) return writer.error();
  {
    std::lock_guard lock(g_mu);
    g_current = *writer;
  }
  SetLogMicroseconds(true);
  SetLogFileSink(*writer);
  return (*writer)->path();
}

std::filesystem::path Path() {
  std::lock_guard lock(g_mu);
  return g_current ? g_current->path() : std::filesystem::path();
}

Writer::Writer(std::filesystem::path dir)
    : dir_(std::move(dir)), path_(dir_ / kFileName) {}

Writer::~Writer() {
  if (fd_ >= 0) close(fd_);
}

Result<std::shared_ptr<Writer>> Writer::Open(const std::filesystem::path& dir) {
  std::shared_ptr<Writer> w(new Writer(dir));
  if (Status s = w->OpenFile(); !s) return s.error();
  return w;
}

Status Writer::OpenFile() {
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Wrapf(PathError("open", path_, errno), "diaglog: open {}: {}",
                 path_.string());
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return Wrapf(PathError("stat", path_, e), "diaglog: stat {}: {}",
                 path_.string());
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

void Writer::Rotate() {
  close(fd_);
  fd_ = -1;
  const std::filesystem::path previous = dir_ / kPreviousFileName;
  // Failures here must never reach the code that logs.
  (void)unlink(previous.c_str());
  (void)rename(path_.c_str(), previous.c_str());
  size_ = 0;
  (void)OpenFile();  // Without a file, later lines reach standard error only.
}

void Writer::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (size_ + static_cast<int64_t>(line.size()) > kMaxBytes) {
    Rotate();
    if (fd_ < 0) return;
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace korvane::diaglog
