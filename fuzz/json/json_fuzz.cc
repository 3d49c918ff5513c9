// Any bytes through the JSON reader: a value or an error, never a crash.
// An error's text is UTF-8 (bad bytes are quoted, never copied). A value
// holds only UTF-8 text and no repeated key, writes out and reads back to
// itself, and agrees with nlohmann's own parser wherever the two rule
// sets meet (text without NUL, repairs or too deep a nesting).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "core/utf8.h"

namespace {

using korvane::Json;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    korvane::DecodedRune r = korvane::DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void CheckValue(const Json& v, int depth) {
  Check(depth <= 1000);
  if (v.is_string()) Check(IsUTF8(v.get_ref<const std::string&>()));
  if (v.is_array()) {
    for (const Json& item : v) CheckValue(item, depth + 1);
  }
  if (!v.is_object()) return;
  std::set<std::string_view> keys;
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    Check(IsUTF8(key));
    Check(keys.insert(key).second);
    Check(korvane::FindKey(v, key) != nullptr);
    CheckValue(value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::Result<korvane::JsonDocument> doc = korvane::ParseJsonDocument(text);
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  const bool comparable = text.find('\0') == std::string_view::npos &&
                          (!doc || doc->repaired.empty());
  if (!doc) {
    Check(IsUTF8(doc.error().text()));
    if (comparable &&
        doc.error().text().find("max depth") == std::string::npos) {
      Check(theirs.is_discarded());
    }
    return 0;
  }
  CheckValue(doc->value, 0);
  for (const std::string& path : doc->repaired) Check(IsUTF8(path));

  const std::string written = doc->value.dump();
  korvane::Result<korvane::JsonDocument> again =
      korvane::ParseJsonDocument(written);
  Check(again.ok() && again->repaired.empty() && again->value == doc->value);
  if (comparable)
    Check(!theirs.is_discarded() && theirs == nlohmann::json(doc->value));
  return 0;
}
