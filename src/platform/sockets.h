// Listening sockets: the options and errors that differ between systems.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace korvane::platform {

// A socket as the system names it: a descriptor (int) on POSIX, a SOCKET
// on Windows; both fit.
using SocketHandle = std::uintptr_t;

// Sets a socket that is about to listen so that a port another listener
// holds is refused, never shared (POSIX: SO_REUSEADDR alone, which lets a
// port in TIME_WAIT be taken again but not a live one; Windows:
// SO_EXCLUSIVEADDRUSE, since its SO_REUSEADDR would share a live port).
void MakeListenerExclusive(SocketHandle socket);

// Forgets this thread's last socket error, before calls whose failure
// ListenError reports.
void ClearSocketError();

// "listen tcp ADDRESS: bind: REASON" for the last failed socket call on
// this thread; the reason is "address already in use" (or the system's
// words for it) when the system kept none.
Error ListenError(std::string_view address);

}  // namespace korvane::platform
