#include "batch_body.h"

#include <string>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "core/strings.h"
#include "raw_json.h"

namespace korvane::devcloud {
namespace {

using json = Json;
using Event = json::parse_event_t;

// Follows the top level of a batch while the parser reports it: which
// top-level list named like "items" is open, counted in the order of the
// text. Items are the values at depth 2 inside such a list.
class TopLevel {
 public:
  // Takes one parser event; true when it opens an item, or is a
  // primitive item, of the list numbered `list()`.
  void See(int depth, Event event, const json& parsed) {
    if (depth == 1 && event == Event::key) {
      key_ = parsed.get<std::string>();
    } else if (depth == 1 && event == Event::array_start &&
               EqualFoldASCII(key_, "items")) {
      ++lists_;
      keys_.push_back(key_);
      in_list_ = true;
    } else if (depth == 1 && event == Event::array_end) {
      in_list_ = false;
    }
  }
  bool InList() const { return in_list_; }
  int list() const { return lists_ - 1; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::string key_;  // of the latest top-level member
  int lists_ = 0;
  bool in_list_ = false;
  std::vector<std::string> keys_;  // of each list, in order
};

bool StartsItem(int depth, Event event) {
  return depth == 2 && (event == Event::object_start ||
                        event == Event::array_start || event == Event::value);
}

bool EndsItem(int depth, Event event) {
  return depth == 2 && (event == Event::object_end ||
                        event == Event::array_end || event == Event::value);
}

}  // namespace

std::optional<BatchBody> BatchBody::Parse(std::string_view text) {
  // The parser would take a NUL for the end of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TopLevel top;
  std::vector<size_t> counts;  // of each list
  json fields = json::parse(
      text.begin(), text.end(),
      [&](int depth, Event event, json& parsed) {
        top.See(depth, event, parsed);
        if (top.InList() && StartsItem(depth, event)) {
          if (counts.size() <= static_cast<size_t>(top.list())) {
            counts.resize(top.list() + 1);
          }
          ++counts[top.list()];
          return false;  // Counted, never built.
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (!fields.is_object()) return std::nullopt;
  BatchBody batch(text, std::move(fields));
  const json* items = FindKey(batch.fields_, "items");
  if (items == nullptr || !items->is_array()) return batch;
  // Of several lists with the chosen name, the last one is the member.
  for (auto it = batch.fields_.begin(); it != batch.fields_.end(); ++it) {
    if (&it.value() != items) continue;
    for (int i = static_cast<int>(top.keys().size()) - 1; i >= 0; --i) {
      if (top.keys()[i] == it.key()) {
        batch.item_list_ = i;
        break;
      }
    }
  }
  if (batch.item_list_ >= 0 &&
      static_cast<size_t>(batch.item_list_) < counts.size()) {
    batch.item_count_ = counts[batch.item_list_];
  }
  return batch;
}

std::string_view BatchBody::ItemListText() const {
  std::string_view text = text_;
  // The parser skips a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view found;
  int list = -1;
  // Lists are numbered as TopLevel numbers them.
  ForEachRawMember(text, [&](const std::string& key, std::string_view value) {
    if (!EqualFoldASCII(key, "items") || value.front() != '[') return true;
    if (++list != item_list_) return true;
    found = value;
    return false;
  });
  return found;
}

void BatchBody::ForEachItem(
    const std::function<void(size_t, const json&, std::string_view)>& each)
    const {
  if (item_list_ < 0 || item_count_ == 0) return;
  TopLevel top;
  size_t index = 0;
  // Walks the list's text in step with the parser, item by item.
  RawElements raw(ItemListText());
  // The text parsed once already, so it parses again; what is left of the
  // tree is the fields.
  const json rest = json::parse(
      text_.begin(), text_.end(),
      [&](int depth, Event event, json& parsed) {
        top.See(depth, event, parsed);
        if (!top.InList()) return true;
        if (top.list() != item_list_) return !StartsItem(depth, event);
        if (!EndsItem(depth, event)) return true;
        each(index++, parsed, raw.Next().value_or(std::string_view()));
        return false;  // Dropped once handed over.
      },
      /*allow_exceptions=*/false);
}

}  // namespace korvane::devcloud
