/*
 * Finds out through a stdio stream's descriptor whether it is a terminal and how wide.
 */
#include "platform/terminal.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvane::platform {

bool IsTerminal(std::FILE* stream) {
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

int TerminalColumns(std::FILE* stream) {
  const int fd = fileno(stream);
  struct winsize size {};
  // 0 means the width is unknown.
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace korvane::platform
