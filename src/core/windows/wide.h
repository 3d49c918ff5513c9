// UTF-8 and UTF-16 texts for the Windows API, and the text of a Windows
// error code. Internal to the Windows implementations of core and platform.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace korvane::windows_detail {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD. Meant for names,
// paths and messages, far below the 2 GiB the API's int lengths allow.
inline std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int in = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data(), n);
  return out;
}

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int in = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), in, out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The system's text for a Windows error code (a GetLastError value or an
// HRESULT), in UTF-8 without the line break it ends with; "Windows error N"
// when the system has no text for it.
inline std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view text(buf, buf != nullptr ? n : 0);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                           text.back() == L' ' || text.back() == L'\t')) {
    text.remove_suffix(1);
  }
  std::string out = Narrow(text);
  if (buf != nullptr) LocalFree(buf);
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

}  // namespace korvane::windows_detail
