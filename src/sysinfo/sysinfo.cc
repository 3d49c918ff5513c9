/*
 * Turns platform readings into an Info, then an Info into report rows and JSON. The collect
 * function is the one part that reads the machine; Requirements judges whatever Info it is handed,
 * so made-up values work as well as real ones. The two halves share a convention instead of state:
 * a number of 0 or less, or an empty string, means unknown, and an unknown fact never fails a row.
 */
#include "sysinfo/sysinfo.h"

#include <fmt/format.h>

#include <system_error>

#include "core/json_writer.h"
#include "platform/system_facts.h"

namespace korvane::sysinfo {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Thresholds in MiB.
constexpr int64_t kMinTotalRAM = 4096;
constexpr int64_t kLowAvailRAM = 512;
constexpr int64_t kMinDiskFree = 500;

// The unit test keeps its own copy of these three hints, so a change of wording has to be made
// there too.
constexpr char kWebViewHint[] =
    "Korvane needs the Edge WebView2 runtime, which is not available on this "
    "version of Windows.";
constexpr char kLowMemoryHint[] =
    "Free memory is low. Tally and the connector both hold large XML "
    "responses while syncing; close other applications if syncs are slow.";
constexpr char kDiskHint[] =
    "The connector needs room for its settings, sync state and diagnostic "
    "logs.";

// For display only: limits are compared in whole MiB. Both 499 and 500 print as "0.5", yet only
// 500 meets the disk limit.
std::string GB(int64_t mib) {
  return fmt::format("{:.1f}", static_cast<double>(mib) / 1024);
}

void CollectOS(Info& info) {
  const platform::OSFacts os = platform::ReadOSFacts();
  info.IsWindows = os.windows;
  info.OSMajor = os.major;
  info.OSMinor = os.minor;
  info.OSBuild = os.build;
  if (!os.windows) {
    info.OSName = os.name;
    info.OSVersion = os.version;
  } else if (os.major > 0) {
    // A major of 0 skips this branch and leaves both strings empty, so the row reads "unknown" and
    // not "Windows (0.0)".
    info.OSName = windowsName(os.major, os.minor, os.build);
    info.OSVersion =
        fmt::format("{}.{} build {}", os.major, os.minor, os.build);
  }
}

// The free space where the settings will be, once their folder is made.
int64_t DiskFreeMB(const std::filesystem::path& settings_dir) {
  if (settings_dir.empty()) return 0;
  std::error_code ec;
  // Made absolute first, so that the climb below has parents to go through; a bare relative name
  // would run out at once.
  std::filesystem::path dir = std::filesystem::absolute(settings_dir, ec);
  if (ec) return 0;
  // Climbs to the nearest folder that exists: with only /a present, /a/b/c takes two steps. The
  // root is its own parent, so without the has_relative_path test a root that cannot be read would
  // loop forever. The error code keeps exists from throwing.
  while (!std::filesystem::exists(dir, ec) && dir.has_relative_path()) {
    dir = dir.parent_path();
  }
  const std::optional<uint64_t> free = platform::FreeBytes(dir);
  return free ? static_cast<int64_t>(*free / kMiB) : 0;
}

Requirement OSRequirement(const Info& info) {
  if (info.IsWindows) {
    Requirement r{"Windows 10 or above"};
    if (info.OSName.empty()) {
      r.Found = "unknown";
    } else if (info.OSVersion.empty()) {
      r.Found = info.OSName;
    } else {
      r.Found = fmt::format("{} ({})", info.OSName, info.OSVersion);
    }
    // A major of 0 or less is an unread version, which counts as met.
    r.OK = info.OSMajor >= 10 || info.OSMajor <= 0;
    if (!r.OK) r.Hint = kWebViewHint;
    return r;
  }
  // Any distribution will do; the row says which one this is.
  Requirement r{"Linux (any distribution)"};
  r.OK = true;
  if (!info.OSName.empty() && !info.OSVersion.empty()) {
    r.Found = fmt::format("{} (kernel {})", info.OSName, info.OSVersion);
  } else if (!info.OSName.empty()) {
    r.Found = info.OSName;
  } else if (!info.OSVersion.empty()) {
    r.Found = fmt::format("kernel {}", info.OSVersion);
  } else {
    r.Found = "unknown";
  }
  return r;
}

Requirement MemoryRequirement(const Info& info) {
  Requirement r{"4 GB RAM minimum, 8 GB recommended"};
  // Without a total the free figure is not shown either, even if it is known.
  if (info.TotalRAMMB <= 0) {
    r.Found = "unknown";
    r.OK = true;
    return r;
  }
  r.Found = GB(info.TotalRAMMB) + " GB installed";
  if (info.AvailRAMMB >= 1) r.Found += ", " + GB(info.AvailRAMMB) + " GB free";
  r.OK = info.TotalRAMMB >= kMinTotalRAM;
  // Warns only on a row that is met: 4096 total with 511 free warns, 512 free does not, and 3000
  // total with 100 free simply fails without a hint.
  r.Warn = r.OK && info.AvailRAMMB >= 1 && info.AvailRAMMB < kLowAvailRAM;
  if (r.Warn) r.Hint = kLowMemoryHint;
  return r;
}

Requirement DiskRequirement(const Info& info) {
  Requirement r{"500 MB free disk space"};
  if (info.DiskFreeMB <= 0) {
    r.Found = "unknown";
    r.OK = true;
    return r;
  }
  r.Found = GB(info.DiskFreeMB) + " GB free";
  r.OK = info.DiskFreeMB >= kMinDiskFree;
  if (!r.OK) r.Hint = kDiskHint;
  return r;
}

}  // namespace

