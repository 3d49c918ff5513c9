/*
 * Makes, stores, reads back and checks the secret held in "console.key". Reading and making both
 * turn an empty settings path into the default one before they build the key's path, so they meet
 * at the same file. EnsureConsoleKey tries the stored key first and makes a new one only when that
 * read gives an error.
 */
#include "config/console_key.h"

#include <array>
#include <cstdint>

#include "config/settings.h"
#include "core/file_util.h"
#include "core/strings.h"
#include "crypto/hex.h"
#include "crypto/secrets.h"

namespace korvane::config {
namespace {

constexpr size_t kKeyBytes = 32;

std::filesystem::path SettingsOrDefault(const std::filesystem::path& path) {
  return path.empty() ? DefaultConfigPath() : path;
}

}  // namespace

// Takes the path as given: an empty one would yield a bare "console.key" in the working directory,
// so callers here apply SettingsOrDefault first.
std::filesystem::path ConsoleKeyPath(
    const std::filesystem::path& settings_path) {
  return SiblingPath(settings_path, "console.key");
}

bool WellFormedConsoleKey(std::string_view key) {
  // 32 bytes at two digits each make 64 characters. Without this check an empty text would pass
  // the loop below.
  if (key.size() != 2 * kKeyBytes) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> ReadConsoleKey(const std::filesystem::path& settings_path) {
  const std::filesystem::path path =
      ConsoleKeyPath(SettingsOrDefault(settings_path));
  Result<std::string> text = ReadFile(path);
  if (!text) return Wrapf(std::move(text).error(), "read the console key: {}");
  std::string key(TrimSpace(*text));
  if (!WellFormedConsoleKey(key)) {
    return Errorf("the console key in {} is malformed", path.string());
  }
  return key;
}

Result<std::string> NewConsoleKey(const std::filesystem::path& settings_path) {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  if (Status s = crypto::RandomBytes(bytes); !s) return std::move(s).error();
  std::string key = crypto::HexLower(bytes);
  const std::filesystem::path path =
      ConsoleKeyPath(SettingsOrDefault(settings_path));
  // Written owner-only, like every file of the connector.
  if (Status s = WriteFileAtomic(path, key); !s) {
    return Wrapf(std::move(s).error(), "save the console key: {}");
  }
  return key;
}

Result<std::string> EnsureConsoleKey(
    const std::filesystem::path& settings_path) {
  Result<std::string> kept = ReadConsoleKey(settings_path);
  if (kept) return kept;
  return NewConsoleKey(settings_path);
}

}  // namespace korvane::config
