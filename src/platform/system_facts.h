// Facts about this machine for the system report. One implementation per
// OS; every function answers without failing, leaving what it cannot learn
// at zero or empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::platform {

struct OSFacts {
  // The system's name: on Windows empty (the caller names it from the
  // version numbers); elsewhere the distribution ("Debian GNU/Linux 12
  // (bookworm)"), or "Linux" when it does not say.
  std::string name;
  // Windows: empty. Elsewhere the kernel release ("6.1.0-18-amd64"), empty
  // when unknown.
  std::string version;
  // Windows: major, minor and build. Elsewhere the kernel's first three
  // version numbers. 0 when unknown.
  int major = 0;
  int minor = 0;
  int build = 0;
  bool windows = false;
};
OSFacts ReadOSFacts();

struct MemoryFacts {
  // Physical memory installed, and available for new work without
  // swapping; 0 when unknown.
  int64_t total_bytes = 0;
  int64_t available_bytes = 0;
};
MemoryFacts ReadMemoryFacts();

// Bytes free for this user on the file system (drive) holding `dir`;
// nullopt when that cannot be read, as for a folder that does not exist.
std::optional<uint64_t> FreeBytes(const std::filesystem::path& dir);

// Logical processors this process may run on (its affinity); 0 when
// unknown.
int LogicalCPUs();

// The processor architecture in Go's spelling: "amd64", "arm64", or the
// system's own name for others.
std::string Arch();

}  // namespace korvane::platform
