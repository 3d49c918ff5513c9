/*
 * Checks the file operations behind a program update against real files in temporary folders:
 * probing a folder, writing a new program file and renaming files into place. Failures are checked
 * by both their text and their kind, since kAccessDenied separates a file held by another program
 * from a missing source or a folder in the way. The swap test also runs a copy of test_child, to
 * rename a file whose program is running.
 */
#include "platform/program_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/file_util.h"
#include "platform/process.h"
#include "platform/windows/test_child.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so no open handle is left to block a
// later rename.
void Touch(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ProgramFileTest, UpdatePlatformNamesThisBuild) {
  EXPECT_EQ(UpdatePlatform(), "windows/amd64");
}

TEST(ProgramFileTest, WriteReplacesTheFileWhole) {
  korvane::testing::TempDir dir;
  const fs::path program = dir.path() / "Korvane.new";
  // The old text has 20 characters and the new one 9, so a write that did not truncate would leave
  // a tail behind.
  Touch(program, "a longer old content");
  ASSERT_OK(WriteFileWithModeOf(program, "new bytes", dir.path() / "x.exe"));
  EXPECT_EQ(*ReadFile(program), "new bytes");

  const fs::path no_dir = dir.path() / "no" / "f";
  Status missing = WriteFileWithModeOf(no_dir, "x", program);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + no_dir.string() + ": no such file or directory");
}

TEST(ProgramFileTest, DirWritable) {
  korvane::testing::TempDir dir;
  EXPECT_TRUE(DirWritable(dir.path()));
  EXPECT_FALSE(DirWritable(dir.path() / "missing"));
  Touch(dir.path() / "file", "x");
  EXPECT_FALSE(DirWritable(dir.path() / "file"));
  // The probe leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            1);
}

// The update swap renames the running program's file aside and the new one
// into its place.
TEST(ProgramFileTest, TheRunningProgramsFileCanBeSwapped) {
  korvane::testing::TempDir dir;
  const fs::path program = dir.path() / "Korvane.exe";
  fs::copy_file(TestChildProgram(), program);
  Touch(dir.path() / "Korvane.new", "new version");
  Result<ProcessOutcome> run = Error("not run");
  std::thread runner([&] {
    run = RunWithDeadline(program, {"sleep", "30000"}, 3s);
  });
  // Gives the child time to start; the renames then fall within its 3 s run.
  std::this_thread::sleep_for(1s);
  // Windows lets a running program's file be renamed but not overwritten, so it must move aside
  // before the new file takes its name.
  Status aside = RenameFile(program, dir.path() / "Korvane.old");
  Status in_place = RenameFile(dir.path() / "Korvane.new", program);
  // Joined before any assert: a failing ASSERT returns, and destroying a joinable thread would
  // terminate the whole test program. The join also makes run safe to read.
  runner.join();
  ASSERT_OK(aside);
  ASSERT_OK(in_place);
  ASSERT_OK(run);
  EXPECT_EQ(run->output, "started\n");  // It was running all along.
  EXPECT_EQ(*ReadFile(program), "new version");
}

TEST(ProgramFileTest, RenameFailureSaysWhetherAccessWasDenied) {
  korvane::testing::TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  Status missing = RenameFile(a, b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "rename " + a.string() + " " + b.string() +
                                        ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), kNotExist));
  EXPECT_FALSE(Is(missing.error(), kAccessDenied));

  Touch(a, "a");
  fs::create_directories(b / "inside");
  Status onto_dir = RenameFile(a, b);
  ASSERT_FALSE(onto_dir);
  EXPECT_FALSE(Is(onto_dir.error(), kAccessDenied)) << onto_dir.error().text();
  fs::remove_all(b);

  // Another program holding the file, or the file in place, without
  // letting it be moved: the user can close that program.
  Touch(b, "b");
  // Sharing only reads, without FILE_SHARE_DELETE, blocks the rename whether the source or the
  // target is held.
  for (const fs::path& held_path : {a, b}) {
    SCOPED_TRACE(held_path.string());
    const HANDLE held =
        CreateFileW(held_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Status denied = RenameFile(a, b);
    // Closed before the asserts, which may return early and would leave the handle open.
    CloseHandle(held);
    ASSERT_FALSE(denied);
    EXPECT_TRUE(Is(denied.error(), kAccessDenied)) << denied.error().text();
    EXPECT_EQ(denied.error().text().rfind(
                  "rename " + a.string() + " " + b.string() + ": ", 0),
              0u)
        << denied.error().text();
  }
  // With both handles closed the same rename succeeds, so the refused attempts left the source in
  // place.
  ASSERT_OK(RenameFile(a, b));
  EXPECT_EQ(*ReadFile(b), "a");
}

}  // namespace
}  // namespace korvane::platform
