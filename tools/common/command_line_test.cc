/*
 * Runs short argument lists through one sample tool and compares the exit status, both output
 * texts and the parsed values. Parse builds a new app and a new Parsed on each call, so no test
 * sees what another one set. A parse that succeeds gives no status, --help gives 0 and a mistake
 * gives kUsageStatus; help and mistakes each put their text on one stream and leave the other
 * empty.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace korvane::tools {
namespace {

enum class Mode { kHang, kReset };

struct Parsed {
  std::optional<int> status;
  std::string out, err;
  int port = 9000;
  Mode mode = Mode::kHang;
  std::string file;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  CLI::App app("", "tool");
  SetUpApp(app, "Does one thing.");
  // The app writes into p through references taken here, so p has to outlive the parse. An option
  // that is not given leaves the default in Parsed, such as port 9000.
  app.add_option("--port", p.port, "port (default 9000)")
      ->type_name("N")
      ->check(InRange(0, 65535));
  AddChoice(app, "--mode", p.mode,
            {{"hang", Mode::kHang}, {"reset", Mode::kReset}}, "what happens");
  app.add_option("FILE", p.file, "a file");
  std::ostringstream out, err;
  p.status = ParseCommandLine(app, std::move(args), out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLineTest, ReadsOptionsEitherWay) {
  Parsed p = Parse({"--port", "8080", "--mode=reset", "f.xml"});
  EXPECT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.mode, Mode::kReset);
  EXPECT_EQ(p.file, "f.xml");
  EXPECT_EQ(Parse({"--port=0"}).port, 0);
}

TEST(CommandLineTest, HelpGoesToStandardOutput) {
  Parsed p = Parse({"--help"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  // Substrings suffice, but the padding inside an option's line must match.
  for (const char* want : {"Does one thing.", "Usage: tool",
                           "  --port N                  port (default 9000)",
                           "  --mode hang|reset         what happens"}) {
    EXPECT_NE(p.out.find(want), std::string::npos) << want << "\n" << p.out;
  }
}

TEST(CommandLineTest, MistakesNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{"--what", "1"}, "unknown option: --what"},
      {{"a.xml", "b.xml"}, "unexpected argument: b.xml"},
      {{"--port", "70000"}, "--port: value 70000 not in range 0 to 65535"},
      {{"--port", "x"}, "--port: value x not in range 0 to 65535"},
      {{"--port"}, "--port: 1 required N missing"},
      {{"--mode", "slow"}, "--mode: \"slow\" is not one of hang|reset"},
  };
  for (const Case& c : cases) {
    // The first argument labels a failure, so each case needs at least one.
    SCOPED_TRACE(c.args[0]);
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, kUsageStatus);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err,
              "tool: " + c.problem + "\nRun tool --help for the options.\n");
  }
}

}  // namespace
}  // namespace korvane::tools
