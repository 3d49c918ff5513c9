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
#include "tally/answer_clean.h"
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
  // Takes cleaned text, or raw text: the control bytes the clean-up drops
  // are dropped here too.
  void Add(std::string_view text) {
    if (settled_) return;
    for (char c : text) {
      if (!tally::IsDroppedControl(static_cast<unsigned char>(c))) {
        open_ += c;
      }
    }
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
  // space. Raw text may be given: the control bytes the clean-up drops
  // are passed over.
  void Add(std::string_view text, size_t keep) {
    auto dropped = [](char c) {
      return tally::IsDroppedControl(static_cast<unsigned char>(c));
    };
    size_t from = text.size();
    for (size_t kept = 0; from > 0 && kept < keep;) {
      const char c = text[--from];
      if (!IsSpace(c) && !dropped(c)) ++kept;
    }
    if (from > 0) end_.clear();
    for (char c : text.substr(from)) {
      if (dropped(c)) continue;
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

}  // namespace

Status CheckWhole(const std::string& path, std::string_view raw,
                  std::string_view text) {
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  return Judge(path, raw.substr(0, 3), SearchRoot(text, true).root, text);
}

Status StreamAnswer(const std::string& path, size_t chunk_bytes,
                    const AnswerSink& sink, AnswerText form) {
  Result<FileReader> file = FileReader::Open(path);
  if (!file) return std::move(file).error();
  std::vector<char> buf(std::max<size_t>(chunk_bytes, 2));
  tally::AnswerCleaner cleaner(tally::AnswerCleaner::Ampersands::kEscape);
  StreamJudge judge;
  std::string text;
  bool wanted = true;
  int64_t read = 0;
  std::optional<bool> raw_form;  // Decided by the first two bytes.
  for (bool end = false; !end;) {
    Result<size_t> n = ReadFull(*file, buf);
    if (!n) return std::move(n).error();
    const std::string_view raw(buf.data(), *n);
    end = raw.empty();
    if (!raw_form) {
      raw_form = form == AnswerText::kRawUnlessUtf16 &&
                 !raw.starts_with("\xff\xfe") && !raw.starts_with("\xfe\xff");
    }
    read += static_cast<int64_t>(raw.size());
    judge.AddRaw(raw);
    // Raw pieces are handed on where they were read, not copied.
    std::string_view piece = raw;
    if (!*raw_form) {
      text.clear();
      if (end) {
        cleaner.Finish(text);
      } else {
        cleaner.Feed(raw, text);
      }
      piece = text;
    }
    judge.Add(piece);
    if (wanted && !piece.empty()) wanted = sink.feed(piece);
    if (!end) sink.progress(read, file->size());
  }
  return judge.Finish(path);
}

}  // namespace korvane::tally_cli
