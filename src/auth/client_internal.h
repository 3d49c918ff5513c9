// Readers of the sign-in service's answers, shared with the tests.
#pragma once

#include <string>
#include <string_view>

#include "auth/session.h"
#include "core/result.h"

namespace korvane::auth {

// Reads a sign-in answer: the session in "data" when that holds a non-empty
// token, else the body as a bare session. Errors: "unexpected sign-in
// response: %w", "sign-in response missing session token".
Result<Session> decodeSession(std::string_view body);

// The address a sign-out answer asks to show: the first non-empty of
// data.redirectTo, data.redirectUrl, redirectTo, redirectUrl; else "".
std::string extractRedirectURL(std::string_view body);

}  // namespace korvane::auth
