/*
 * Checks that wrapping composes the text and keeps the inner kind findable, and that a result
 * holds either a value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace korvane {
namespace {

constexpr Sentinel kThing{"thing failed"};
constexpr Sentinel kOther{"other failed"};

TEST(ErrorTest, WrapfFillsCauseTextAndKeepsChain) {
  Error inner = Wrapf(Error(kThing), "upload {} chunk {}: {}", "ledgers", 3);
  Error outer = Wrapf(inner, "sync {}: {}", "Acme");
  EXPECT_EQ(outer.text(), "sync Acme: upload ledgers chunk 3: thing failed");
  // Neither wrapper has a kind of its own, so Is() follows two causes, outer to inner to the
  // sentinel's error.
  EXPECT_TRUE(Is(outer, kThing));
  EXPECT_FALSE(Is(outer, kOther));
  EXPECT_EQ(fmt::format("{}", outer), outer.text());
}

TEST(ErrorTest, KindWithOwnText) {
  Error e("connect to localhost:9000 refused", kThing);
  // The kind is matched by address, so the differing text does not matter.
  EXPECT_TRUE(Is(e, kThing));
  EXPECT_EQ(e.text(), "connect to localhost:9000 refused");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error(kOther);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "other failed");
  EXPECT_EQ(bad.value_or(7), 7);
  Status s = kThing;
  EXPECT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kThing));
  EXPECT_TRUE(OkStatus());
}

}  // namespace
}  // namespace korvane
