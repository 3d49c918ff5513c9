/*
 * Looks up values in a console request, decodes JSON bodies and builds the replies that handlers
 * return. JSON answers go through writeJSON, which opens and closes the object itself, so a
 * callback adds only fields. Nothing here keeps state between calls.
 */
#include "ui/request.h"

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/strings.h"
#include "ui/internal.h"

namespace korvane::ui {

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Header names match in any case, while Query compares names exactly.
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

Reply writeJSON(int status, const std::function<void(JsonWriter&)>& write) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  JsonWriter w(&r.body);
  w.BeginObject();
  write(w);
  w.EndObject();
  r.body += '\n';
  return r;
}

Reply jsonError(int status, std::string_view message) {
  return writeJSON(status, [&](JsonWriter& w) { w.Field("message", message); });
}

Reply plainText(int status, std::string_view text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  return r;
}

Reply methodNotAllowed() { return plainText(405, "method not allowed"); }

Status decodeBody(std::string_view body, std::string_view type_name,
                  const std::function<void(ObjectReader&)>& read) {
  Result<Json> doc = ParseJson(body);
  if (!doc) return std::move(doc).error();
  // A body of null succeeds without calling `read`, so the destinations keep their values.
  if (doc->is_null()) return OkStatus();
  if (!doc->is_object()) return CannotUnmarshal(*doc, type_name);
  ObjectReader r(*doc, type_name);
  read(r);
  return r.status();
}

std::string maskSerial(std::string_view serial) {
  const std::string_view s = TrimSpace(serial);
  // Trimming comes first, so outer spaces never use up the four visible places: " 123456789 "
  // becomes "*****6789".
  if (s.size() <= 4) return std::string(s);
  return std::string(s.size() - 4, '*') + std::string(s.substr(s.size() - 4));
}

}  // namespace korvane::ui
