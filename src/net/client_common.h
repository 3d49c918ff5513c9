// What the system's HTTP clients share: the limits on an answer's head, the
// reading of its status line, and the Go-like texts of their errors.
// Internal to the implementations of http_client.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace korvane::net::client_common {

// The most header bytes taken from one answer (status lines and headers,
// interim answers included), and from one header line. libcurl refuses
// more than 300 KiB in all and 100 KiB on one line; staying under the
// first by more than the second makes the first limit here, not libcurl's,
// the one an oversized head meets. The WinHTTP client applies both itself.
inline constexpr size_t kMaxHeaderBytes = 200 << 10;
inline constexpr size_t kMaxHeaderLine = 100 << 10;

// Spaces, tabs and line ends cut from both ends.
std::string Trim(std::string_view s);

// Go's resp.Status for a status code and the reason a server gave:
// "502 Bad Gateway". An empty reason becomes the code's usual one.
std::string StatusText(int code, std::string_view reason);

// The start of every error text: Go's `Post "http://host/": `.
std::string ErrorPrefix(const Request& req);

// Go's text for an answer whose head is over `limit` bytes.
Error HeadTooLarge(const Request& req, size_t limit);

// An answer that does not read as HTTP/1.x (Go's transport says "malformed
// HTTP response" and quotes it; the clients do not show its bytes).
Error NotHTTP(const Request& req);

// A request ended by its context, before or during the transfer: of kind
// kTimeout for a deadline, kAborted for a cancel, wrapping the context's
// error.
Error EndedByContext(const Request& req, const Error& ctx_err);

// A line break in a header would split the request (header injection):
// such a request is refused before anything is sent.
std::optional<Error> CheckHeaderFields(const Request& req);

}  // namespace korvane::net::client_common
