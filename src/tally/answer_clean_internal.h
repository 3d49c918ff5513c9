// The reference rules the answer clean-up shares with the tree reader, and
// the clean-up of a whole text in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tally/answer_clean.h"

namespace korvane::tally {

// Written in place of an ampersand that starts no well-formed reference:
// the byte cannot survive the clean-up as data (control bytes are
// dropped), and it is one byte, so the clean-up never lengthens the text.
// Readers turn it back into "&".
inline constexpr char kLiteralAmp = '\x01';

// Whether XML allows the character with that code.
bool AllowedInXml(int64_t v);

struct CharRef {
  size_t len = 0;     // Whole reference, "&#" to ";".
  int64_t value = 0;  // Saturates above the 32-bit range.
  bool capital_x = false;
  // No reference yet, but the text ends inside what may become one.
  bool open = false;
};

// A numeric reference of at most kMaxRefLen bytes at p ("&#65;", "&#x41;",
// "&#X41;"), or len 0.
CharRef MatchCharRef(const char* p, const char* end);

struct RefMatch {
  size_t len = 0;
  bool open = false;  // As in CharRef.
};

// The well-formed reference at p: an ampersand followed by amp, lt, gt,
// quot or apos, "#" and decimal digits, or "#x" and hex digits, then ";"
// (kMaxRefLen bytes at most); len 0 when there is none.
RefMatch MatchWellFormedRef(const char* p, const char* end);
inline size_t WellFormedRef(const char* p, const char* end) {
  return MatchWellFormedRef(p, end).len;
}

// stripIllegalCharRefs over s[0, n) in place; returns the new length.
size_t StripIllegalRefsInPlace(char* s, size_t n);

// The rest of parseXML's clean-up, over s[0, n) in place after
// StripIllegalRefsInPlace: ampersands that start no well-formed reference
// become kLiteralAmp and the control bytes XML forbids go. Returns the new
// length.
size_t MarkAndDropInPlace(char* s, size_t n);

}  // namespace korvane::tally
