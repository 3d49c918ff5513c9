// Rules shared by every client of the cloud service: the base address taken
// from the settings, and the "message" of a failed answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace korvane::cloud {

// Gives the settings' current APIBaseURL. Clients call it on every request,
// so a changed setting takes effect at once.
using BaseURLSource = std::function<std::string()>;

// Reads APIBaseURL through the store's Current. The store must outlive the
// source.
inline BaseURLSource BaseURLFromSettings(const config::Store& store) {
  return [&store] { return store.Current().APIBaseURL; };
}

// `url` with a "/" added when it lacks one.
std::string WithTrailingSlash(std::string_view url);

// The service's message in a failed answer's body: "message" when it is a
// text, or its items in plain text form joined with "; " when it is a list;
// empty text in every other case (no body, not JSON, not an object, no such
// key, another type).
std::string extractMessage(std::string_view body);

}  // namespace korvane::cloud
