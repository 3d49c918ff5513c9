// Standard base64 (RFC 4648 section 4: the "+/" alphabet with "=" padding),
// read the way Go's base64.StdEncoding reads it.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::crypto {

// The padded base64 text of `data` (any bytes).
std::string Base64Encode(std::string_view data);

// The bytes `text` encodes. Line ends ('\r', '\n') anywhere are skipped;
// padding is required; bits left over in the last character are ignored.
// Anything else fails with "illegal base64 data at input byte N", N
// counting from 0 in `text` as given.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace korvane::crypto
