#include "common/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace korvane::tools {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressMeter::Clock;

TEST(ProgressMeterTest, RedrawsAtMostOncePerIntervalAndEndsWithTheLastWord) {
  std::ostringstream out;
  Clock::time_point t;
  ProgressMeter meter(
      out, true, [&] { return t; }, 200ms);
  meter.Update("keys: 1 voucher");  // The first line shows at once.
  t += 150ms;
  EXPECT_FALSE(meter.Due());
  meter.Update("keys: 2 vouchers");
  t += 50ms;
  meter.Update("keys: 30 vouchers, 1.0 MB");
  t += 200ms;
  meter.Update("keys: 31 vouchers");  // Shorter: spaces cover the rest.
  t += 10ms;
  meter.Finish("keys: 32 vouchers");  // Not held back by the interval.
  EXPECT_EQ(out.str(),
            "\rkeys: 1 voucher"
            "\rkeys: 30 vouchers, 1.0 MB"
            "\rkeys: 31 vouchers        "
            "\rkeys: 32 vouchers\n");
  EXPECT_EQ(meter.elapsed(), 410ms);

  // After a line break or a clear the next line is drawn at once, and a
  // clear blanks exactly what was drawn.
  out.str("");
  meter.Update("again");
  t += 1ms;
  meter.Clear();
  meter.Update("x");
  meter.Clear();
  meter.Clear();
  EXPECT_EQ(out.str(), "\ragain\r     \r\rx\r \r");

  // Lines are cut short of the terminal's width, counting characters.
  out.str("");
  meter.set_columns(8);
  meter.Update("caf\xc3\xa9 au lait");
  t += 1s;
  meter.Update("\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(out.str(), "\rcaf\xc3\xa9 au\r\xc3\xa9t\xc3\xa9    ");
}

TEST(ProgressMeterTest, WritesNothingWhenNotATerminal) {
  std::ostringstream out;
  Clock::time_point t;
  ProgressMeter meter(out, false, [&] { return t; });
  EXPECT_FALSE(meter.Due());
  meter.Update("keys: 1 voucher");
  t += 1s;
  meter.Update("keys: 2 vouchers");
  meter.Clear();
  meter.Finish("keys: 2 vouchers");
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressFiguresTest, FormatsCountsSizesAndRates) {
  const std::pair<int64_t, const char*> counts[] = {{0, "0"},
                                                    {999, "999"},
                                                    {1000, "1,000"},
                                                    {1234567, "1,234,567"},
                                                    {-123456, "-123,456"},
                                                    {100000, "100,000"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(GroupThousands(n), want);
  EXPECT_EQ(MegabytesText(150'249'999), "150.2 MB");
  EXPECT_EQ(MegabytesText(150'250'001, 210'000'000), "150.3 of 210.0 MB");
  EXPECT_EQ(RateText(312'400'000, 1s), "312.4 MB/s");
  EXPECT_EQ(RateText(1'000'000, 500ms), "2.0 MB/s");
  EXPECT_EQ(RateText(1'000'000, 0s), "");
}

}  // namespace
}  // namespace korvane::tools
