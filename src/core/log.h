// The process-wide log. Every line is "YYYY/MM/DD HH:MM:SS.ffffff message"
// in local time (without ".ffffff" until SetMicroseconds(true)), with a
// line end added when the message lacks one. Each line goes to standard
// error first and then to the attached sinks, as one piece and under one
// lock, so lines never interleave. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A destination for whole log lines (prefix and line end included).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes one message.
void LogMessage(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogMessage(fmt::format(f, std::forward<Args>(args)...));
}

// Adds the file destination written after standard error; replaces an
// earlier one. nullptr removes it.
void SetLogFileSink(std::shared_ptr<LogSink> sink);
// Switches the prefix to microseconds (the diagnostic log does on start).
void SetLogMicroseconds(bool on);
// Standard error on or off (tests keep their output quiet).
void SetLogToStderr(bool on);

// Collects the messages logged while it lives (without prefix or line end),
// for tests that assert on log lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some message contains `part`.
  bool Contains(std::string_view part) const;
  // The captured messages, one per line, for failure output.
  std::string Text() const;

  // Internal: called by the logger.
  void Add(std::string_view message);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

}  // namespace korvane
