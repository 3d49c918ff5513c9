/*
 * Reads, replaces, appends to, renames and removes files through the Win32 API, turning failures
 * into errors of the form "op path: reason". Missing files are routed through PathError with
 * ENOENT, so they carry kNotExist as well as the familiar text. A save goes to a ".tmp" file
 * beside the target, is flushed and closed, and only then renamed over it, all under a mutex for
 * that path. FileReader and AppendFile keep the open handle as an integer, with -1 standing for
 * closed.
 */
#include "core/file_util.h"

#include <errno.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/windows/wide.h"

namespace korvane {
namespace {

using windows_detail::ErrorText;
using windows_detail::Narrow;

std::string PathText(const std::filesystem::path& path) {
  return Narrow(path.native());
}

// Only the first letter is lowered: "No such file or directory" becomes "no such file or
// directory".
std::string ErrnoText(int errnum) {
  char buf[256] = {};
  strerror_s(buf, sizeof buf, errnum);
  std::string text = buf;
  // Go's texts for OS errors are in lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool IsMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// PathError for a system error code. A missing file reads as it does
// elsewhere, so that messages are the same on every system.
Error CodeError(std::string_view op, const std::filesystem::path& path,
                DWORD code) {
  if (IsMissing(code)) return PathError(op, path, ENOENT);
  return Error(fmt::format("{} {}: {}", op, PathText(path), ErrorText(code)));
}

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// One mutex per saved path, so saves of one file never interleave.
std::mutex& SaveMutexFor(const std::filesystem::path& path) {
  static std::mutex table_mu;
  // The table is allocated once and never freed, so it stays usable while other statics are being
  // destroyed. Entries are never removed either, which keeps the returned reference valid after
  // table_mu is released.
  static auto* table = new std::map<std::wstring, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(table_mu);
  // Absolute, normalized paths make different spellings share a mutex: "a/../b" and "b" give the
  // same key.
  auto& slot = (*table)[std::filesystem::absolute(path).lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Status WriteAll(HANDLE file, std::string_view data,
                const std::filesystem::path& path) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 GiB; 2.5 GiB takes
    // at least three calls. The loop advances by what was written, not by what was asked for.
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return CodeError("write", path, GetLastError());
    }
    data.remove_prefix(written);
  }
  return {};
}

// Renames `from` over `to`; the system's error code, or ERROR_SUCCESS. A
// virus scanner or search indexer often holds a file just written for a
// moment, so a refusal is tried again for a little while.
DWORD ReplaceWith(const std::filesystem::path& from,
                  const std::filesystem::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    const DWORD code = GetLastError();
    const bool busy = code == ERROR_ACCESS_DENIED ||
                      code == ERROR_SHARING_VIOLATION ||
                      code == ERROR_LOCK_VIOLATION;
    // Attempt 8 is the ninth try and the last. The eight waits before it run 10, 20, up to 80 ms.
    // An error other than these three is returned at once, since waiting is not expected to cure
    // it.
    if (!busy || attempt == 8) return code;
    Sleep(static_cast<DWORD>(10 * (attempt + 1)));  // 360 ms in all.
  }
}

// Opens for reading; others may read, write, rename or delete the file
// meanwhile, as they could elsewhere.
HANDLE OpenForReading(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Error PathError(std::string_view op, const std::filesystem::path& path,
                int errnum) {
  std::string text =
      fmt::format("{} {}: {}", op, PathText(path), ErrnoText(errnum));
  // kNotExist lets callers recognize a missing file without comparing message text.
  if (errnum == ENOENT) return Error(std::move(text), kNotExist);
  return Error(std::move(text));
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  const HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    return CodeError("open", path, GetLastError());
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      // The code is fetched before CloseHandle, which could overwrite the thread's last error.
      const DWORD code = GetLastError();
      // A pipe whose writer has closed its end reports ERROR_BROKEN_PIPE; that counts as the end
      // of the data, as a read of zero bytes does.
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
      CloseHandle(file);
      return CodeError("read", path, code);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(file);
  return data;
}

Result<FileReader> FileReader::Open(const std::filesystem::path& path) {
  const HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    return CodeError("open", path, GetLastError());
  }
  LARGE_INTEGER size{};
  // Pipes and consoles have no file size, so they open with size 0 rather than failing. A size of
  // 0 therefore does not prove there is nothing to read.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
    size.QuadPart = 0;
  }
  return FileReader(reinterpret_cast<intptr_t>(file), path, size.QuadPart);
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  // Close leaves -1 behind, so reading afterwards gives an EBADF error instead of passing a dead
  // handle to the system.
  if (handle_ == -1) return PathError("read", path_, EBADF);
  // One call reads at most 1 GiB and may return less than buf holds; for a non-empty buf, 0 means
  // the end.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(AsHandle(handle_), buf.data(), want, &n, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return CodeError("read", path_, code);
  }
  return static_cast<size_t>(n);
}

