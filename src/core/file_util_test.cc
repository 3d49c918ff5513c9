/*
 * Checks whole-file writes, whole-file reads and reads in pieces against real files, each test in
 * its own temporary folder. Content goes in through WriteFileAtomic and comes back through
 * ReadFile or FileReader, so one assertion covers both sides. The error cases compare message
 * text, and for a missing file the kind of error too.
 */
#include "core/file_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace korvane {
namespace {

// The folders' and file's access rules are each system's own; see
// posix/file_util_test.cc and windows/file_util_test.cc.
TEST(FileUtilTest, AtomicWriteCreatesFoldersAndReplacesTheFile) {
  testing::TempDir tmp;
  auto path = tmp.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  // Appending to a copy keeps the extension, so the name looked for is settings.json.tmp beside
  // the target.
  auto tmp_file = path;
  tmp_file += ".tmp";
  EXPECT_FALSE(std::filesystem::exists(tmp_file));
}

TEST(FileUtilTest, ConcurrentSavesLeaveOneWholeVersion) {
  testing::TempDir tmp;
  auto path = tmp.path() / "f.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop changes it while threads run; the path can be shared
    // because the joins come before it is destroyed.
    threads.emplace_back([&, i] {
      std::string body(10000, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(WriteFileAtomic(path, body));
    });
  }
  for (auto& t : threads) t.join();
  std::string got = *ReadFile(path);
  ASSERT_EQ(got.size(), 10000u);
  // Each writer repeats one letter, so a second letter would mean mixed versions; which of the
  // four wins is left open.
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST(FileUtilTest, ErrorsNameOperationAndPath) {
  testing::TempDir tmp;
  auto missing = ReadFile(tmp.path() / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotExist));
  EXPECT_EQ(missing.error().text(), "open " +
                                        (tmp.path() / "nope.json").string() +
                                        ": no such file or directory");

  // A file where a folder must be.
  ASSERT_TRUE(WriteFileAtomic(tmp.path() / "blocker", "x"));
  Status s = WriteFileAtomic(tmp.path() / "blocker" / "f.json", "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("blocker"), std::string::npos);
}

TEST(FileUtilTest, FileReaderGivesTheFileInPiecesWithReadFilesErrors) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "answer.xml";
  ASSERT_TRUE(WriteFileAtomic(path, "<ENVELOPE></ENVELOPE>"));
  auto file = FileReader::Open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 21);
  std::string got;
  // Smaller than the 21-byte file, so it takes at least three reads before the zero that marks the
  // end.
  char buf[8];
  for (;;) {
    Result<size_t> n = file->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "<ENVELOPE></ENVELOPE>");

  for (const auto& p : {tmp.path() / "nope.xml", tmp.path()}) {
    Result<std::string> whole = ReadFile(p);
    ASSERT_FALSE(whole);
    auto opened = FileReader::Open(p);
    // A folder may open and fail only when read, so the error is taken from whichever step fails
    // first.
    Result<size_t> read =
        opened ? opened->Read(buf) : Result<size_t>(opened.error());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), whole.error().text());
    EXPECT_EQ(Is(read.error(), kNotExist), Is(whole.error(), kNotExist));
  }
}

}  // namespace
}  // namespace korvane
