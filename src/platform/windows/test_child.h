// The helper program of the Windows platform tests (test_child.cc), built
// beside the test program.
#pragma once

#include <filesystem>

#include "platform/paths.h"

namespace korvane::platform {

inline std::filesystem::path TestChildProgram() {
  auto self = ExecutablePath();
  if (!self) return "korvane_platform_test_child.exe";
  return self->parent_path() / "korvane_platform_test_child.exe";
}

}  // namespace korvane::platform
