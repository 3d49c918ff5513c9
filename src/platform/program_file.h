// What replacing the program's own file needs from the operating system:
// the platform name releases are published for, whether the program's
// folder can be written, a write that keeps a program file's permissions,
// and a rename whose failure says whether the user can do something about
// it. One implementation per OS. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace korvane::platform {

// Kinds of a failed rename, recognised with Is().
// kAccessDenied: the system refused (Windows error 5; elsewhere EACCES,
// EPERM, EBUSY or ETXTBSY), typically a protected folder or a file held by
// another program.
// kVirusDetected: the system's virus scanner stopped it (Windows error
// 225); never reported elsewhere.
inline constexpr Sentinel kAccessDenied{"access denied"};
inline constexpr Sentinel kVirusDetected{"file contains a virus"};

// The name of this build's platform as release manifests give it, in Go's
// "GOOS/GOARCH" form: "windows/amd64", "linux/amd64". Fixed at build time.
std::string_view UpdatePlatform();

// True when this process may create, rename and delete files in `dir`.
// False for a folder that does not exist.
bool DirWritable(const std::filesystem::path& dir);

// Creates or truncates `path` and writes `data` to it, flushed to disk,
// with the permissions `like` has (owner read-write-execute, others
// read-execute, when they cannot be read; an existing file this process
// does not own keeps its own). Errors: "open PATH: <reason>", "write
// PATH: <reason>", "sync PATH: <reason>".
Status WriteFileWithModeOf(const std::filesystem::path& path,
                           std::string_view data,
                           const std::filesystem::path& like);

// Renames `from` to `to`, replacing a file at `to`. Error: "rename FROM TO:
// <reason>", of kind kAccessDenied, kVirusDetected or kNotExist as above.
Status RenameFile(const std::filesystem::path& from,
                  const std::filesystem::path& to);

}  // namespace korvane::platform
