// Tolerant JSON reading over nlohmann::json, with the rules of every file
// and answer this program reads: keys match without regard to case (an
// exact match wins), unknown keys are ignored, absent keys and nulls leave
// the destination at its default. Include only from .cc files: the
// nlohmann header is slow to compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace korvane {

// A parsed JSON value.
using Json = nlohmann::json;

// Parses text as JSON. Errors read like "unexpected end of JSON input" or
// "invalid character 'x' looking for beginning of value" (offset given).
Result<Json> ParseJson(std::string_view text);

// The member of `obj` named `key`, matched exactly first and then without
// regard to ASCII case; nullptr when obj is not an object or has no such key.
const Json* FindKey(const Json& obj, std::string_view key);

// Reads fields of one JSON object into a record. A value of the wrong type
// leaves the destination unchanged and records the first such error, as
// Go's decoder does ("json: cannot unmarshal string into Go struct field
// Settings.tallyPort of type int64").
class ObjectReader {
 public:
  // `type_name` names the record in error texts.
  ObjectReader(const Json& obj, std::string_view type_name);

  const Json* Find(std::string_view key) const {
    return FindKey(obj_, key);
  }
  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, int& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, std::optional<double>& out);

  // Records a type error for `key` found holding `got`.
  void Mismatch(std::string_view key, const Json& got,
                std::string_view want);
  Status status() const;

 private:
  const Json& obj_;
  std::string type_name_;
  std::optional<Error> err_;
};

// "string", "number", "object", "array", "bool" or "null": Go's names of
// JSON value kinds in decoding errors.
std::string_view JsonKindName(const Json& v);

}  // namespace korvane
