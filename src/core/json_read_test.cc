#include "core/json_read.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(JsonReadTest, KeysMatchWithoutCaseAndExactWins) {
  auto j = ParseJson(R"({"TALLYPORT": 9001, "tallyHost": "h", "TallyHost": "x"})");
  ASSERT_TRUE(j);
  ObjectReader r(*j, "Settings");
  int64_t port = 9000;
  std::string host, absent = "keep";
  r.Read("tallyPort", port);
  r.Read("tallyHost", host);
  r.Read("missing", absent);
  EXPECT_TRUE(r.status());
  EXPECT_EQ(port, 9001);
  EXPECT_EQ(host, "h");
  EXPECT_EQ(absent, "keep");
}

TEST(JsonReadTest, TypeMismatchKeepsDefaultAndReports) {
  auto j = ParseJson(R"({"tallyPort": "9001", "syncPaused": null, "n": 1.5})");
  ASSERT_TRUE(j);
  ObjectReader r(*j, "Settings");
  int64_t port = 9000, n = 3;
  bool paused = true;
  r.Read("tallyPort", port);
  r.Read("syncPaused", paused);
  r.Read("n", n);
  EXPECT_EQ(port, 9000);
  EXPECT_TRUE(paused);
  EXPECT_EQ(n, 3);
  ASSERT_FALSE(r.status());
  EXPECT_EQ(r.status().error().text(),
            "json: cannot unmarshal string into Go struct field "
            "Settings.tallyPort of type int64");
}

TEST(JsonReadTest, ParseErrors) {
  EXPECT_EQ(ParseJson("").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").error().text(),
            "unexpected end of JSON input");
  EXPECT_FALSE(ParseJson("{oops}"));
  EXPECT_TRUE(ParseJson(" [1, 2] "));
}

}  // namespace
}  // namespace korvane
