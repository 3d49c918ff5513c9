// The clean-up of Tally's answers before they are read as XML.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::tally {

// The longest numeric character reference read as one, "&#" to ";"
// included. A longer one (say, a long run of leading zeros) is text, so
// that a reader of a stream never holds more than this to judge one.
inline constexpr size_t kMaxRefLen = 64;

// Repairs Tally's text the way the tree reads it: numeric references to
// characters XML forbids are removed, every ampersand that does not start a
// well-formed reference is escaped as "&amp;", and the control bytes 0x00-
// 0x08, 0x0B, 0x0C and 0x0E-0x1F are dropped. A numeric reference longer
// than kMaxRefLen counts as none. (parseXML does the same in place without
// building this text.)
std::string SanitizeResponse(std::string_view text);
// Removes every numeric character reference ("&#65;", "&#x41;", "&#X41;")
// of at most kMaxRefLen bytes whose value XML does not allow (or that
// exceeds 32 bits).
std::string stripIllegalCharRefs(std::string_view text);

// Cleans Tally's answer piece by piece as it arrives, so that an answer of
// hundreds of megabytes need never be held whole. Joined, the cleaned
// pieces are what sanitizeTallyResponse and then parseXML's clean-up make
// of the whole answer (with kEscape: SanitizeResponse(sanitizeTallyResponse
// (answer))), however the answer is cut, with one difference: the whole
// text is read as ISO-8859-1 when any of it is not UTF-8, while the
// cleaner decides at the first non-ASCII sequence. A valid one makes the
// answer UTF-8, and later a byte that starts no valid sequence is read as
// ISO-8859-1 on its own; an invalid one makes the rest ISO-8859-1. Answers
// all in UTF-8, and ISO-8859-1 answers whose first non-ASCII byte starts no
// valid UTF-8 sequence, come out the same either way. UTF-16 is recognised
// by its byte-order mark in the first two bytes.
//
// Not thread-safe: one cleaner per answer.
class AnswerCleaner {
 public:
  // What becomes of an ampersand that starts no well-formed reference: the
  // one-byte mark the tree's reader turns back into "&" (for that reader
  // only: parseXML cleans its text again and would drop the mark), or
  // "&amp;", which any XML parser reads.
  enum class Ampersands { kMark, kEscape };
  // The answer's encoding as far as the cleaner has decided it: kUndecided
  // while all of it so far is ASCII.
  enum class Encoding { kUndecided, kUtf8, kLatin1, kUtf16LE, kUtf16BE };

  // The most bytes held back at any time: a partial UTF-8 or UTF-16
  // sequence and, at two stages of the clean-up, an open reference each.
  static constexpr size_t kMaxHeldBytes = 3 + 2 * (kMaxRefLen - 1);

  explicit AnswerCleaner(Ampersands style = Ampersands::kMark);

  // Cleans the next piece of raw answer bytes and appends to `out` all of
  // it that is final. What may still change with the bytes that follow (a
  // partial UTF-8 or UTF-16 sequence, an ampersand whose reference has not
  // ended) is held back, at most kMaxHeldBytes.
  void Feed(std::string_view raw, std::string& out);
  // The end of the answer: appends what was held back, cleaned as the end
  // of the text. Neither Feed nor Finish may follow.
  void Finish(std::string& out);

  // Raw bytes fed so far.
  int64_t bytes_in() const { return bytes_in_; }
  Encoding encoding() const { return encoding_; }
  // Bytes fed and not yet cleaned, at most kMaxHeldBytes.
  size_t held_bytes() const { return raw_len_ + strip_len_ + mark_len_; }

 private:
  size_t Decode(std::string_view raw, bool at_end, std::string& out);
  size_t DecodeUtf8(std::string_view raw, bool at_end, std::string& out);
  void Text(std::string_view text, std::string& out);
  size_t SettleAmp(const char* p, const char* end, std::string& out);
  void Strip(char c, std::string& out);
  void Mark(char c, std::string& out);
  void AppendAmp(bool well_formed, std::string& out) const;

  // Constant after construction.
  Ampersands style_;

  int64_t bytes_in_ = 0;
  bool bom_checked_ = false;
  Encoding encoding_ = Encoding::kUndecided;
  std::string decoded_;  // Reused for text that needs transcoding.
  // Raw bytes not yet decoded.
  std::array<char, 3> raw_held_{};
  size_t raw_len_ = 0;
  // Decoded text from an ampersand that may start a numeric reference.
  std::array<char, kMaxRefLen> strip_held_{};
  size_t strip_len_ = 0;
  // Stripped text from an ampersand that may start a well-formed reference.
  std::array<char, kMaxRefLen> mark_held_{};
  size_t mark_len_ = 0;
};

}  // namespace korvane::tally