Info collect(const std::filesystem::path& settings_dir) {
  Info info;
  CollectOS(info);
  const platform::MemoryFacts mem = platform::ReadMemoryFacts();
  // Whole MiB, rounded down before any limit is applied, so a little under 4096 MiB becomes 4095
  // and misses the minimum.
  info.TotalRAMMB = mem.total_bytes / kMiB;
  info.AvailRAMMB = mem.available_bytes / kMiB;
  info.DiskFreeMB = DiskFreeMB(settings_dir);
  info.Arch = platform::Arch();
  info.CPUCores = platform::LogicalCPUs();
  return info;
}

std::vector<Requirement> Requirements(const Info& info) {
  return {OSRequirement(info), MemoryRequirement(info), DiskRequirement(info)};
}

std::string windowsName(int major, int minor, int build) {
  // Windows 11 still reports major 10, so the build decides and must be tested first: 22000 is
  // Windows 11, 21999 falls through to Windows 10.
  if (major == 10 && build >= 22000) return "Windows 11";
  if (major == 10) return "Windows 10";
  if (major == 6 && minor == 3) return "Windows 8.1";
  if (major == 6 && minor == 2) return "Windows 8";
  if (major == 6 && minor == 1) return "Windows 7";
  return fmt::format("Windows ({}.{})", major, minor);
}

// The keys are spelled out here, apart from the member names, so renaming a member leaves the
// page's JSON as it is.
void WriteJson(JsonWriter& w, const Info& info) {
  w.BeginObject();
  w.Field("osName", info.OSName);
  w.Field("osVersion", info.OSVersion);
  w.Field("osMajor", info.OSMajor);
  w.Field("osMinor", info.OSMinor);
  w.Field("osBuild", info.OSBuild);
  w.Field("totalRamMb", info.TotalRAMMB);
  w.Field("availRamMb", info.AvailRAMMB);
  w.Field("diskFreeMb", info.DiskFreeMB);
  w.Field("arch", info.Arch);
  w.Field("cpuCores", info.CPUCores);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Requirement& r) {
  w.BeginObject();
  w.Field("name", r.Name);
  w.Field("found", r.Found);
  w.Field("ok", r.OK);
  w.Field("warn", r.Warn);
  w.FieldOmitEmpty("hint", r.Hint);
  w.EndObject();
}

}  // namespace korvane::sysinfo
