#include "core/gofmt.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace korvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint for code points above ASCII, approximated by the
// ranges that matter in practice: controls, format characters, separators
// other than the space, surrogates, private use and non-characters.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return false;
  if (r == 0xa0) return false;                 // no-break space (Zs)
  if (r == 0xad) return false;                 // soft hyphen (Cf)
  if (r >= 0x600 && r <= 0x605) return false;  // Arabic number signs
  if (r == 0x61c || r == 0x6dd || r == 0x70f) return false;
  if (r == 0x1680) return false;                   // Ogham space mark
  if (r == 0x180e) return false;                   // Mongolian vowel sep.
  if (r >= 0x2000 && r <= 0x200f) return false;    // spaces, ZW marks
  if (r >= 0x2028 && r <= 0x202f) return false;    // separators, bidi
  if (r >= 0x205f && r <= 0x206f) return false;    // math space, invisibles
  if (r == 0x3000) return false;                   // ideographic space
  if (r >= 0xd800 && r <= 0xdfff) return false;    // surrogates
  if (r >= 0xe000 && r <= 0xf8ff) return false;    // private use
  if (r >= 0xfdd0 && r <= 0xfdef) return false;    // non-characters
  if (r == 0xfeff) return false;                   // byte-order mark
  if (r >= 0xfff9 && r <= 0xfffb) return false;    // annotations
  if ((r & 0xfffe) == 0xfffe) return false;        // U+xFFFE, U+xFFFF
  if (r >= 0xe0000 && r <= 0xe0fff) return false;  // tags, variation sel.
  if (r >= 0xf0000) return false;                  // private use planes
  return r <= 0x10ffff;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xf];
  }
}

// Digits of v / 10^prec after the point, trailing zeros dropped; the point
// too when nothing is left. Returns v / 10^prec.
uint64_t PrependFrac(std::string& tail, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + frac);
  return v;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        AppendHexEscape(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      AppendHexEscape(out, 'x', c, 2);
      i += 1;
      continue;
    }
    if (IsPrintRune(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      AppendHexEscape(out, 'u', d.rune, 4);
    } else {
      AppendHexEscape(out, 'U', d.rune, 8);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string tail;
  std::string head;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      tail = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      tail = "\xc2\xb5s";  // µs
    } else {
      prec = 6;
      tail = "ms";
    }
    u = PrependFrac(tail, u, prec);
    head = std::to_string(u);
  } else {
    tail = "s";
    u = PrependFrac(tail, u, 9);
    head = std::to_string(u % 60);
    u /= 60;
    if (u > 0) {
      head = std::to_string(u % 60) + "m" + head;
      u /= 60;
      if (u > 0) head = std::to_string(u) + "h" + head;
    }
  }
  return (neg ? "-" : "") + head + tail;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Go's %v of a float64 is strconv's 'g' with the shortest digits, which
  // switches to the exponent form when the decimal exponent is below -4 or
  // at least 6 (Go fixes the precision at 6 for that decision).
  std::array<char, 64> buf;
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                           std::chars_format::scientific);
  std::string text(buf.data(), sci.ptr);
  const int exp = std::stoi(text.substr(text.find('e') + 1));
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                             std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

}  // namespace korvane
