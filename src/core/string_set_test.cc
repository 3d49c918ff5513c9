#include "core/string_set.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace korvane {
namespace {

TEST(StringSetTest, KeepsEachStringOnceThroughGrowth) {
  StringSet set;
  std::unordered_set<std::string> want;
  // GUID-like keys, an empty one, and one longer than a block.
  for (int i = 0; i < 200000; ++i) {
    const std::string g = "a3e798d4-0aa2-4288-0ce2-" + std::to_string(i * 7919);
    ASSERT_EQ(set.Insert(g), want.insert(g).second) << g;
  }
  const std::string huge(3 << 20, 'x');
  for (const std::string& s : {std::string(), huge, std::string("x")}) {
    EXPECT_TRUE(set.Insert(s));
    EXPECT_FALSE(set.Insert(s));
    want.insert(s);
  }
  EXPECT_EQ(set.size(), want.size());
  for (const std::string& s : want) ASSERT_TRUE(set.Contains(s)) << s;
  EXPECT_FALSE(set.Contains("a3e798d4-0aa2-4288-0ce2-1"));
  EXPECT_FALSE(set.Contains(huge.substr(1)));
  // About the strings' bytes and a small slot each, not a node per key.
  size_t bytes = 0;
  for (const std::string& s : want) bytes += s.size();
  EXPECT_LT(set.memory_bytes(), bytes + 48 * want.size());
}

}  // namespace
}  // namespace korvane
