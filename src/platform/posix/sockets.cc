/*
 * Sets a listening socket's address reuse and turns a failed bind into an error built from errno.
 */
#include "platform/sockets.h"

#include <errno.h>
#include <sys/socket.h>

#include <string>

#include "core/file_util.h"

namespace korvane::platform {

void MakeListenerExclusive(SocketHandle socket) {
  int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes,
             sizeof yes);
}

void ClearSocketError() { errno = 0; }

Error ListenError(std::string_view address) {
  // A zero errno is reported as the address being in use.
  const int err = errno != 0 ? errno : EADDRINUSE;
  return PathError("listen tcp", std::string(address) + ": bind", err);
}

}  // namespace korvane::platform
