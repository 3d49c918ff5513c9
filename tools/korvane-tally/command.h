// The support command korvane-tally: posts an envelope file to Tally and
// prints the cleaned answer, reads a saved answer and prints its records
// as JSON, one object per line, or prints an envelope the connector sends.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvane::tally_cli {

// Runs the command with `args` (without the program name). Returns the exit
// status: 0 done, 1 failed, 2 wrong usage. --help prints the usage on
// `out`.
int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

}  // namespace korvane::tally_cli
