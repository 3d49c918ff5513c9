// Helpers shared by the console's handler files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane {
class ObjectReader;
}  // namespace korvane

namespace korvane::ui {

// Decodes a JSON object body, handing its fields to `read`; absent keys
// leave their destinations as they were. Errors: the JSON reader's.
Status decodeBody(std::string_view body, std::string_view type_name,
                  const std::function<void(ObjectReader&)>& read);

// A Tally serial as the page may show it: trimmed, every byte but the last
// four replaced by "*"; four bytes or fewer are shown whole.
std::string maskSerial(std::string_view serial);

}  // namespace korvane::ui
