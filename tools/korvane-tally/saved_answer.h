// Answers saved from Tally's gateway, read from disk: cleaned as the
// connector cleans a live answer and judged whole or not, either all at
// once or a piece at a time for files too large to hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::tally_cli {

// Pieces StreamAnswer reads a file in for korvane-tally.
inline constexpr size_t kAnswerChunkBytes = 1 << 20;

// Refuses a saved answer that the readers would take for one without
// records: nothing at all, only a byte-order mark, or an answer that ends
// before its root element does (a transfer or a copy cut short). `raw` is
// the file (only whether it is empty and how it starts matter), `text` the
// same cleaned by sanitizeTallyResponse. Errors, after the path and ": ":
// "the file is empty", "the file holds a byte-order mark and no answer",
// "the file holds no answer", "the file holds no XML", "the answer is cut
// off before its closing </ROOT>".
Status CheckWhole(const std::string& path, std::string_view raw,
                  std::string_view text);

// Where StreamAnswer hands a saved answer on. Every member must be set.
struct AnswerSink {
  // The next piece of the cleaned text. False when the rest is not wanted;
  // the file is still read to its end, to be judged.
  std::function<bool(std::string_view)> feed;
  // After each piece read: the file's bytes read so far, and its size (0
  // when unknown).
  std::function<void(int64_t read, int64_t size)> progress;
};

// What StreamAnswer hands on: the text cleaned, or the file's own bytes
// unless it is UTF-16 (as Tally's gateway sends them to the connector's
// key pass, which needs no clean-up).
enum class AnswerText { kCleaned, kRawUnlessUtf16 };

// Reads the saved answer at `path` `chunk_bytes` at a time, hands `sink`
// the text (kCleaned: cleaned as the connector cleans a live answer as it
// arrives, with tally::AnswerCleaner, ampersands escaped, so any XML reader
// takes it; UTF-16 and ISO-8859-1 files come out as UTF-8), and judges it
// as CheckWhole judges the cleaned text, holding a piece and a few small
// buffers rather than the file.
//
// Errors: ReadFile's ("open PATH: <reason>", "read PATH: <reason>"), then
// CheckWhole's.
Status StreamAnswer(const std::string& path, size_t chunk_bytes,
                    const AnswerSink& sink,
                    AnswerText form = AnswerText::kCleaned);

}  // namespace korvane::tally_cli
