#include "saved_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file_util.h"
#include "core/utf8.h"
#include "tally/encoding.h"

namespace korvane::tally_cli {
namespace {

constexpr std::string_view kSpace = " \t\r\n";
constexpr std::string_view kUtf8Mark = "\xef\xbb\xbf";

bool IsSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

// The answer's root element: its name (empty when the text holds no
// element) and whether its start tag closes it ("<ENVELOPE/>").
struct Root {
  std::string_view name;
  bool empty_element = false;
};

// How far the search for the root element got in the start of a text.
struct RootSearch {
  bool settled = false;  // More text cannot change `root`.
  Root root;
  // Unsettled: where the markup still open starts; what lies before it
  // (declarations, comments, white space) is done with.
  size_t open_at = 0;
};

// Skips the XML declaration, comments and a document type to the root's
// start tag, in a text that may go on unless `at_end`.
RootSearch SearchRoot(std::string_view text, bool at_end) {
  size_t from = 0;
  for (;;) {
    const size_t at = text.find_first_not_of(kSpace, from);
    if (at == std::string_view::npos) return {at_end, {}, text.size()};
    if (text[at] != '<') return {true, {}, at};
    std::string_view rest = text.substr(at);
    // "<", "<!" and "<!-" may be the start of a longer opening.
    if (!at_end && rest.size() < 4 &&
        std::string_view("<!--").starts_with(rest)) {
      return {false, {}, at};
    }
    const std::string_view close = rest.starts_with("<?")     ? "?>"
                                   : rest.starts_with("<!--") ? "-->"
                                   : rest.starts_with("<!")   ? ">"
                                                              : "";
    if (close.empty()) {
      const size_t gt = rest.find('>');
      if (gt == std::string_view::npos && !at_end) return {false, {}, at};
      rest.remove_prefix(1);
      return {true,
              {rest.substr(0, rest.find_first_of(" \t\r\n/>")),
               gt != std::string_view::npos && gt > 1 && rest[gt - 2] == '/'},
              at};
    }
    const size_t end = rest.find(close);
    if (end == std::string_view::npos) return {at_end, {}, at};
    from = at + end + close.size();
  }
}

// The verdict on an answer. `raw_start`: the file's first bytes (empty for
// an empty file); `root`: its root element; `end`: the end of its cleaned
// text, without a byte-order mark, at least from the root's closing tag
// on. Runs of white space in `end` may be shortened: nothing here tells
// them apart.
Status Judge(const std::string& path, std::string_view raw_start,
             const Root& root, std::string_view end) {
  if (raw_start.empty()) return Errorf("{}: the file is empty", path);
  const size_t last = end.find_last_not_of(kSpace);
  if (last == std::string_view::npos) {
    const bool bom = raw_start.starts_with(kUtf8Mark) ||
                     raw_start.starts_with("\xff\xfe") ||
                     raw_start.starts_with("\xfe\xff");
    return bom ? Errorf("{}: the file holds a byte-order mark and no answer",
                        path)
               : Errorf("{}: the file holds no answer", path);
  }
  if (root.name.empty()) return Errorf("{}: the file holds no XML", path);
  if (root.empty_element) return OkStatus();
  // The text must end with the root's end tag, "</ENVELOPE>".
  std::string_view tail = end.substr(0, last + 1);
  if (tail.ends_with('>')) {
    tail.remove_suffix(1);
    tail = tail.substr(0, tail.find_last_not_of(kSpace) + 1);
    if (tail.ends_with(root.name)) {
      tail.remove_suffix(root.name.size());
      if (tail.ends_with("</")) return OkStatus();
    }
  }
  return Errorf("{}: the answer is cut off before its closing </{}>", path,
                root.name);
}

// The root element of a text given piece by piece. Holds the markup still
// open: the root's start tag up to its '>', or the two last bytes of a
// long comment or declaration (with its opening, to know its end).
class RootFinder {
 public:
  void Add(std::string_view text) {
    if (settled_) return;
    open_.append(text);
    const RootSearch s = SearchRoot(open_, false);
    if (s.settled) return Settle(s.root);
    open_.erase(0, s.open_at);
    if (open_.size() > kHoldLimit) Shorten();
  }

