// The support command korvane-tally: posts an envelope file to Tally and
// prints the cleaned answer, reads a saved answer and prints its records
// as JSON, one object per line, or prints an envelope the connector sends.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "common/progress.h"

namespace korvane::tally_cli {

// What the command knows of where its output goes.
struct RunOptions {
  // Whether `err` shows on a terminal: long work then keeps a status line
  // there (keys and parse vouchers: the vouchers seen, the megabytes read
  // and their rate).
  bool err_is_terminal = false;
  // That terminal's width in characters (0: unknown); the status line is
  // kept shorter.
  int err_columns = 0;
  // The clock that status line is timed with.
  tools::ProgressMeter::Now now = std::chrono::steady_clock::now;
};

// Runs the command with `args` (without the program name). Returns the exit
// status: 0 done, 1 failed, 2 wrong usage. --help prints the usage on
// `out`.
int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, const RunOptions& options = {});

}  // namespace korvane::tally_cli
