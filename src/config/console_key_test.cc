/*
 * Follows the console key through its life on a real file: absent, made, kept, replaced, and made
 * anew after damage. The settings file itself is never written, since the key's functions need
 * only the folder it would lie in.
 */
#include "config/console_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_util.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::config {
namespace {

TEST(ConsoleKeyTest, IsMadeOnceOwnerOnlyAndReplacedOnlyWhenAsked) {
  testing::TempDir tmp;
  const auto settings = tmp.path() / "Korvane" / "settings.json";
  const auto path = tmp.path() / "Korvane" / "console.key";
  EXPECT_EQ(ConsoleKeyPath(settings), path);
  Result<std::string> none = ReadConsoleKey(settings);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kNotExist)) << none.error().text();

  // The folder does not exist yet either, so making the key must create it too.
  Result<std::string> made = EnsureConsoleKey(settings);
  ASSERT_OK(made);
  EXPECT_TRUE(WellFormedConsoleKey(*made)) << *made;
  EXPECT_EQ(
      std::filesystem::status(path).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second call must give the same key: a new one would shut out programs that already read the
  // first.
  EXPECT_EQ(*EnsureConsoleKey(settings), *made);
  EXPECT_EQ(*ReadConsoleKey(settings), *made);

  Result<std::string> replaced = NewConsoleKey(settings);
  ASSERT_OK(replaced);
  EXPECT_NE(*replaced, *made);
  EXPECT_EQ(*ReadConsoleKey(settings), *replaced);
}

TEST(ConsoleKeyTest, AMalformedKeyIsNeverUsed) {
  testing::TempDir tmp;
  const auto settings = tmp.path() / "settings.json";
  // In turn: empty, too short, the right length in upper case, and the right length with a "g",
  // which is no hex digit.
  for (const std::string& text : std::vector<std::string>{
           "", "short", std::string(64, 'A'), std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(text);
    ASSERT_OK(WriteFileAtomic(ConsoleKeyPath(settings), text));
    Result<std::string> read = ReadConsoleKey(settings);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find("is malformed"), std::string::npos);
    Result<std::string> ensured = EnsureConsoleKey(settings);
    ASSERT_OK(ensured);
    EXPECT_TRUE(WellFormedConsoleKey(*ensured));
  }
  // A key written with a line end by hand is read without it.
  const std::string key(64, 'b');
  ASSERT_OK(WriteFileAtomic(ConsoleKeyPath(settings), key + "\n"));
  EXPECT_EQ(*EnsureConsoleKey(settings), key);
}

}  // namespace
}  // namespace korvane::config
