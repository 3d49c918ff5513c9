// The system requirements report of the console's System screen: what this
// machine is, and whether it meets the connector's needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {
class JsonWriter;
}

namespace korvane::sysinfo {

// Facts about the machine; 0 or empty where unknown.
struct Info {
  // Windows: the friendly name (windowsName) and "10.0 build 22631".
  // Elsewhere: the distribution and the kernel release.
  std::string OSName;
  std::string OSVersion;
  // Windows: major, minor, build. Elsewhere: the kernel's numbers.
  int OSMajor = 0;
  int OSMinor = 0;
  int OSBuild = 0;
  // Physical memory installed and available, in MiB (rounded down).
  int64_t TotalRAMMB = 0;
  int64_t AvailRAMMB = 0;
  // Free space for this user where the settings live, in MiB.
  int64_t DiskFreeMB = 0;
  std::string Arch;  // "amd64", "arm64", ...
  int CPUCores = 0;  // Logical processors this process may use.
  // Whether the OS fields describe Windows. Not sent to the page.
  bool IsWindows = false;
};

// One row of the report.
struct Requirement {
  std::string Name;   // The requirement.
  std::string Found;  // What the machine has.
  bool OK = false;    // Met.
  bool Warn = false;  // Met, but worth a warning.
  std::string Hint;   // Advice; may be empty.
};

// Gathers the facts; never fails. `settings_dir` is the folder of the
// settings file, whose file system's free space is reported (or that of its
// nearest existing parent, before the folder is made). Blocks briefly on
// reads of system files.
Info collect(const std::filesystem::path& settings_dir);

// The three rows, in this order: operating system, memory, disk space.
// Unknown values read "unknown" and count as met.
std::vector<Requirement> Requirements(const Info& info);

// The friendly name of a Windows version: "Windows 11", "Windows 10",
// "Windows 8.1", "Windows 8", "Windows 7", else "Windows (major.minor)".
std::string windowsName(int major, int minor, int build);

// The page's JSON objects: Info with keys "osName", "osVersion", "osMajor",
// "osMinor", "osBuild", "totalRamMb", "availRamMb", "diskFreeMb", "arch",
// "cpuCores"; Requirement with "name", "found", "ok", "warn", and "hint"
// when not empty.
void WriteJson(JsonWriter& w, const Info& info);
void WriteJson(JsonWriter& w, const Requirement& r);

}  // namespace korvane::sysinfo
