// The text encodings of Tally's answers.
#pragma once

#include <string>

namespace korvane::tally {

// Tally's answer as UTF-8 without the control bytes XML forbids (tab, line
// ends and 0x7F stay). UTF-16 with a byte-order mark (Tally's own export)
// is transcoded first; text that is not UTF-8 is read as ISO-8859-1.
// Cleans a valid UTF-8 text in place: pass it with std::move.
std::string sanitizeTallyResponse(std::string bytes);

// A control byte that XML forbids and Tally writes anyway: 0x00-0x1F but
// tab, line feed and carriage return. The clean-up drops it.
constexpr bool IsDroppedControl(unsigned char c) {
  return c <= 0x08 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f);
}

}  // namespace korvane::tally
