// What a program file is: its version, and the update feed and key pinned
// into it when it was built. Each connector program is linked with its
// own values (ThisRelease), so that test copies can carry other versions
// and a test key without changing the program's code.
#pragma once

#include <string>

#include "core/build_config.h"

namespace korvane::app {

struct Release {
  std::string version = std::string(build::kVersion);
  // Used when the settings give no feed.
  std::string update_feed = std::string(build::kDefaultUpdateFeedURL);
  // The updater's public key: a PEM text in standard base64.
  std::string update_key_base64 = std::string(build::kPinnedUpdateKeyBase64);
};

// This program's values; defined once per program (release_values.cc).
Release ThisRelease();

}  // namespace korvane::app
