// The masters' readers' pieces: GUIDs of masters without one, and GST
// details.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/timeutil.h"
#include "tally/xml.h"

namespace korvane::tally {

// The trimmed guid, or SyntheticGUID(kind, name) when it is empty.
std::string orSynthetic(std::string_view guid, std::string_view kind,
                        std::string_view name);

// Helpers of the parsers, exposed for their tests. `now` is the point after
// which GST details do not apply yet.
std::string gstinFromRegDetails(const Node& ledger);
std::string hsnFromDetails(const Node& item, const Time& now);
std::optional<double> gstRateFromDetails(const Node& item, const Time& now);

}  // namespace korvane::tally
