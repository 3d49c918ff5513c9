/*
 * Checks how the end of a context travels: down to its children but not up to its parent, and out
 * to sleepers and registered callbacks. Short timeouts drive the cases where a deadline must pass.
 * The timeouts of an hour or more are too long to pass during a run, so there only a cancel can
 * end the context.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Err());
  cancel_child();
  // The grandchild's own deadline is an hour off, so its kCanceled can only have come down from
  // child.
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_FALSE(parent.Err());
  cancel_child();  // Idempotent.
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlinePassesToChildrenAndEndsSleep) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  Status s = child.Sleep(10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kDeadlineExceeded));
  EXPECT_TRUE(Is(child.Wait(), kDeadlineExceeded));
  cancel_child();
  cancel();
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(ctx, 5h);
  // The later 5h deadline is dropped and the parent's copied, so the two are exactly equal.
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  cancel_child();
  cancel();
}

TEST(ContextTest, SleepReturnsOkWhenNotCancelled) {
  EXPECT_TRUE(Context::Background().Sleep(1ms));
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(ContextTest, CancelWakesSleeperOnOtherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  std::thread t([&, c = ctx] {
    Status s = c.Sleep(1h);
    woke = !s.ok() && Is(s.error(), kCanceled);
  });
  // May run before the thread reaches Sleep, which checks for an ended context before it waits.
  cancel();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, AfterFuncRunsOnceOnEndOrAtOnceWhenEnded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<int> runs{0};
  ctx.AfterFunc([&] { ++runs; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  // WaitFor can return before the watcher thread has run the callback, so poll for up to a second.
  for (int i = 0; i < 200 && runs.load() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runs.load(), 1);
  cancel();
  ctx.AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto stop = ctx2.AfterFunc([&] { ++runs; });
  stop();
  cancel2();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace korvane
