// The sync client's pieces, shared with the tests.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_client.h"

namespace korvane::cloud {

// SHA-256 of the text, as 64 lower-case hex digits, cut to the first 40.
std::string hash40(std::string_view text);

// Turns a non-success answer into an error: "cloud returned %d: %s" with
// the service's message or else the status line; for 401 and 403 it is
// "%w: cloud returned %d: %s" wrapping ErrSyncKeyRejected.
Status ensureOK(const net::Response& response);

}  // namespace korvane::cloud
