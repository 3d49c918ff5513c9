// Errors about a path from a Windows error code, in the Go-like form the
// rest of the program uses ("open PATH: <reason>").
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_util.h"
#include "core/windows/wide.h"

namespace korvane::platform::windows_detail {

using korvane::windows_detail::ErrorText;
using korvane::windows_detail::Narrow;
using korvane::windows_detail::Widen;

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
