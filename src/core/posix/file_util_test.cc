/*
 * Checks the permission bits that saving and appending give to new files and folders.
 */
#include "core/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace korvane {
namespace {

// Drops the file type bits, leaving the nine permission bits.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(FileUtilPosixTest, SavesAreOwnerOnlyWhateverTheUmask) {
  testing::TempDir tmp;
  auto path = tmp.path() / "a" / "b" / "settings.json";
  // With an empty umask nothing is masked out, so the modes seen below come from the code alone.
  const mode_t saved_umask = umask(0);
  Status saved = WriteFileAtomic(path, "one");
  Result<AppendFile> log = AppendFile::Open(tmp.path() / "a" / "log.txt");
  // The umask belongs to the whole process, so it is restored before an assertion can return.
  umask(saved_umask);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(log);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() / "a" / "log.txt"), 0600u);
}

}  // namespace
}  // namespace korvane
