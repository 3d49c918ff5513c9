#include "tally/answer_clean.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "core/utf8.h"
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
#if defined(__SSE2__)
  // Sixteen bytes at a time: '&', or at most 0x1F and not a tab or a line
  // end.
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i top = _mm_set1_epi8(0x1f);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, top), top);
    const __m128i kept = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)),
        _mm_cmpeq_epi8(x, cr));
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_andnot_si128(kept, low));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
  }
#endif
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

// Whether the invalid UTF-8 that ends a piece may become valid with the
// bytes that follow: a lead byte and continuation bytes, fewer than four.
bool MayCompleteUtf8(std::string_view tail) {
  if (tail.size() >= 4 || static_cast<unsigned char>(tail[0]) < 0xc0) {
    return false;
  }
  for (size_t i = 1; i < tail.size(); ++i) {
    if ((static_cast<unsigned char>(tail[i]) & 0xc0) != 0x80) return false;
  }
  return true;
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

// AnswerCleaner
//
// Three stages, each holding back what it cannot judge yet: decoding to
// UTF-8, stripping the references XML forbids (after the control bytes are
// dropped, as the whole-text clean-up drops them first), then marking the
// ampersands that start no well-formed reference in the stripped text.
// While the last two hold nothing, text runs through them in bulk.

AnswerCleaner::AnswerCleaner(Ampersands style) : style_(style) {}

void AnswerCleaner::Feed(std::string_view raw, std::string& out) {
  bytes_in_ += static_cast<int64_t>(raw.size());
  // The held bytes and the first few of this piece: four more bytes settle
  // any held sequence, after which the piece is read where it lies.
  while (raw_len_ != 0 && !raw.empty()) {
    std::array<char, 8> joined;
    const size_t held = raw_len_;
    const size_t take = std::min(raw.size(), joined.size() - held);
    std::memcpy(joined.data(), raw_held_.data(), held);
    std::memcpy(joined.data() + held, raw.data(), take);
    const size_t used = Decode({joined.data(), held + take}, false, out);
    if (used >= held) {
      raw_len_ = 0;
      raw.remove_prefix(used - held);
      break;
    }
    raw_len_ = held + take - used;  // Decode leaves at most three bytes.
    std::memcpy(raw_held_.data(), joined.data() + used, raw_len_);
    raw.remove_prefix(take);
  }
  if (raw.empty()) return;
  const size_t used = Decode(raw, false, out);
  raw_len_ = raw.size() - used;
  std::memcpy(raw_held_.data(), raw.data() + used, raw_len_);
}

void AnswerCleaner::Finish(std::string& out) {
  Decode({raw_held_.data(), raw_len_}, true, out);
  raw_len_ = 0;
  // At the end of the text an open reference is none: its bytes are text.
  if (strip_len_ != 0) {
    const std::array<char, kMaxRefLen> held = strip_held_;
    const size_t n = strip_len_;
    strip_len_ = 0;
    for (size_t i = 0; i < n; ++i) Mark(held[i], out);
  }
  if (mark_len_ != 0) {
    AppendAmp(false, out);
    out.append(mark_held_.data() + 1, mark_len_ - 1);
    mark_len_ = 0;
  }
}

// Decodes what it can of `raw` into the text stages; returns the bytes read.
size_t AnswerCleaner::Decode(std::string_view raw, bool at_end,
                             std::string& out) {
  if (!bom_checked_) {
    // A first piece of one byte may hold half of a byte-order mark.
    if (raw.empty() || (raw.size() < 2 && !at_end)) return 0;
    bom_checked_ = true;
    const Utf16Order order = ByteOrderMark(raw);
    if (order != Utf16Order::kNone) {
      encoding_ = order == Utf16Order::kBigEndian ? Encoding::kUtf16BE
                                                  : Encoding::kUtf16LE;
      return 2 + Decode(raw.substr(2), at_end, out);
    }
  }
  switch (encoding_) {
    case Encoding::kUtf16LE:
    case Encoding::kUtf16BE: {
      decoded_.clear();
      const size_t used = AppendUtf16AsUtf8(
          raw, encoding_ == Encoding::kUtf16BE, at_end, decoded_);
      Text(decoded_, out);
      return used;
    }
    case Encoding::kLatin1:
      decoded_.clear();
      AppendLatin1AsUtf8(raw, decoded_);
      Text(decoded_, out);
      return raw.size();
    case Encoding::kUndecided:
    case Encoding::kUtf8:
      break;
  }
  return DecodeUtf8(raw, at_end, out);
}

size_t AnswerCleaner::DecodeUtf8(std::string_view raw, bool at_end,
                                 std::string& out) {
  size_t passed = 0;  // raw[0, passed) went on to the text stages.
  for (size_t i = SkipASCII(raw, 0); i < raw.size(); i = SkipASCII(raw, i)) {
    const DecodedRune r = DecodeRune(raw.substr(i));
    if (r.valid) {
      if (encoding_ == Encoding::kUndecided) encoding_ = Encoding::kUtf8;
      i += r.size;
      continue;
    }
    Text(raw.substr(passed, i - passed), out);
    if (!at_end && MayCompleteUtf8(raw.substr(i))) return i;
    if (encoding_ == Encoding::kUndecided) {
      encoding_ = Encoding::kLatin1;
      return i + Decode(raw.substr(i), at_end, out);
    }
    std::string latin1;
    AppendLatin1AsUtf8(raw.substr(i, 1), latin1);
    Text(latin1, out);
    passed = ++i;
  }
  Text(raw.substr(passed), out);
  return raw.size();
}

// Decoded text through the two reference stages, control bytes dropped.
void AnswerCleaner::Text(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (strip_len_ == 0 && mark_len_ == 0) {
      const char* q = SkipToActedOn(p, end);
      out.append(p, static_cast<size_t>(q - p));
      p = q;
      if (p == end) break;
      if (*p != '&') {
        ++p;
        continue;
      }
      if (const size_t n = SettleAmp(p, end, out); n != 0) {
        p += n;
        continue;
      }
    }
    const char c = *p++;
    if (!IsDroppedControl(static_cast<unsigned char>(c))) Strip(c, out);
  }
}

