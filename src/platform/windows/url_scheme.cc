#include "platform/url_scheme.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/gofmt.h"
#include "core/windows/wide.h"
#include "platform/windows/command_line.h"

namespace korvane::platform {
namespace {

using korvane::windows_detail::ErrorText;
using korvane::windows_detail::Narrow;
using korvane::windows_detail::Widen;
using windows_detail::AppendArgument;

bool ValidScheme(std::string_view scheme) {
  auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (scheme.empty() || !alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

// Sets the string values of the key `subkey` of HKEY_CURRENT_USER, creating
// it and its missing parents. An empty value name is the key's default.
Status SetKeyValues(
    const std::wstring& subkey,
    std::initializer_list<std::pair<const wchar_t*, std::wstring>> values) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    return Errorf("create registry key HKCU\\{}: {}", Narrow(subkey),
                  ErrorText(static_cast<DWORD>(rc)));
  }
  Status done;
  for (const auto& [name, value] : values) {
    // REG_SZ data counts its bytes, the terminating null among them.
    rc = RegSetValueExW(
        key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) {
      done = Errorf("set registry value HKCU\\{}\\{}: {}", Narrow(subkey),
                    *name == L'\0' ? "(default)" : Narrow(name),
                    ErrorText(static_cast<DWORD>(rc)));
      break;
    }
  }
  RegCloseKey(key);
  return done;
}

}  // namespace

bool HasDesktopSession() { return true; }

Status OpenWithDesktop(const std::filesystem::path& file) {
  // Values above 32 mean success; the others are error codes.
  const INT_PTR result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.wstring().c_str(), nullptr, nullptr,
                    SW_SHOWNORMAL));
  if (result > 32) return OkStatus();
  return Error("open " + file.string() + ": " +
               ErrorText(static_cast<DWORD>(result)));
}

Status RegisterURLScheme(const URLSchemeHandler& handler) {
  if (!ValidScheme(handler.scheme)) {
    return Errorf("invalid URL scheme {}", Quote(handler.scheme));
  }
  if (handler.command.empty() || handler.command[0].empty()) {
    return Errorf("no program to handle {}://", handler.scheme);
  }
  // The shell puts the link where "%1" stands, as one argument.
  std::wstring command;
  AppendArgument(command, Widen(handler.command[0]), /*always=*/true);
  for (size_t i = 1; i < handler.command.size(); ++i) {
    AppendArgument(command, Widen(handler.command[i]));
  }
  command += L" \"%1\"";

  // Per-user classes override the machine's, and need no administrator.
  const std::wstring root = L"Software\\Classes\\" + Widen(handler.scheme);
  // The command first: the "URL Protocol" value is what makes browsers
  // offer the scheme, and it should not point at nothing.
  if (Status s =
          SetKeyValues(root + L"\\shell\\open\\command", {{L"", command}});
      !s) {
    return s;
  }
  if (Status s =
          SetKeyValues(root + L"\\DefaultIcon",
                       {{L"", L"\"" + Widen(handler.command[0]) + L"\",0"}});
      !s) {
    return s;
  }
  return SetKeyValues(
      root, {{L"", L"URL:" + Widen(handler.title)}, {L"URL Protocol", L""}});
}

}  // namespace korvane::platform
