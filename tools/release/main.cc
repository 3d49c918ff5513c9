/*
 * Passes the process's arguments and standard streams to Run, whose result becomes the exit
 * status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvane::release::Run(args, std::cout, std::cerr);
}
