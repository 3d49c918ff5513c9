#include "cloud/service.h"

#include "core/gofmt.h"
#include "core/json_read.h"

namespace korvane::cloud {
namespace {

// An item of a "message" list in its plain text form (Go's fmt %v of a
// decoded JSON value): texts as they are, numbers in shortest form (1e+06
// from a million on, as Go prints a float64).
std::string PlainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return nlohmann::json(v).dump();  // Keys sorted, as Go prints a map.
}

}  // namespace

std::string WithTrailingSlash(std::string_view url) {
  std::string out(url);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string extractMessage(std::string_view body) {
  Result<Json> doc = ParseJson(body);
  if (!doc || !doc->is_object()) return "";
  const Json* msg = FindKey(*doc, "message");
  if (msg == nullptr) return "";
  if (msg->is_string()) return msg->get<std::string>();
  if (!msg->is_array()) return "";
  std::string out;
  for (size_t i = 0; i < msg->size(); ++i) {
    if (i > 0) out += "; ";
    out += PlainText((*msg)[i]);
  }
  return out;
}

}  // namespace korvane::cloud
