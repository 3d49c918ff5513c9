// Making this program the current user's handler of a URL scheme, so that a
// browser opening "scheme://..." starts it with the link. One
// implementation per OS.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::platform {

struct URLSchemeHandler {
  // The scheme without "://", for example "zendrik": a letter, then
  // letters, digits, '+', '-' or '.'.
  std::string scheme;
  // The handler's name as the desktop shows it.
  std::string title;
  // The program's full path, then the fixed arguments that come before the
  // link; the link is passed as one more argument.
  std::vector<std::string> command;
};

// True when a graphical session is present, where a browser can hand links
// to a registered handler ($DISPLAY or $WAYLAND_DISPLAY is set elsewhere
// than on Windows; always on Windows).
bool HasDesktopSession();

// Opens `file` (a local HTML file, for instance) with the desktop's default
// program for it: xdg-open elsewhere than on Windows, the shell there.
// Callers check HasDesktopSession first: without one nothing can show it.
// Errors: no opener found ("xdg-open not found on PATH"), or the opener's
// failure ("xdg-open exited with status 3").
Status OpenWithDesktop(const std::filesystem::path& file);

// Registers `handler` for the current user only and makes it the scheme's
// default handler, replacing an earlier registration of the same scheme.
// Safe to repeat: the same handler gives the same files. Elsewhere than on
// Windows it writes the desktop entry
// $XDG_DATA_HOME/applications/korvane-<scheme>.desktop and the line
// "x-scheme-handler/<scheme>=korvane-<scheme>.desktop" of the
// [Default Applications] group of $XDG_CONFIG_HOME/mimeapps.list, keeping
// the rest of that file; each file is replaced in one step. Starts no
// program. Errors: an invalid scheme or empty command, an unknown home
// folder, or the failing file step ("open …/mimeapps.list.tmp: permission
// denied").
Status RegisterURLScheme(const URLSchemeHandler& handler);

// Elsewhere than on Windows: the desktop entry RegisterURLScheme writes
// for `handler` (its Exec line runs the command with the link as "%u"),
// and that entry's file name, "korvane-<scheme>.desktop". A package
// installs the same entry under that name in the system's applications
// folder. `handler` must be valid for RegisterURLScheme.
std::string URLSchemeDesktopEntry(const URLSchemeHandler& handler);
std::string URLSchemeDesktopFileName(std::string_view scheme);

}  // namespace korvane::platform
