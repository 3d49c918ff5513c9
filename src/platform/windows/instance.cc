#include "platform/instance.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "core/log.h"
#include "core/windows/wide.h"

namespace korvane::platform {
namespace {

// "Local\" puts the name in this logon session's namespace.
constexpr wchar_t kMutexName[] = L"Local\\KorvaneConnector.SingleInstance";

}  // namespace

// The fallback folder is for systems whose lock is a file; a named mutex
// needs no folder.
SingleInstance AcquireSingleInstance(const std::filesystem::path&) {
  // The mutex's existence is the lock: no one waits on it, so it is created
  // unowned, and it goes when its last handle closes, that is when the
  // holder releases it or ends. The handle is not inheritable, so programs
  // this process starts do not keep the lock alive.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  const DWORD err = GetLastError();
  if (mutex != nullptr && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return {false, [] {}};
  }
  if (mutex == nullptr) {
    // Access is denied when the mutex exists and was made by a copy running
    // under another account in this session: another holder all the same.
    if (err == ERROR_ACCESS_DENIED) return {false, [] {}};
    Logf(
        "connector: running without the single-instance lock: "
        "create mutex {}: {}",
        korvane::windows_detail::Narrow(kMutexName),
        korvane::windows_detail::ErrorText(err));
    return {true, [] {}};
  }
  auto held = std::make_shared<std::atomic<HANDLE>>(mutex);
  return {true, [held] {
            if (HANDLE h = held->exchange(nullptr); h != nullptr) {
              CloseHandle(h);
            }
          }};
}

}  // namespace korvane::platform
