/*
 * Checks the text of the session file and how the store behaves on a real temporary folder. The
 * store tests look at both sides of a change, the session in memory and the file on disk, in one
 * case by opening a second store on the same path. Failures are provoked with folders placed where
 * files belong: at the session path for a failed read, and at the temporary file's name for a
 * failed write.
 */
#include "auth/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/file_util.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::auth {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Fills every field but SavedAt, which Save stamps, so a field lost in writing or reading shows up
// when sessions are compared.
Session Sample() {
  Session s;
  s.SessionToken = "tok-1";
  s.ExpiresAt = "2026-12-31T00:00:00Z";
  s.User = {"u1", "t1", "a@b.in", "Asha Rao", "owner"};
  s.Tenant = {"t1", "Rao & Co"};
  return s;
}

// Gives only the permission bits, without the file type. The result is -1 when the path cannot be
// examined, which matches no real mode.
int Mode(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(SessionStoreTest, SaveWritesOwnerOnlyFileThatReloads) {
  korvane::testing::TempDir dir;
  // The "Korvane" folder does not exist yet, so Save has to create it, and its mode is checked
  // below along with the file's.
  const fs::path path = dir.path() / "Korvane" / "session.json";
  auto store = Store::NewStore(path);
  ASSERT_OK(store);
  EXPECT_FALSE((*store)->Current().LoggedIn());

  const Time before = Time::Now();
  ASSERT_OK((*store)->Save(Sample()));

  const Session saved = (*store)->Current();
  EXPECT_EQ(saved.SessionToken, "tok-1");
  // Whole seconds are compared, and both times usually fall in the same one, hence "greater or
  // equal".
  EXPECT_GE(saved.SavedAt.unix_seconds, before.unix_seconds);
  EXPECT_EQ(saved.SavedAt.offset_seconds, 0);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(path.parent_path()), 0700);

  auto reloaded = Store::NewStore(path);
  ASSERT_OK(reloaded);
  // Equality includes SavedAt, so the written time must keep its full precision to survive the
  // reload.
  EXPECT_EQ((*reloaded)->Current(), saved);
}

TEST(SessionStoreTest, FileFormIsIndentedWithTenantAndSavedAtAlwaysWritten) {
  Session s;
  s.SessionToken = "t";
  s.User.Email = "x@y.in";
  // The half second shows that a fraction is written as ".5" without padding. ExpiresAt stays
  // empty, so its key must be absent from the text below.
  s.SavedAt = ParseRFC3339("2024-04-01T10:20:30.5Z").value();
  EXPECT_EQ(EncodeSession(s),
            "{\n"
            "  \"sessionToken\": \"t\",\n"
            "  \"user\": {\n"
            "    \"id\": \"\",\n"
            "    \"tenantId\": \"\",\n"
            "    \"email\": \"x@y.in\",\n"
            "    \"fullName\": \"\",\n"
            "    \"role\": \"\"\n"
            "  },\n"
            "  \"tenant\": {\n"
            "    \"id\": \"\",\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"savedAt\": \"2024-04-01T10:20:30.5Z\"\n"
            "}");
  Result<Session> back = DecodeSession(EncodeSession(s));
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
}

TEST(SessionStoreTest, LoadingToleratesMissingAndDamagedFilesOnly) {
  korvane::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;  // written as the file; "<dir>" makes a folder
    bool ok;
    std::string token;
  };
  // One bad field discards the whole session: the "bad time" file has a usable token "t", yet the
  // store opens signed out. Only the folder case makes opening fail.
  const Case cases[] = {
      {"damaged", "{\"sessionToken\": \"t", true, ""},
      {"wrong type", R"({"sessionToken": 5})", true, ""},
      {"bad time", R"({"sessionToken": "t", "savedAt": "yesterday"})", true,
       ""},
      {"keys in any case, unknown keys",
       R"({"SESSIONTOKEN": "t2", "future": [1], "user": {"Email": "e"}})", true,
       "t2"},
      {"a folder in its place", "<dir>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name / "session.json";
    // For "<dir>" the folder is created at session.json itself, so the read fails with something
    // other than "not found", and NewStore must return that error.
    fs::create_directories(c.content == "<dir>" ? path : path.parent_path());
    if (c.content != "<dir>") std::ofstream(path) << c.content;
    auto store = Store::NewStore(path);
    ASSERT_EQ(store.ok(), c.ok);
    if (store.ok()) {
      EXPECT_EQ((*store)->Current().SessionToken, c.token);
    }
  }
}

TEST(SessionStoreTest, FailedSaveKeepsTheCurrentSession) {
  korvane::testing::TempDir dir;
  const fs::path path = dir.path() / "session.json";
  auto store = Store::NewStore(path);
  ASSERT_OK(store);
  ASSERT_OK((*store)->Save(Sample()));

  // A folder where the temporary file goes makes the write fail.
  fs::create_directory(dir.path() / "session.json.tmp");
  Session next = Sample();
  // A different token makes it visible which of the two sessions is current after the failed save.
  next.SessionToken = "tok-2";
  Status s = (*store)->Save(next);
  ASSERT_FALSE(s.ok());
  // The error names the temporary file, which shows that the write failed at the planted folder
  // and not somewhere else.
  EXPECT_THAT(s.error().text(), HasSubstr("session.json.tmp"));
  EXPECT_EQ((*store)->Current().SessionToken, "tok-1");
}

TEST(SessionStoreTest, ClearForgetsAndDeletes) {
  korvane::testing::TempDir dir;
  const fs::path path = dir.path() / "session.json";
  auto store = Store::NewStore(path);
  ASSERT_OK(store);
  ASSERT_OK((*store)->Save(Sample()));

  // A token that is not the current one must change nothing, neither memory nor file.
  EXPECT_FALSE((*store)->ClearIfCurrent("another-token"));
  EXPECT_TRUE((*store)->Current().LoggedIn());
  EXPECT_TRUE(fs::exists(path));

  (*store)->Clear();
  EXPECT_EQ((*store)->Current(), Session{});
  EXPECT_FALSE(fs::exists(path));
  (*store)->Clear();  // Nothing left to delete is fine.
}

TEST(SessionStoreTest, DefaultPathLiesBesideTheSettings) {
  EXPECT_EQ(DefaultSessionPath(""), fs::path("session.json"));
  // A settings name without a folder must not gain a leading slash, which would move the file to
  // the root.
  EXPECT_EQ(DefaultSessionPath("settings.json"), fs::path("session.json"));
  EXPECT_EQ(DefaultSessionPath("/cfg/Korvane/settings.json"),
            fs::path("/cfg/Korvane/session.json"));
}

}  // namespace
}  // namespace korvane::auth
