/*
 * Checks the text parsers against fixed tables, and the functions that read the system against the
 * machine running the tests. As those values differ between machines, they are compared with a
 * direct system call or only with bounds. The last test narrows the thread's CPU affinity and has
 * to put it back.
 */
#include "platform/system_facts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>

#include <string>

#include "platform/posix/system_facts_internal.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

TEST(SystemFactsTest, DistributionNameFromOSRelease) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 40 (Workstation Edition)'",
       "Fedora Linux 40 (Workstation Edition)"},
      {"# PRETTY_NAME=\"commented out\"\n\n  NAME=Alpine\nVERSION_ID=3.19.1\n",
       "Alpine 3.19.1"},
      {"NAME=Arch\n", "Arch"},
      {"PRETTY_NAME=\"\"\nNAME=Void\n", "Void"},
      {R"(PRETTY_NAME="Say \"hi\" for \$5 \\ \`x\` \n")",
       R"(Say "hi" for $5 \ `x` \n)"},
      {R"(PRETTY_NAME=My\ Linux)", "My Linux"},
      {"PRETTY_NAME=\"unclosed\nNAME=Gentoo\n", "Gentoo"},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "second"},
      {"not an assignment\n-X=1\n", "Linux"},
      {"", "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both steps run together, so a skipped line shows up as the fallback: the unclosed
    // PRETTY_NAME is dropped and NAME gives "Gentoo".
    EXPECT_EQ(DistributionName(ParseOSRelease(c.text)), c.name);
  }
}

TEST(SystemFactsTest, KernelVersionNumbers) {
  const struct {
    const char* release;
    int major, minor, patch;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
      {"6.8-rc3", 6, 8, 0},
      {"4.19.94+", 4, 19, 94},
      {"", 0, 0, 0},
      {"weird", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    const KernelVersion v = ParseKernelRelease(c.release);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
  }
}

TEST(SystemFactsTest, ThisMachine) {
  const OSFacts os = ReadOSFacts();
  struct utsname uts {};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_FALSE(os.name.empty());
  EXPECT_EQ(os.version, uts.release);
  EXPECT_GT(os.major, 0);
  EXPECT_FALSE(os.windows);

  const MemoryFacts mem = ReadMemoryFacts();
  EXPECT_GT(mem.available_bytes, 0);
  EXPECT_GE(mem.total_bytes, mem.available_bytes);

  korvane::testing::TempDir tmp;
  EXPECT_GT(FreeBytes(tmp.path()).value_or(0), 0u);
  // statvfs fails on a path that does not exist, which must give nullopt and not 0.
  EXPECT_FALSE(FreeBytes(tmp.path() / "missing"));

  EXPECT_FALSE(Arch().empty());
}

TEST(SystemFactsTest, LogicalCPUsFollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(LogicalCPUs(), CPU_COUNT(&all));

  // CPU 0 may lie outside the allowed set, so the first allowed one is picked.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // EXPECT, unlike ASSERT, lets the test go on after a failure, so the affinity is still restored.
  EXPECT_EQ(LogicalCPUs(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace korvane::platform
