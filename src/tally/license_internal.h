// The licence reader's pieces.
#pragma once

#include <string>
#include <string_view>

#include "tally/xml.h"

namespace korvane::tally {

// The first non-blank text of a `name` element below `node`, outside
// CMPINFO; empty when none.
std::string firstDescendantText(const Node& node, std::string_view name);

// Trimmed; empty when empty or made only of zeros.
std::string cleanSerial(std::string_view text);

}  // namespace korvane::tally