  // The root element of all the text added.
  Root Finish() {
    if (!settled_) Settle(SearchRoot(open_, true).root);
    return {name_, empty_element_};
  }

  // Bytes held, which bounds the length of a root name not settled yet.
  size_t held() const { return open_.size() + name_.size(); }

 private:
  static constexpr size_t kHoldLimit = 4096;
  // Cleaned text never holds it (it is a control byte the clean-up
  // drops), so no search can match across it.
  static constexpr char kGap = '\x01';

  void Settle(const Root& root) {
    name_ = std::string(root.name);
    empty_element_ = root.empty_element;
    settled_ = true;
    open_ = std::string();
  }

  // Keeps of the open markup only what decides how it goes on: a
  // comment's or declaration's opening and the last bytes its close could
  // begin in; a start tag's name and its last byte, which says whether a
  // '>' after it closes an empty element.
  void Shorten() {
    std::string kept;
    if (open_.starts_with("<?") || open_.starts_with("<!")) {
      kept = open_.substr(0, 4);
      kept += kGap;
      kept += open_.substr(open_.size() - 2);
    } else {
      const size_t name_end = open_.find_first_of(" \t\r\n/", 1);
      if (name_end == std::string::npos || name_end + 2 >= open_.size()) {
        return;  // A name this long is kept whole.
      }
      kept = open_.substr(0, name_end + 1);
      kept += kGap;
      kept += open_.back();
    }
    open_ = std::move(kept);
  }

  std::string open_;
  bool settled_ = false;
  std::string name_;
  bool empty_element_ = false;
};

// The end of a text given piece by piece, as Judge reads it: runs of
// white space shortened to one space, and only the last bytes kept.
class TextEnd {
 public:
  // Adds `text`, keeping at least the last `keep` bytes that are not white
  // space.
  void Add(std::string_view text, size_t keep) {
    size_t from = text.size();
    for (size_t kept = 0; from > 0 && kept < keep;) {
      if (!IsSpace(text[--from])) ++kept;
    }
    if (from > 0) end_.clear();
    for (char c : text.substr(from)) {
      if (!IsSpace(c)) {
        end_ += c;
      } else if (end_.empty() || end_.back() != ' ') {
        end_ += ' ';
      }
    }
    // At most one space before each byte kept.
    if (end_.size() > 4 * keep) end_.erase(0, end_.size() - 2 * keep - 1);
  }

  std::string_view text() const { return end_; }

 private:
  std::string end_;
};

// Judges an answer given piece by piece, raw and cleaned, as CheckWhole
// judges it whole.
class StreamJudge {
 public:
  void AddRaw(std::string_view raw) {
    if (raw_start_.size() < 3) {
      raw_start_.append(raw.substr(0, 3 - raw_start_.size()));
    }
  }

  void Add(std::string_view text) {
    if (past_mark_) return AddText(text);
    // Whether the text opens with a byte-order mark shows after 3 bytes.
    start_.append(text);
    if (start_.size() < kUtf8Mark.size()) return;
    past_mark_ = true;
    std::string start = std::move(start_);
    AddText(std::string_view(start).substr(
        start.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0));
  }

  Status Finish(const std::string& path) {
    if (!past_mark_) AddText(start_);
    return Judge(path, raw_start_, root_.Finish(), end_.text());
  }

 private:
  // Root names longer than this are kept whole in the end as the text
  // goes by.
  static constexpr size_t kEndKept = 256;

  void AddText(std::string_view text) {
    root_.Add(text);
    end_.Add(text, std::max(kEndKept, root_.held() + 8));
  }

