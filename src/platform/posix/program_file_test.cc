/*
 * Checks how program files are written and replaced, looking at the permissions on disk and the
 * exact error texts. Root passes most permission checks, so the cases about denied access run
 * their call through RunAsOutsider and bring the answer back as a string. When that is not
 * possible the test is skipped.
 */
#include "platform/program_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_util.h"
#include "testing/outsider.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Keeps the set-id and sticky bits along with the nine permission bits. A file that cannot be read
// gives 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void Touch(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ProgramFileTest, UpdatePlatformNamesThisBuild) {
  EXPECT_EQ(UpdatePlatform().substr(0, 6), "linux/");
}

TEST(ProgramFileTest, WriteTakesThePermissionsOfTheModelFile) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "prog";
  Touch(program, "old");
  chmod(program.c_str(), 0750);
  // Under this umask, open alone would create the file as 0700 instead of 0750, so the modes
  // checked below prove that the mode is set again after opening.
  const mode_t saved_umask = umask(077);
  Status kept =
      WriteFileWithModeOf(dir.path() / "prog.new", "new bytes", program);
  Status fallback =
      WriteFileWithModeOf(dir.path() / "other.new", "x", dir.path() / "none");
  // Put back before the first ASSERT, which would leave the test early with the narrow umask still
  // in force.
  umask(saved_umask);
  ASSERT_OK(kept);
  ASSERT_OK(fallback);
  EXPECT_EQ(ModeOf(dir.path() / "prog.new"), 0750u);
  EXPECT_EQ(*ReadFile(dir.path() / "prog.new"), "new bytes");
  // The model file does not exist, so the default of 0755 applies.
  EXPECT_EQ(ModeOf(dir.path() / "other.new"), 0755u);

  Status no_dir = WriteFileWithModeOf(dir.path() / "no" / "f", "x", program);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "open " + (dir.path() / "no/f").string() +
                                       ": no such file or directory");
}

TEST(ProgramFileTest, RenameFailureSaysWhetherAccessWasDenied) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  Status missing = RenameFile(a, b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "rename " + a.string() + " " + b.string() +
                                        ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), kNotExist));

  Touch(a, "a");
  // A file cannot be renamed onto a directory. That failure is not about access and must not be
  // reported as kAccessDenied.
  fs::create_directories(b / "inside");
  Status onto_dir = RenameFile(a, b);
  ASSERT_FALSE(onto_dir);
  EXPECT_FALSE(Is(onto_dir.error(), kAccessDenied));

  // Clears the target, so that the folder's missing write permission is what stops the rename.
  fs::remove_all(b);
  chmod(dir.path().c_str(), 0755);
  chmod(a.c_str(), 0644);
  chmod(dir.path().c_str(), 0555);
  std::optional<std::string> denied = testing::RunAsOutsider([&] {
    Status renamed = RenameFile(a, b);
    if (renamed) return std::string("renamed");
    return std::string(Is(renamed.error(), kAccessDenied) ? "denied: "
                                                          : "other: ") +
           renamed.error().text();
  });
  // Makes the folder writable again before any skip or failure, so its contents can be removed.
  chmod(dir.path().c_str(), 0700);
  if (!denied)
    GTEST_SKIP() << "cannot shed root's rights here (no user namespaces, or a "
                    "sanitizer thread)";
  EXPECT_EQ(*denied, "denied: rename " + a.string() + " " + b.string() +
                         ": permission denied");
}

TEST(ProgramFileTest, DirWritableFollowsPermissions) {
  testing::TempDir dir;
  EXPECT_TRUE(DirWritable(dir.path()));
  EXPECT_FALSE(DirWritable(dir.path() / "missing"));
  chmod(dir.path().c_str(), 0555);
  // Reading and entering the folder are still allowed at 0555; only the write bit is missing, and
  // that alone must give "no".
  std::optional<std::string> seen = testing::RunAsOutsider(
      [&] { return std::string(DirWritable(dir.path()) ? "yes" : "no"); });
  chmod(dir.path().c_str(), 0700);
  if (!seen)
    GTEST_SKIP() << "cannot shed root's rights here (no user namespaces, or a "
                    "sanitizer thread)";
  EXPECT_EQ(*seen, "no");
}

}  // namespace
}  // namespace korvane::platform
