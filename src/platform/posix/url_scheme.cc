#include "platform/url_scheme.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_util.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace korvane::platform {
namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

bool ValidScheme(std::string_view scheme) {
  auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (scheme.empty() || !alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

Result<std::filesystem::path> UserDataDir() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    std::filesystem::path dir(xdg);
    if (!dir.is_absolute()) {
      return Error("path in $XDG_DATA_HOME is relative");
    }
    return dir;
  }
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error("neither $XDG_DATA_HOME nor $HOME are defined");
  }
  return std::filesystem::path(home) / ".local" / "share";
}

// The escapes of a desktop-file string value. Readers undo them before
// anything else, so they wrap the Exec quoting below: a backslash that
// quoting put in front of '$' is written "\\$".
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";  // A leading space would be trimmed.
        break;
      default:
        out += value[i];
    }
  }
  return out;
}

// One argument of an Exec line: in double quotes when it holds a character
// the Exec syntax reserves, with '"', '`', '$' and '\' escaped inside; '%'
// doubled everywhere, since a single one starts a field code. (GLib checks
// that the program exists before undoing the "%%", so it ignores an entry
// whose program path holds a '%'; nothing else can spell one.)
std::string ExecArgument(std::string_view arg) {
  const bool quote =
      arg.empty() ||
      arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::string URLSchemeDesktopEntry(const URLSchemeHandler& handler) {
  std::string exec;
  for (const std::string& arg : handler.command) {
    exec += ExecArgument(arg);
    exec += ' ';
  }
  exec += "%u";  // The link, as one argument.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         EscapeValue(handler.title) +
         "\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" +
         handler.scheme +
         ";\n"
         "Exec=" +
         EscapeValue(exec) + "\n";
}

std::string URLSchemeDesktopFileName(std::string_view scheme) {
  return "korvane-" + std::string(scheme) + ".desktop";
}

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool IsGroupHeader(std::string_view line) {
  line = TrimSpace(line);
  return !line.empty() && line.front() == '[' && line.back() == ']';
}

// `mimeapps` with `entry` ("type=handler") as the one line for its type in
// the [Default Applications] group; every other line stays as it was.
std::string WithDefaultHandler(std::string_view mimeapps,
                               std::string_view entry) {
  const std::string_view type = entry.substr(0, entry.find('='));
  std::vector<std::string_view> out;
  bool in_default = false, placed = false;
  int default_groups = 0;
  // New lines go after the last non-blank line of the first such group.
  size_t insert_at = std::string_view::npos;
  for (std::string_view line : SplitLines(mimeapps)) {
    if (IsGroupHeader(line)) {
      in_default = TrimSpace(line) == kDefaultGroup;
      out.push_back(line);
      if (in_default && ++default_groups == 1) insert_at = out.size();
      continue;
    }
    const size_t eq = line.find('=');
    if (in_default && eq != std::string_view::npos &&
        EqualFoldASCII(TrimSpace(line.substr(0, eq)), type)) {
      if (!placed) out.push_back(entry);  // Later duplicates go.
      placed = true;
      continue;
    }
    out.push_back(line);
    if (in_default && default_groups == 1 && !TrimSpace(line).empty()) {
      insert_at = out.size();
    }
  }
  if (!placed && insert_at != std::string_view::npos) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
  } else if (!placed) {
    if (!out.empty() && !TrimSpace(out.back()).empty()) out.push_back("");
    out.push_back(kDefaultGroup);
    out.push_back(entry);
  }
  std::string text;
  for (std::string_view line : out) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

bool HasDesktopSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Status OpenWithDesktop(const std::filesystem::path& file) {
  const char* path = getenv("PATH");
  std::filesystem::path opener;
  std::string_view dirs = path != nullptr ? path : "";
  while (opener.empty() && !dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(0, colon)) / "xdg-open";
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    if (candidate.is_absolute() && access(candidate.c_str(), X_OK) == 0) {
      opener = candidate;
    }
  }
  if (opener.empty()) return Error("xdg-open not found on PATH");
  // xdg-open hands the file to the desktop's program and returns.
  Result<ProcessOutcome> ran =
      RunWithDeadline(opener, {file.string()}, std::chrono::seconds(30));
  if (!ran) return std::move(ran).error();
  if (ran->timed_out) return Error("xdg-open did not return within 30s");
  if (ran->exit_code != 0) {
    return Errorf("xdg-open exited with status {}", ran->exit_code);
  }
  return OkStatus();
}

Status RegisterURLScheme(const URLSchemeHandler& handler) {
  if (!ValidScheme(handler.scheme)) {
    return Errorf("invalid URL scheme {}", Quote(handler.scheme));
  }
  if (handler.command.empty() || handler.command[0].empty()) {
    return Errorf("no program to handle {}://", handler.scheme);
  }
  Result<std::filesystem::path> data_dir = UserDataDir();
  if (!data_dir) return data_dir.error();
  Result<std::filesystem::path> config_dir = UserConfigDir();
  if (!config_dir) return config_dir.error();

  // The entry first: a default that names a missing entry is ignored.
  const std::string desktop_id = URLSchemeDesktopFileName(handler.scheme);
  const std::filesystem::path entry_path =
      *data_dir / "applications" / desktop_id;
  if (Status s = WriteFileAtomic(entry_path, URLSchemeDesktopEntry(handler));
      !s) {
    return s;
  }

  const std::filesystem::path mimeapps = *config_dir / "mimeapps.list";
  Result<std::string> old = ReadFile(mimeapps);
  if (!old && !Is(old.error(), kNotExist)) return old.error();
  const std::string entry =
      "x-scheme-handler/" + handler.scheme + "=" + desktop_id;
  return WriteFileAtomic(
      mimeapps, WithDefaultHandler(old.value_or(std::string()), entry));
}

}  // namespace korvane::platform
