#include "tally/answer_clean.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "tally/answer_clean_internal.h"
#include "tally/encoding.h"

namespace korvane::tally {
namespace {

constexpr std::string_view kNamedRefs[] = {"&amp;", "&lt;", "&gt;", "&quot;",
                                           "&apos;"};

// '&' and the control bytes XML forbids: the bytes the clean-up acts on.
constexpr std::array<bool, 256> kActedOn = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c == '&' || IsDroppedControl(static_cast<unsigned char>(c));
  }
  return t;
}();

bool ActedOn(char c) { return kActedOn[static_cast<unsigned char>(c)]; }

// The first byte in [p, end) the clean-up acts on, or end.
const char* SkipToActedOn(const char* p, const char* end) {
  for (; end - p >= 4; p += 4) {
    if (ActedOn(p[0])) return p;
    if (ActedOn(p[1])) return p + 1;
    if (ActedOn(p[2])) return p + 2;
    if (ActedOn(p[3])) return p + 3;
  }
  while (p < end && !ActedOn(*p)) ++p;
  return p;
}

bool IsHex(char c) {
  return IsDigitASCII(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexVal(char c) {
  if (IsDigitASCII(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool AllowedInXml(int64_t v) {
  return v == 0x09 || v == 0x0a || v == 0x0d || (v >= 0x20 && v <= 0xd7ff) ||
         (v >= 0xe000 && v <= 0xfffd) || (v >= 0x10000 && v <= 0x10ffff);
}

CharRef MatchCharRef(const char* p, const char* end) {
  CharRef r;
  const size_t avail = static_cast<size_t>(end - p);
  if (avail == 0 || p[0] != '&') return r;
  if (avail < 3) {
    r.open = avail == 1 || p[1] == '#';
    return r;
  }
  if (p[1] != '#') return r;
  const char* q = p + 2;
  const bool hex = *q == 'x' || *q == 'X';
  r.capital_x = *q == 'X';
  if (hex) ++q;
  const char* digits = q;
  // The ';' must come before the length cap.
  const char* limit = p + std::min(avail, kMaxRefLen);
  int64_t v = 0;
  while (q < limit && (hex ? IsHex(*q) : IsDigitASCII(*q))) {
    if (v <= 0x7fffffff)
      v = v * (hex ? 16 : 10) + (hex ? HexVal(*q) : *q - '0');
    ++q;
  }
  if (q == limit) {
    r.open = q == end && avail < kMaxRefLen;
    return r;
  }
  if (q == digits || *q != ';') return r;
  r.len = static_cast<size_t>(q - p) + 1;
  r.value = v;
  return r;
}

RefMatch MatchWellFormedRef(const char* p, const char* end) {
  const size_t avail = static_cast<size_t>(end - p);
  // No name is a prefix of another, and names and numbers differ from the
  // second byte on, so the first candidate the text agrees with decides.
  for (std::string_view named : kNamedRefs) {
    const size_t n = std::min(avail, named.size());
    if (std::memcmp(p, named.data(), n) != 0) continue;
    if (n == named.size()) return {n, false};
    return {0, true};
  }
  const CharRef r = MatchCharRef(p, end);
  if (r.capital_x) return {};
  return {r.len, r.open};
}

size_t StripIllegalRefsInPlace(char* s, size_t n) {
  const char* end = s + n;
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    const void* amp = std::memchr(s + r, '&', n - r);
    const size_t next =
        amp ? static_cast<size_t>(static_cast<const char*>(amp) - s) : n;
    if (w != r) std::memmove(s + w, s + r, next - r);
    w += next - r;
    r = next;
    if (r == n) break;
    const CharRef ref = MatchCharRef(s + r, end);
    if (ref.len != 0 && !AllowedInXml(ref.value)) {
      r += ref.len;
      continue;
    }
    s[w++] = s[r++];
  }
  return w;
}

size_t MarkAndDropInPlace(char* s, size_t n) {
  const char* end = s + n;
  // Most answers need no change: skip ahead without writing.
  size_t r = static_cast<size_t>(SkipToActedOn(s, end) - s);
  size_t w = r;
  for (; r < n; ++r) {
    const char c = s[r];
    if (!ActedOn(c)) {
      s[w++] = c;
      continue;
    }
    if (c != '&') continue;  // A dropped control byte.
    // The reference is judged on the unread text, as the clean-up judges
    // it before dropping control bytes.
    s[w++] = WellFormedRef(s + r, end) != 0 ? '&' : kLiteralAmp;
  }
  return w;
}

std::string stripIllegalCharRefs(std::string_view text) {
  std::string out(text);
  if (out.find("&#") == std::string::npos) return out;
  out.resize(StripIllegalRefsInPlace(out.data(), out.size()));
  return out;
}

std::string SanitizeResponse(std::string_view text) {
  if (text.empty()) return std::string();
  const std::string stripped = stripIllegalCharRefs(text);
  const char* end = stripped.data() + stripped.size();
  std::string out;
  out.reserve(stripped.size() + 64);
  for (const char* p = stripped.data(); p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '&') {
      out += WellFormedRef(p, end) != 0 ? "&" : "&amp;";
    } else if (!IsDroppedControl(c)) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace korvane::tally
