// The console key: a random secret that every request to the console's
// JSON API must carry in the header "X-Korvane-Key". It lies beside the
// settings file, readable by its owner only, so that the user's own
// programs can read it while other users of the machine, and every web
// page, cannot. The page receives it in the fragment of the address it is
// opened with ("/#key=...") and keeps it in its own origin's storage.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::config {

inline constexpr std::string_view kConsoleKeyHeader = "X-Korvane-Key";

// "console.key" beside the settings file.
std::filesystem::path ConsoleKeyPath(
    const std::filesystem::path& settings_path);

// The key kept beside `settings_path` (empty: the default settings path),
// for a program that talks to the running connector. Errors: "read the
// console key: %w" (of kind kNotExist when there is none yet), "the console
// key in %s is malformed".
Result<std::string> ReadConsoleKey(const std::filesystem::path& settings_path);

// The key kept beside `settings_path`; a missing or malformed one is
// replaced by a new one first. Errors: "save the console key: %w", or the
// system's generator failing.
Result<std::string> EnsureConsoleKey(
    const std::filesystem::path& settings_path);

// Replaces the key beside `settings_path` with a new one and gives it:
// whoever held the old one loses the console. Errors as EnsureConsoleKey's.
Result<std::string> NewConsoleKey(const std::filesystem::path& settings_path);

// True when `key` has the form of a console key (64 lower-case hex digits).
bool WellFormedConsoleKey(std::string_view key);

}  // namespace korvane::config
