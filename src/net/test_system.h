// What the HTTP client's tests need of the system beyond the client: raw
// TCP on 127.0.0.1, for answers an HTTP server library will not give, and
// the environment. One implementation per system, like the client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::net::test_system {

// A socket; kNoSocket for none.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 at a port the system picks (set in
// `port`), with room for `backlog` connections not yet accepted.
Socket ListenLoopback(int backlog, int& port);
// The next connection, or kNoSocket once the listener is shut.
Socket Accept(Socket listener);
// Up to `size` bytes; 0 once the peer has closed, negative on failure.
std::ptrdiff_t Receive(Socket s, char* buf, size_t size);
// Writes all of `data`; false once the peer stops taking it.
bool SendAll(Socket s, std::string_view data);
// Ends both directions, which wakes a thread blocked on the socket.
void Shutdown(Socket s);
void Close(Socket s);
// Starts a connection to 127.0.0.1:port without waiting for it.
Socket StartConnect(int port);

// An environment variable of the process, where the client reads it;
// nullopt when unset.
std::optional<std::string> GetEnv(const char* name);
// Sets an environment variable, or removes it (nullopt).
void SetEnv(const char* name, const std::optional<std::string>& value);

// Whether the tests run under wine rather than on the system itself.
bool UnderWine();

// Whether the system's client holds its idle connections to
// ClientOptions::max_idle_connections and idle_connection_timeout.
bool ClientLimitsIdleConnections();

}  // namespace korvane::net::test_system
