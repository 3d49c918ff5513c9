// Test helper: reads one field of a status snapshot.
#pragma once

#include <string>
#include <variant>

#include "sync/status.h"

namespace korvane::sync {

// The field `key` of `snap` as a T; a missing field or another type throws,
// which fails the test.
template <typename T>
T Get(const StatusSnapshot& snap, const std::string& key) {
  return std::get<T>(snap.at(key));
}

}  // namespace korvane::sync
