#include "core/json_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/gofmt.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace korvane {
namespace {

// Go allows 10000. nlohmann's writer and copies recurse once per level,
// and 10000 levels overflow a thread's stack of 1 MiB (the default on
// Windows); no file or answer this program reads nests beyond a dozen.
constexpr size_t kMaxDepth = 1000;
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves inside a string literal.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Go's quoting of the byte in a syntax error: the byte taken as a Latin-1
// code point, escaped as strconv.Quote escapes it, in single quotes.
std::string QuoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));
  std::string quoted = Quote(rune);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

Error SyntaxError(char c, std::string_view context) {
  return Errorf("invalid character {} {}", QuoteChar(c), context);
}

Error UnexpectedEnd() { return Error("unexpected end of JSON input"); }

// For a number literal beyond a double's range: whether it is too large
// (rather than too small). Such literals are hundreds of orders of
// magnitude from 1, so the power of ten of the first significant digit
// settles it.
bool TooLarge(std::string_view lit) {
  const size_t begin = lit[0] == '-' ? 1 : 0;
  const size_t point = lit.find_first_not_of("0123456789", begin);
  int64_t power = static_cast<int64_t>(std::min(point, lit.size()) - begin) - 1;
  std::optional<int64_t> lead;
  size_t i = begin;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') continue;
    if (!lead && lit[i] != '0') lead = power;
    --power;
  }
  if (!lead) return false;
  int64_t exponent = 0;
  if (i < lit.size()) {
    const bool negative = lit[i + 1] == '-';
    i += lit[i + 1] == '-' || lit[i + 1] == '+' ? 2 : 1;
    for (; i < lit.size() && exponent < 1'000'000'000'000; ++i) {
      exponent = exponent * 10 + (lit[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return *lead + exponent > 0;
}

using Member = std::pair<std::string, Json>;

bool HasDuplicateKey(const std::vector<Member>& members) {
  if (members.size() <= 16) {
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size(); ++j) {
        if (members[i].first == members[j].first) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const Member& m : members) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Go's decoder assigns a repeated key once per occurrence, so the last
// value is the one a map or a field ends with.
void KeepLastOfEachKey(std::vector<Member>& members) {
  if (members.size() < 2 || !HasDuplicateKey(members)) return;
  std::vector<bool> keep(members.size());
  {
    std::unordered_set<std::string_view> seen;
    for (size_t i = members.size(); i-- > 0;) {
      keep[i] = seen.insert(members[i].first).second;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

// A one-pass parser that follows the states of Go's scanner, so that the
// first error it meets, and its text, are Go's. Containers are kept on an
// explicit stack: nesting depth costs no machine stack.
class Parser {
 public:
  Parser(std::string_view text, std::vector<std::string>* repaired)
      : s_(text), repaired_(repaired) {}

  Result<Json> Parse();

 private:
  struct Frame {
    bool object = false;
    Json array;                   // An open array.
    std::vector<Member> members;  // An open object, in document order.
    std::string key;              // Key of the member being read.
  };

  bool AtEnd() const { return p_ >= s_.size(); }
  // Go's scanner sees the end of input as a space, which ends a number
  // but is an error inside a literal, escape or exponent.
  char Peek() const { return AtEnd() ? ' ' : s_[p_]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[p_])) ++p_;
  }
  void SkipDigits() {
    while (!AtEnd() && IsDigitASCII(s_[p_])) ++p_;
  }

  Result<std::optional<Json>> BeginValue();
  Result<std::optional<Json>> AddAndContinue(Json value);
  Result<Json> EndTop(Json value);
  Status Open(char c);
  Json Close();
  Status ReadKey();
  Result<Json> ReadScalar();
  Result<Json> ReadLiteral(std::string_view word, Json value);
  Result<Json> ReadNumber();
  Json NumberValue(std::string_view lit, bool integer);
  Status ReadString(std::string& out);
  Status ReadEscape(std::string& out, bool& repaired);
  Result<char32_t> ReadHex4();
  std::optional<char32_t> LowSurrogateAhead() const;
  std::string Path() const;

  std::string_view s_;
  size_t p_ = 0;
  std::vector<std::string>* repaired_;  // Not owned; may be null.
  std::vector<Frame> frames_;           // Reused as containers open.
  size_t depth_ = 0;                    // Open containers in frames_.
  // A number out of range, reported once the whole text proves well formed
  // (Go checks the syntax before it converts anything).
  std::optional<Error> value_error_;
};

Result<Json> Parser::Parse() {
  if (s_.starts_with(kByteOrderMark)) p_ = kByteOrderMark.size();
  for (;;) {
    Result<std::optional<Json>> begun = BeginValue();
    if (!begun) return std::move(begun).error();
    std::optional<Json> done = std::move(*begun);
    // A complete value may complete its containers in turn.
    while (done) {
      if (depth_ == 0) return EndTop(std::move(*done));
      Result<std::optional<Json>> next = AddAndContinue(std::move(*done));
      if (!next) return std::move(next).error();
      done = std::move(*next);
    }
  }
}

// Reads a scalar or an empty container (given back), or opens a container
// (nothing given back; its first value comes next).
Result<std::optional<Json>> Parser::BeginValue() {
  SkipSpace();
  if (AtEnd()) return UnexpectedEnd();
  const char c = s_[p_];
  if (c != '{' && c != '[') {
    Result<Json> scalar = ReadScalar();
    if (!scalar) return std::move(scalar).error();
    return std::optional<Json>(std::move(*scalar));
  }
  if (Status opened = Open(c); !opened) return std::move(opened).error();
  SkipSpace();
  if (AtEnd()) return UnexpectedEnd();
  if (s_[p_] == (c == '{' ? '}' : ']')) {
    ++p_;
    return std::optional<Json>(Close());
  }
  if (c == '{') {
    if (Status key = ReadKey(); !key) return std::move(key).error();
  }
  return std::optional<Json>();
}

// Adds a complete value to the innermost container, then reads what
// follows it: the container's end (the container is given back) or a
// comma (nothing given back; the next value comes next).
Result<std::optional<Json>> Parser::AddAndContinue(Json value) {
  Frame& f = frames_[depth_ - 1];
  if (f.object) {
    f.members.emplace_back(std::move(f.key), std::move(value));
  } else {
    f.array.push_back(std::move(value));
  }
  SkipSpace();
  if (AtEnd()) return UnexpectedEnd();
  const char c = s_[p_++];
  if (c == (f.object ? '}' : ']')) return std::optional<Json>(Close());
  if (c != ',') {
    return SyntaxError(
        c, f.object ? "after object key:value pair" : "after array element");
  }
  if (f.object) {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (Status key = ReadKey(); !key) return std::move(key).error();
  }
  return std::optional<Json>();
}

Result<Json> Parser::EndTop(Json value) {
  SkipSpace();
  if (!AtEnd()) return SyntaxError(s_[p_], "after top-level value");
  if (value_error_) return *value_error_;
  return value;
}

Status Parser::Open(char c) {
  if (depth_ == kMaxDepth) return SyntaxError(c, "exceeded max depth");
  ++p_;
  if (frames_.size() == depth_) frames_.emplace_back();
  Frame& f = frames_[depth_++];
  f.object = c == '{';
  f.members.clear();
  f.key.clear();
  if (!f.object) f.array = Json::array();
  return {};
}

Json Parser::Close() {
  Frame& f = frames_[--depth_];
  if (!f.object) return std::move(f.array);
  KeepLastOfEachKey(f.members);
  Json obj(Json::value_t::object);
  auto& map = obj.get_ref<Json::object_t&>();
  map.reserve(f.members.size());
  for (Member& m : f.members) {
    map.emplace_back(std::move(m.first), std::move(m.second));
  }
  f.members.clear();
  return obj;
}

// Reads a member's key and its colon; the input is not at its end.
Status Parser::ReadKey() {
  if (s_[p_] != '"') {
    return SyntaxError(s_[p_], "looking for beginning of object key string");
  }
  if (Status read = ReadString(frames_[depth_ - 1].key); !read) return read;
  SkipSpace();
  if (AtEnd()) return UnexpectedEnd();
  if (s_[p_] != ':') return SyntaxError(s_[p_], "after object key");
  ++p_;
  return {};
}

Result<Json> Parser::ReadScalar() {
  const char c = s_[p_];
  switch (c) {
    case '"': {
      std::string text;
      if (Status read = ReadString(text); !read) {
        return std::move(read).error();
      }
      return Json(std::move(text));
    }
    case 't':
      return ReadLiteral("true", Json(true));
    case 'f':
      return ReadLiteral("false", Json(false));
    case 'n':
      return ReadLiteral("null", Json());
    default:
      break;
  }
  if (c == '-' || IsDigitASCII(c)) return ReadNumber();
  return SyntaxError(c, "looking for beginning of value");
}

Result<Json> Parser::ReadLiteral(std::string_view word, Json value) {
  ++p_;
  for (size_t i = 1; i < word.size(); ++i, ++p_) {
    if (Peek() == word[i]) continue;
    return SyntaxError(Peek(), fmt::format("in literal {} (expecting {})", word,
                                           QuoteChar(word[i])));
  }
  return value;
}

Result<Json> Parser::ReadNumber() {
  const size_t start = p_;
  if (s_[p_] == '-') {
    ++p_;
    if (!IsDigitASCII(Peek())) return SyntaxError(Peek(), "in numeric literal");
  }
  if (s_[p_] == '0') {
    ++p_;  // A leading zero stands alone: "01" is 0 followed by 1.
  } else {
    SkipDigits();
  }
  bool integer = true;
  if (Peek() == '.') {
    ++p_;
    if (!IsDigitASCII(Peek())) {
      return SyntaxError(Peek(), "after decimal point in numeric literal");
    }
    SkipDigits();
    integer = false;
  }
  if (Peek() == 'e' || Peek() == 'E') {
    ++p_;
    if (Peek() == '+' || Peek() == '-') ++p_;
    if (!IsDigitASCII(Peek())) {
      return SyntaxError(Peek(), "in exponent of numeric literal");
    }
    SkipDigits();
    integer = false;
  }
  return NumberValue(s_.substr(start, p_ - start), integer);
}

// Integers that fit 64 bits keep their exact value (unsigned unless
// negative, as nlohmann stores them); the rest read as doubles.
Json Parser::NumberValue(std::string_view lit, bool integer) {
  const char* first = lit.data();
  const char* last = first + lit.size();
  if (integer && lit[0] != '-') {
    uint64_t u = 0;
    if (std::from_chars(first, last, u).ec == std::errc()) return Json(u);
  } else if (integer) {
    uint64_t magnitude = 0;
    if (std::from_chars(first + 1, last, magnitude).ec == std::errc() &&
        magnitude <= uint64_t{1} << 63) {
      return Json(static_cast<int64_t>(uint64_t{0} - magnitude));
    }
  }
  double d = 0;
  if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
    if (TooLarge(lit)) {
      if (!value_error_) {
        value_error_ = Errorf(
            "json: cannot unmarshal number {} into Go value of type float64",
            lit);
      }
      return Json();
    }
    d = lit[0] == '-' ? -0.0 : 0.0;
  }
  return Json(d);
}

// Reads a string literal (the input is at its opening quote) into `out`.
Status Parser::ReadString(std::string& out) {
  out.clear();
  bool repaired = false;
  ++p_;
  for (;;) {
    const size_t run = p_;
    while (!AtEnd() && kPlainInString[static_cast<unsigned char>(s_[p_])]) {
      ++p_;
    }
    out.append(s_.data() + run, p_ - run);
    if (AtEnd()) return UnexpectedEnd();
    const char c = s_[p_];
    if (c == '"') {
      ++p_;
      break;
    }
    if (c == '\\') {
      ++p_;
      if (Status escape = ReadEscape(out, repaired); !escape) return escape;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return SyntaxError(c, "in string literal");
    }
    const DecodedRune r = DecodeRune(s_.substr(p_));
    if (r.valid) {
      out.append(s_.substr(p_, r.size));
      p_ += r.size;
    } else {
      AppendRune(out, 0xfffd);
      ++p_;
      repaired = true;
    }
  }
  if (repaired && repaired_ != nullptr) repaired_->push_back(Path());
  return {};
}

// Reads the escape after a backslash into `out`. Like Go, a surrogate
// that is not the first of a pair followed by its second reads as U+FFFD
// and leaves what follows to be read on its own.
Status Parser::ReadEscape(std::string& out, bool& repaired) {
  const char c = Peek();
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u':
      break;
    default:
      return SyntaxError(c, "in string escape code");
  }
  ++p_;
  if (c != 'u') return {};
  Result<char32_t> r = ReadHex4();
  if (!r) return std::move(r).error();
  char32_t rune = *r;
  if (rune >= 0xd800 && rune < 0xe000) {
    std::optional<char32_t> low = LowSurrogateAhead();
    if (rune < 0xdc00 && low) {
      rune = 0x10000 + ((rune - 0xd800) << 10) + (*low - 0xdc00);
      p_ += 6;
    } else {
      rune = 0xfffd;
      repaired = true;
    }
  }
  AppendRune(out, rune);
  return {};
}

Result<char32_t> Parser::ReadHex4() {
  char32_t r = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    const int v = HexValue(Peek());
    if (v < 0) {
      return SyntaxError(Peek(), "in \\u hexadecimal character escape");
    }
    r = (r << 4) | static_cast<char32_t>(v);
  }
  return r;
}

// The value of a \uDC00-\uDFFF escape at the input, if one is there.
std::optional<char32_t> Parser::LowSurrogateAhead() const {
  if (s_.size() - p_ < 6 || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
    return std::nullopt;
  }
  char32_t r = 0;
  for (size_t i = p_ + 2; i < p_ + 6; ++i) {
    const int v = HexValue(s_[i]);
    if (v < 0) return std::nullopt;
    r = (r << 4) | static_cast<char32_t>(v);
  }
  if (r < 0xdc00 || r >= 0xe000) return std::nullopt;
  return r;
}

// Where the string being read sits: keys joined by dots, indexes in
// brackets.
std::string Parser::Path() const {
  std::string path;
  for (size_t i = 0; i < depth_; ++i) {
    const Frame& f = frames_[i];
    if (!f.object) {
      fmt::format_to(std::back_inserter(path), "[{}]", f.array.size());
      continue;
    }
    if (!path.empty()) path += '.';
    path += f.key;
  }
  return path;
}

template <typename Fn>
void ForEachMatch(const Json& obj, std::string_view name, Fn fn) {
  if (!obj.is_object()) return;
  for (const auto& [key, value] : obj.get_ref<const Json::object_t&>()) {
    if (KeyMatches(key, name)) fn(value);
  }
}

}  // namespace

Result<JsonDocument> ParseJsonDocument(std::string_view text) {
  JsonDocument doc;
  Result<Json> value = Parser(text, &doc.repaired).Parse();
  if (!value) return std::move(value).error();
  doc.value = std::move(*value);
  return doc;
}

Result<Json> ParseJson(std::string_view text) {
  return Parser(text, nullptr).Parse();
}

bool KeyMatches(std::string_view key, std::string_view name) {
  if (key.size() == name.size()) return EqualFoldASCII(key, name);
  // The two runes outside ASCII that fold to ASCII letters are longer
  // than the letters.
  if (key.size() < name.size()) return false;
  constexpr std::string_view kKelvin = "\xe2\x84\xaa";  // U+212A
  constexpr std::string_view kLongS = "\xc5\xbf";       // U+017F
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  size_t i = 0;
  for (const char c : name) {
    const char n = lower(c);
    const std::string_view rest = key.substr(i);
    if (n == 'k' && rest.starts_with(kKelvin)) {
      i += kKelvin.size();
    } else if (n == 's' && rest.starts_with(kLongS)) {
      i += kLongS.size();
    } else if (!rest.empty() && lower(rest[0]) == n) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const Json* FindKey(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Json::object_t&>();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (KeyMatches(it->first, name)) return &it->second;
  }
  return nullptr;
}

std::string_view JsonKindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "bool";
  return "null";
}

Error CannotUnmarshal(const Json& got, std::string_view go_type) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}",
                JsonKindName(got), go_type);
}