// Judges the ampersand at p, with nothing held, from the text at hand when
// that is enough: returns the bytes settled, or 0 to go byte by byte (the
// text ends too early, or a control byte, which goes before the judging,
// lies close behind).
size_t AnswerCleaner::SettleAmp(const char* p, const char* end,
                                std::string& out) {
  const char* window = p + std::min(static_cast<size_t>(end - p), kMaxRefLen);
  if (std::any_of(p, window, [](char c) {
        return IsDroppedControl(static_cast<unsigned char>(c));
      })) {
    return 0;
  }
  const CharRef ref = MatchCharRef(p, end);
  if (ref.open) return 0;
  if (ref.len != 0) {
    if (!AllowedInXml(ref.value)) return ref.len;  // Stripped.
    AppendAmp(!ref.capital_x, out);
    return 1;
  }
  // Kept by the strip. What follows it is the stripped text only up to the
  // next ampersand, whose reference the strip may remove.
  const void* next =
      std::memchr(p + 1, '&', static_cast<size_t>(window - p - 1));
  const RefMatch wf =
      MatchWellFormedRef(p, next ? static_cast<const char*>(next) : window);
  if (wf.open) return 0;
  AppendAmp(wf.len != 0, out);
  return 1;
}

// The strip stage, one byte of control-free text at a time.
void AnswerCleaner::Strip(char c, std::string& out) {
  if (strip_len_ == 0) {
    if (c == '&') {
      strip_held_[strip_len_++] = c;
    } else {
      Mark(c, out);
    }
    return;
  }
  strip_held_[strip_len_++] = c;
  const CharRef ref =
      MatchCharRef(strip_held_.data(), strip_held_.data() + strip_len_);
  if (ref.open) return;
  const size_t n = strip_len_;
  strip_len_ = 0;
  if (ref.len != 0) {
    if (!AllowedInXml(ref.value)) return;
    for (size_t i = 0; i < n; ++i) Mark(strip_held_[i], out);
    return;
  }
  // No reference: the ampersand stays, and the byte that ended the match
  // (which may start the next reference) is read again.
  const char last = strip_held_[n - 1];
  for (size_t i = 0; i + 1 < n; ++i) Mark(strip_held_[i], out);
  Strip(last, out);
}

// The marking stage, one byte of stripped text at a time.
void AnswerCleaner::Mark(char c, std::string& out) {
  if (mark_len_ == 0) {
    if (c == '&') {
      mark_held_[mark_len_++] = c;
    } else {
      out += c;
    }
    return;
  }
  mark_held_[mark_len_++] = c;
  const RefMatch wf =
      MatchWellFormedRef(mark_held_.data(), mark_held_.data() + mark_len_);
  if (wf.open) return;
  const size_t n = mark_len_;
  mark_len_ = 0;
  AppendAmp(wf.len != 0, out);
  if (wf.len != 0) {
    out.append(mark_held_.data() + 1, n - 1);
    return;
  }
  out.append(mark_held_.data() + 1, n - 2);
  Mark(c, out);
}

void AnswerCleaner::AppendAmp(bool well_formed, std::string& out) const {
  if (well_formed) {
    out += '&';
  } else if (style_ == Ampersands::kMark) {
    out += kLiteralAmp;
  } else {
    out += "&amp;";
  }
}

}  // namespace korvane::tally
