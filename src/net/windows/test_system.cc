/*
 * Gives tests loopback TCP sockets through Winsock, and environment variables through the
 * wide-character Windows calls. Winsock has to be started before any socket is made, so
 * ListenLoopback and StartConnect both do that first; the other socket functions work on sockets
 * that came from them or from Accept. The caller ends each socket with Close.
 */
#include "net/test_system.h"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>
// After winsock2.h, so that windows.h does not bring in the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "core/windows/wide.h"

namespace korvane::net::test_system {
namespace {

void WinsockInit() {
  static std::once_flag once;
  // Tests may open sockets from several threads; call_once makes the later ones wait until the
  // startup has finished.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

SOCKET Sock(Socket s) { return static_cast<SOCKET>(s); }

Socket Wrap(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

}  // namespace

Socket ListenLoopback(int backlog, int& port) {
  WinsockInit();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = Loopback(0);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      listen(s, backlog) != 0) {
    closesocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return Wrap(s);
}

Socket Accept(Socket listener) {
  return Wrap(accept(Sock(listener), nullptr, nullptr));
}

std::ptrdiff_t Receive(Socket s, char* buf, size_t size) {
  // recv takes an int length, so a size_t above INT_MAX would not fit; the cap of 1 GiB only makes
  // a read shorter.
  return recv(Sock(s), buf, static_cast<int>(std::min<size_t>(size, 1 << 30)),
              0);
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    const int n =
        send(Sock(s), data.data(),
             static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Shutdown(Socket s) { shutdown(Sock(s), SD_BOTH); }

void Close(Socket s) { closesocket(Sock(s)); }

Socket StartConnect(int port) {
  WinsockInit();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long nonblocking = 1;
  // Set before connect, which would otherwise wait for the connection to be made or refused.
  ioctlsocket(s, FIONBIO, &nonblocking);
  const sockaddr_in addr = Loopback(port);
  (void)connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return Wrap(s);
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wide = korvane::windows_detail::Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    // A variable set to the empty string also gives 0, so the error code alone tells it from an
    // unset one; clearing it first keeps an old ERROR_ENVVAR_NOT_FOUND from being misread.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // On success n leaves out the terminator; when the buffer is too small, n is the size needed
    // with it. A value of 100 characters gives 101 at first, then 100 in a buffer of 101, which
    // ends the loop.
    if (n < value.size()) {
      value.resize(n);
      return korvane::windows_detail::Narrow(value);
    }
    value.resize(n);
  }
}

void SetEnv(const char* name, const std::optional<std::string>& value) {
  using korvane::windows_detail::Widen;
  // Both widened strings are temporaries that live until the call returns, so the pointers stay
  // valid throughout it. A null value removes the variable.
  SetEnvironmentVariableW(Widen(name).c_str(),
                          value ? Widen(*value).c_str() : nullptr);
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll.dll exports this function and Windows' own does not.
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// WinHTTP keeps idle connections as it sees fit; only keeping none can be
// asked of it.
bool ClientLimitsIdleConnections() { return false; }

}  // namespace korvane::net::test_system