  std::string raw_start_;
  std::string start_;
  bool past_mark_ = false;
  RootFinder root_;
  TextEnd end_;
};

// SkipASCII, 32 bytes at a time first: answers are mostly ASCII.
size_t SkipAsciiBlocks(std::string_view s, size_t from) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = from;
  for (; i + 32 <= s.size(); i += 32) {
    uint64_t words[4];
    std::memcpy(words, s.data() + i, 32);
    if (((words[0] | words[1] | words[2] | words[3]) & kHigh) != 0) break;
  }
  return SkipASCII(s, i);
}

bool IsUtf8(std::string_view s) {
  for (size_t i = SkipAsciiBlocks(s, 0); i < s.size();
       i = SkipAsciiBlocks(s, i)) {
    const DecodedRune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// The bytes a character starting with `lead` takes in UTF-8.
size_t Utf8Length(unsigned char lead) {
  return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
}

// Whether bytes given piece by piece are UTF-8, as the clean-up checks
// them whole.
class Utf8Check {
 public:
  // False once the bytes so far cannot be the start of UTF-8 text.
  bool Add(std::string_view s) {
    if (!cut_.empty()) {
      const size_t want =
          Utf8Length(static_cast<unsigned char>(cut_[0])) - cut_.size();
      const size_t take = std::min(want, s.size());
      cut_.append(s.substr(0, take));
      s.remove_prefix(take);
      if (take < want) return true;
      if (!DecodeRune(cut_).valid) return false;
      cut_.clear();
    }
    // A character cut by the piece's end waits for the rest.
    size_t whole = s.size();
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if (c < 0x80) break;
      if (c >= 0xc0) {
        if (Utf8Length(c) > back) whole = s.size() - back;
        break;
      }
    }
    if (!IsUtf8(s.substr(0, whole))) return false;
    cut_ = s.substr(whole);
    return true;
  }

  // Whether all bytes added are UTF-8: no character was left unfinished.
  bool Finish() const { return cut_.empty(); }

 private:
  std::string cut_;  // At most 3 bytes.
};

void AppendLatin1AsUtf8(std::string_view s, std::string& out) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xc0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
}

// A mask of the bytes of `word` that are zero: 0x80 in each.
uint64_t ZeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  // No carry crosses a byte, so no byte is taken for zero wrongly.
  return ~(((word & kLow7) + kLow7) | word) & ~kLow7;
}

// Of the eight bytes in `word`, those the clean-up drops: 0x80 in each.
uint64_t DroppedBytes(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t control = ZeroBytes(word & (0xe0 * kOnes));
  if (control == 0) return 0;
  return control &
         ~(ZeroBytes(word ^ ('\t' * kOnes)) | ZeroBytes(word ^ ('\n' * kOnes)) |
           ZeroBytes(word ^ ('\r' * kOnes)));
}

// The first byte at or after `from` that the clean-up drops (`size` when
// there is none), looking at 32 bytes at a time: dropped controls are
// rare, tabs and line ends are not.
size_t FindDroppedControl(const char* p, size_t size, size_t from) {
  size_t i = from;
  for (; i + 32 <= size; i += 32) {
    uint64_t words[4];
    std::memcpy(words, p + i, 32);
    if ((DroppedBytes(words[0]) | DroppedBytes(words[1]) |
         DroppedBytes(words[2]) | DroppedBytes(words[3])) != 0) {
      break;
    }
  }
  while (i < size &&
         !tally::IsDroppedControl(static_cast<unsigned char>(p[i]))) {
    ++i;
  }
  return i;
}

// Drops the control bytes the clean-up drops from the `size` bytes at `p`;
// gives the bytes left.
size_t DropControls(char* p, size_t size) {
  size_t w = FindDroppedControl(p, size, 0);
  for (size_t r = w; r < size;) {  // p[r] is dropped.
    const size_t next = FindDroppedControl(p, size, r + 1);
    std::memmove(p + w, p + r + 1, next - r - 1);
    w += next - r - 1;
    r = next;
  }
  return w;
}

