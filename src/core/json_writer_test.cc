/*
 * Pins the exact bytes the JSON writer produces. The string and number tests call the append
 * functions directly through two small helpers, while the others drive a JsonWriter through whole
 * objects and compare the text or the status.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Also fails the calling test if the number is refused.
std::string Num(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonNumber(out, v));
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<a href='x'>&</a>",
       "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\x01\x1f\b\f", 4), "\"\\u0001\\u001f\\b\\f\""},
      {"\xe2\x80\xa8x\xe2\x80\xa9", "\"\\u2028x\\u2029\""},
      {"\xe2\x82\xb9 Rupee caf\xc3\xa9", "\"\xe2\x82\xb9 Rupee caf\xc3\xa9\""},
      {"bad\xff\xfe!", "\"bad\\ufffd\\ufffd!\""},
      {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Str(c.in), c.want);
  }
}

// The rows sit on both sides of each switch of form: 1e20 is plain and 1e21 is not, 0.000001 is
// plain and 1e-7 is not. 1.5e-10 shows that an exponent without a leading zero keeps both digits.
TEST(JsonWriterTest, NumbersInGoForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {100, "100"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1234.56, "1234.56"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789012.34, "123456789012.34"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Num(c.v), c.want);
  }
}

TEST(JsonWriterTest, RefusesNaNAndInfinity) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    JsonWriter w(&out);
    w.BeginObject();
    w.Field("amount", v);
    w.EndObject();
    // The error recorded in the middle of the object must still be there after it is closed.
    ASSERT_FALSE(w.status());
    EXPECT_TRUE(Is(w.status().error(), kUnsupportedValue));
  }
}

TEST(JsonWriterTest, CompactAndIndentedLayouts) {
  auto write = [](int indent) {
    std::string out;
    JsonWriter w(&out, indent);
    w.BeginObject();
    w.Field("name", "A&B");
    w.Key("list");
    w.BeginArray();
    w.Int(1);
    w.Double(2.5);
    w.EndArray();
    w.Key("empty");
    w.BeginArray();
    w.EndArray();
    w.Key("obj");
    w.BeginObject();
    w.EndObject();
    w.Key("nothing");
    w.Null();
    // Must leave no trace, not even a second comma between "nothing" and "zero".
    w.FieldOmitEmpty("skipped", "");
    // 0.0 becomes an optional that holds a value, so it is written, unlike a zero given to
    // FieldOmitEmpty.
    w.FieldOptional("zero", 0.0);
    w.Field("ok", true);
    w.EndObject();
    EXPECT_TRUE(w.status());
    return out;
  };
  EXPECT_EQ(write(0),
            R"({"name":"A\u0026B","list":[1,2.5],"empty":[],"obj":{},)"
            R"("nothing":null,"zero":0,"ok":true})");
  EXPECT_EQ(write(2), R"({
  "name": "A\u0026B",
  "list": [
    1,
    2.5
  ],
  "empty": [],
  "obj": {},
  "nothing": null,
  "zero": 0,
  "ok": true
})");
}

}  // namespace
}  // namespace korvane
