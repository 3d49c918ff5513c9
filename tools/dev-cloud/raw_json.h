// Reading JSON text that a parser has already accepted, without building a
// tree: where each member or element is written, so that a number can be
// kept as the sender wrote it ("1500.10", not the double 1500.1). On text
// that is not JSON the results are unspecified, but every read stays
// within the text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::devcloud {

// The elements of one array, one at a time.
class RawElements {
 public:
  // `array` is the text of the array, '[' first (white space before it is
  // skipped); it must outlive this.
  explicit RawElements(std::string_view array);
  // The text of the next element, or nothing after the last.
  std::optional<std::string_view> Next();

 private:
  std::string_view text_;
  size_t pos_ = std::string_view::npos;
};

// Calls `each` with the key (unescaped) and the value's text of every
// member of the object `object` ('{' first), in the order written, until
// it returns false.
void ForEachRawMember(std::string_view object,
                      const std::function<bool(const std::string& key,
                                               std::string_view value)>& each);

// The text of the value of the last member whose key is exactly `key`.
std::optional<std::string_view> RawMember(std::string_view object,
                                          std::string_view key);

}  // namespace korvane::devcloud
