// Where things are on this machine. One implementation per OS.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace korvane::platform {

// The user's configuration directory: the roaming application-data folder
// on Windows; $XDG_CONFIG_HOME, else $HOME/.config, elsewhere. An error when
// neither is known.
Result<std::filesystem::path> UserConfigDir();

// The full path of the running program.
Result<std::filesystem::path> ExecutablePath();

// The computer's host name.
Result<std::string> HostName();

}  // namespace korvane::platform
