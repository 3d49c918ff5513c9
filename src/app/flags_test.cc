/*
 * Pins the parser's outcomes and the exact usage text. One table holds argument lists with the
 * expected kind, message and options, and a single loop runs them, each with a fresh Options so
 * that no case sees another's values. The usage test compares the whole text, so a reworded, added
 * or reordered table entry shows up there.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace korvane::app {
namespace {

TEST(FlagsTest, GoFlagSemantics) {
  struct Case {
    // Cases are filled by position: config comes before message, and trailing fields may be left
    // out, which then means false and an empty `rest`.
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string config, message;
    bool selfcheck = false, version = false;
    std::vector<std::string> rest = {};
  } cases[] = {
      {{"-version"}, ParseOutcome::kOk, "", "", false, true},
      {{"--version=true", "-selfcheck=0"},
       ParseOutcome::kOk,
       "",
       "",
       false,
       true},
      {{"-config", "/x/settings.json", "zendrik://auth?ticket=t"},
       ParseOutcome::kOk,
       "/x/settings.json",
       "",
       false,
       false,
       {"zendrik://auth?ticket=t"}},
      {{"--config=/y.json", "-selfcheck", "extra", "-version"},
       ParseOutcome::kOk,
       "/y.json",
       "",
       true,
       false,
       {"extra", "-version"}},
      {{"-", "-version"},
       ParseOutcome::kOk,
       "",
       "",
       false,
       false,
       {"-", "-version"}},
      {{"--", "-version"},
       ParseOutcome::kOk,
       "",
       "",
       false,
       false,
       {"-version"}},
      {{"-nope"},
       ParseOutcome::kError,
       "",
       "flag provided but not defined: -nope"},
      {{"-config"},
       ParseOutcome::kError,
       "",
       "flag needs an argument: -config"},
      {{"-version=maybe"},
       ParseOutcome::kError,
       "",
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, ParseOutcome::kError, "", "bad flag syntax: ---x"},
      {{"-h"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    // Adds the argument list to a failure's output, since the cases share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    ParseOutcome r = ParseOptions(c.args, o);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
    // For help and error outcomes the options are not compared; parsing may have set some before
    // it stopped.
    if (c.kind != ParseOutcome::kOk) continue;
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.selfcheck, c.selfcheck);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.rest, c.rest);
  }
}

TEST(FlagsTest, UsageText) {
  // The tab after four spaces is part of the layout, and only "config" carries a type word,
  // because a boolean can stand without a value.
  EXPECT_EQ(UsageText("korvane"),
            "Usage of korvane:\n"
            "  -config string\n"
            "    \tpath to settings.json (default: user config dir)\n"
            "  -new-key\n"
            "    \twith -open: replace the console key first, so that pages "
            "opened before lose the console\n"
            "  -open\n"
            "    \topen the running connector's console in the default "
            "browser\n"
            "  -selfcheck\n"
            "    \tverify the binary can start, then exit 0 (used by "
            "auto-update health check)\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

}  // namespace
}  // namespace korvane::app
