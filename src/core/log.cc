#include "core/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/local_time.h"

namespace korvane {
namespace {

struct Logger {
  std::mutex mu;
  std::shared_ptr<LogSink> file;      // Guarded by mu.
  bool micros = false;                // Guarded by mu.
  bool to_stderr = true;              // Guarded by mu.
  std::vector<LogCapture*> captures;  // Guarded by mu.
};

Logger& TheLogger() {
  static auto* logger = new Logger();  // Never destroyed: used at exit too.
  return *logger;
}

std::string Prefix(bool micros) {
  LocalTime t = ToLocalTime(std::chrono::system_clock::now());
  if (micros) {
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ",
                       t.year, t.month, t.day, t.hour, t.minute, t.second,
                       t.micros);
  }
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.year,
                     t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

void LogMessage(std::string_view message) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  std::string line = Prefix(l.micros);
  line.append(message);
  if (line.back() != '\n') line += '\n';
  if (l.to_stderr) {
    // A failing standard error (none on a windowed build) must not keep the
    // line out of the file.
    // Flushed at once: Windows' C library buffers standard error that goes
    // to a file or a pipe, which would hold lines back for a long time.
    (void)fwrite(line.data(), 1, line.size(), stderr);
    (void)fflush(stderr);
  }
  if (l.file) l.file->Write(line);
  std::string_view bare = message;
  if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
  for (LogCapture* c : l.captures) c->Add(bare);
}

void SetLogFileSink(std::shared_ptr<LogSink> sink) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.file = std::move(sink);
}

void SetLogMicroseconds(bool on) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.micros = on;
}

void SetLogToStderr(bool on) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.to_stderr = on;
}

LogCapture::LogCapture() {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.captures.push_back(this);
}

LogCapture::~LogCapture() {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  std::erase(l.captures, this);
}

void LogCapture::Add(std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(message);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  });
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

}  // namespace korvane
