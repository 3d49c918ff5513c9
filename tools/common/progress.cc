/*
 * Redraws one status line in place and formats the figures shown in it. Update draws only when Due
 * allows it, while Finish skips that check; both go through Draw, which records the time and width
 * of what it wrote. Due reads that time, and the next Draw or Clear uses the width to blank
 * leftovers.
 */
#include "common/progress.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace korvane::tools {

// start_ calls now_, which works because the class declares now_ before it; members are
// initialized in that order.
ProgressMeter::ProgressMeter(std::ostream& out, bool terminal, Now now,
                             Clock::duration interval)
    : out_(out),
      terminal_(terminal),
      now_(std::move(now)),
      interval_(interval),
      start_(now_()) {}

bool ProgressMeter::Due() const {
  return terminal_ && (!drawn_ || now_() - last_draw_ >= interval_);
}

void ProgressMeter::Update(std::string_view line) {
  if (Due()) Draw(line);
}

void ProgressMeter::Finish(std::string_view line) {
  if (!terminal_) return;
  Draw(line);
  out_ << '\n' << std::flush;
  drawn_ = false;
  shown_width_ = 0;
}

void ProgressMeter::Clear() {
  // With no characters on screen there is nothing to blank, but drawn_ is still reset so that the
  // next Update draws at once.
  if (!terminal_ || shown_width_ == 0) {
    drawn_ = false;
    return;
  }
  out_ << '\r' << std::string(shown_width_, ' ') << '\r' << std::flush;
  drawn_ = false;
  shown_width_ = 0;
}

void ProgressMeter::Draw(std::string_view line) {
  // Characters are counted as UTF-8 code points: near enough to columns
  // for the scripts company names are written in.
  size_t width = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) continue;
    // Tested only at the first byte of a character, so a cut never splits one: with 8 columns,
    // "café au lait" keeps the 7 characters "café au".
    if (columns_ > 0 && width + 1 >= static_cast<size_t>(columns_)) {
      line = line.substr(0, i);
      break;
    }
    ++width;
  }
  // Spaces rather than the terminal's erase-line sequence: every console
  // understands them, Windows' older ones included.
  out_ << '\r' << line;
  if (width < shown_width_) out_ << std::string(shown_width_ - width, ' ');
  out_ << std::flush;
  drawn_ = true;
  last_draw_ = now_();
  shown_width_ = width;
}

std::string GroupThousands(int64_t n) {
  std::string digits = fmt::format("{}", n);
  const size_t first = digits.starts_with('-') ? 1 : 0;
  // Commas go in from the right, so earlier positions stay valid. Counting from `first` keeps
  // "-123456" from becoming "-,123,456".
  for (size_t at = digits.size(); at > first + 3; at -= 3) {
    digits.insert(at - 3, 1, ',');
  }
  return digits;
}

std::string MegabytesText(int64_t bytes, int64_t total) {
  if (total > 0) {
    return fmt::format("{:.1f} of {:.1f} MB", bytes / 1e6, total / 1e6);
  }
  return fmt::format("{:.1f} MB", bytes / 1e6);
}

std::string RateText(int64_t bytes, ProgressMeter::Clock::duration period) {
  const double seconds = std::chrono::duration<double>(period).count();
  if (seconds <= 0) return "";
  return fmt::format("{:.1f} MB/s", bytes / 1e6 / seconds);
}

}  // namespace korvane::tools
