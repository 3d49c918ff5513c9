#include "platform/terminal.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace korvane::platform {

bool IsTerminal(std::FILE* stream) {
  const int fd = _fileno(stream);
  // _isatty is true for any character device, NUL among them; a console
  // window is what matters, and redirecting to NUL is rare enough to show
  // progress there for nothing.
  return fd >= 0 && _isatty(fd) != 0;
}

int TerminalColumns(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return 0;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (handle == INVALID_HANDLE_VALUE ||
      !GetConsoleScreenBufferInfo(handle, &info)) {
    return 0;
  }
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace korvane::platform
