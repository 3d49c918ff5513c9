// A status line that long work keeps up to date on a terminal, and the
// figures it shows: counts with thousands separators, megabytes (10^6
// bytes) and megabytes per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::tools {

// One status line redrawn in place: a carriage return, the line, and
// spaces over the rest of a longer line drawn before it. It draws only on
// a stream it was told is a terminal; on any other every call does
// nothing, so that files and pipes get exactly what they got without it.
// Not thread-safe.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Draws on `out` (which must outlive the meter) when `terminal` is true.
  // `now` times the redraws and elapsed(); a redraw comes at most once per
  // `interval`.
  ProgressMeter(std::ostream& out, bool terminal, Now now = Clock::now,
                Clock::duration interval = std::chrono::milliseconds(200));
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  bool terminal() const { return terminal_; }
  // Cuts lines to `columns` - 1 characters, so that a line never wraps
  // (which would break the redraw); 0 (the default) never cuts.
  void set_columns(int columns) { columns_ = columns; }
  // Whether Update would draw now: on a terminal, when nothing was drawn
  // since the start or the last Clear, or the last draw is at least the
  // interval ago. Lets a caller skip building a line that would not show.
  bool Due() const;
  // Shows `line` in place of the one shown, when Due().
  void Update(std::string_view line);
  // Shows `line` whatever the time and ends it with a line break, so that
  // it stays as the work's last word; the next Update starts a new line.
  void Finish(std::string_view line);
  // Erases the line shown, leaving the cursor at the start of that line,
  // ready for other output.
  void Clear();

  Clock::time_point now() const { return now_(); }
  // Time since the meter was made.
  Clock::duration elapsed() const { return now_() - start_; }

 private:
  void Draw(std::string_view line);

  // Constant after construction.
  std::ostream& out_;
  const bool terminal_;
  const Now now_;
  const Clock::duration interval_;
  const Clock::time_point start_;

  int columns_ = 0;
  bool drawn_ = false;  // A line is on screen; last_draw_ is its time.
  Clock::time_point last_draw_;
  size_t shown_width_ = 0;  // Characters of the line on screen.
};

// `n` with a comma between each group of three digits: "1,234,567".
std::string GroupThousands(int64_t n);

// "150.2 MB", or "150.2 of 210.0 MB" when `total` is above 0.
std::string MegabytesText(int64_t bytes, int64_t total = 0);

// "312.4 MB/s" for `bytes` over `period`; empty when the period is not
// above 0.
std::string RateText(int64_t bytes, ProgressMeter::Clock::duration period);

}  // namespace korvane::tools
