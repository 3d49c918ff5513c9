#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(PathsTest, ConfigDirFollowsXdgThenHome) {
  std::string old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(*UserConfigDir(), "/tmp/xdg");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*UserConfigDir(), "/home/u/.config");
  unsetenv("HOME");
  EXPECT_FALSE(UserConfigDir());
  if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
  if (!old_xdg.empty()) setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "korvane_platform_test");
  EXPECT_TRUE(HostName());
}

TEST(SignalsTest, TerminationCancelsContextAndStopRestores) {
  auto [ctx, stop] = NotifyStopContext(Context::Background());
  EXPECT_FALSE(ctx.Err());
  raise(SIGTERM);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(*ctx.Err(), kCanceled));
  stop();

  auto [ctx2, stop2] = NotifyStopContext(Context::Background());
  stop2();  // Stopping without a signal ends the watch cleanly.
  EXPECT_TRUE(ctx2.Err());
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_ASAN 1
#endif
#endif

TEST(MemoryTest, HeapFollowsAllocations) {
  EXPECT_GT(ResidentBytes(), 0);
  EXPECT_GE(PeakResidentBytes(), ResidentBytes() / 2);
#ifdef KORVANE_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  const int64_t before = HeapInUseBytes();
  auto* block = new char[8 << 20];
  block[0] = 1;
  EXPECT_GE(HeapInUseBytes() - before, 8 << 20);
  delete[] block;
}

}  // namespace
}  // namespace korvane::platform
