// File helpers with the program's rules: folders for the owner only, files
// readable and writable by the owner only, and whole-file saves that never
// leave a half-written file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane {

// Kind of the error for a file or folder that does not exist.
inline constexpr Sentinel kNotExist{"file does not exist"};

// Go-style OS error text: "<op> <path>: <reason in lower case>", of kind
// kNotExist when errnum says the file is missing.
Error PathError(std::string_view op, const std::filesystem::path& path,
                int errnum);

// Reads the whole file. Missing file: "open PATH: no such file or
// directory", of kind kNotExist.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates dir and its missing parents with access for the owner only.
Status MkdirAllPrivate(const std::filesystem::path& dir);

// Replaces the file at `path` with `data` as one step: creates the folder
// (owner only), writes "<path>.tmp" (mode 0600), flushes it to disk and
// renames it over `path`. On failure the temporary file is removed and the
// old file stays. Saves of the same path are serialised process-wide.
// Errors are the failing step's, unwrapped ("open …/settings.json.tmp:
// permission denied").
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

}  // namespace korvane
