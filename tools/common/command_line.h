// The command line of the tools (korvane-tally, korvane-tally-sim,
// korvane-dev-cloud), read the same way by each: options on CLI11, given
// as "--name value" or "--name=value"; --help prints the help of the
// command (or subcommand) on standard output; a mistake is reported on
// standard error as "<tool>: <what is wrong>" followed by a pointer to
// --help.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "core/timeutil.h"

namespace korvane::tools {

// Exit status after wrong usage.
inline constexpr int kUsageStatus = 2;

// A CLI11 application with the tools' help layout; `name` is the
// command's, `about` opens its help.
void SetUpApp(CLI::App& app, const std::string& about);

// Parses `args` (without the program name). Returns the status to exit
// with when the command should not go on: 0 after --help, kUsageStatus
// after a mistake; nothing when it should.
std::optional<int> ParseCommandLine(CLI::App& app,
                                    std::vector<std::string> args,
                                    std::ostream& out, std::ostream& err);

// A check that a number lies in [min, max], kept out of the help's value
// column (the option's text says it).
template <typename T>
CLI::Validator InRange(T min, T max) {
  return CLI::Range(min, max).description("");
}

// A check that a whole number is at least `min`.
template <typename T>
CLI::Validator AtLeast(T min) {
  return CLI::Validator(
      [min](std::string& given) -> std::string {
        T n{};
        auto [end, ec] =
            std::from_chars(given.data(), given.data() + given.size(), n);
        if (ec == std::errc::result_out_of_range) {
          return "value " + given + " is too large";
        }
        if (ec != std::errc() || end != given.data() + given.size()) {
          return "\"" + given + "\" is not a whole number";
        }
        return n < min
                   ? "value " + given + " is less than " + std::to_string(min)
                   : std::string();
      },
      "");
}

// An option whose value is a date written YYYY-MM-DD, stored in `out`;
// another value is a mistake.
CLI::Option* AddDate(CLI::App& app, const std::string& name, Date& out,
                     const std::string& help);

// An option whose value is one of the names in `choices` (in any case),
// stored as the value paired with it; another value is a mistake that
// lists the names.
template <typename T>
CLI::Option* AddChoice(CLI::App& app, const std::string& name, T& out,
                       std::vector<std::pair<std::string, T>> choices,
                       const std::string& help) {
  std::string names;
  for (const auto& [text, value] : choices) {
    names += (names.empty() ? "" : "|") + text;
  }
  return app
      .add_option_function<std::string>(
          name,
          [&out, choices, name, names](const std::string& given) {
            for (const auto& [text, value] : choices) {
              if (EqualFoldASCII(text, given)) {
                out = value;
                return;
              }
            }
            throw CLI::ValidationError(
                name, "\"" + given + "\" is not one of " + names);
          },
          help)
      ->type_name(names);
}

}  // namespace korvane::tools
