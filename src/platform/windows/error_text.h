// Texts for the system's error codes, in the Go-like form the rest of the
// program uses ("open PATH: <reason>").
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_util.h"
#include "platform/windows/wide.h"

namespace korvane::platform::windows_detail {

// The system's message for `code`, without the trailing line break and
// full stop; "error N" when it has none.
inline std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view message(buf == nullptr ? L"" : buf, buf == nullptr ? 0 : n);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' ||
          message.back() == L' ' || message.back() == L'.')) {
    message.remove_suffix(1);
  }
  std::string text = Narrow(message);
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// A path in UTF-8 whatever the program's code page.
inline std::string PathText(const std::filesystem::path& path) {
  return Narrow(path.native());
}

// "<op> <path>: <reason>", of kind kNotExist when the file or its folder
// is missing. That case reads as it does on other systems ("no such file
// or directory"), since callers and their users see the same message
// everywhere.
inline Error PathErrorFromCode(std::string_view op,
                               const std::filesystem::path& path, DWORD code) {
  const bool missing =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  std::string text = std::string(op) + " " + PathText(path) + ": " +
                     (missing ? "no such file or directory" : ErrorText(code));
  if (missing) return Error(std::move(text), kNotExist);
  return Error(std::move(text));
}

}  // namespace korvane::platform::windows_detail
