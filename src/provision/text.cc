// Text rules of the provisioning client: case-folded name matching and
// path-segment escaping.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "provision/client.h"

namespace korvane::provision {
namespace {

struct FoldRange {
  char32_t first;
  char32_t last;
  int stride;
  int32_t delta;
};

constexpr FoldRange kFoldRanges[] = {
#include "provision/case_fold_table.inc"
};

// Unicode simple case folding of one code point.
char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const FoldRange* end = std::end(kFoldRanges);
  const FoldRange* it = std::upper_bound(
      std::begin(kFoldRanges), end, r,
      [](char32_t c, const FoldRange& fr) { return c < fr.first; });
  if (it == std::begin(kFoldRanges)) return r;
  --it;
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

// The next rune of `s` at `i`; an invalid byte reads as U+FFFD, as in Go.
char32_t NextRune(std::string_view s, size_t& i) {
  DecodedRune d = DecodeRune(s.substr(i));
  i += d.size;
  return d.valid ? d.rune : 0xfffd;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ra = NextRune(a, i);
    const char32_t rb = NextRune(b, j);
    if (ra != rb && SimpleFold(ra) != SimpleFold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string PathSegmentEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be resolved away by the HTTP stack and send the
  // request to another route; as escaped dots they stay an id.
  const bool dots_only =
      !segment.empty() && segment.find_first_not_of('.') == std::string::npos;
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (Unreserved(c) && !(dots_only && c == '.')) || c == '$' ||
                      c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace korvane::provision
