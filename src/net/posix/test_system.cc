/*
 * Gives tests blocking and non-blocking loopback TCP sockets and access to environment variables,
 * through plain POSIX calls. A listener and the connections accepted from it block, while a socket
 * from StartConnect does not. The caller owns each socket returned and ends it with Close;
 * Shutdown leaves the descriptor open.
 */
#include "net/test_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::net::test_system {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int Fd(Socket s) { return static_cast<int>(s); }

}  // namespace

Socket ListenLoopback(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose, so getsockname must follow bind to overwrite addr
  // with the real port. On failure `port` is left untouched.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener) {
  const int fd = accept(Fd(listener), nullptr, nullptr);
  return fd < 0 ? kNoSocket : fd;
}

std::ptrdiff_t Receive(Socket s, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = recv(Fd(s), buf, size, 0);
    // A signal can interrupt the wait before data arrives; that is no failure of the connection.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    const ssize_t n = send(Fd(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Shutdown(Socket s) { shutdown(Fd(s), SHUT_RDWR); }

void Close(Socket s) { close(Fd(s)); }

Socket StartConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  // The socket is non-blocking, so connect normally reports EINPROGRESS; its result is dropped,
  // and a socket comes back even if the connection is refused.
  const sockaddr_in addr = Loopback(port);
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return fd;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

bool UnderWine() { return false; }

bool ClientLimitsIdleConnections() { return true; }

}  // namespace korvane::net::test_system
