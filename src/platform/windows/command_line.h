// Command lines as Windows programs read them: one string that the C
// runtime splits into arguments by its quoting rules.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform::windows_detail {

// Appends `arg` to `line` so that the C runtime's splitting gives it back
// unchanged: in double quotes when it is empty or holds a blank or a quote,
// with backslashes doubled only where they come before a quote (or the
// closing one). `always` quotes it in any case, as a program path should
// be, since that one is read by the simpler rule of the loader.
inline void AppendArgument(std::wstring& line, std::wstring_view arg,
                           bool always = false) {
  if (!line.empty()) line += L' ';
  if (!always && !arg.empty() &&
      arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Backslashes before the closing quote would escape it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace korvane::platform::windows_detail
