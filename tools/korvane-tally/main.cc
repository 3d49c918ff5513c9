/*
 * Passes the arguments after the program name to Run and exits with its result.
 */
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Both terminal facts describe stderr, so redirecting stdout alone changes neither.
  return korvane::tally_cli::Run(
      args, std::cout, std::cerr,
      {.err_is_terminal = korvane::platform::IsTerminal(stderr),
       .err_columns = korvane::platform::TerminalColumns(stderr)});
}
