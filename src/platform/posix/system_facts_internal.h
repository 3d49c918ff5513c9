// The system facts' pieces that work on text.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvane::platform {

// The variables of an os-release file: KEY=value lines whose value may be
// in double quotes (with '\' escaping '"', '\', '$' and '`') or in single
// quotes. Comments, blank lines and malformed lines are skipped.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);

// The distribution's name from those variables: PRETTY_NAME, else NAME
// with VERSION_ID after it, else "Linux".
std::string DistributionName(const std::map<std::string, std::string>& vars);

// The first three numbers of a kernel release ("6.1.0-18-amd64" -> 6, 1,
// 0); missing ones are 0.
struct KernelVersion {
  int major = 0, minor = 0, patch = 0;
};
KernelVersion ParseKernelRelease(std::string_view release);

}  // namespace korvane::platform
