// Minimal UTF-8 decoding shared by the quoting and JSON writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane {

struct DecodedRune {
  char32_t rune = 0xfffd;
  size_t size = 1;     // Bytes consumed; 1 for an invalid byte.
  bool valid = false;  // False: the first byte does not start a valid rune.
};

// Decodes the rune at the start of a non-empty `s`. Rejects overlong forms,
// surrogates and code points above U+10FFFF, as Go's utf8.DecodeRune does.
inline DecodedRune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  size_t need;
  char32_t r;
  char32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1, r = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2, r = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < need + 1) return {};
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {};
    r = (r << 6) | (b(i) & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {};
  return {r, need + 1, true};
}

// The first byte at or after `from` that is not ASCII (s.size() when there
// is none), looking at eight bytes at a time: most text a validator reads is
// plain ASCII.
inline size_t SkipASCII(std::string_view s, size_t from) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = from;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // 32 bytes at a time first: most text is ASCII.
  for (; i + 32 <= s.size(); i += 32) {
    uint64_t w[4];
    std::memcpy(w, b + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, b + i, 8);
    if ((word & kHigh) != 0) break;
  }
  while (i < s.size() && b[i] < 0x80) ++i;
  return i;
}

// Appends the UTF-8 form of `r` (U+FFFD for a value that is not a scalar).
inline void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

}  // namespace korvane
