#include "tally/encoding.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "core/utf8.h"

namespace korvane::tally {
namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = SkipASCII(s, 0); i < s.size(); i = SkipASCII(s, i)) {
    const DecodedRune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void DropControlsInPlace(std::string& s) {
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  size_t r = 0;
  while (r < s.size() && !IsDroppedControl(p[r])) ++r;
  size_t w = r;
  for (; r < s.size(); ++r) {
    if (!IsDroppedControl(p[r])) p[w++] = p[r];
  }
  s.resize(w);
}

// UTF-16 after its byte-order mark; an unpaired surrogate becomes U+FFFD
// and an odd last byte is dropped.
std::string FromUtf16(std::string_view s, bool big_endian) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(s[i]);
    const auto b = static_cast<unsigned char>(s[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t i = 2; i + 1 < s.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff && i + 3 < s.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      }
    }
    AppendRune(out, u);  // A lone surrogate is written as U+FFFD.
  }
  return out;
}

std::string FromLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 8);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xc0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

}  // namespace

std::string sanitizeTallyResponse(std::string bytes) {
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if ((b0 == 0xff && b1 == 0xfe) || (b0 == 0xfe && b1 == 0xff)) {
      bytes = FromUtf16(bytes, b0 == 0xfe);
    }
  }
  if (!ValidUtf8(bytes)) bytes = FromLatin1(bytes);
  DropControlsInPlace(bytes);
  return bytes;
}

}  // namespace korvane::tally
