/*
 * Sets up exclusive use of a listener's address and words a failed listen from the calling
 * thread's Winsock error.
 */
#include "platform/sockets.h"

#include <fmt/format.h>
#include <winsock2.h>

#include "core/windows/wide.h"

namespace korvane::platform {

void MakeListenerExclusive(SocketHandle socket) {
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}

void ClearSocketError() { WSASetLastError(0); }

Error ListenError(std::string_view address) {
  const int err = WSAGetLastError();
  // Zero, as ClearSocketError leaves it, is reported as the address being in use.
  const DWORD code = static_cast<DWORD>(err != 0 ? err : WSAEADDRINUSE);
  return Error(fmt::format("listen tcp {}: bind: {}", address,
                           windows_detail::ErrorText(code)));
}

}  // namespace korvane::platform
