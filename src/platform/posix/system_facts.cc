/*
 * Reads facts about the machine: distribution and kernel, memory, free disk space, processors and
 * architecture. Parsing is split from reading: ReadOSFacts passes the release file through
 * ParseOSRelease to DistributionName, and uname's release through ParseKernelRelease, so the
 * parsers can run on plain strings. None of the functions that read the system returns an error; a
 * source that cannot be read leads to a fallback, a zero, an empty string or nullopt.
 */
#include "platform/system_facts.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

#include "core/file_util.h"
#include "core/strings.h"
#include "platform/posix/system_facts_internal.h"

namespace korvane::platform {
namespace {

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// An assignment's value read as the shell would; nullopt for an unclosed
// quote.
std::optional<std::string> ShellValue(std::string_view raw) {
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\'') {
      const size_t end = raw.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      value += raw.substr(i + 1, end - i - 1);
      // Stops on the closing quote, and the loop's own ++i steps past it, so adjoining pieces
      // join: a'b c'd reads as ab cd.
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= raw.size()) return std::nullopt;
        if (raw[i] == '"') break;
        // Inside double quotes a backslash only escapes these.
        if (raw[i] == '\\' && i + 1 < raw.size() &&
            std::string_view("\"\\$`").find(raw[i + 1]) !=
                std::string_view::npos) {
          // Before any other character the backslash stays, so \n inside double quotes yields both
          // characters.
          ++i;
        }
        value += raw[i];
      }
    } else if (c == '\\' && i + 1 < raw.size()) {
      value += raw[++i];
    } else {
      value += c;
    }
  }
  return value;
}

// The number at the start of `s` (advancing past it), 0 when none; digits
// past what an int64_t holds are skipped.
int64_t TakeNumber(std::string_view& s) {
  int64_t n = 0;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    // Below 2^58 another digit cannot overflow: ten times that is about 2.9e18, under the limit of
    // 9.2e18. Later digits are still consumed, so the caller sees what follows the number.
    if (n < (int64_t{1} << 58)) n = n * 10 + (s.front() - '0');
    s.remove_prefix(1);
  }
  return n;
}

std::string ReadOSReleaseFile() {
  // The first is the administrator's, the second the vendor's default.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (Result<std::string> text = ReadFile(path)) return *std::move(text);
  }
  return "";
}

// A "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<int64_t> MeminfoBytes(std::string_view text,
                                    std::string_view key) {
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Advanced before the checks, since the continue below would otherwise read the same line
    // again.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    // The colon test keeps a key from matching a longer one that starts with it, and the size test
    // makes that index valid.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ':') {
      continue;
    }
    line = TrimSpace(line.substr(key.size() + 1));
    return TakeNumber(line) * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> vars;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !ValidKey(line.substr(0, eq))) {
      continue;
    }
    // The last well-formed assignment of a key wins; one with an unclosed quote leaves an earlier
    // value in place.
    if (std::optional<std::string> value = ShellValue(line.substr(eq + 1))) {
      vars[std::string(line.substr(0, eq))] = *std::move(value);
    }
  }
  return vars;
}

// A variable that is empty or blank counts as missing, so an empty PRETTY_NAME falls through to
// NAME.
std::string DistributionName(const std::map<std::string, std::string>& vars) {
  auto get = [&](const char* key) -> std::string {
    auto it = vars.find(key);
    return it == vars.end() ? "" : std::string(TrimSpace(it->second));
  };
  if (std::string pretty = get("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = get("NAME");
  if (name.empty()) return "Linux";
  if (std::string version = get("VERSION_ID"); !version.empty()) {
    name += " " + version;
  }
  return name;
}

// Stops at the first number not followed by a dot: "6.8-rc3" gives 6 and 8, and patch keeps its 0.
KernelVersion ParseKernelRelease(std::string_view release) {
  KernelVersion v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (int* part : parts) {
    *part = static_cast<int>(std::min<int64_t>(TakeNumber(release), INT_MAX));
    if (release.empty() || release.front() != '.') break;
    release.remove_prefix(1);
  }
  return v;
}

OSFacts ReadOSFacts() {
  OSFacts facts;
  facts.name = DistributionName(ParseOSRelease(ReadOSReleaseFile()));
  struct utsname uts {};
  if (uname(&uts) == 0) {
    facts.version = uts.release;
    const KernelVersion v = ParseKernelRelease(facts.version);
    facts.major = v.major;
    facts.minor = v.minor;
    facts.build = v.patch;
  }
  return facts;
}

MemoryFacts ReadMemoryFacts() {
  MemoryFacts facts;
  // An unreadable file becomes empty text; both lookups then fail and sysinfo supplies the
  // figures.
  const std::string meminfo = ReadFile("/proc/meminfo").value_or("");
  std::optional<int64_t> total = MeminfoBytes(meminfo, "MemTotal");
  std::optional<int64_t> available = MeminfoBytes(meminfo, "MemAvailable");
  struct sysinfo si {};
  if ((!total || !available) && sysinfo(&si) == 0) {
    const int64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
    if (!total) total = static_cast<int64_t>(si.totalram) * unit;
    // Kernels before 3.14 have no estimate; free plus buffers comes close.
    if (!available) {
      available = static_cast<int64_t>(si.freeram + si.bufferram) * unit;
    }
  }
  facts.total_bytes = total.value_or(0);
  facts.available_bytes = available.value_or(0);
  return facts;
}

std::optional<uint64_t> FreeBytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks kept for the superuser.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

int LogicalCPUs() {
  // Machines with more CPUs than a cpu_set_t holds need a larger set.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved now because CPU_FREE may change errno.
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    // EINVAL means the set is too small for the kernel's mask, so the next pass doubles it, from
    // 1024 up to 65536; a larger set cures no other error.
    if (err != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Uses Go's names for x86-64 and 64-bit ARM and returns other machine names unchanged; empty when
// uname fails.
std::string Arch() {
  struct utsname uts {};
  if (uname(&uts) != 0) return "";
  const std::string_view machine = uts.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

}  // namespace korvane::platform
