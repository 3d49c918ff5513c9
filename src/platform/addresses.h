// Reading the text of IP addresses, as the system's network library does.
#pragma once

#include <string_view>

namespace korvane::platform {

// True when `host` is the text of a loopback address: IPv4 127.0.0.0/8,
// IPv6 ::1, or an IPv4-mapped IPv6 address in 127.0.0.0/8. A name (even
// "localhost") and anything else is false.
bool IsLoopbackAddress(std::string_view host);

}  // namespace korvane::platform
