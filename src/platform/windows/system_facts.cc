#include "platform/system_facts.h"

#include <windows.h>

#include <bit>

namespace korvane::platform {

OSFacts ReadOSFacts() {
  OSFacts facts;
  facts.windows = true;
  // GetVersionExW answers with the version the program's manifest claims
  // to support; RtlGetVersion tells the truth. ntdll is in every process.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return facts;
  const auto get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return facts;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (get_version(&info) != 0) return facts;
  facts.major = static_cast<int>(info.dwMajorVersion);
  facts.minor = static_cast<int>(info.dwMinorVersion);
  facts.build = static_cast<int>(info.dwBuildNumber);
  return facts;
}

MemoryFacts ReadMemoryFacts() {
  MemoryFacts facts;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status)) {
    facts.total_bytes = static_cast<int64_t>(status.ullTotalPhys);
    facts.available_bytes = static_cast<int64_t>(status.ullAvailPhys);
  }
  return facts;
}

std::optional<uint64_t> FreeBytes(const std::filesystem::path& dir) {
  // The call accepts any folder on the drive, but a folder that is not
  // there should not answer for the drive.
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::nullopt;
  }
  // The first figure honours the user's disk quota, unlike the total free.
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(available.QuadPart);
}

int LogicalCPUs() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask,
                             &system_mask) &&
      process_mask != 0) {
    return std::popcount(static_cast<uintptr_t>(process_mask));
  }
  // A process spread over several processor groups has no single mask;
  // count every logical processor then.
  const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return static_cast<int>(all);
}

std::string Arch() {
  SYSTEM_INFO info{};
  // The native call: a 64-bit system running this build under emulation
  // still says what it is.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "amd64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "ia64";
    default:
      return "unknown";
  }
}

}  // namespace korvane::platform
