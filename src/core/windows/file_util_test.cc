#include "core/file_util.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens `path` the way another program might: for reading, sharing
// nothing, so that the file can be neither replaced nor deleted meanwhile.
HANDLE HoldExclusively(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

fs::path TmpOf(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

TEST(FileUtilWindowsTest, SaveGetsPastAReadOnlyLeftoverTemporaryFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(TmpOf(path), "left by a crash"));
  ASSERT_TRUE(SetFileAttributesW(TmpOf(path).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_FALSE(fs::exists(TmpOf(path)));
}

// A scanner or indexer that holds the file a moment is waited out; one that
// keeps holding it fails the save, leaving the old file and no temporary
// one.
TEST(FileUtilWindowsTest, SaveWaitsOutABriefHoldOnTheFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));

  HANDLE held = HoldExclusively(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread releaser([held] {
    std::this_thread::sleep_for(60ms);
    CloseHandle(held);
  });
  Status brief = WriteFileAtomic(path, "after a brief hold");
  releaser.join();
  ASSERT_TRUE(brief) << brief.error().text();
  EXPECT_EQ(*ReadFile(path), "after a brief hold");

  held = HoldExclusively(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  Status kept_busy = WriteFileAtomic(path, "never saved");
  const auto waited = std::chrono::steady_clock::now() - start;
  CloseHandle(held);
  ASSERT_FALSE(kept_busy);
  EXPECT_EQ(
      kept_busy.error().text().rfind(
          "rename " + TmpOf(path).string() + " " + path.string() + ": ", 0),
      0u)
      << kept_busy.error().text();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(*ReadFile(path), "after a brief hold");
  EXPECT_FALSE(fs::exists(TmpOf(path)));
}

// As elsewhere, a file being read may be replaced, renamed or removed, and
// the reader goes on with what it opened.
TEST(FileUtilWindowsTest, AFileBeingReadCanBeReplacedRenamedAndRemoved) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "answer.xml";
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  auto reader = FileReader::Open(path);
  ASSERT_TRUE(reader);
  Result<std::string> whole_while_read = ReadFile(path);
  ASSERT_TRUE(whole_while_read);
  EXPECT_EQ(*whole_while_read, "first");

  ASSERT_TRUE(RenameFile(path, dir.path() / "moved.xml"));
  ASSERT_TRUE(RemoveFile(dir.path() / "moved.xml"));
  char buf[16];
  Result<size_t> n = reader->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");

  auto log = AppendFile::Open(dir.path() / "log.txt");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write("line\n"));
  EXPECT_EQ(*ReadFile(dir.path() / "log.txt"), "line\n");
}

// Paths go to the system as UTF-16 and come back in messages as UTF-8,
// whatever the program's code page.
TEST(FileUtilWindowsTest, PathsBeyondTheCodePage) {
  testing::TempDir dir;
  const std::u8string name = u8"Büro – 帳簿";
  const fs::path folder = dir.path() / name;
  ASSERT_TRUE(WriteFileAtomic(folder / "f.json", "x"));
  EXPECT_EQ(*ReadFile(folder / "f.json"), "x");

  Result<std::string> missing = ReadFile(folder / "nope.json");
  ASSERT_FALSE(missing);
  const std::u8string want = u8"open " + (folder / "nope.json").u8string() +
                             u8": no such file or directory";
  EXPECT_EQ(missing.error().text(), std::string(want.begin(), want.end()));
}

}  // namespace
}  // namespace korvane
