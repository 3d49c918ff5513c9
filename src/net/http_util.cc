/*
 * Supplies the default transport settings and finds a response header by name.
 */
#include "core/strings.h"
#include "net/http_client.h"

namespace korvane::net {

ClientOptions DefaultTransportOptions() {
  using std::chrono::seconds;
  ClientOptions o;
  o.keep_alive = true;
  o.proxy_from_environment = true;
  o.connect_timeout = seconds(30);
  o.tcp_keepalive = seconds(30);
  o.tls_handshake_timeout = seconds(10);
  o.expect_continue_timeout = seconds(1);
  o.max_idle_connections = 100;
  o.idle_connection_timeout = seconds(90);
  return o;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Case is ignored and the first match wins; a header with an empty value reads the same as a
    // missing one.
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace korvane::net