void file_detail::SystemFile::Close() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  // Resetting the handle makes a second Close harmless; otherwise it could close an unrelated
  // handle that reused the value.
  handle_ = -1;
}

Status MkdirAllPrivate(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // A new folder under the user's profile inherits access for that user
  // alone; nothing more is set here.
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::filesystem::path parent = dir.parent_path();
  // Recursion climbs to the nearest existing ancestor, and folders are then created from there
  // downwards. A root such as "C:\" is its own parent, so the comparison with dir stops the climb.
  if (!parent.empty() && parent != dir) {
    if (Status s = MkdirAllPrivate(parent); !s) return s;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Another thread or process may create the folder after the attribute check above; that counts
    // as success.
    if (code != ERROR_ALREADY_EXISTS) return CodeError("mkdir", dir, code);
  }
  return {};
}

Status WriteFileAtomic(const std::filesystem::path& path,
                       std::string_view data) {
  // Every save of this path uses the same temporary name, so the lock must be held from creating
  // that file until it is renamed or deleted.
  std::lock_guard save_lock(SaveMutexFor(path));
  if (Status s = MkdirAllPrivate(path.parent_path()); !s) return s;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto create = [&] {
    // Share mode 0 keeps others from opening the temporary file while it is being written.
    return CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE file = create();
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // A temporary file left by an earlier crash may be marked read-only.
    SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    file = create();
  }
  if (file == INVALID_HANDLE_VALUE) {
    return CodeError("open", tmp, GetLastError());
  }
  Status written = WriteAll(file, data, tmp);
  // Flushing before the rename keeps the target's name from reaching disk ahead of its contents.
  if (written && !FlushFileBuffers(file)) {
    written = CodeError("sync", tmp, GetLastError());
  }
  // CloseHandle comes first in the condition so that it runs even after a failed write, whose
  // error is then kept. The handle must be closed before the rename, because it shares no delete
  // access.
  if (!CloseHandle(file) && written) {
    written = CodeError("close", tmp, GetLastError());
  }
  if (written) {
    if (const DWORD code = ReplaceWith(tmp, path); code != ERROR_SUCCESS) {
      written = Error(fmt::format("rename {} {}: {}", PathText(tmp),
                                  PathText(path), ErrorText(code)));
    }
  }
  // After any failure the temporary file is deleted, and the old file at path keeps its contents.
  if (!written) DeleteFileW(tmp.c_str());
  return written;
}

Status RemoveFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD code = GetLastError();
    // A file that is already gone counts as removed.
    if (!IsMissing(code)) return CodeError("remove", path, code);
  }
  return {};
}

Status RenameFile(const std::filesystem::path& from,
                  const std::filesystem::path& to) {
  // Unlike a save, this makes a single attempt, and its error names only the source path.
  if (!MoveFileExW(from.c_str(), to.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return CodeError("rename", from, GetLastError());
  }
  return {};
}

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path) {
  // Append-only access: every write lands at the end, as O_APPEND's do.
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return CodeError("open", path, GetLastError());
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return CodeError("stat", path, code);
  }
  return AppendFile(reinterpret_cast<intptr_t>(file), path, size.QuadPart);
}

Status AppendFile::Write(std::string_view data) {
  if (handle_ == -1) return PathError("write", path_, EBADF);
  Status written = WriteAll(AsHandle(handle_), data, path_);
  // size_ starts at the length found on opening and grows only when all of data was written; bytes
  // appended through other handles are not counted.
  if (written) size_ += static_cast<int64_t>(data.size());
  return written;
}

}  // namespace korvane
