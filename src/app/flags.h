// Command-line options with Go's flag semantics: "-name=value",
// "-name value", "--name"; parsing stops at the first argument that is not
// an option (or after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::app {

struct Options {
  std::string config;
  bool selfcheck = false;
  bool version = false;
  bool open = false;              // -open
  bool new_key = false;           // -new-key, with -open
  std::vector<std::string> rest;  // Arguments after the options.
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string message;  // For kError: "flag provided but not defined: -x".
};

// Parses args (without the program name).
ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& out);

// The usage text, as Go's flag package prints it.
std::string UsageText(std::string_view program);

}  // namespace korvane::app
