/*
 * Compares the system facts with what must hold on any machine running this build, and FreeBytes
 * with a folder, a missing path and a plain file. The affinity test changes a setting of the whole
 * process and puts it back.
 */
#include "platform/system_facts.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <fstream>

#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

TEST(SystemFactsTest, ThisMachine) {
  const OSFacts os = ReadOSFacts();
  EXPECT_TRUE(os.windows);
  EXPECT_EQ(os.name, "");
  EXPECT_EQ(os.version, "");
  // Windows 7 is 6.1; every version this program runs on is at least that.
  EXPECT_GE(os.major * 100 + os.minor, 601);
  EXPECT_GE(os.build, 7600);

  const MemoryFacts mem = ReadMemoryFacts();
  EXPECT_GT(mem.available_bytes, 0);
  EXPECT_GE(mem.total_bytes, mem.available_bytes);

  korvane::testing::TempDir tmp;
  EXPECT_GT(FreeBytes(tmp.path()).value_or(0), 0u);
  EXPECT_FALSE(FreeBytes(tmp.path() / "missing"));
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(FreeBytes(tmp.path() / "file"));

  EXPECT_EQ(Arch(), "amd64");
}

TEST(SystemFactsTest, LogicalCPUsFollowTheAffinity) {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ASSERT_TRUE(
      GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  EXPECT_EQ(LogicalCPUs(), std::popcount(process_mask));
  EXPECT_GT(LogicalCPUs(), 0);

  // Keeps only the lowest set bit: for 1100, the complement plus one ends in 0100, and the AND
  // gives 0100.
  const DWORD_PTR lowest = process_mask & (~process_mask + 1);
  if (!SetProcessAffinityMask(GetCurrentProcess(), lowest)) {
    GTEST_SKIP() << "the affinity cannot be changed here";
  }
  EXPECT_EQ(LogicalCPUs(), 1);
  // Without this, later tests in the process would stay confined to one processor.
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process_mask));
}

}  // namespace
}  // namespace korvane::platform
