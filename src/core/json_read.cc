#include "core/json_read.h"

#include <cmath>
#include <limits>

#include "core/gofmt.h"
#include "core/strings.h"

namespace korvane {
namespace {

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (OnlySpace(text)) return Error("unexpected end of JSON input");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    if (at >= text.size()) return Error("unexpected end of JSON input");
    std::string ch(1, text[at]);
    return Errorf("invalid character {} at offset {}",
                  "'" + ch + "'", at);
  } catch (const std::exception& e) {
    return Errorf("invalid JSON: {}", e.what());
  }
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  const Json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    // The last case-insensitive match wins, as with Go's decoder.
    if (EqualFoldASCII(i.key(), key)) found = &i.value();
  }
  return found;
}

std::string_view JsonKindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "bool";
  return "null";
}

ObjectReader::ObjectReader(const Json& obj,
                           std::string_view type_name)
    : obj_(obj), type_name_(type_name) {}

void ObjectReader::Mismatch(std::string_view key, const Json& got,
                            std::string_view want) {
  if (err_) return;
  std::string what(JsonKindName(got));
  if (got.is_number()) what = "number " + got.dump();
  err_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                what, type_name_, key, want);
}

void ObjectReader::Read(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void ObjectReader::Read(std::string_view key, int64_t& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() >
            static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch(key, *v, "int64");
    }
    out = v->get<int64_t>();
    return;
  }
  Mismatch(key, *v, "int64");
}

void ObjectReader::Read(std::string_view key, int& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= INT32_MAX) {
    out = static_cast<int>(v->get<uint64_t>());
    return;
  }
  if (v->is_number_integer() && !v->is_number_unsigned() &&
      v->get<int64_t>() >= INT32_MIN && v->get<int64_t>() <= INT32_MAX) {
    out = static_cast<int>(v->get<int64_t>());
    return;
  }
  Mismatch(key, *v, "int");
}

void ObjectReader::Read(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void ObjectReader::Read(std::string_view key, double& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return Mismatch(key, *v, "float64");
  out = v->get<double>();
}

void ObjectReader::Read(std::string_view key, std::optional<double>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return Mismatch(key, *v, "float64");
  out = v->get<double>();
}

Status ObjectReader::status() const {
  if (err_) return *err_;
  return {};
}

}  // namespace korvane
