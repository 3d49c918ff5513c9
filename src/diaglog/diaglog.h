// The diagnostic log: every log line is also appended to connector.log in
// the connector's diag folder, which rotates into connector.log.1 before it
// would pass 4 MiB. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/file_util.h"
#include "core/log.h"
#include "core/result.h"

namespace korvane::diaglog {

inline constexpr int64_t kMaxBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kFileName = "connector.log";
inline constexpr std::string_view kPreviousFileName = "connector.log.1";

// Creates `dir` (owner only), opens connector.log for appending, and sends
// every later log line to standard error and then to the file, with
// microseconds in the prefix. Gives the file's path. Errors: "diaglog: no
// directory", "diaglog: create %s: %w", "diaglog: open %s: %w",
// "diaglog: stat %s: %w".
Result<std::filesystem::path> Start(const std::filesystem::path& dir);

// The current log file's path; empty before Start succeeds.
std::filesystem::path Path();

// The file destination. Each Write is one whole line: the size check, any
// rotation and the write happen under one lock, so a line is never split
// across files. Unbuffered: the file is complete up to the last line.
class Writer final : public LogSink {
 public:
  static Result<std::shared_ptr<Writer>> Open(const std::filesystem::path& dir);
  ~Writer() override;

  void Write(std::string_view line) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Writer(std::filesystem::path dir);
  Status OpenFile();  // REQUIRES: mu_ held (or not yet shared).
  void Rotate();      // REQUIRES: mu_ held.

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  std::mutex mu_;
  AppendFile file_;  // Guarded by mu_; closed when there is no file.
};

}  // namespace korvane::diaglog
