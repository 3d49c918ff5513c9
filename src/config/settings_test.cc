/*
 * Exercises the settings store on real files in temporary folders, and then the functions that
 * work on records and paths alone. Store tests compare the record in memory with the text on disk,
 * because a load may rewrite the file only when it repaired something. Others make a save fail,
 * run updates from several threads, or kill a process while it saves. Tables of cases name each
 * row in a trace, so that a failure shows which one broke.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/build_config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "testing/kill_while_saving.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::config {
namespace {

std::string Read(const std::filesystem::path& p) { return *ReadFile(p); }

TEST(SettingsStoreTest, MissingFileIsCreatedWithDefaults) {
  testing::TempDir tmp;
  auto path = tmp.path() / "Korvane" / "settings.json";
  auto store = Store::Open(path);
  ASSERT_OK(store);
  EXPECT_EQ((*store)->Current(), Settings::Defaults());
  // Compares the exact text, which fixes the order of the fields and the indentation. Keys written
  // only when set, such as "syncPaused" and "masterChunkSize", must be absent. The doubled braces
  // are fmt's escape for single ones.
  EXPECT_EQ(Read(path), fmt::format(R"({{
  "apiBaseUrl": "{}",
  "tallyHost": "localhost",
  "tallyPort": 9000,
  "tallyThrottleMs": 400,
  "voucherChunkDays": 1,
  "voucherChunkSize": 3000,
  "upSyncMinutes": 15,
  "downSyncMinutes": 60,
  "configPort": 8420,
  "companies": []
}})",
                                    build::kDefaultAPIBaseURL));
  // The file holds the sync keys, so only its owner may read it, and the folder made for it is
  // closed to others too.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(SettingsStoreTest, LoadsTolerantlyAndRepairs) {
  // `rewritten` tells whether Open has to save a repair. Missing and unknown keys call for none,
  // so those files must stay byte for byte as they were.
  struct Case {
    std::string name, file;
    bool rewritten;
    std::function<void(const Settings&)> check;
  };
  const std::string retired(build::kRetiredAPIBaseURLs[1]);
  std::vector<Case> cases = {
      {"keys without case, unknown key, absent keeps default",
       R"({"APIBASEURL": "https://x.example/api/", "TallyPort": 9001,
           "someFutureKey": {"a": 1}, "companies": []})",
       false,
       [](const Settings& s) {
         EXPECT_EQ(s.APIBaseURL, "https://x.example/api/");
         EXPECT_EQ(s.TallyPort, 9001);
         EXPECT_EQ(s.UpSyncMinutes, 15);
       }},
      {"empty base URL", R"({"apiBaseUrl": ""})", true,
       [](const Settings& s) {
         EXPECT_EQ(s.APIBaseURL, build::kDefaultAPIBaseURL);
       }},
      {"retired base URL with spaces",
       R"({"apiBaseUrl": "  )" + retired + R"( "})", true,
       [](const Settings& s) {
         EXPECT_EQ(s.APIBaseURL, build::kDefaultAPIBaseURL);
       }},
      {"ticked company with blank key is unticked",
       R"({"apiBaseUrl": "https://x.example/", "companies": [
           {"tallyCompanyName": "A", "syncApiKey": "  ", "enabled": true},
           {"tallyCompanyName": "B", "syncApiKey": "", "enabled": false},
           {"tallyCompanyName": "C", "syncApiKey": "k", "enabled": true}]})",
       true,
       [](const Settings& s) {
         // Only A changes: its key is two spaces, which counts as none. B was not ticked and C has
         // a key.
         ASSERT_EQ(s.Companies.size(), 3u);
         EXPECT_FALSE(s.Companies[0].Enabled);
         EXPECT_FALSE(s.Companies[1].Enabled);
         EXPECT_TRUE(s.Companies[2].Enabled);
       }},
      {"a saved throttle of 0 survives", R"({"apiBaseUrl": "https://x/",
           "tallyThrottleMs": 0})",
       false, [](const Settings& s) { EXPECT_EQ(s.TallyThrottleMs, 0); }},
      {"an old file without the throttle reads the default",
       R"({"apiBaseUrl": "https://x/"})", false,
       [](const Settings& s) { EXPECT_EQ(s.TallyThrottleMs, 400); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    auto path = tmp.path() / "settings.json";
    ASSERT_TRUE(WriteFileAtomic(path, c.file));
    auto store = Store::Open(path);
    ASSERT_OK(store);
    c.check((*store)->Current());
    EXPECT_EQ(Read(path) != c.file, c.rewritten);
    if (c.rewritten) {
      // The repaired file must hold just what the store now serves, not only differ from the old
      // text.
      EXPECT_EQ(Read(path), EncodeSettings((*store)->Current()));
    }
  }
}

TEST(SettingsStoreTest, SaveRoundTripsAndDropsUnknownKeys) {
  testing::TempDir tmp;
  auto path = tmp.path() / "settings.json";
  ASSERT_TRUE(
      WriteFileAtomic(path, R"({"apiBaseUrl": "https://x/", "old": 1})"));
  auto store = std::move(*Store::Open(path));
  Settings s = store->Current();
  // Both values differ from the defaults, 400 and false, so a field lost on the way would show
  // after reopening.
  s.TallyThrottleMs = 0;
  s.SyncPaused = true;
  s.Companies.push_back({.TallyCompanyName = "Ram & Sons <Pvt>",
                         .SyncAPIKey = "key",
                         .Enabled = true,
                         .SyncFromDate = "2024-04-01"});
  ASSERT_TRUE(store->Save(s));
  std::string text = Read(path);
  // Encode writes only the fields it knows, so "old" does not outlive the save. The writer escapes
  // &, < and >, and the comparison after reopening shows that they are read back unchanged.
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_NE(text.find("Ram \\u0026 Sons \\u003cPvt\\u003e"), std::string::npos);
  auto reopened = Store::Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Current(), s);
}

TEST(SettingsStoreTest, UnreadableOrUnparsableFileStopsStartup) {
  testing::TempDir tmp;
  auto path = tmp.path() / "settings.json";
  // NUL is no end of the text: what follows it counts.
  const std::string nul_and_junk("{\"tallyPort\": 9001}\0junk", 23);
  // In turn: an empty file, broken JSON, a number given as text, a document that is not an object,
  // and text after a NUL. The empty file must not pass for a missing one.
  for (const std::string& bad : {std::string(), std::string("{not json"),
                                 std::string(R"({"tallyPort": "9000"})"),
                                 std::string("[]"), nul_and_junk}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(WriteFileAtomic(path, bad));
    auto store = Store::Open(path);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().text().starts_with("parse settings " +
                                                 path.string() + ": "))
        << store.error().text();
    EXPECT_EQ(Read(path), bad);  // Never overwritten.
  }
  // A folder exists but cannot be read as a file, so Open must report it and not take it for a
  // first start.
  auto dir_as_file = Store::Open(tmp.path());
  ASSERT_FALSE(dir_as_file);
  EXPECT_TRUE(dir_as_file.error().text().starts_with("read settings: "));
}

TEST(SettingsStoreTest, TextInAnotherCodePageLoadsWithAWarning) {
  testing::TempDir tmp;
  auto path = tmp.path() / "settings.json";
  // A company name saved in Windows-1252, and a lone surrogate escape.
  const std::string file =
      "{\"apiBaseUrl\": \"https://x/\", \"tallyHost\": \"h\\ud800\",\n"
      " \"companies\": [{\"tallyCompanyName\": \"Ram\xe9 Traders\", "
      "\"syncApiKey\": \"k\", \"enabled\": true}]}";
  // Nothing in this file calls for a repair: the base URL is set and the ticked company has a key.
  // A repair would save the record and put U+FFFD in place of the user's own bytes.
  ASSERT_TRUE(WriteFileAtomic(path, file));
  LogCapture log;
  auto store = Store::Open(path);
  ASSERT_OK(store);
  const Settings s = (*store)->Current();
  // EF BF BD is U+FFFD in UTF-8; the lone surrogate and the stray byte each become one.
  EXPECT_EQ(s.TallyHost, "h\xef\xbf\xbd");
  ASSERT_EQ(s.Companies.size(), 1u);
  EXPECT_EQ(s.Companies[0].TallyCompanyName, "Ram\xef\xbf\xbd Traders");
  const std::string warning = "connector: WARNING " + path.string() + ": ";
  const std::string tail =
      " held text that is not UTF-8; read with U+FFFD in its place";
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                warning + "\"tallyHost\"" + tail,
                warning + "\"companies[0].tallyCompanyName\"" + tail}));
  EXPECT_EQ(Read(path), file);  // Left as the user saved it.
}

TEST(SettingsStoreTest, FailedSaveKeepsCurrentRecordAndFile) {
  testing::TempDir tmp;
  auto path = tmp.path() / "settings.json";
  auto store = std::move(*Store::Open(path));
  const std::string before = Read(path);
  // A folder where the temporary file must go fails the save, even as root.
  std::filesystem::create_directory(path.string() + ".tmp");
  Settings s = store->Current();
  s.TallyPort = 1234;
  Status saved = store->Save(s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(),
            "open " + path.string() + ".tmp: is a directory");
  // The save returns before it touches current_, so the new port 1234 must show neither in memory
  // nor on disk.
  EXPECT_EQ(store->Current().TallyPort, 9000);
  EXPECT_EQ(Read(path), before);
}

TEST(SettingsStoreTest, ConcurrentUpdatesKeepEveryChange) {
  testing::TempDir tmp;
  auto store = std::move(*Store::Open(tmp.path() / "settings.json"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each update adds one company to the list it finds, so 4 threads of 10 rounds give 40.
        // With Current and Save called apart, two threads could start from the same list and one
        // addition would be lost.
        ASSERT_TRUE(store->Update([&](Settings& s) -> Status {
          s.Companies.push_back(
              {.TallyCompanyName = fmt::format("{}-{}", t, i)});
          return {};
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->Current().Companies.size(), 40u);
  auto reopened = Store::Open(store->Path());
  EXPECT_EQ((*reopened)->Current().Companies.size(), 40u);
  // The callback sets the port before it fails; that edit must vanish with the copy it was made
  // on.
  EXPECT_FALSE(store->Update([](Settings& s) -> Status {
    s.TallyPort = 1;
    return Error("abandoned");
  }));
  EXPECT_EQ(store->Current().TallyPort, 9000);
}

// Kills a child process at random points while it saves: the file on disk
// must always be one whole version.
TEST(SettingsStoreTest, KilledMidSaveNeverLeavesHalfWrittenFile) {
  testing::TempDir tmp;
  auto path = tmp.path() / "settings.json";
  testing::KillWhileSaving(
      path, 25,
      [&] {
        auto store = Store::Open(path);
        if (!store) return;
        Settings s = (*store)->Current();
        // Runs until the process is killed. The list grows from 0 to 49 companies with names of
        // 200 characters and starts over, so the names alone swing between nothing and 9800
        // characters and saves of very different length follow each other.
        for (int i = 0;; ++i) {
          s.Companies.assign(i % 50, {.TallyCompanyName = std::string(200, 'x'),
                                      .SyncAPIKey = "k"});
          (void)(*store)->Save(s);
        }
      },
      [](const std::string& text) {
        // A cut-off object is not valid JSON, so decoding is enough to tell a whole record from a
        // part.
        auto decoded = DecodeSettings(text);
        EXPECT_OK(decoded);
      });
}

TEST(SettingsTest, Validate) {
  // `want` is compared as a whole list, so the order counts and a further problem fails the case
  // as well.
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", [](Settings&) {}, {}},
      {"up sync 4",
       [](Settings& s) { s.UpSyncMinutes = 4; },
       {"upSyncMinutes must be between 5 and 14400."}},
      {"everything wrong",
       [](Settings& s) {
         // Expect eight messages: five for the settings' own fields, two for the company with
         // neither name nor key, and one for the other company. 14401 lies just past the upper
         // bound.
         s.APIBaseURL = "ftp://x";
         s.TallyPort = 0;
         s.UpSyncMinutes = 14401;
         s.DownSyncMinutes = 1;
         s.SyncFromDate = "2025-04-01";
         s.SyncToDate = "2024-03-31";
         s.Companies = {{.TallyCompanyName = "", .SyncAPIKey = ""},
                        {.TallyCompanyName = "A\"B", .SyncAPIKey = ""}};
       },
       {"apiBaseUrl must be an absolute http(s) URL.",
        "tallyPort must be between 1 and 65535.",
        "upSyncMinutes must be between 5 and 14400.",
        "downSyncMinutes must be between 5 and 14400.",
        "syncFromDate must be on or before syncToDate.",
        "a company mapping is missing its Tally company name.",
        "company \"\" is missing its sync key.",
        "company \"A\\\"B\" is missing its sync key."}},
      {"unparsable start is not a date problem",
       [](Settings& s) {
         // The start does not parse, so there is no pair to compare, although its year is later
         // than the end's.
         s.SyncFromDate = "01/04/2025";
         s.SyncToDate = "2024-03-31";
       },
       {}},
      {"URL forms",
       [](Settings& s) { s.APIBaseURL = "HTTPS://api.example/v1/"; },
       {}},
      {"no scheme",
       [](Settings& s) { s.APIBaseURL = "api.example/v1"; },
       {"apiBaseUrl must be an absolute http(s) URL."}},
      {"bad port",
       [](Settings& s) { s.APIBaseURL = "http://h:80x/"; },
       {"apiBaseUrl must be an absolute http(s) URL."}},
      {"bad escape",
       [](Settings& s) { s.APIBaseURL = "http://h/%zz"; },
       {"apiBaseUrl must be an absolute http(s) URL."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Settings::Defaults();
    c.change(s);
    EXPECT_EQ(s.Validate(), c.want);
  }
}

TEST(SettingsTest, WindowsAndDates) {
  Settings s = Settings::Defaults();
  s.SyncFromDate = "2024-04-01";
  s.SyncToDate = "2025-03-31";
  // In turn: no dates of its own; its own dates, the start with spaces to trim; and a thirteenth
  // month and a blank text, which both fall back to the global dates.
  struct Case {
    std::string from, to, want_from, want_to;
  } cases[] = {
      {"", "", "2024-04-01", "2025-03-31"},
      {" 2024-06-01 ", "2024-12-31", "2024-06-01", "2024-12-31"},
      {"2024-13-01", "   ", "2024-04-01", "2025-03-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + "|" + c.to);
    CompanySyncConfig co{.SyncFromDate = c.from, .SyncToDate = c.to};
    EXPECT_EQ(Window(co, s), std::make_pair(c.want_from, c.want_to));
  }
  auto from = s.From();
  ASSERT_TRUE(from && *from);
  EXPECT_EQ(FormatISODate(**from), "2024-04-01");
  s.SyncToDate = "";
  // The dereference looks inside a successful result: empty text succeeds without a date, while
  // "31-03-2025" below makes the result itself an error.
  EXPECT_FALSE(*s.To());
  s.SyncToDate = "31-03-2025";
  EXPECT_FALSE(s.To());
}

TEST(SettingsTest, NewFinancialYearNames) {
  // Both suffixes must go, including the one with a capital F, which takes two passes of the loop.
  EXPECT_EQ(BaseCompanyName("Acme - (From 1-Apr-2024) - (from 1-Apr-2025)"),
            "Acme");
  EXPECT_EQ(BaseCompanyName("  Acme Traders  "), "Acme Traders");
  EXPECT_EQ(BaseCompanyName("Acme (from 1-Apr-2024)"),
            "Acme (from 1-Apr-2024)");
  EXPECT_EQ(BaseCompanyName(""), "");
  // The rows that expect false are a longer name without the suffix, an unchanged name, an empty
  // stored name and one that differs in case.
  struct Case {
    std::string stored, current;
    bool want;
  } cases[] = {
      {"Acme Traders", "Acme Traders - (from 1-Apr-2025)", true},
      {"Acme Traders - (from 1-Apr-2024)",
       "Acme Traders - (from 1-Apr-2024) - (from 1-Apr-2025)", true},
      {"Acme", "Acme Traders", false},
      {"Acme", "Acme", false},
      {"", "Acme - (from 1-Apr-2025)", false},
      {"acme", "Acme - (from 1-Apr-2025)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.current);
    EXPECT_EQ(IsRenamedForNewFY(c.stored, c.current), c.want);
  }
}

TEST(SettingsTest, RenamedCompaniesAreFollowedOnlyWhenUnambiguous) {
  auto mapping = [](std::string name) {
    CompanySyncConfig c;
    c.TallyCompanyName = std::move(name);
    c.SyncAPIKey = "key";
    return c;
  };
  std::vector<CompanySyncConfig> companies = {mapping("Acme"), mapping("Beta"),
                                              mapping("Gamma"), mapping("")};
  // Acme has one renamed form, Beta is listed unchanged, Gamma has two forms, and the fourth
  // mapping has no name. Only Acme may move, and its key must stay with it.
  const std::vector<std::string> tally = {"Acme - (from 1-Apr-25)", "Beta",
                                          "Gamma - (from 1-Apr-25)",
                                          "Gamma - (from 1-Apr-26)"};
  std::vector<Rename> renames = FollowRenamedCompanies(companies, tally);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].from, "Acme");
  EXPECT_EQ(renames[0].to, "Acme - (from 1-Apr-25)");
  EXPECT_EQ(companies[0].TallyCompanyName, "Acme - (from 1-Apr-25)");
  EXPECT_EQ(companies[0].SyncAPIKey, "key");
  EXPECT_EQ(companies[2].TallyCompanyName, "Gamma") << "two candidates";
}

// The console's page posts the record whole: whatever it leaves out must
// read as empty, never as a default the user did not send.
TEST(SettingsTest, WholeRecordLeavesAbsentKeysEmpty) {
  auto empty = DecodeWholeSettings("{}");
  ASSERT_OK(empty);
  // Going through the text form checks the fields without naming them: a default left in place is
  // not empty, so it would be written and fail the loop. Keys that are left out of the text were
  // empty already.
  auto doc = nlohmann::json::parse(EncodeSettings(*empty));
  for (const auto& [key, value] : doc.items()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(value == "" || value == 0 || value == false ||
                value == nlohmann::json::array())
        << value;
  }
  auto sent = DecodeWholeSettings(R"({"tallyPort": 9100, "companies": [{}]})");
  ASSERT_OK(sent);
  // A value that was sent must win over the cleared one, and the empty object still counts as one
  // company.
  EXPECT_EQ(sent->TallyPort, 9100);
  EXPECT_EQ(sent->Companies.size(), 1u);
  EXPECT_FALSE(DecodeWholeSettings("{"));
}

TEST(SettingsTest, PathsBesideTheSettingsFile) {
  EXPECT_EQ(SiblingPath("/a/b/settings.json", "ui.port"), "/a/b/ui.port");
  // A bare file name has no parent folder, so its sibling is a bare name as well.
  EXPECT_EQ(SiblingPath("settings.json", "session.json"), "session.json");
  EXPECT_EQ(DefaultConfigPath().filename(), "settings.json");
  EXPECT_EQ(DefaultConfigPath().parent_path().filename(), "Korvane");
}

}  // namespace
}  // namespace korvane::config
