// Whether a standard stream is shown to a person. One implementation per
// OS.
#pragma once

#include <cstdio>

namespace korvane::platform {

// True when `stream` (stdout, stderr) writes to a terminal or console
// window rather than to a file or pipe. Thread-safe.
bool IsTerminal(std::FILE* stream);

}  // namespace korvane::platform
