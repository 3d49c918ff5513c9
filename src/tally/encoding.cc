/*
 * Turns the raw bytes of an answer into UTF-8 in ordered steps: UTF-16 with a byte-order mark is
 * transcoded, bytes that then fail the UTF-8 check are read as ISO-8859-1, and dropped controls
 * are removed last. The order matters, because ASCII letters in UTF-16 carry a zero byte each:
 * dropping controls first would break the two-byte units apart. No state is kept between calls.
 */
#include "tally/encoding.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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
  // Up to the first dropped byte nothing is written, so text without controls is only read. From
  // there w trails r and the kept bytes close the gap. Multi-byte runes pass whole, since their
  // bytes are all 0x80 or above.
  size_t w = r;
  for (; r < s.size(); ++r) {
    if (!IsDroppedControl(p[r])) p[w++] = p[r];
  }
  s.resize(w);
}

}  // namespace

Utf16Order ByteOrderMark(std::string_view s) {
  if (s.size() < 2) return Utf16Order::kNone;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b0 == 0xff && b1 == 0xfe) return Utf16Order::kLittleEndian;
  if (b0 == 0xfe && b1 == 0xff) return Utf16Order::kBigEndian;
  return Utf16Order::kNone;
}

size_t AppendUtf16AsUtf8(std::string_view s, bool big_endian, bool at_end,
                         std::string& out) {
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(s[i]);
    const auto b = static_cast<unsigned char>(s[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 3 < s.size()) {
        const char32_t low = unit(i + 2);
        if (low >= 0xdc00 && low <= 0xdfff) {
          // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
          i += 2;
        }
      } else if (!at_end) {
        break;
      }
    }
    AppendRune(out, u);  // A lone surrogate is written as U+FFFD.
  }
  return at_end ? s.size() : i;
}

void AppendLatin1AsUtf8(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    const size_t ascii_end = SkipASCII(s, i);
    out.append(s, i, ascii_end - i);
    if (ascii_end == s.size()) break;
    const auto b = static_cast<unsigned char>(s[ascii_end]);
    // The byte's value is its code point, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
    out += static_cast<char>(0xc0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3f));
    i = ascii_end + 1;
  }
}

std::string sanitizeTallyResponse(std::string bytes) {
  if (const Utf16Order order = ByteOrderMark(bytes);
      order != Utf16Order::kNone) {
    std::string utf8;
    // Worst case: a two-byte unit becomes three bytes of UTF-8, and a four-byte surrogate pair
    // stays at four.
    utf8.reserve(bytes.size() + bytes.size() / 2);
    AppendUtf16AsUtf8(std::string_view(bytes).substr(2),
                      order == Utf16Order::kBigEndian, /*at_end=*/true, utf8);
    bytes = std::move(utf8);
  }
  if (!ValidUtf8(bytes)) {
    std::string utf8;
    utf8.reserve(bytes.size() + bytes.size() / 8 + 8);
    AppendLatin1AsUtf8(bytes, utf8);
    bytes = std::move(utf8);
  }
  DropControlsInPlace(bytes);
  return bytes;
}

}  // namespace korvane::tally
