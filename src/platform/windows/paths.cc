#include "platform/paths.h"

#include <windows.h>
// After windows.h, which these need.
#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "core/windows/wide.h"

namespace korvane::platform {

namespace {

using korvane::windows_detail::ErrorText;

// FOLDERID_RoamingAppData, spelt out so that the GUID library need not be
// linked for one constant.
constexpr GUID kRoamingAppData = {
    0x3EB685DB,
    0x65F9,
    0x4CF6,
    {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

}  // namespace

Result<std::filesystem::path> UserConfigDir() {
  wchar_t* dir = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(kRoamingAppData, 0, nullptr, &dir);
  // The buffer is the caller's to free even when the call fails.
  std::wstring path = SUCCEEDED(hr) && dir != nullptr ? dir : L"";
  CoTaskMemFree(dir);
  if (FAILED(hr)) {
    return Errorf("roaming application-data folder: {}",
                  ErrorText(static_cast<DWORD>(hr)));
  }
  if (path.empty()) return Error("roaming application-data folder is unknown");
  return std::filesystem::path(std::move(path));
}

Result<std::filesystem::path> ExecutablePath() {
  // The result is cut to the buffer without saying so on every version, so
  // a full buffer means a larger one is needed. Paths are at most 32767
  // characters long.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buf.size());
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) {
      return Errorf("executable path: {}", ErrorText(GetLastError()));
    }
    if (n < size) {
      buf.resize(n);
      return std::filesystem::path(std::move(buf));
    }
    if (buf.size() > 32768) {
      return Error("executable path: longer than a path can be");
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> HostName() {
  // The DNS host name without the domain, as gethostname gives elsewhere.
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return Errorf("hostname: {}", ErrorText(GetLastError()));
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
    return Errorf("hostname: {}", ErrorText(GetLastError()));
  }
  buf.resize(size);  // Now the length without the terminating null.
  return korvane::windows_detail::Narrow(buf);
}

}  // namespace korvane::platform
