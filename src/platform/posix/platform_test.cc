/*
 * Exercises the small platform helpers against the real system: environment variables, a raised
 * signal, the allocator's figures, mapped memory and a pseudo-terminal. Several tests change or
 * measure state of the whole process, so they put it back or compare against a figure taken at
 * their start. Where a sanitizer or the machine rules a check out, it is left out or the test is
 * skipped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/addresses.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(PathsTest, ConfigDirFollowsXdgThenHome) {
  std::string old_xdg =
      getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(*UserConfigDir(), "/tmp/xdg");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*UserConfigDir(), "/home/u/.config");
  // With both variables gone there is nothing to build a path from, and the result must be an
  // error.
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
  // The wait returns as soon as the context is cancelled; ten seconds is only the upper limit.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(*ctx.Err(), kCanceled));
  stop();

  auto [ctx2, stop2] = NotifyStopContext(Context::Background());
  stop2();  // Stopping without a signal ends the watch cleanly.
  // No signal was raised here, so it is the stop call itself that ended the context.
  EXPECT_TRUE(ctx2.Err());
}

TEST(MemoryTest, HeapFollowsAllocations) {
  EXPECT_GT(ResidentBytes(), 0);
  // The two figures are read at different moments and from different kernel files, so the check
  // leaves a factor of two between them.
  EXPECT_GE(PeakResidentBytes(), ResidentBytes() / 2);
#ifdef KORVANE_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  const int64_t before = HeapInUseBytes();
  auto* block = new char[8 << 20];
  block[0] = 1;
  // The block may come from an arena or from its own mapping; HeapInUseBytes adds up both, so the
  // 8 MiB show either way.
  EXPECT_GE(HeapInUseBytes() - before, 8 << 20);
  delete[] block;
}

// A region keeps what was written through growing (past the address space
// it reserved, which moves it), shrinking and moving, and is counted in the
// heap while it lives. Only a few pages are ever written.
TEST(MemoryTest, RegionKeepsItsContents) {
  [[maybe_unused]] const int64_t heap_before = HeapInUseBytes();
  Region region;
  ASSERT_TRUE(region.Resize(100));
  ASSERT_NE(region.data(), nullptr);
  ASSERT_GE(region.size(), 100u);
  // Asks for data() on each use, because Resize may move the region and a saved pointer would then
  // be stale.
  auto at = [&](size_t off) -> char& {
    return static_cast<char*>(region.data())[off];
  };
  at(0) = 'a';
  at(region.size() - 1) = 'b';
  // The last byte of the first size: 100 is rounded up to a whole page, so this is 4095 with 4 KiB
  // pages.
  const size_t first_end = region.size() - 1;

  ASSERT_TRUE(region.Resize(10u << 20));       // Large pages from here.
  region.Prepare(5u << 20, (5u << 20) + 100);  // A hint; may be refused.
  at(5u << 20) = 'c';
  // The first reservation was the 64 MiB minimum, which 10 MiB still fitted. 300 MiB does not, so
  // the pages move into a new reservation of 1200 MiB, four times the size.
  ASSERT_TRUE(region.Resize(300u << 20));  // Beyond the first reservation.
  at((300u << 20) - 1) = 'd';
  EXPECT_EQ(at(0), 'a');
  EXPECT_EQ(at(first_end), 'b');
  EXPECT_EQ(at(5u << 20), 'c');
#ifndef KORVANE_SANITIZED
  // The count follows the usable size, not the pages written, so it is exactly 300 MiB.
  EXPECT_EQ(HeapInUseBytes() - heap_before, int64_t{300} << 20);
#endif

  // Rounds up to 5 MiB plus one page, so the byte at offset 5 MiB is the first of the last page
  // kept.
  ASSERT_TRUE(region.Resize((5u << 20) + 1));
  EXPECT_EQ(at(5u << 20), 'c');
  Region moved = std::move(region);
  EXPECT_EQ(region.data(), nullptr);
  EXPECT_EQ(static_cast<char*>(moved.data())[0], 'a');
  ASSERT_TRUE(moved.Resize(0));
  EXPECT_EQ(moved.data(), nullptr);
#ifndef KORVANE_SANITIZED
  EXPECT_EQ(HeapInUseBytes(), heap_before);
#endif
}

TEST(AddressesTest, LoopbackAddresses) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.2", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"localhost", false},
      {"127.0.0.1.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackAddress(c.host), c.loopback);
  }
}

TEST(TerminalTest, TellsATerminalAndItsWidthFromAFileOrAPipe) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsTerminal(file));
  EXPECT_EQ(TerminalColumns(file), 0);
  fclose(file);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* pipe_end = fdopen(ends[1], "w");
  EXPECT_FALSE(IsTerminal(pipe_end));
  // Closes ends[1] as well, since the stream owns it; ends[0] is closed separately.
  fclose(pipe_end);
  close(ends[0]);

  // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct winsize size {};
  // Set explicitly, so that the 132 expected below can only come from asking the terminal.
  size.ws_col = 132;
  size.ws_row = 40;
  ASSERT_EQ(ioctl(fd, TIOCSWINSZ, &size), 0);
  FILE* terminal = fdopen(fd, "w");
  EXPECT_TRUE(IsTerminal(terminal));
  EXPECT_EQ(TerminalColumns(terminal), 132);
  fclose(terminal);
  close(master);
}

}  // namespace
}  // namespace korvane::platform
