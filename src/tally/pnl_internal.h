// The profit-and-loss reader's pieces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tally/xml.h"

namespace korvane::tally {

// The first BSMAINAMT below the node that reads as an amount, else the
// first such PLSUBAMT.
std::optional<double> pnlAmount(const Node& node);
std::string cleanPnLName(std::string_view text);

}  // namespace korvane::tally
