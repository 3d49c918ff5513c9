#include "platform/addresses.h"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>

#include <string>

namespace korvane::platform {

// inet_pton only reads text, so it needs no WSAStartup.
bool IsLoopbackAddress(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) ||
           (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace korvane::platform
