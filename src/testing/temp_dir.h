// Test helper: a fresh temporary folder, removed with its contents at scope
// end. Made with the standard library alone, so that it serves every
// system's tests alike.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace korvane::testing {

class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) abort();
    // A random name, and create_directory's refusal of one that is taken,
    // keep concurrent tests (and test binaries) apart.
    std::random_device seed;
    std::mt19937_64 random((uint64_t{seed()} << 32) ^ seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "korvane-test-";
      uint64_t bits = random();
      for (int i = 0; i < 12; ++i, bits >>= 5) {
        name += "abcdefghijklmnopqrstuvwxyz012345"[bits & 31];
      }
      const fs::path candidate = base / name;
      if (fs::create_directory(candidate, ec)) {
        // Owner only, as mkdtemp makes it (on systems with mode bits).
        fs::permissions(candidate, fs::perms::owner_all,
                        fs::perm_options::replace, ec);
        path_ = candidate;
        return;
      }
      if (ec && ec != std::errc::file_exists) abort();
    }
    abort();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::testing
