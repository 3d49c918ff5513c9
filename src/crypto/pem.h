// PEM blocks (RFC 7468): the base64 text form that keys travel in.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::crypto {

// The text holds no PEM block ("-----BEGIN ...-----" through its END line
// with base64 between).
inline constexpr Sentinel kNoPEMBlock{"no PEM block found"};

struct PemBlock {
  std::string label;  // "PUBLIC KEY" for "-----BEGIN PUBLIC KEY-----".
  std::string bytes;  // The decoded body.
};

// The block that the first BEGIN line of `text` opens. Lines end in "\n"
// or "\r\n"; spaces and tabs around every line are ignored, and so is any
// text before the BEGIN line and after the END line. The block must close
// with "-----END <same label>-----", and every line between is base64
// (RFC 4648 standard alphabet, padded), with no RFC 1421 headers.
// Anything else fails with kNoPEMBlock.
Result<PemBlock> ReadPemBlock(std::string_view text);

}  // namespace korvane::crypto