Error CannotUnmarshalField(const Json& got, std::string_view field,
                           std::string_view go_type) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}",
                JsonKindName(got), field, go_type);
}

ObjectReader::ObjectReader(const Json& obj, std::string_view type_name)
    : obj_(obj), type_name_(type_name) {}

void ObjectReader::Mismatch(std::string_view key, const Json& got,
                            std::string_view want) {
  if (err_) return;
  std::string what(JsonKindName(got));
  if (got.is_number()) what = "number " + got.dump();
  err_ =
      Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
             what, type_name_, key, want);
}

void ObjectReader::Read(std::string_view key, std::string& out) {
  ForEachMatch(obj_, key, [&](const Json& v) {
    if (v.is_null()) return;
    if (!v.is_string()) return Mismatch(key, v, "string");
    out = v.get_ref<const std::string&>();
  });
}

void ObjectReader::Read(std::string_view key, int64_t& out) {
  ForEachMatch(obj_, key, [&](const Json& v) {
    if (v.is_null()) return;
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() &&
         v.get<uint64_t>() >
             static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      return Mismatch(key, v, "int64");
    }
    out = v.get<int64_t>();
  });
}

void ObjectReader::Read(std::string_view key, int& out) {
  ForEachMatch(obj_, key, [&](const Json& v) {
    if (v.is_null()) return;
    if (v.is_number_unsigned() && v.get<uint64_t>() <= INT32_MAX) {
      out = static_cast<int>(v.get<uint64_t>());
      return;
    }
    if (v.is_number_integer() && !v.is_number_unsigned() &&
        v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX) {
      out = static_cast<int>(v.get<int64_t>());
      return;
    }
    Mismatch(key, v, "int");
  });
}

void ObjectReader::Read(std::string_view key, bool& out) {
  ForEachMatch(obj_, key, [&](const Json& v) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return Mismatch(key, v, "bool");
    out = v.get<bool>();
  });
}

void ObjectReader::Read(std::string_view key, double& out) {
  ForEachMatch(obj_, key, [&](const Json& v) {
    if (v.is_null()) return;
    if (!v.is_number()) return Mismatch(key, v, "float64");
    out = v.get<double>();
  });
}

void ObjectReader::Read(std::string_view key, std::optional<double>& out) {
  ForEachMatch(obj_, key, [&](const Json& v) {
    if (v.is_null()) return;
    if (!v.is_number()) return Mismatch(key, v, "float64");
    out = v.get<double>();
  });
}

Status ObjectReader::status() const {
  if (err_) return *err_;
  return {};
}

}  // namespace korvane
