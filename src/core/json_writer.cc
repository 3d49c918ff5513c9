/*
 * Builds JSON text by appending to a string the caller owns. Each value method first calls
 * BeforeValue, which uses a stack with one flag per open container, and a flag set by Key, to
 * decide on the comma, line break and indentation. The caller must pair each Begin with its End
 * and call Key before each member's value. A number JSON cannot hold does not stop the output, so
 * status() has to be checked at the end.
 */
#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/gofmt.h"
#include "core/utf8.h"

namespace korvane {
namespace {

constexpr char kEscapeHex[] = "0123456789abcdef";

// 1 where a byte leaves the fast path: it needs an escape or is non-ASCII.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  // DEL (0x7f) stays off the table, as JSON requires escapes only below 0x20.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

void AppendU(std::string& out, unsigned c) {
  char buf[6] = {'\\',
                 'u',
                 kEscapeHex[(c >> 12) & 0xf],
                 kEscapeHex[(c >> 8) & 0xf],
                 kEscapeHex[(c >> 4) & 0xf],
                 kEscapeHex[c & 0xf]};
  out.append(buf, 6);
}

}  // namespace

// Bytes from start up to i are passed over but not yet copied, so plain runs are appended in one
// piece. For "a<b" the "a" is flushed at i = 1, the escape is written, start moves to 2, and the
// final append adds "b".
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Plain char may be signed, and a byte such as 0xe2 would then index the table with a negative
    // number.
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (d.valid) {
        AppendU(out, d.rune);
        i += d.size;
      } else {
        out.append("\\ufffd");
        i += 1;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        AppendU(out, c);
        break;
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

bool AppendJsonNumber(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  const double abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would come out in exponent form.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Enough for either form: the fixed form of a negative number just above 1e-6 with 17 digits
  // takes 25 characters.
  std::array<char, 40> buf;
  auto res = std::to_chars(
      buf.data(), buf.data() + buf.size(), v,
      exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t len = res.ptr - buf.data();
  // Like Go, shorten a two-digit negative exponent: 1e-07 -> 1e-7.
  if (exp && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' &&
      buf[len - 2] == '0') {
    // Positive exponents start at 21 and have no leading zero to drop.
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf.data(), len);
  return true;
}

JsonWriter::JsonWriter(std::string* out, int indent)
    : out_(out), indent_(indent) {}

void JsonWriter::BeforeValue() {
  // Key has already written the comma and indentation for this member, so its value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no separator.
  if (has_elements_.empty()) return;
  if (has_elements_.back()) *out_ += ',';
  has_elements_.back() = true;
  if (indent_ > 0) {
    *out_ += '\n';
    out_->append(has_elements_.size() * indent_, ' ');
  }
}

// Needs an open container. The entry is popped before indenting, so the bracket lines up with the
// parent's level; an empty container closes on the same line.
void JsonWriter::Close(char bracket) {
  const bool had = has_elements_.back();
  has_elements_.pop_back();
  if (indent_ > 0 && had) {
    *out_ += '\n';
    out_->append(has_elements_.size() * indent_, ' ');
  }
  *out_ += bracket;
}

void JsonWriter::BeginObject() {
  // Must run before the push, so that the comma is decided by the parent's flag.
  BeforeValue();
  *out_ += '{';
  has_elements_.push_back(false);
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  *out_ += '[';
  has_elements_.push_back(false);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(*out_, key);
  *out_ += ':';
  if (indent_ > 0) *out_ += ' ';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(*out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest value, INT64_MIN, takes 20 characters.
  std::array<char, 24> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out_->append(buf.data(), res.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonNumber(*out_, v)) {
    // Keeps the first error; the null written below leaves the text well-formed.
    if (!err_) {
      err_ = Error(fmt::format("json: unsupported value: {}", FormatFloat(v)),
                   kUnsupportedValue);
    }
    out_->append("null");
  }
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_->append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_->append("null");
}

// The text is neither checked nor indented again; it counts as one element for commas.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_->append(json);
}

Status JsonWriter::status() const {
  if (err_) return *err_;
  return {};
}

}  // namespace korvane
