#include "platform/terminal.h"

#include <stdio.h>
#include <unistd.h>

namespace korvane::platform {

bool IsTerminal(std::FILE* stream) {
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

}  // namespace korvane::platform
