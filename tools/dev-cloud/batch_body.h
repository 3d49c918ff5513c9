// An upload of records, {"idempotencyKey": ..., "items": [...]}, read
// without holding the tree of its items: a parsed JSON tree takes six to
// twenty times the text, so a 64 MiB batch would need gigabytes. The body
// is parsed once for everything but the items, which are only counted, and
// once more to hand the items over one at a time, each dropped once it
// has been handed over. Not thread-safe; cheap to move.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json_read.h"

namespace korvane::devcloud {

class BatchBody {
 public:
  // Parses `text`, which must outlive the result: nothing unless it is one
  // JSON object. A NUL byte anywhere makes it no JSON.
  static std::optional<BatchBody> Parse(std::string_view text);

  // The object, with its item list (the member FindKey(..., "items")
  // names) emptied; other members, and lists of that name inside them,
  // are whole.
  const Json& fields() const { return fields_; }
  // How many elements that list has; 0 when the member is no list.
  size_t item_count() const { return item_count_; }
  // Gives each element of that list to `each` in order, with its index
  // and its text as written (numbers as the sender wrote them).
  void ForEachItem(const std::function<void(size_t, const Json&,
                                            std::string_view raw)>& each) const;

 private:
  BatchBody(std::string_view text, Json fields)
      : text_(text), fields_(std::move(fields)) {}
  // The text of the item list, '[' first; empty when there is none.
  std::string_view ItemListText() const;

  std::string_view text_;
  Json fields_;
  size_t item_count_ = 0;
  // Which top-level list named like "items" (in the order of the text) is
  // the item list; lists of such names that a later one replaces or that
  // FindKey passes over are not. -1: none.
  int item_list_ = -1;
};

}  // namespace korvane::devcloud