// Fills `buf` from `file` unless the file ends first; gives the bytes
// read.
Result<size_t> ReadFull(FileReader& file, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    Result<size_t> n = file.Read(buf.subspan(filled));
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

bool IsUtf16(std::string_view raw) {
  return raw.starts_with("\xff\xfe") || raw.starts_with("\xfe\xff");
}

// A UTF-16 file whose first bytes, `raw`, were read from `file`: the rest
// is read, the whole transcoded, judged and handed on.
Status StreamWhole(const std::string& path, FileReader& file, std::string raw,
                   size_t chunk_bytes, const AnswerSink& sink) {
  std::vector<char> buf(chunk_bytes);
  sink.progress(static_cast<int64_t>(raw.size()), file.size());
  for (;;) {
    Result<size_t> n = ReadFull(file, buf);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    raw.append(buf.data(), *n);
    sink.progress(static_cast<int64_t>(raw.size()), file.size());
  }
  const std::string raw_start = raw.substr(0, 3);
  const int64_t read = static_cast<int64_t>(raw.size());
  const std::string text = tally::sanitizeTallyResponse(std::move(raw));
  if (Status whole = CheckWhole(path, raw_start, text); !whole) return whole;
  for (size_t i = 0; i < text.size(); i += chunk_bytes) {
    if (!sink.feed(std::string_view(text).substr(i, chunk_bytes))) break;
    sink.progress(read, file.size());
  }
  return OkStatus();
}

// One pass over a file that is not UTF-16, whose first bytes, `first`,
// were read from `file`: its verdict, or nothing when the file proved to
// be ISO-8859-1 after non-ASCII bytes were fed as UTF-8 and must be read
// again with `latin1` set.
std::optional<Status> StreamPass(const std::string& path, FileReader& file,
                                 size_t chunk_bytes, const AnswerSink& sink,
                                 std::string_view first, bool latin1) {
  std::vector<char> buf(std::max(chunk_bytes, first.size()));
  std::copy(first.begin(), first.end(), buf.begin());
  size_t size = first.size();
  StreamJudge judge;
  Utf8Check utf8;
  bool fed_non_ascii = false;
  bool wanted = true;
  int64_t read = 0;
  std::string transcoded;
  while (size > 0) {
    read += static_cast<int64_t>(size);
    std::string_view raw(buf.data(), size);
    judge.AddRaw(raw);
    if (!latin1 && !utf8.Add(raw)) {
      if (fed_non_ascii) return std::nullopt;
      latin1 = true;  // All fed so far was ASCII, the same either way.
    }
    std::string_view text;
    if (latin1) {
      transcoded.clear();
      AppendLatin1AsUtf8(raw, transcoded);
      transcoded.resize(DropControls(transcoded.data(), transcoded.size()));
      text = transcoded;
    } else {
      fed_non_ascii = fed_non_ascii || SkipAsciiBlocks(raw, 0) < raw.size();
      text = std::string_view(buf.data(), DropControls(buf.data(), size));
    }
    judge.Add(text);
    if (wanted && !text.empty()) wanted = sink.feed(text);
    sink.progress(read, file.size());

    Result<size_t> n = ReadFull(file, std::span(buf.data(), chunk_bytes));
    if (!n) return std::move(n).error();
    size = *n;
  }
  // A character left unfinished at the end makes the file ISO-8859-1.
  if (!latin1 && !utf8.Finish()) return std::nullopt;
  return judge.Finish(path);
}

// Reads the file once: its verdict, or nothing as StreamPass.
std::optional<Status> ReadPass(const std::string& path, size_t chunk_bytes,
                               const AnswerSink& sink, bool latin1) {
  Result<FileReader> file = FileReader::Open(path);
  if (!file) return std::move(file).error();
  // Two bytes tell UTF-16 from the rest.
  std::string first(std::max<size_t>(chunk_bytes, 2), '\0');
  Result<size_t> n = ReadFull(*file, std::span(first));
  if (!n) return std::move(n).error();
  first.resize(*n);
  if (IsUtf16(first)) {
    return StreamWhole(path, *file, std::move(first), chunk_bytes, sink);
  }
  return StreamPass(path, *file, chunk_bytes, sink, first, latin1);
}

}  // namespace

Status CheckWhole(const std::string& path, std::string_view raw,
                  std::string_view text) {
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  return Judge(path, raw.substr(0, 3), SearchRoot(text, true).root, text);
}

Status StreamAnswer(const std::string& path, size_t chunk_bytes,
                    const AnswerSink& sink) {
  chunk_bytes = std::max<size_t>(chunk_bytes, 1);
  if (std::optional<Status> done = ReadPass(path, chunk_bytes, sink, false)) {
    return *std::move(done);
  }
  sink.restart();
  // Read as ISO-8859-1, a pass always ends with a verdict.
  return *ReadPass(path, chunk_bytes, sink, true);
}

}  // namespace korvane::tally_cli
