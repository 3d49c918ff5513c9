/*
 * Follows two messages through the log to two observers at once: a sink, which gets whole lines
 * with prefix and line end, and a capture, which gets the bare messages.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace korvane {
namespace {

class RecordingSink : public LogSink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LogTest, LinePrefixAndSinks) {
  auto sink = std::make_shared<RecordingSink>();
  SetLogFileSink(sink);
  SetLogToStderr(false);
  LogCapture capture;
  Logf("sync: company {} done", "Acme");
  // Switched between the messages so that one run shows both prefix forms.
  SetLogMicroseconds(true);
  LogMessage("ui: ready\n");
  SetLogMicroseconds(false);
  // These settings are process-wide, so they are put back before the assertions, which can leave
  // the test early.
  SetLogFileSink(nullptr);
  SetLogToStderr(true);

  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      sink->lines[0],
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d sync: company Acme done\n)")));
  EXPECT_TRUE(std::regex_match(
      sink->lines[1],
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ui: ready\n)")));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"sync: company Acme done", "ui: ready"}));
  EXPECT_TRUE(capture.Contains("Acme"));
}

}  // namespace
}  // namespace korvane
