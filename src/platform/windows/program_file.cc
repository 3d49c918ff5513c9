#include "platform/program_file.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "core/file_util.h"
#include "platform/windows/error_text.h"

#ifndef KORVANE_UPDATE_PLATFORM
#error "KORVANE_UPDATE_PLATFORM is set by src/platform/CMakeLists.txt"
#endif

namespace korvane::platform {

using windows_detail::PathErrorFromCode;

namespace {

// Not in every SDK's headers: the virus scanner refused the file.
constexpr DWORD kErrorVirusInfected = 225;

}  // namespace

std::string_view UpdatePlatform() { return KORVANE_UPDATE_PLATFORM; }

bool DirWritable(const std::filesystem::path& dir) {
  // Folder permissions come from ACLs, inherited rules and virtualisation;
  // trying is the only sure answer: a file made here and deleted when
  // closed, which needs the right to delete as well. The name is unique to
  // this thread.
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  const std::filesystem::path probe =
      dir / (L".korvane-write-test-" + std::to_wstring(GetCurrentProcessId()) +
             L"-" + std::to_wstring(GetCurrentThreadId()) + L".tmp");
  const HANDLE file = CreateFileW(
      probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

Status WriteFileWithModeOf(const std::filesystem::path& path,
                           std::string_view data,
                           const std::filesystem::path& /*like*/) {
  // There are no mode bits to copy: a file created here inherits the
  // folder's ACL, and one that was there keeps its own.
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return PathErrorFromCode("open", path, GetLastError());
  }
  Status done;
  while (done && !data.empty()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) {
      done = PathErrorFromCode("write", path, GetLastError());
      break;
    }
    data.remove_prefix(written);
  }
  if (done && !FlushFileBuffers(file)) {
    done = PathErrorFromCode("sync", path, GetLastError());
  }
  if (!CloseHandle(file) && done) {
    done = PathErrorFromCode("close", path, GetLastError());
  }
  return done;
}

Status RenameFile(const std::filesystem::path& from,
                  const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  const DWORD code = GetLastError();
  Error err =
      PathErrorFromCode("rename " + windows_detail::PathText(from), to, code);
  // Onto a folder the answer is also "access denied", but no program or
  // setting is in the way there.
  const DWORD to_attrs = GetFileAttributesW(to.c_str());
  if (code == ERROR_ACCESS_DENIED && to_attrs != INVALID_FILE_ATTRIBUTES &&
      (to_attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return err;
  }
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Error(err.text(), kAccessDenied);
    case kErrorVirusInfected:
      return Error(err.text(), kVirusDetected);
    default:
      return err;
  }
}

}  // namespace korvane::platform
