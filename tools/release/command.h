// The publisher's command korvane-release: makes the update signing key
// pair ("keygen") and signs a program file into the manifest the update
// feed serves ("sign").
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvane::release {

// Runs the command with `args` (without the program name). Returns the exit
// status: 0 done, 1 failed, 2 wrong usage. --help prints the usage on
// `out`.
int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

}  // namespace korvane::release
