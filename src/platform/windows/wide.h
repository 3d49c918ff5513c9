// UTF-8 to UTF-16 and back, for the system's wide-character calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace korvane::platform::windows_detail {

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring Widen(std::string_view text) {
  // The conversion calls fail on a length of zero, so empty text is answered before them.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With no buffer, this call only counts the UTF-16 units needed. The length is explicit, so no
  // terminating null is counted: the two bytes of "é" give 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

// Unpaired surrogates become U+FFFD.
inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Counts bytes first, as Widen counts units: L"é" gives 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace korvane::platform::windows_detail
