// "korvane -open": opens the running copy's console in the user's browser.
#pragma once

#include <filesystem>

namespace korvane::app {

// Opens the console of the copy running with the settings at
// `settings_path` (empty: the default path) in the default browser, at
// "/#key=" and its console key, by way of an owner-only local file that
// forwards there, so that the key never appears on a command line that
// other users could read. With `new_key` the running copy first replaces
// its key, and pages opened before lose the console. Without a desktop
// session, or when the browser cannot be started, the address is printed
// instead. Gives the exit status: 0 when opened or printed, 1 when no copy
// runs (it says how to start one) or the key cannot be had.
int openConsole(const std::filesystem::path& settings_path, bool new_key);

}  // namespace korvane::app
