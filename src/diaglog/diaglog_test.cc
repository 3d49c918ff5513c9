/*
 * Checks the log file's rotation, restart and start-up against real files in a temporary folder.
 * The rotation tests fill the log to within a few bytes of kMaxBytes first, so that one short line
 * decides whether it rotates. The last test goes through Start and the process-wide logging
 * functions from several threads, then puts the log settings back.
 */
#include "diaglog/diaglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/file_util.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::diaglog {
namespace {

std::string Read(const std::filesystem::path& p) { return *ReadFile(p); }

TEST(DiagLogTest, RotatesExactlyAtTheLimit) {
  testing::TempDir tmp;
  auto log = tmp.path() / "connector.log";
  auto old = tmp.path() / "connector.log.1";
  ASSERT_TRUE(WriteFileAtomic(old, "older"));
  ASSERT_TRUE(WriteFileAtomic(log, std::string(kMaxBytes - 10, 'a')));
  auto w = Writer::Open(tmp.path());
  ASSERT_TRUE(w);
  (*w)->Write("123456789\n");  // Exactly reaches the limit: no rotation.
  EXPECT_EQ(std::filesystem::file_size(log), uint64_t(kMaxBytes));
  EXPECT_EQ(Read(old), "older");

  // The log is replaced on disk, so a new Writer is opened to take up the new file and its size;
  // the old one would go on from its own count.
  ASSERT_TRUE(WriteFileAtomic(log, std::string(kMaxBytes - 4, 'a')));
  w = Writer::Open(tmp.path());
  (*w)->Write("123456789\n");  // 6 bytes over: rotate first.
  EXPECT_EQ(Read(log), "123456789\n");
  // Rotation removes the previous file before renaming, so "older" is gone and only one old log is
  // kept.
  EXPECT_EQ(std::filesystem::file_size(old), uint64_t(kMaxBytes - 4));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "connector.log.2"));

  // The size is checked once per line, before writing, so a line longer than the limit goes whole
  // into the fresh file and leaves it over the limit.
  const std::string huge(kMaxBytes + 100, 'h');
  (*w)->Write(huge);  // Longer than the limit: rotates, then written whole.
  EXPECT_EQ(Read(log), huge);
  EXPECT_EQ(Read(old), "123456789\n");
}

TEST(DiagLogTest, RestartAppendsAndCountsExistingSize) {
  testing::TempDir tmp;
  auto log = tmp.path() / "connector.log";
  ASSERT_TRUE(WriteFileAtomic(log, std::string(kMaxBytes - 5, 'x')));
  // Both lines total 7 bytes, so rotation happens only if the size found at opening is counted:
  // kMaxBytes - 5 + 4 stays under the limit, and 3 more pass it.
  auto w = Writer::Open(tmp.path());
  (*w)->Write("abc\n");
  EXPECT_EQ(std::filesystem::file_size(log), uint64_t(kMaxBytes - 1));
  (*w)->Write("de\n");  // Would pass the limit by 2: rotates.
  EXPECT_EQ(Read(log), "de\n");
}

TEST(DiagLogTest, StartCreatesFolderAndReceivesLogLines) {
  // Must come before any successful Start in this process, because nothing clears the current
  // writer afterwards.
  EXPECT_EQ(Path(), "");
  EXPECT_EQ(Start("").error().text(), "diaglog: no directory");
  testing::TempDir tmp;
  auto dir = tmp.path() / "Korvane" / "diag";
  SetLogToStderr(false);
  auto path = Start(dir);
  ASSERT_OK(path);
  EXPECT_EQ(*path, dir / "connector.log");
  EXPECT_EQ(Path(), *path);
  Logf("connector: hello {}", 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("sync: thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Detached only after the threads have joined, so that every line reaches the file before it is
  // read.
  SetLogFileSink(nullptr);
  SetLogMicroseconds(false);
  SetLogToStderr(true);

  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = Read(*path);
  // Matching each line in full also catches lines that threads have mixed together or cut short.
  std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (connector|sync): [^\n]*)");
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line))
        << text.substr(start, end - start);
    start = end + 1;
    ++lines;
  }
  // One line from the main thread plus 4 threads of 50 lines each.
  EXPECT_EQ(lines, 201u);

  // A file where the folder must be.
  ASSERT_TRUE(WriteFileAtomic(tmp.path() / "blocker", "x"));
  auto bad = Start(tmp.path() / "blocker" / "diag");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("diaglog: create "));
}

}  // namespace
}  // namespace korvane::diaglog
