// The voucher reader's pieces.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tally/xml.h"

namespace korvane::tally {

// The direct children of the first of `names` that has any.
std::vector<Node> preferChildren(const Node& node,
                                 std::initializer_list<std::string_view> names);

// Trimmed; "Primary Batch" in any case reads as empty.
std::string batchDisplayName(std::string_view text);

}  // namespace korvane::tally
