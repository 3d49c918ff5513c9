// The gate in front of every console request. The console has no sign-in
// of its own and listens on loopback, which every web page the user opens
// can send requests to; the gate keeps those pages out:
//  - a request whose Host is not this console's address is refused, so a
//    name that some site re-points at 127.0.0.1 (DNS rebinding) gets
//    nothing;
//  - a request to "/api/" whose Origin is another site is refused (a
//    cross-site form post could otherwise, say, post a foreign sign-in
//    ticket and send the user's books to someone else's account);
//  - a request to "/api/" whose Sec-Fetch-Site is "cross-site" or
//    "same-site" is refused: a cross-site GET carries no Origin, and some
//    routes act on GET.
// The page (same origin) and the second copy's ticket hand-off (neither
// header) pass.
#pragma once

#include <optional>
#include <string>

#include "ui/request.h"

namespace korvane::ui {

// The reason `req` is refused by the console at 127.0.0.1:`port`, or
// nothing when it may pass.
std::optional<std::string> GateRefusal(const Request& req, int port);

}  // namespace korvane::ui
