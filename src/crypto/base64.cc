/*
 * Converts bytes to padded base64 and back. Encoding packs three bytes into 24 bits and looks up
 * four 6-bit values. Decoding calls DecodeQuantum once per group, with a position and an output
 * string shared between calls, until it reports the end or an error.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdint>
#include <optional>

namespace korvane::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

// Inverts kAlphabet at compile time: 'A' maps to 0 and '/' to 63. With 256 entries, any byte can
// index the map without a range check.
constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

Error Corrupt(size_t at) {
  return Errorf("illegal base64 data at input byte {}", at);
}

// Reads one group of up to four characters from text[*pos...], skipping
// line ends, and appends the bytes it encodes. Returns false at the clean
// end of the text. Mirrors Go's decoder so that error offsets agree.
Result<bool> DecodeQuantum(std::string_view text, size_t* pos,
                           std::string* out) {
  uint8_t quad[4] = {};
  size_t got = 0;
  size_t& si = *pos;
  while (got < 4) {
    if (si == text.size()) {
      if (got == 0) return false;
      // The offset steps back over the characters already read: "Zm9" ends at 3 with 3 read,
      // giving 0.
      return Corrupt(si - got);
    }
    const char c = text[si++];
    const uint8_t v = kDecodeMap[static_cast<uint8_t>(c)];
    if (v != kInvalid) {
      quad[got++] = v;
      continue;
    }
    if (IsLineEnd(c)) continue;
    // One character carries only 6 bits, less than a byte, so "=" is accepted only after two.
    if (c != '=' || got < 2) return Corrupt(si - 1);
    // Padding: "==" after two characters, "=" after three, then only line
    // ends to the end of the text.
    if (got == 2) {
      while (si < text.size() && IsLineEnd(text[si])) ++si;
      if (si == text.size()) return Corrupt(text.size());
      if (text[si] != '=') return Corrupt(si - 1);
      ++si;
    }
    while (si < text.size() && IsLineEnd(text[si])) ++si;
    if (si < text.size()) return Corrupt(si);
    break;
  }
  // "Zm9v" gives 25, 38, 61 and 47, which pack into 0x666f6f, "foo". Characters absent through
  // padding stay 0.
  const uint32_t bits = (uint32_t{quad[0]} << 18) | (uint32_t{quad[1]} << 12) |
                        (uint32_t{quad[2]} << 6) | uint32_t{quad[3]};
  out->push_back(static_cast<char>(bits >> 16));
  if (got >= 3) out->push_back(static_cast<char>((bits >> 8) & 0xff));
  if (got == 4) out->push_back(static_cast<char>(bits & 0xff));
  // A short group was padded and has used up the text, so false ends the caller's loop.
  return got == 4;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 2 groups, or 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t bits = (uint32_t{static_cast<uint8_t>(data[i])} << 16) |
                          (uint32_t{static_cast<uint8_t>(data[i + 1])} << 8) |
                          uint32_t{static_cast<uint8_t>(data[i + 2])};
    out.push_back(kAlphabet[bits >> 18]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3f]);
    out.push_back(kAlphabet[(bits >> 6) & 0x3f]);
    out.push_back(kAlphabet[bits & 0x3f]);
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // A lone "f" becomes 0x660000, whose top two 6-bit values, 25 and 32, give "Zg" before "==".
  uint32_t bits = uint32_t{static_cast<uint8_t>(data[i])} << 16;
  if (rest == 2) bits |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
  out.push_back(kAlphabet[bits >> 18]);
  out.push_back(kAlphabet[(bits >> 12) & 0x3f]);
  out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 0x3f] : '=');
  out.push_back('=');
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  for (;;) {
    Result<bool> more = DecodeQuantum(text, &pos, &out);
    // Bytes decoded before the error are dropped, so callers never see partial output.
    if (!more) return std::move(more).error();
    if (!*more) return out;
  }
}

}  // namespace korvane::crypto
