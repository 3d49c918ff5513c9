/*
 * Trims white space and handles ASCII case on byte strings. TrimSpace decodes UTF-8 from both
 * ends, while the ASCII functions look at single bytes and leave those of multi-byte characters
 * alone. The trimming functions return views into the caller's text, which must outlive them; the
 * case functions return new strings.
 */
#include "core/strings.h"

#include "core/utf8.h"

namespace korvane {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Byte length of the white-space rune that ends s, or 0.
size_t TrailingSpace(std::string_view s) {
  // No white-space rune takes more than three bytes in UTF-8. For text ending in C2 A0, the lone
  // A0 is not valid, so the second round decodes both bytes as U+00A0.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    DecodedRune d = DecodeRune(s.substr(s.size() - len));
    if (d.valid && d.size == len) return IsSpaceRune(d.rune) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An invalid byte is not white space, so trimming stops there and keeps it.
    if (!d.valid || !IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding does not change lengths, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace korvane
