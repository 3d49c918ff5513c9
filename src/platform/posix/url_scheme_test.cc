/*
 * Runs RegisterURLScheme against temporary folders and compares the two files it writes, the
 * desktop entry and mimeapps.list, with their exact expected text. The fixture redirects both XDG
 * variables before a test body runs, and its path helpers name where the files must then appear.
 * The tests cover the quoting of the command, the merging into an existing list, and failures,
 * which must leave no mimeapps.list behind.
 */
#include "platform/url_scheme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_util.h"
#include "testing/scoped_env.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

// Points the user's data and configuration folders into a temporary
// folder, so that no test touches the real user's files.
class URLSchemeTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return tmp_.path() / "data"; }
  std::filesystem::path config() const { return tmp_.path() / "config"; }
  // Matches what URLSchemeDesktopFileName builds for the scheme that Handler() uses.
  std::filesystem::path entry() const {
    return data() / "applications" / "korvane-zendrik.desktop";
  }
  std::filesystem::path mimeapps() const { return config() / "mimeapps.list"; }

  // Must stay first: members are initialised in declaration order, and the two below take their
  // values from its path.
  TempDir tmp_;
  ScopedEnv data_env_{"XDG_DATA_HOME", data().c_str()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", config().c_str()};
};

URLSchemeHandler Handler(std::vector<std::string> command) {
  return {"zendrik", "Korvane connector", std::move(command)};
}

// One backslash in the fifth argument ends as four: quoting makes it two and the value escape
// doubles both. "100%" needs no quotes but its percent sign is doubled, and the empty argument
// must survive as a pair of quotes.
TEST_F(URLSchemeTest, DesktopEntryQuotesTheCommand) {
  ASSERT_OK(RegisterURLScheme(Handler({
      "/opt/My Apps/50%/$k/korvane",
      "-config",
      "/home/u/.config/korvane/settings.json",
      "100%",
      R"(a"b\c`d)",
      "",
  })));
  // Quoting escapes '$' and '\' with a backslash, and the file's own
  // escapes then double every backslash.
  EXPECT_EQ(*ReadFile(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Korvane connector\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/zendrik;\n"
            R"(Exec="/opt/My Apps/50%%/\\$k/korvane" -config )"
            R"(/home/u/.config/korvane/settings.json 100%% )"
            R"("a\\"b\\\\c\\`d" "" %u)"
            "\n");
}

// In the replacement case the key spelled X-Scheme-Handler/Zendrik also matches, since case and
// surrounding spaces are ignored, and is dropped as a duplicate. The same type under another group
// stays, and a last line without a newline gains one.
TEST_F(URLSchemeTest, MimeappsGetsOneDefaultLineAndKeepsTheRest) {
  const std::string line = "x-scheme-handler/zendrik=korvane-zendrik.desktop\n";
  const struct {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "[Default Applications]\n" + line},
      {"other groups only",
       "[Added Associations]\n"
       "x-scheme-handler/zendrik=other.desktop;\n",
       "[Added Associations]\n"
       "x-scheme-handler/zendrik=other.desktop;\n"
       "\n"
       "[Default Applications]\n" +
           line},
      {"older handler replaced in place",
       "# kept\n"
       "[Default Applications]\n"
       "text/html=browser.desktop\n"
       "x-scheme-handler/zendrik=old.desktop\n"
       "x-scheme-handler/mailto=mail.desktop\n"
       "X-Scheme-Handler/Zendrik = older.desktop\n"
       "\n"
       "[Removed Associations]\n"
       "x-scheme-handler/zendrik=third.desktop;\n"
       "image/png=paint.desktop;",
       "# kept\n"
       "[Default Applications]\n"
       "text/html=browser.desktop\n" +
           line +
           "x-scheme-handler/mailto=mail.desktop\n"
           "\n"
           "[Removed Associations]\n"
           "x-scheme-handler/zendrik=third.desktop;\n"
           "image/png=paint.desktop;\n"},
      {"added at the end of the group",
       "[Default Applications]\n"
       "text/html=browser.desktop\n"
       "\n"
       "[Added Associations]\n"
       "text/html=browser.desktop;\n",
       "[Default Applications]\n"
       "text/html=browser.desktop\n" +
           line +
           "\n"
           "[Added Associations]\n"
           "text/html=browser.desktop;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a mimeapps.list; only the configuration folder goes, so the
    // previous case's desktop entry is overwritten.
    std::filesystem::remove_all(config());
    if (c.before) {
      std::filesystem::create_directories(config());
      std::ofstream(mimeapps()) << *c.before;
    }
    ASSERT_OK(RegisterURLScheme(Handler({"/opt/korvane"})));
    EXPECT_EQ(*ReadFile(mimeapps()), c.after);
    const std::string entry_text = *ReadFile(entry());
    // A second registration changes nothing.
    ASSERT_OK(RegisterURLScheme(Handler({"/opt/korvane"})));
    EXPECT_EQ(*ReadFile(mimeapps()), c.after);
    EXPECT_EQ(*ReadFile(entry()), entry_text);
  }
}

TEST_F(URLSchemeTest, ReportsWhatStoppedTheRegistration) {
  std::filesystem::create_directories(tmp_.path());
  std::ofstream(tmp_.path() / "file") << "x";
  // A regular file stands where a folder is needed, so nothing can be created below it.
  const std::string below_file = (tmp_.path() / "file" / "data").string();
  const struct {
    const char* name;
    URLSchemeHandler handler;
    const char* data_home;
    const char* want;
  } cases[] = {
      {"scheme with a space",
       {"zen drik", "K", {"/k"}},
       nullptr,
       R"(invalid URL scheme "zen drik")"},
      {"no program", {"zendrik", "K", {}}, nullptr, "no program"},
      {"folder below a file", Handler({"/k"}), below_file.c_str(),
       "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled only for a case with its own data folder, and destroyed at the end of the pass,
    // before the next case.
    std::optional<ScopedEnv> env;
    if (c.data_home) env.emplace("XDG_DATA_HOME", c.data_home);
    Status s = RegisterURLScheme(c.handler);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.want), std::string::npos)
        << s.error().text();
  }
  // The first two cases are rejected before any file is touched, and the third fails on the
  // desktop entry, which is written before mimeapps.list.
  EXPECT_FALSE(std::filesystem::exists(mimeapps()));
}

}  // namespace
}  // namespace korvane::platform
