// JSON reading with the rules of Go's encoding/json, for which every file
// and answer this program reads was written:
// - The text is one JSON value (RFC 8259) with only white space around it.
//   A NUL byte is a character like any other, not an end of input. Errors
//   are Go's texts ("invalid character '\x00' after top-level value",
//   "unexpected end of JSON input"), the offending byte quoted as Go quotes
//   it (never raw). One difference: a leading UTF-8 byte-order mark is
//   skipped, so that a file saved by an editor that writes one still reads.
// - In strings, each byte that is not part of valid UTF-8 and each \u escape
//   of a lone surrogate reads as U+FFFD, so that a file saved in another
//   code page still reads; ParseJsonDocument says where this happened.
// - Objects keep their members in document order; a key given twice keeps
//   its last value, at the place of its last occurrence.
// - A record's field takes every key equal to its name without regard to
//   case, and ObjectReader applies them in document order as Go's decoder
//   does: the last one wins, and a wrong type in any of them is an error.
//   Unknown keys are ignored; absent keys and nulls leave the field as it
//   was.
// - At most 1000 arrays and objects nest, where Go allows 10000: deeper
//   values could overflow a thread's stack in nlohmann's recursive writer
//   and copies. Deeper text fails with Go's "exceeded max depth" error.
// Include only from .cc files: the nlohmann header is slow to compile.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace korvane {

// A parsed JSON value. Objects hold their members in document order.
using Json = nlohmann::ordered_json;

struct JsonDocument {
  Json value;
  // Where strings held bytes that are not UTF-8 or lone surrogates, in
  // document order, as paths like "companies[0].tallyCompanyName" (for a
  // bad key, the path ends in the key as read); "" for a top-level string.
  std::vector<std::string> repaired;
};

// Parses `text` as one JSON value. Fails with Go's syntax error texts, or
// with "json: cannot unmarshal number 1e400 into Go value of type float64"
// for a number beyond a double's range (numbers too small read as 0).
// Integers keep their exact value when they fit 64 bits.
Result<JsonDocument> ParseJsonDocument(std::string_view text);

// ParseJsonDocument without the list of repaired strings.
Result<Json> ParseJson(std::string_view text);

// Whether the object key `key` names the field `name` (ASCII) as Go's
// decoder matches them: equal without regard to case, with Go's Unicode
// folding, under which the Kelvin sign matches "k" and the long s "s".
bool KeyMatches(std::string_view key, std::string_view name);

// The last member of `obj` whose key matches `name`: the one whose value
// Go's decoder keeps for a scalar or list field. (Go decodes every match in
// turn, so it would also report a wrong type in an earlier one, and merge
// objects given twice; ObjectReader::Read does the former for scalars.)
// nullptr when obj is not an object or has no such key.
const Json* FindKey(const Json& obj, std::string_view name);

// Reads fields of one JSON object into a record. A value of the wrong type
// leaves the destination unchanged and records the first such error, as
// Go's decoder does ("json: cannot unmarshal string into Go struct field
// Settings.tallyPort of type int64").
class ObjectReader {
 public:
  // `type_name` names the record in error texts.
  ObjectReader(const Json& obj, std::string_view type_name);

  const Json* Find(std::string_view key) const { return FindKey(obj_, key); }
  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, int& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, std::optional<double>& out);

  // Records a type error for `key` found holding `got`.
  void Mismatch(std::string_view key, const Json& got, std::string_view want);
  Status status() const;

 private:
  const Json& obj_;
  std::string type_name_;
  std::optional<Error> err_;
};

// "string", "number", "object", "array", "bool" or "null": Go's names of
// JSON value kinds in decoding errors.
std::string_view JsonKindName(const Json& v);

// Go's error for a decode whose value `got` has the wrong kind for the Go
// type `go_type`: "json: cannot unmarshal array into Go value of type
// config.Settings".
Error CannotUnmarshal(const Json& got, std::string_view go_type);

// The same for a value in the field `field` ("Settings.companies") of a
// record: "json: cannot unmarshal string into Go struct field
// Settings.companies of type config.CompanySyncConfig".
Error CannotUnmarshalField(const Json& got, std::string_view field,
                           std::string_view go_type);

// Decodes `v` into `record` as Go's decoder fills a struct of type
// `go_type`: null gives `record` back unchanged (its defaults), a value
// other than an object fails with CannotUnmarshal, and an object is given
// to `read_fields(object, record)`, which returns a Status.
template <typename T, typename ReadFields>
Result<T> DecodeObject(const Json& v, std::string_view go_type, T record,
                       ReadFields&& read_fields) {
  if (v.is_null()) return record;
  if (!v.is_object()) return CannotUnmarshal(v, go_type);
  if (Status read = read_fields(v, record); !read) {
    return std::move(read).error();
  }
  return record;
}

// DecodeObject for a record held in the field `field` of another, whose
// wrong kind is reported with CannotUnmarshalField.
template <typename T, typename ReadFields>
Result<T> DecodeObjectField(const Json& v, std::string_view field,
                            std::string_view go_type, T record,
                            ReadFields&& read_fields) {
  if (!v.is_null() && !v.is_object()) {
    return CannotUnmarshalField(v, field, go_type);
  }
  return DecodeObject(v, go_type, std::move(record), read_fields);
}

// Go's json.Unmarshal of `text` into a struct: ParseJson, then
// DecodeObject.
template <typename T, typename ReadFields>
Result<T> DecodeJsonObject(std::string_view text, std::string_view go_type,
                           T record, ReadFields&& read_fields) {
  Result<Json> doc = ParseJson(text);
  if (!doc) return std::move(doc).error();
  return DecodeObject(*doc, go_type, std::move(record), read_fields);
}

}  // namespace korvane
