// Running other programs: one under a deadline with its output collected
// (the health check of a downloaded program file), and one started to live
// on its own (the restart into a new version). One implementation per OS.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace korvane::platform {

struct ProcessOutcome {
  // The exit status; -1 when the program did not exit normally (killed).
  int exit_code = -1;
  bool timed_out = false;  // Killed when the deadline passed.
  // Standard output and standard error together, in the order written.
  std::string output;
};

// Runs `program` with `args` (after the program name), its standard input
// empty, waits at most `limit` and kills it then. Errors: the program
// could not be started ("fork/exec PATH: no such file or directory").
Result<ProcessOutcome> RunWithDeadline(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

// Starts `program` with `args` in `working_dir`, in a session of its own,
// with no standard input, output or error, and does not wait for it.
// Errors: it could not be started.
Status StartDetached(const std::filesystem::path& program,
                     const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir);

}  // namespace korvane::platform
