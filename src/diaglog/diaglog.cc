#include "diaglog/diaglog.h"

#include "core/file_util.h"

namespace korvane::diaglog {
namespace {

std::mutex g_mu;
std::shared_ptr<Writer> g_current;  // Guarded by g_mu.

}  // namespace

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

Writer::~Writer() = default;

Result<std::shared_ptr<Writer>> Writer::Open(const std::filesystem::path& dir) {
  std::shared_ptr<Writer> w(new Writer(dir));
  if (Status s = w->OpenFile(); !s) return s.error();
  return w;
}

Status Writer::OpenFile() {
  auto file = AppendFile::Open(path_);
  if (!file) {
    // "open PATH: reason" becomes "diaglog: open PATH: open PATH: reason",
    // as Go's wrapping of an *os.PathError reads.
    const std::string_view op =
        file.error().text().starts_with("stat ") ? "stat" : "open";
    return Wrapf(file.error(), "diaglog: {} {}: {}", op, path_.string());
  }
  file_ = std::move(*file);
  return {};
}

void Writer::Rotate() {
  file_.Close();
  // Failures here must never reach the code that logs.
  const std::filesystem::path previous = dir_ / kPreviousFileName;
  (void)RemoveFile(previous);
  (void)RenameFile(path_, previous);
  (void)OpenFile();  // Without a file, later lines reach standard error only.
}

void Writer::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!file_.is_open()) return;
  if (file_.size() + static_cast<int64_t>(line.size()) > kMaxBytes) {
    Rotate();
    if (!file_.is_open()) return;
  }
  (void)file_.Write(line);  // A log line that cannot be written is lost.
}

}  // namespace korvane::diaglog
