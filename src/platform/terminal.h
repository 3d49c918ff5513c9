// Whether a standard stream is shown to a person, and how wide. One
// implementation per OS.
#pragma once

#include <cstdio>

namespace korvane::platform {

// True when `stream` (stdout, stderr) writes to a terminal or console
// window rather than to a file or pipe. Thread-safe.
bool IsTerminal(std::FILE* stream);

// The width in characters of the terminal or console window `stream`
// writes to; 0 when it writes elsewhere or the system does not say.
// Thread-safe.
int TerminalColumns(std::FILE* stream);

}  // namespace korvane::platform
