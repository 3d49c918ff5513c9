// The one JSON writer for wire bodies and files. Its output is deterministic
// (idempotency keys hash it) and follows these rules:
//  - keys appear in the order they are written;
//  - strings escape '"', '\\' and control characters, write '<', '>', '&'
//    as \u003c, \u003e, \u0026 and U+2028/U+2029 as \u2028/\u2029, and
//    replace each invalid UTF-8 byte with \ufffd;
//  - numbers take the shortest form that reads back to the same double:
//    plain from 1e-6 up to 1e21, exponent form outside ("1e-7", "1e+21");
//    NaN and infinities cannot be written and fail the writer;
//  - with an indent, the layout is two-space "pretty" JSON with {} and []
//    for empty containers and no final line end.
// Not thread-safe; one writer per output.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane {

inline constexpr Sentinel kUnsupportedValue{"json: unsupported value"};

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer. indent = spaces per
  // level, 0 for compact output.
  explicit JsonWriter(std::string* out, int indent = 0);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);  // NaN/Inf: records an error, writes null.
  void Bool(bool v);
  void Null();
  // Writes already-encoded JSON as one value.
  void Raw(std::string_view json);

  // Key + value in one call, the common case.
  void Field(std::string_view key, std::string_view v) { Key(key), String(v); }
  void Field(std::string_view key, const char* v) { Key(key), String(v); }
  void Field(std::string_view key, const std::string& v) {
    Key(key), String(v);
  }
  void Field(std::string_view key, int64_t v) { Key(key), Int(v); }
  void Field(std::string_view key, int v) { Key(key), Int(v); }
  // Exactly bool: a pointer must never pick this overload.
  template <typename B>
    requires std::same_as<B, bool>
  void Field(std::string_view key, B v) {
    Key(key), Bool(v);
  }
  void Field(std::string_view key, double v) { Key(key), Double(v); }
  // Omitted-when-empty forms.
  void FieldOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) Field(key, v);
  }
  void FieldOmitEmpty(std::string_view key, int64_t v) {
    if (v != 0) Field(key, v);
  }
  template <typename B>
    requires std::same_as<B, bool>
  void FieldOmitEmpty(std::string_view key, B v) {
    if (v) Field(key, v);
  }
  // An optional number: written (even as 0) when present.
  void FieldOptional(std::string_view key, const std::optional<double>& v) {
    if (v) Field(key, *v);
  }

  // The first error met (an unsupported number), or OK.
  Status status() const;

 private:
  void BeforeValue();
  void Close(char bracket);

  std::string* out_;
  int indent_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_elements_;
  bool after_key_ = false;
  std::optional<Error> err_;
};

// Appends the quoted, escaped form of s (the writer's string rules).
void AppendJsonString(std::string& out, std::string_view s);
// Appends Go's encoding of a float64; false (nothing written) for NaN/Inf.
bool AppendJsonNumber(std::string& out, double v);

}  // namespace korvane
