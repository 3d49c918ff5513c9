// The text encodings of Tally's answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The byte order announced by a UTF-16 byte-order mark in the first two
// bytes of `s` (kNone when there is none, or fewer than two bytes).
enum class Utf16Order { kNone, kLittleEndian, kBigEndian };
Utf16Order ByteOrderMark(std::string_view s);

// Appends the UTF-8 form of the UTF-16 text `units` (its byte-order mark
// already skipped) and returns the bytes read. An unpaired surrogate
// becomes U+FFFD. At the end of the text (`at_end`) all is read and an odd
// last byte is dropped; otherwise an odd last byte, and a last high
// surrogate whose low half may follow, are left unread.
size_t AppendUtf16AsUtf8(std::string_view units, bool big_endian, bool at_end,
                         std::string& out);

// Appends the UTF-8 form of `s` read as ISO-8859-1.
void AppendLatin1AsUtf8(std::string_view s, std::string& out);

}  // namespace korvane::tally
