#include "platform/terminal.h"

#include <io.h>
#include <stdio.h>

namespace korvane::platform {

bool IsTerminal(std::FILE* stream) {
  const int fd = _fileno(stream);
  // _isatty is true for any character device, NUL among them; a console
  // window is what matters, and redirecting to NUL is rare enough to show
  // progress there for nothing.
  return fd >= 0 && _isatty(fd) != 0;
}

}  // namespace korvane::platform
