// Shared by the CNG-backed files of this folder: the system's headers,
// algorithm providers and the text of a failure.
#pragma once

#include <windows.h>
// After windows.h, which these build on.
#include <bcrypt.h>
#include <fmt/format.h>
#include <wincrypt.h>
#include <winternl.h>

#include <string>

#include "core/windows/wide.h"

namespace korvane::crypto::cng_detail {

// An algorithm provider, opened once for the whole process and never
// closed: CNG lets every thread use one provider handle at once. `status`
// says why it could not be opened when `handle` is null.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

inline Provider OpenProvider(const wchar_t* algorithm, ULONG flags) {
  Provider p;
  p.status = BCryptOpenAlgorithmProvider(&p.handle, algorithm, nullptr, flags);
  if (!BCRYPT_SUCCESS(p.status)) p.handle = nullptr;
  return p;
}

// The system's text for a CNG status, with its code:
// "The parameter is incorrect. (0xc000000d)".
inline std::string StatusText(NTSTATUS status) {
  const std::string code =
      fmt::format("{:#010x}", static_cast<unsigned long>(status));
  const ULONG error = RtlNtStatusToDosError(status);
  if (error == ERROR_MR_MID_NOT_FOUND) return "status " + code;
  return windows_detail::ErrorText(error) + " (" + code + ")";
}

// CNG takes input through non-const pointers that it only reads.
inline PUCHAR InputBytes(const void* data) {
  return static_cast<PUCHAR>(const_cast<void*>(data));
}

}  // namespace korvane::crypto::cng_detail
