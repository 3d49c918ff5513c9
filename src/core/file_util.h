// File helpers with the program's rules: folders for the owner only, files
// readable and writable by the owner only, and whole-file saves that never
// leave a half-written file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace korvane {

// Kind of the error for a file or folder that does not exist.
inline constexpr Sentinel kNotExist{"file does not exist"};

// Go-style OS error text: "<op> <path>: <reason in lower case>", of kind
// kNotExist when errnum says the file is missing.
Error PathError(std::string_view op, const std::filesystem::path& path,
                int errnum);

// Reads the whole file. Missing file: "open PATH: no such file or
// directory", of kind kNotExist.
Result<std::string> ReadFile(const std::filesystem::path& path);

namespace file_detail {

// An open file as the system names it, with the path it was opened by and
// the size its owner keeps: closed when its owner is destroyed or assigned
// to, handed over when it moves. FileReader and AppendFile are built on it.
class SystemFile {
 protected:
  SystemFile() = default;
  SystemFile(intptr_t handle, std::filesystem::path path, int64_t size)
      : handle_(handle), path_(std::move(path)), size_(size) {}
  SystemFile(SystemFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)),
        path_(std::move(other.path_)),
        size_(std::exchange(other.size_, 0)) {}
  SystemFile& operator=(SystemFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~SystemFile() { Close(); }

  // Closes the handle if open (in the per-system file_util.cc).
  void Close();

  intptr_t handle_ = -1;  // The system's handle; -1 when closed.
  std::filesystem::path path_;
  int64_t size_ = 0;
};

}  // namespace file_detail

// A file read from its start a piece at a time, for files too large to
// hold whole; closed when the object goes. Not thread-safe; movable.
class FileReader : private file_detail::SystemFile {
 public:
  // Errors as ReadFile's: "open PATH: <reason>", of kind kNotExist when the
  // file is missing.
  static Result<FileReader> Open(const std::filesystem::path& path);

  FileReader() = default;
  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;

  // Fills the start of `buf` with the next bytes and gives how many; 0
  // only at the end of the file. Error: "read PATH: <reason>".
  Result<size_t> Read(std::span<char> buf);
  // The file's size when opened; 0 when the system does not say.
  int64_t size() const { return size_; }

 private:
  FileReader(intptr_t handle, std::filesystem::path path, int64_t size)
      : SystemFile(handle, std::move(path), size) {}
};

// Creates dir and its missing parents with access for the owner only.
Status MkdirAllPrivate(const std::filesystem::path& dir);

// Replaces the file at `path` with `data` as one step: creates the folder
// (owner only), writes "<path>.tmp" (mode 0600), flushes it to disk and
// renames it over `path`. On failure the temporary file is removed and the
// old file stays. Saves of the same path are serialised process-wide.
// Errors are the failing step's, unwrapped ("open …/settings.json.tmp:
// permission denied").
Status WriteFileAtomic(const std::filesystem::path& path,
                       std::string_view data);

// Removes the file at `path`; a file that is not there is no error.
Status RemoveFile(const std::filesystem::path& path);
// Renames `from` to `to`, replacing a file at `to`.
Status RenameFile(const std::filesystem::path& from,
                  const std::filesystem::path& to);

// A file opened for appending (created owner-only when missing), closed
// when the object goes. Writes go straight to the system: a line written
// is in the file even if the process dies the next moment. Not
// thread-safe; movable.
class AppendFile : private file_detail::SystemFile {
 public:
  // Errors: "open PATH: <reason>", "stat PATH: <reason>".
  static Result<AppendFile> Open(const std::filesystem::path& path);

  AppendFile() = default;
  AppendFile(AppendFile&&) noexcept = default;
  AppendFile& operator=(AppendFile&&) noexcept = default;

  bool is_open() const { return handle_ != -1; }
  // Bytes in the file: its size when opened plus what was written since.
  int64_t size() const { return size_; }
  // Writes all of `data` at the end. Error: "write PATH: <reason>".
  Status Write(std::string_view data);
  using SystemFile::Close;

 private:
  AppendFile(intptr_t handle, std::filesystem::path path, int64_t size)
      : SystemFile(handle, std::move(path), size) {}
};

}  // namespace korvane
