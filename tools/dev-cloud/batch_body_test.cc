/*
 * Checks that a batch's items are counted, handed over in order with their text as written, and
 * left out of the fields. Most tests compare small bodies with exact results, through Items or a
 * list of the raw texts. The last one watches the process's heap while a body of about 4 MiB is
 * read, to show that the items are not all held at once.
 */
#include "batch_body.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/gofmt.h"

namespace korvane::devcloud {
namespace {

using json = Json;

// The items as parsed, each checked against its text as written.
std::vector<std::string> Items(const BatchBody& batch) {
  std::vector<std::string> out;
  // The index must equal the number of items taken so far, which checks both the start at 0 and
  // the order. Parsing `raw` without exceptions lets bad text show up as a failed comparison.
  batch.ForEachItem([&](size_t i, const json& item, std::string_view raw) {
    EXPECT_EQ(i, out.size());
    EXPECT_EQ(json::parse(raw, nullptr, false), item) << raw;
    out.push_back(item.dump());
  });
  return out;
}

TEST(BatchBodyTest, KeepsTheFieldsAndHandsOverEachItemInOrder) {
  // One element of each of several kinds, five in all. The "items" inside the first element and
  // inside "cursor" are not the top-level list, so they must neither be counted nor emptied.
  const std::string text =
      R"({"idempotencyKey":"k1","items":[{"tallyGuid":"L1","items":[1]},)"
      R"("text",[2,3],null,{}],"cursor":{"items":[4]},"finalChunk":true})";
  std::optional<BatchBody> batch = BatchBody::Parse(text);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->fields(),
            json::parse(R"({"idempotencyKey":"k1","items":[],)"
                        R"("cursor":{"items":[4]},"finalChunk":true})"));
  EXPECT_EQ(batch->item_count(), 5u);
  EXPECT_EQ(Items(*batch),
            (std::vector<std::string>{R"({"tallyGuid":"L1","items":[1]})",
                                      R"("text")", "[2,3]", "null", "{}"}));
}

TEST(BatchBodyTest, TakesTheItemListThatTheFieldReaderWouldFind) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {R"({"Items":[1],"items":[2,3]})", {"2", "3"}},  // the last match wins
      {R"({"items":[1],"Items":[2]})", {"2"}},         // whatever its case
      {R"({"items":[1],"items":[2,3]})", {"2", "3"}},  // a repeat replaces
      {R"({"items":[1],"items":5})", {}},
      {R"({"items":"many"})", {}},
      {R"({"idempotencyKey":"k"})", {}},
      {R"({"items":[]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<BatchBody> batch = BatchBody::Parse(c.text);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->item_count(), c.items.size());
    EXPECT_EQ(Items(*batch), c.items);
  }
}

TEST(BatchBodyTest, GivesEachItemsTextAsWritten) {
  // Brackets, commas and quotes inside strings must not end an element early. The key with the
  // escape reads as "Items", and as the last match it is the list chosen here.
  const std::string text =
      "\xEF\xBB\xBF { \"items\" : [ 1500.00 , -0.10e+2,\n"
      R"({ "a\"]}": [1.50, "x,]"] } ,"s\\" ], "ITEMS": 7,)"
      R"( "It\u0065ms": [{"amount": 1e-7}, true]})";
  std::optional<BatchBody> batch = BatchBody::Parse(text);
  ASSERT_TRUE(batch);
  std::vector<std::string> raw;
  batch->ForEachItem(
      [&](size_t, const json&, std::string_view r) { raw.emplace_back(r); });
  EXPECT_EQ(raw, (std::vector<std::string>{R"({"amount": 1e-7})", "true"}));

  // Cuts the text just after the first list's bracket and closes the object, so that the first
  // list becomes the chosen one. The string is named because the batch keeps a view of it.
  const std::string one_list = text.substr(0, text.find(R"(, "ITEMS")")) + "}";
  std::optional<BatchBody> first = BatchBody::Parse(one_list);
  ASSERT_TRUE(first);
  raw.clear();
  first->ForEachItem(
      [&](size_t, const json&, std::string_view r) { raw.emplace_back(r); });
  EXPECT_EQ(raw, (std::vector<std::string>{"1500.00", "-0.10e+2",
                                           R"({ "a\"]}": [1.50, "x,]"] })",
                                           R"("s\\")"}));
}

TEST(BatchBodyTest, RefusesWhatIsNotOneObject) {
  // In the raw string, \xff is four plain characters, an escape that JSON lacks. The last text
  // gets its length, 7 + 1 + 13 = 21, because a constructor from a bare pointer would stop at the
  // NUL.
  for (std::string text :
       {std::string(""), std::string(" "), std::string("[]"),
        std::string(R"({"items":[1,)"), std::string(R"({"a":1} x)"),
        std::string(R"({"items":["\xff"]})"),
        std::string("{\"a\":1}\0{\"items\":[1]}", 21)}) {
    SCOPED_TRACE(Quote(text));
    EXPECT_FALSE(BatchBody::Parse(text));
  }
}

// Heap in use, as glibc counts it (sanitizers' allocators aside).
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  // Large blocks that malloc maps on their own are counted in hblkhd, so both figures are needed.
  return m.uordblks + m.hblkhd;
}

TEST(BatchBodyTest, HoldsOneItemAtATime) {
  // Small items are the worst case: their tree takes twenty times the text.
  std::string text = R"({"idempotencyKey":"k","items":[)";
  while (text.size() < (4 << 20)) text += R"({"a":[]},)";
  // The loop leaves a trailing comma, and this last element makes the list valid JSON.
  text += "{}]}";
  // Taken once the text exists, so the text itself does not count towards the growth.
  const size_t before = HeapInUse();
  size_t peak = 0;
  std::optional<BatchBody> batch = BatchBody::Parse(text);
  ASSERT_TRUE(batch);
  peak = HeapInUse();
  size_t seen = 0;
  batch->ForEachItem([&](size_t, const json&, std::string_view) {
    ++seen;
    peak = std::max(peak, HeapInUse());
  });
  EXPECT_EQ(seen, batch->item_count());
  // std::min keeps the unsigned difference at 0, rather than wrapping, should the peak lie below
  // the start. The limit comes to about 1 MiB.
  EXPECT_LT(peak - std::min(peak, before), text.size() / 4);
}

}  // namespace
}  // namespace korvane::devcloud
