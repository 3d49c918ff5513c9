/*
 * Checks the report mostly with hand-built Info values, so the limits and texts are tested without
 * depending on the machine. The Windows and Linux helpers fill in just the system fields; each
 * test then sets the memory and disk figures it needs and compares whole rows or exact JSON. One
 * test at the end calls collect for real and can therefore check only loose bounds.
 */
#include "sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"
#include "testing/temp_dir.h"

namespace korvane::sysinfo {
namespace {

// Copies of the hints, as the ones in the implementation have internal linkage. They are compared
// in full, so a reworded hint fails here until both are changed.
constexpr char kWebViewHint[] =
    "Korvane needs the Edge WebView2 runtime, which is not available on this "
    "version of Windows.";
constexpr char kLowMemoryHint[] =
    "Free memory is low. Tally and the connector both hold large XML "
    "responses while syncing; close other applications if syncs are slow.";
constexpr char kDiskHint[] =
    "The connector needs room for its settings, sync state and diagnostic "
    "logs.";

std::string Json(const Requirement& r) {
  std::string out;
  JsonWriter w(&out);
  WriteJson(w, r);
  return out;
}

// Builds the name and version the way collect does, with the name taken from windowsName, so a
// wrong name there also shows up in the system row.
Info Windows(int major, int minor, int build) {
  Info info;
  info.IsWindows = true;
  info.OSMajor = major;
  info.OSMinor = minor;
  info.OSBuild = build;
  info.OSName = windowsName(major, minor, build);
  info.OSVersion = std::to_string(major) + "." + std::to_string(minor) +
                   " build " + std::to_string(build);
  return info;
}

// IsWindows stays false, which picks the Linux row. The version numbers stay 0, since that row
// reads only the two strings.
Info Linux(std::string name, std::string release) {
  Info info;
  info.OSName = std::move(name);
  info.OSVersion = std::move(release);
  return info;
}

TEST(RequirementsTest, OperatingSystemRow) {
  // Windows with nothing else read: the major stays 0, and the row must say "unknown" and still
  // count as met.
  Info unknown_windows;
  unknown_windows.IsWindows = true;
  Info windows_name_only = Windows(10, 0, 19045);
  // Without a version the row shows the bare name, with no empty brackets; the major is still 10,
  // so it is met.
  windows_name_only.OSVersion.clear();
  const struct {
    const char* name;
    Info info;
    const char* row;
    const char* found;
    bool ok;
    const char* hint;
  } cases[] = {
      {"windows 11", Windows(10, 0, 22631), "Windows 10 or above",
       "Windows 11 (10.0 build 22631)", true, ""},
      {"windows 8.1", Windows(6, 3, 9600), "Windows 10 or above",
       "Windows 8.1 (6.3 build 9600)", false, kWebViewHint},
      {"windows name only", windows_name_only, "Windows 10 or above",
       "Windows 10", true, ""},
      {"windows unknown", unknown_windows, "Windows 10 or above", "unknown",
       true, ""},
      {"linux", Linux("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
       "Linux (any distribution)",
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)", true, ""},
      {"linux without kernel", Linux("Alpine 3.19.1", ""),
       "Linux (any distribution)", "Alpine 3.19.1", true, ""},
      {"linux unknown", Linux("", ""), "Linux (any distribution)", "unknown",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Requirement> rows = Requirements(c.info);
    // Fatal on purpose: the lines below index the rows, which would be undefined on a shorter
    // vector.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Name, c.row);
    EXPECT_EQ(rows[0].Found, c.found);
    EXPECT_EQ(rows[0].OK, c.ok);
    EXPECT_FALSE(rows[0].Warn);
    EXPECT_EQ(rows[0].Hint, c.hint);
  }
}

TEST(RequirementsTest, JsonForThePage) {
  Info info = Windows(10, 0, 22631);
  info.TotalRAMMB = 8192;
  info.AvailRAMMB = 3000;
  info.DiskFreeMB = 51200;
  info.Arch = "amd64";
  info.CPUCores = 8;
  std::string out;
  JsonWriter w(&out);
  WriteJson(w, info);
  // The exact text pins the key names and their order, and shows that IsWindows is not sent.
  EXPECT_EQ(out,
            R"({"osName":"Windows 11","osVersion":"10.0 build 22631",)"
            R"("osMajor":10,"osMinor":0,"osBuild":22631,"totalRamMb":8192,)"
            R"("availRamMb":3000,"diskFreeMb":51200,"arch":"amd64",)"
            R"("cpuCores":8})");

  // The hint is left out when empty.
  EXPECT_EQ(Json({"R", "x", true, false, ""}),
            R"({"name":"R","found":"x","ok":true,"warn":false})");
  // The braces fill Requirement in declaration order: name, found, ok, warn, hint. Swapping the
  // two bools in the struct would still compile, but this case, where both are true, would not
  // notice.
  EXPECT_EQ(Json({"R", "x", true, true, "h"}),
            R"({"name":"R","found":"x","ok":true,"warn":true,"hint":"h"})");
}

// Each case sits on or near a limit. A total of 4095 prints as 4.0 GB yet fails by one MiB. Free
// memory of 0 drops the "free" part and gives no warning, while 100 free under a total of 3000
// gives none because the row has already failed. A disk of 1 MiB is a known value and fails; 0 and
// -1 are unknown and pass.
TEST(RequirementsTest, MemoryAndDiskRows) {
  const struct {
    int64_t total, avail, disk;
    const char* memory_found;
    bool memory_ok, memory_warn;
    const char* memory_hint;
    const char* disk_found;
    bool disk_ok;
    const char* disk_hint;
  } cases[] = {
      {4095, 2048, 500, "4.0 GB installed, 2.0 GB free", false, false, "",
       "0.5 GB free", true, ""},
      {4096, 511, 499, "4.0 GB installed, 0.5 GB free", true, true,
       kLowMemoryHint, "0.5 GB free", false, kDiskHint},
      {4096, 512, 102400, "4.0 GB installed, 0.5 GB free", true, false, "",
       "100.0 GB free", true, ""},
      {16000, 0, 1, "15.6 GB installed", true, false, "", "0.0 GB free", false,
       kDiskHint},
      {3000, 100, 0, "2.9 GB installed, 0.1 GB free", false, false, "",
       "unknown", true, ""},
      {0, 100, -1, "unknown", true, false, "", "unknown", true, ""},
  };
  for (const auto& c : cases) {
    // The cases have no names, so a failure is labelled with its input figures.
    SCOPED_TRACE(::testing::Message() << c.total << "/" << c.avail << " MiB, "
                                      << c.disk << " MiB disk");
    Info info = Linux("X", "1.0");
    info.TotalRAMMB = c.total;
    info.AvailRAMMB = c.avail;
    info.DiskFreeMB = c.disk;
    const std::vector<Requirement> rows = Requirements(info);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].Name, "4 GB RAM minimum, 8 GB recommended");
    EXPECT_EQ(rows[1].Found, c.memory_found);
    EXPECT_EQ(rows[1].OK, c.memory_ok);
    EXPECT_EQ(rows[1].Warn, c.memory_warn);
    EXPECT_EQ(rows[1].Hint, c.memory_hint);
    EXPECT_EQ(rows[2].Name, "500 MB free disk space");
    EXPECT_EQ(rows[2].Found, c.disk_found);
    EXPECT_EQ(rows[2].OK, c.disk_ok);
    EXPECT_FALSE(rows[2].Warn);
    EXPECT_EQ(rows[2].Hint, c.disk_hint);
  }
}

// Covers both sides of build 22000. Versions 6.0 and 11.0 have no name of their own and fall back
// to the numbers; 11.0 shows that major 10 is matched exactly.
TEST(RequirementsTest, WindowsNames) {
  const struct {
    int major, minor, build;
    const char* name;
  } cases[] = {
      {10, 0, 22631, "Windows 11"},  {10, 0, 22000, "Windows 11"},
      {10, 0, 21999, "Windows 10"},  {6, 3, 9600, "Windows 8.1"},
      {6, 2, 9200, "Windows 8"},     {6, 1, 7601, "Windows 7"},
      {6, 0, 6002, "Windows (6.0)"}, {11, 0, 30000, "Windows (11.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsName(c.major, c.minor, c.build), c.name);
  }
}

TEST(CollectTest, DescribesThisMachine) {
  korvane::testing::TempDir tmp;
  // The settings folder need not exist yet.
  const Info info = collect(tmp.path() / "not" / "yet");
  EXPECT_FALSE(info.OSName.empty());
  EXPECT_FALSE(info.OSVersion.empty());
  EXPECT_GT(info.OSMajor, 0);
  EXPECT_GT(info.TotalRAMMB, 0);
  // Holds after rounding too, as both figures are divided by the same MiB and rounded down.
  EXPECT_GE(info.TotalRAMMB, info.AvailRAMMB);
  // Neither "not" nor "yet" is created here, so the figure comes from climbing to a parent that
  // exists.
  EXPECT_GT(info.DiskFreeMB, 0);
  EXPECT_GT(info.CPUCores, 0);
  EXPECT_FALSE(info.Arch.empty());
  // An empty path gives 0, the mark for unknown, and not the free space of the current folder.
  EXPECT_EQ(collect("").DiskFreeMB, 0);
}

}  // namespace
}  // namespace korvane::sysinfo
