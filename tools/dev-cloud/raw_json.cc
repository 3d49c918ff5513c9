/*
 * Walks JSON text by index and returns views into it. SkipValue finds where a value ends, and
 * RawElements and ForEachRawMember use it to step from one value to the next. Syntax is hardly
 * checked, since the text is expected to be valid; text that breaks off ends the walk. The views
 * are good only as long as the caller's text.
 */
#include "raw_json.h"

#include <nlohmann/json.hpp>

namespace korvane::devcloud {
namespace {

constexpr size_t kNone = std::string_view::npos;

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() &&
         (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) {
    ++i;
  }
  return i;
}

// From the opening quote to just past the closing one.
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the string. After a
      // backslash at the very end, i is beyond the text and the result is kNone.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// From a value's first character to just past its last; kNone when the
// text ends first.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both kinds of bracket because valid text pairs them properly. Strings are
    // skipped whole, so in ["]"] the inner bracket is not counted.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return kNone;
  }
  size_t end = i;
  while (end < t.size() && t[end] != ',' && t[end] != '}' && t[end] != ']' &&
         t[end] != ' ' && t[end] != '\t' && t[end] != '\n' && t[end] != '\r') {
    ++end;
  }
  return end == i ? kNone : end;
}

std::string KeyText(std::string_view token) {
  // Without a backslash, removing the quotes is enough; only escaped keys need the parser.
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  nlohmann::json key = nlohmann::json::parse(token, nullptr, false);
  return key.is_string() ? key.get<std::string>() : std::string(token);
}

}  // namespace

RawElements::RawElements(std::string_view array) : text_(array) {
  size_t i = SkipSpace(text_, 0);
  if (i < text_.size() && text_[i] == '[') pos_ = SkipSpace(text_, i + 1);
}

std::optional<std::string_view> RawElements::Next() {
  if (pos_ >= text_.size() || text_[pos_] == ']') return std::nullopt;
  const size_t start = pos_;
  const size_t end = SkipValue(text_, start);
  if (end == kNone) {
    // Stays past the end, so further calls also return nothing.
    pos_ = kNone;
    return std::nullopt;
  }
  pos_ = SkipSpace(text_, end);
  if (pos_ < text_.size() && text_[pos_] == ',') {
    pos_ = SkipSpace(text_, pos_ + 1);
  }
  return text_.substr(start, end - start);
}

void ForEachRawMember(std::string_view object,
                      const std::function<bool(const std::string& key,
                                               std::string_view value)>& each) {
  size_t i = SkipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return;
  i = SkipSpace(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    const size_t key_end = SkipString(object, i);
    if (key_end == kNone) return;
    const std::string key = KeyText(object.substr(i, key_end - i));
    i = SkipSpace(object, key_end);
    if (i >= object.size() || object[i] != ':') return;
    i = SkipSpace(object, i + 1);
    const size_t value_end = SkipValue(object, i);
    if (value_end == kNone) return;
    if (!each(key, object.substr(i, value_end - i))) return;
    i = SkipSpace(object, value_end);
    if (i >= object.size() || object[i] != ',') return;
    i = SkipSpace(object, i + 1);
  }
}

std::optional<std::string_view> RawMember(std::string_view object,
                                          std::string_view key) {
  std::optional<std::string_view> found;
  ForEachRawMember(object, [&](const std::string& k, std::string_view value) {
    // The walk goes on after a match, so {"a":1,"a":2} yields 2.
    if (k == key) found = value;
    return true;
  });
  return found;
}

}  // namespace korvane::devcloud
