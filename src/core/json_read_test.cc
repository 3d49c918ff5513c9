/*
 * Checks JSON parsing and record decoding against literal texts, expecting the values, defaults
 * and error wording of Go's decoder. The cases go from raw text through ParseJson or
 * ParseJsonDocument, and then either look at the resulting tree or pass it to ObjectReader and the
 * Decode templates, which fill a record that already holds defaults. Many tests walk a local table
 * of cases, with SCOPED_TRACE naming the case that failed. Error texts are compared whole, so a
 * change of wording in the parser breaks these tests.
 */
#include "core/json_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/status_matchers.h"

namespace korvane {
namespace {

using namespace std::string_literals;

// Each row gives the value left in the field and whether an error is kept, because the two are
// independent. With "x" and then 2 the field ends as 2, yet status() still fails. With 1 and then
// null the field stays 1 without an error.
TEST(JsonReadTest, LaterMatchingKeyWinsAsInGo) {
  struct Case {
    std::string doc;
    int64_t want;
    bool type_error;
  } cases[] = {
      {R"({"tallyPort": 1, "TALLYPORT": 2})", 2, false},
      {R"({"TallyPort": 1, "tallyPort": 2})", 2, false},
      {R"({"tallyPort": 1, "tallyPort": 2})", 2, false},
      {R"({"tallyPort": 1, "TallyPort": 2, "tallyPort": 3})", 3, false},
      {R"({"tallyPort": 1, "TallyPort": null})", 1, false},
      {R"({"tallyPort": "x", "TallyPort": 2})", 2, true},
      {R"({"tallyPort": 1, "TallyPort": "x"})", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<Json> j = ParseJson(c.doc);
    ASSERT_OK(j);
    // The reader holds a reference to *j, so the parsed value has to outlive it.
    ObjectReader r(*j, "Settings");
    // No row expects 9000, so a Read that finds no matching key fails the case.
    int64_t port = 9000;
    r.Read("tallyPort", port);
    EXPECT_EQ(port, c.want);
    EXPECT_EQ(r.status().ok(), !c.type_error);
  }

  // Go's case folding: the Kelvin sign is a "k", the long s an "s".
  Result<Json> folded = ParseJson(
      "{\"\xe2\x84\xaa"
      "ey\": 1, \"\xc5\xbf"
      "et\": 2}");
  // The literal above is split after \xaa and \xbf because the "e" that follows is a hex digit and
  // would otherwise become part of the escape.
  ASSERT_TRUE(folded);
  EXPECT_EQ(*FindKey(*folded, "KEY"), 1);
  EXPECT_EQ(*FindKey(*folded, "set"), 2);
  // One letter away from both members, so folding must not turn into a loose match.
  EXPECT_EQ(FindKey(*folded, "ket"), nullptr);
}

// Parsing compares keys exactly, so "Abc" and "ABC" both stay; ignoring case is left to the
// lookup. The repeated "b" gives up its first place and its value 1, and stands last with 4.
TEST(JsonReadTest, ObjectsKeepDocumentOrderAndTheLastOfARepeatedKey) {
  Result<Json> j = ParseJson(R"({"b": 1, "Abc": 2, "ABC": 3, "b": 4})");
  ASSERT_TRUE(j);
  std::vector<std::pair<std::string, int>> members;
  for (const auto& [key, value] : j->items()) {
    members.emplace_back(key, value.get<int>());
  }
  EXPECT_EQ(members, (std::vector<std::pair<std::string, int>>{
                         {"Abc", 2}, {"ABC", 3}, {"b", 4}}));

  // Past the size where repeats are found pair by pair.
  std::string big = "{";
  // The keys run k0 to k29 and then k0 to k9 again, with 30 to 39 as their second values. Each
  // piece ends in a comma, which is why a closing member follows the loop.
  for (int i = 0; i < 40; ++i) big += fmt::format(R"("k{}": {}, )", i % 30, i);
  big += R"("last": true})";
  Result<Json> many = ParseJson(big);
  ASSERT_TRUE(many);
  // 30 distinct keys plus "last". The size is checked first because operator[] on a non-const
  // object inserts a null for a key it lacks.
  EXPECT_EQ(many->size(), 31u);
  // k5 is written at i = 5 and again at i = 35, so 35 wins; k29 occurs once and keeps 29.
  EXPECT_EQ((*many)["k5"], 35);
  EXPECT_EQ((*many)["k29"], 29);
}

// Four ways for a field to stay as it was: a string for a number, a null, a fraction for an
// integer, and an absent key. The starting values are neither zero nor empty, so a Read that
// resets its destination shows up.
TEST(JsonReadTest, TypeMismatchKeepsDefaultAndReports) {
  auto j = ParseJson(R"({"tallyPort": "9001", "syncPaused": null, "n": 1.5})");
  ASSERT_TRUE(j);
  ObjectReader r(*j, "Settings");
  int64_t port = 9000, n = 3;
  bool paused = true;
  std::string absent = "keep";
  r.Read("tallyPort", port);
  r.Read("syncPaused", paused);
  r.Read("n", n);
  r.Read("missing", absent);
  EXPECT_EQ(port, 9000);
  EXPECT_TRUE(paused);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(absent, "keep");
  ASSERT_FALSE(r.status());
  // The string in tallyPort is read before the 1.5 in n, and the first error is the one that must
  // be reported.
  EXPECT_EQ(r.status().error().text(),
            "json: cannot unmarshal string into Go struct field "
            "Settings.tallyPort of type int64");
}

// Follows one record through each outcome: null keeps the default 9000, an object overwrites it,
// another kind fails with the type's name, a bad field fails with the field's name, and broken
// text fails in the parser before any decoding. In the failing rows want_port is not looked at.
TEST(JsonReadTest, DecodeObjectStartsLikeGosUnmarshalIntoAStruct) {
  struct Record {
    int64_t port = 9000;
  };
  auto read_fields = [](const Json& obj, Record& r) {
    ObjectReader rd(obj, "Settings");
    rd.Read("tallyPort", r.port);
    // Read returns nothing, so the reader's status has to be passed on here for DecodeObject to
    // see a field's type error.
    return rd.status();
  };
  struct Case {
    std::string text;
    int64_t want_port;
    std::string want_error;
  } cases[] = {
      {"null", 9000, ""},
      {R"({"tallyPort": 1})", 1, ""},
      {"[]", 0,
       "json: cannot unmarshal array into Go value of type config.Settings"},
      {"5", 0,
       "json: cannot unmarshal number into Go value of type config.Settings"},
      {R"({"tallyPort": true})", 0,
       "json: cannot unmarshal bool into Go struct field Settings.tallyPort "
       "of type int64"},
      {R"({"tallyPort": )", 0, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Record> r =
        DecodeJsonObject(c.text, "config.Settings", Record{}, read_fields);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->port, c.want_port);
  }

  // A string where a record belongs is reported under the field's path, before read_fields is
  // called.
  Result<Record> nested =
      DecodeObjectField(Json("x"), "Settings.companies",
                        "config.CompanySyncConfig", Record{}, read_fields);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(),
            "json: cannot unmarshal string into Go struct field "
            "Settings.companies of type config.CompanySyncConfig");
  // A default-constructed Json is null, so the record handed in comes back. 7 rather than 9000
  // proves that it is that record and not a new one; the type name "x" plays no part on this path.
  Result<Record> kept = DecodeObjectField(Json(), "Settings.companies", "x",
                                          Record{.port = 7}, read_fields);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->port, 7);
}

// Inputs with a NUL carry the s suffix, since a plain literal converted to std::string would end
// at the first NUL. The row with -1e400 has both a range error and a later syntax error, and the
// syntax error must win. The 1001 open brackets go one past the nesting limit.
TEST(JsonReadTest, SyntaxErrorsReadAsGosAndQuoteTheByte) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"(["abc)", "unexpected end of JSON input"},
      // A NUL is a character, not the end of the text.
      {"{\"tallyPort\":9001}\0{\"junk\":1}"s,
       R"(invalid character '\x00' after top-level value)"},
      {"\0"s, R"(invalid character '\x00' looking for beginning of value)"},
      {"{\"a\0\":1}"s, R"(invalid character '\x00' in string literal)"},
      {"\"tab\there\"", R"(invalid character '\t' in string literal)"},
      {"{oops}",
       "invalid character 'o' looking for beginning of object key string"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})",
       R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")",
       R"(invalid character 'G' in \u hexadecimal character escape)"},
      // Go reads the end of input as a space.
      {"\"\\", "invalid character ' ' in string escape code"},
      {"-", "invalid character ' ' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"[fa1se]", "invalid character '1' in literal false (expecting 'l')"},
      // Bytes above ASCII are named as Go names them: as Latin-1.
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"[\x80]",
       R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xef\xbb\xbf\xef\xbb\xbf{}",
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {R"({"a": 1e400})",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
      // Syntax is checked first, as Go does.
      {"[-1e400, }", "invalid character '}' looking for beginning of value"},
      {std::string(1001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the row of 1001 brackets out of failure messages.
    SCOPED_TRACE(c.text.substr(0, 40));
    Result<Json> j = ParseJson(c.text);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().text(), c.want);
  }
}

// One array covers the edges of each kind of value. The largest uint64 and the smallest int64 stay
// exact integers, while 18446744073709551616, one past the former, becomes a double. The text
// starts with a byte-order mark, which is skipped along with the white space.
TEST(JsonReadTest, ValuesReadAsNlohmannStoresThem) {
  Result<Json> j = ParseJson(
      "\xef\xbb\xbf [0, -0, 18446744073709551615, -9223372036854775808, "
      "18446744073709551616, 1.5e3, -2e-400, \"a\\u0000\\/\\n\\ud83d\\ude00\", "
      "true, false, null, {}, []]\r\n");
  ASSERT_OK(j);
  const Json& a = *j;
  // Stops the test on a wrong size, because indexing a const array past its end is undefined in
  // nlohmann.
  ASSERT_EQ(a.size(), 13u);
  EXPECT_TRUE(a[0].is_number_unsigned());
  // is_number_integer is also true for unsigned values, so the second check is what shows that -0
  // is stored as signed.
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[2].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(a[3].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 1500);
  // -2e-400 is too small for a double and reads as zero with its sign kept. Since -0.0 == 0, only
  // signbit can tell.
  EXPECT_TRUE(a[6].get<double>() == 0 && std::signbit(a[6].get<double>()));
  EXPECT_EQ(a[7], "a\0/\n\xf0\x9f\x98\x80"s);
  EXPECT_EQ(a[8], true);
  EXPECT_EQ(a[9], false);
  EXPECT_TRUE(a[10].is_null());
  EXPECT_TRUE(a[11].is_object() && a[11].empty());
  EXPECT_TRUE(a[12].is_array() && a[12].empty());

  // Exactly at the nesting limit, the counterpart of the 1001 brackets that must fail.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ParseJson(deep));
}

TEST(JsonReadTest, BadUnicodeInStringsReadsAsReplacementCharacter) {
  const std::string kFFFD = "\xef\xbf\xbd";
  struct Case {
    std::string literal, want;
    bool repaired;
  } cases[] = {
      {"caf\xe9 & Co", "caf" + kFFFD + " & Co", true},  // Windows-1252
      {"\xe2\x82", kFFFD + kFFFD, true},                // cut short
      {"\xc0\xaf", kFFFD + kFFFD, true},                // overlong
      {"\xed\xa0\x80", kFFFD + kFFFD + kFFFD, true},    // a surrogate
      {"\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, true},
      {R"(\ud800)", kFFFD, true},
      {R"(\udc00x)", kFFFD + "x", true},
      {R"(\ud800\u0041)", kFFFD + "A", true},
      {R"(\ud800\ud800\udc00)", kFFFD + "\xf0\x90\x80\x80", true},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", false},
      {"\xc3\xa9\xe0\xa4\xb9\xe2\x82\xb9", "\xc3\xa9\xe0\xa4\xb9\xe2\x82\xb9",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Result<JsonDocument> doc = ParseJsonDocument("\"" + c.literal + "\"");
    ASSERT_OK(doc);
    EXPECT_EQ(doc->value, c.want);
    // A string is listed once however many replacements it needed: \xf4\x90\x80\x80 gives four
    // U+FFFD but a single entry, whose path is empty for a top-level string.
    EXPECT_EQ(doc->repaired, c.repaired ? std::vector<std::string>{""}
                                        : std::vector<std::string>{});
  }
}

TEST(JsonReadTest, DocumentNamesWhereStringsWereRepaired) {
  Result<JsonDocument> doc = ParseJsonDocument(
      "{\"companies\": [{\"tallyCompanyName\": \"Ram\xe9\"},\n"
      "  {\"ok\": \"x\", \"n\xe9\": [\"y\", \"\\udfff\"]}],\n"
      " \"apiBaseUrl\": \"fine\", \"tallyHost\": \"\\ud800\"}");
  ASSERT_OK(doc);
  // The bad key gets an entry of its own, ahead of the one for the bad string in its array. That
  // string is element 1, as "y" before it is fine and is not listed.
  EXPECT_EQ(doc->repaired,
            (std::vector<std::string>{
                "companies[0].tallyCompanyName", "companies[1].n\xef\xbf\xbd",
                "companies[1].n\xef\xbf\xbd[1]", "tallyHost"}));
  EXPECT_EQ(doc->value["companies"][0]["tallyCompanyName"], "Ram\xef\xbf\xbd");
}

}  // namespace
}  // namespace korvane
