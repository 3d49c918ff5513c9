#include "tally/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/strings.h"
#include "core/utf8.h"
#include "net/http_client.h"
#include "tally/answer_clean.h"
#include "tally/answer_clean_internal.h"
#include "tally/encoding.h"
#include "tally/values.h"

namespace korvane::tally {
namespace {

constexpr uint32_t kMaxText = 0x7fffffffu;

size_t LineOf(std::string_view s, size_t pos) {
  return 1 + static_cast<size_t>(std::count(
                 s.begin(), s.begin() + std::min(pos, s.size()), '\n'));
}

Error SyntaxError(std::string_view s, size_t pos, std::string_view what) {
  return Errorf("XML syntax error on line {}: {}", LineOf(s, pos), what);
}

// Rejects text that is not UTF-8 and the non-characters U+FFFE/U+FFFF.
Status ValidateUtf8(std::string_view s) {
  for (size_t i = SkipASCII(s, 0); i < s.size(); i = SkipASCII(s, i)) {
    const DecodedRune r = DecodeRune(s.substr(i));
    if (!r.valid) return SyntaxError(s, i, "invalid UTF-8");
    if (r.rune == 0xfffe || r.rune == 0xffff) {
      return SyntaxError(s, i,
                         fmt::format("illegal character code U+{:04X}",
                                     static_cast<uint32_t>(r.rune)));
    }
    i += r.size;
  }
  return OkStatus();
}

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':' || c >= 0x80;
}
constexpr std::array<bool, 256> kNameChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == ':' || c >= 0x80 || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  }
  return t;
}();
bool IsNameChar(unsigned char c) { return kNameChar[c]; }
bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void AppendUtf8(char*& out, uint32_t v) {
  if (v < 0x80) {
    *out++ = static_cast<char>(v);
  } else if (v < 0x800) {
    *out++ = static_cast<char>(0xc0 | (v >> 6));
    *out++ = static_cast<char>(0x80 | (v & 0x3f));
  } else if (v < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (v >> 12));
    *out++ = static_cast<char>(0x80 | ((v >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (v & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (v >> 18));
    *out++ = static_cast<char>(0x80 | ((v >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((v >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (v & 0x3f));
  }
}

// Resolves references, literal-ampersand marks and line ends (CR LF and a
// lone CR read as LF, as XML requires) in s[0, n) in place. Every form
// shrinks or keeps its length. `references` is false inside CDATA.
size_t DecodeInPlace(char* s, size_t n, bool references) {
  const char* end = s + n;
  char* out = s;
  for (const char* p = s; p < end;) {
    const char c = *p;
    if (c == kLiteralAmp) {
      *out++ = '&';
      ++p;
    } else if (c == '\r') {
      *out++ = '\n';
      p += (p + 1 < end && p[1] == '\n') ? 2 : 1;
    } else if (c == '&' && references) {
      const std::string_view rest(p, static_cast<size_t>(end - p));
      char named = 0;
      size_t len = 0;
      if (rest.starts_with("&amp;"))
        named = '&', len = 5;
      else if (rest.starts_with("&lt;"))
        named = '<', len = 4;
      else if (rest.starts_with("&gt;"))
        named = '>', len = 4;
      else if (rest.starts_with("&quot;"))
        named = '"', len = 6;
      else if (rest.starts_with("&apos;"))
        named = '\'', len = 6;
      if (named != 0) {
        *out++ = named;
        p += len;
        continue;
      }
      const CharRef ref = MatchCharRef(p, end);
      if (ref.len == 0) {
        *out++ = *p++;
        continue;
      }
      // The clean-up removed references XML forbids; this guard only keeps
      // a damaged text from producing a non-character.
      AppendUtf8(out, AllowedInXml(ref.value) ? static_cast<uint32_t>(ref.value)
                                              : 0xfffdu);
      p += ref.len;
    } else {
      *out++ = c;
      ++p;
    }
  }
  return static_cast<size_t>(out - s);
}

bool RawIsSpace(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!IsXmlSpace(p[i])) return false;
  }
  return true;
}

// The local part of a qualified name: "UDF:GSTIN" -> "GSTIN". A name with
// more than one colon, or an empty side, is taken whole.
std::string_view LocalName(std::string_view raw) {
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      colon + 1 == raw.size() || raw.find(':', colon + 1) != raw.npos) {
    return raw;
  }
  return raw.substr(colon + 1);
}

// Whether two names are the same bytes; names are short, so this stays
// inline rather than calling memcmp.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The first `c` in [p, end), or nullptr: a short search stays inline.
inline const char* FindByte(const char* p, const char* end, char c) {
  for (const char* stop = std::min(end, p + 32); p < stop; ++p) {
    if (*p == c) return p;
  }
  return p < end ? static_cast<const char*>(
                       std::memchr(p, c, static_cast<size_t>(end - p)))
                 : nullptr;
}

}  // namespace

// Hashes a name by its bytes, so that owned keys can be found by view.
struct TreeNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

// The tokenizer and the tree it builds. It reads d_.text token by token
// from pos_ on. A token cut off by the end of the text read so far is left
// whole for the next call unless the text is final, so one reader serves
// a whole answer and one that arrives piece by piece. Nothing is changed
// in the text (references are decoded in place) before a token is whole.
//
// Kept whole, every element becomes a record. In fragment mode only the
// outermost elements of one name are kept, with everything inside them;
// each is handed over as soon as it closes and then dropped, and elements
// outside fragments leave nothing but their place on the stack (and, for a
// few named ones, their text).
class TreeBuilder {
 public:
  // Called with the fragment in d_ (root "#DOC", the fragment its child).
  using FragmentFn = std::function<Status()>;

  explicit TreeBuilder(DocumentData& d) : d_(d) { Start(); }
  TreeBuilder(DocumentData& d, std::string_view fragment,
              FragmentFn on_fragment, const std::vector<std::string>& captured,
              std::string_view hidden)
      : d_(d), on_fragment_(std::move(on_fragment)) {
    Start();
    stream_ = true;
    fragment_ = InternCanonical(fragment);
    hidden_ = InternCanonical(hidden);
    for (const std::string& c : captured) {
      captured_.push_back(InternCanonical(c));
      captured_text_.emplace_back();
    }
  }

  // Reads on from pos(). Final: nothing more will come, so a text at the
  // end is read, a cut-off token is an error, and (when every element is
  // kept) open elements are closed.
  Status Run(bool final);

  bool InFragment() const { return fragment_depth_ != 0; }
  // The first byte of the text still needed: where the open fragment
  // starts, else where reading goes on.
  size_t Needed() const { return InFragment() ? fragment_start_ : pos_; }
  // Forgets d_.text[0, n) for n <= Needed(); what the open fragment holds
  // moves with its text.
  void Discard(size_t n);
  // Bytes of text forgotten so far.
  size_t Discarded() const { return discarded_; }

  // Open elements besides the root, and the outermost one's name.
  size_t OpenElements() const { return stack_.size() - 1; }
  std::string_view OutermostOpen() const {
    return stack_.size() > 1 ? std::string_view(d_.names[stack_[1].name])
                             : std::string_view();
  }
  // Top-level elements closed so far.
  int64_t RootsClosed() const { return roots_closed_; }
  // The first text of a captured element outside fragments, if one
  // closed.
  const std::optional<std::string>& Captured(size_t i) const {
    return captured_text_[i];
  }
  // Builds the sorted name index when names were added since the last.
  void IndexNames();

 private:
  static constexpr uint32_t kUnrecorded = 0xffffffffu;
  enum class Step { kOk, kMore, kFailed };
  struct Open {
    uint32_t node;  // kUnrecorded outside fragments.
    uint32_t raw;   // Raw-name id, for matching end tags.
    uint32_t pieces_begin;
    NameId name;
  };
  struct Piece {
    uint32_t off;
    uint32_t len;
  };
  struct RawName {
    NameId canonical;
    uint32_t raw;
  };
  // An attribute of a tag being read: name, and value (its name when
  // bare; decoded unless bare).
  struct AttrSpan {
    size_t name_off, name_len, value_off, value_len;
    bool decode;
  };

  void Start();
  bool Recording() const { return !stream_ || fragment_depth_ != 0; }
  Step StartTag();
  Step EndTag();
  Step Special();  // "<!" and "<?"
  void Text(size_t begin, size_t end, bool cdata);
  bool Close();  // False when handing over a fragment failed.
  bool Emit();
  // `after` is where the name comes: the id of the name before it in its
  // chain (elements after elements, an element's attributes after it),
  // updated to this name's; `next` the guesses of that chain.
  RawName InternRaw(std::string_view raw, uint32_t& after,
                    std::vector<uint32_t>& next);
  const RawName* FindRaw(std::string_view raw) const;
  NameId InternCanonical(std::string_view raw);
  size_t NameEnd(size_t p) const {
    while (p < n_ && IsNameChar(static_cast<unsigned char>(s_[p]))) ++p;
    return p;
  }
  // A token cut off at `at`: wait for more, or fail at the end.
  Step More(size_t at) {
    if (!final_) return Step::kMore;
    err_ = SyntaxError(d_.text, at, "unexpected EOF");
    return Step::kFailed;
  }

  DocumentData& d_;
  char* s_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
  bool final_ = false;
  Error err_{""};
  // Where the search for the next '<' goes on (a long text arriving in
  // pieces is searched once).
  size_t lt_from_ = 0;
  size_t discarded_ = 0;
  std::vector<Open> stack_;
  std::vector<Piece> pieces_;
  std::vector<AttrSpan> spans_;
  std::unordered_map<std::string, RawName, TreeNameHash, std::equal_to<>>
      raw_names_;
  std::unordered_map<std::string, NameId> canonical_;
  // Raw names by id, views of raw_names_' keys.
  std::vector<std::string_view> raw_by_id_;
  std::vector<RawName> raw_ids_;
  // Answers repeat the same sequence of names, vouchers after vouchers: the
  // name that followed each name last time is tried before the map. Start
  // tags follow start tags; an element's first attribute follows it, and
  // its others follow each other.
  static constexpr uint32_t kNoGuess = 0xffffffffu;
  std::vector<uint32_t> next_element_;
  std::vector<uint32_t> first_attr_;
  std::vector<uint32_t> next_attr_;
  uint32_t last_element_ = kNoGuess;
  // Open elements per raw name, so that an end tag that closes nothing is
  // dismissed without walking the stack (hostile nesting stays linear).
  std::vector<uint32_t> open_count_;
  size_t indexed_names_ = 0;
  int64_t roots_closed_ = 0;

  // Fragment mode.
  bool stream_ = false;
  FragmentFn on_fragment_;
  NameId fragment_ = kNoName;
  size_t fragment_depth_ = 0;  // Stack index of the open fragment, or 0.
  size_t fragment_start_ = 0;  // Where its start tag begins in the text.
  NameId hidden_ = kNoName;    // Captures are not looked for inside.
  int hidden_open_ = 0;
  std::vector<NameId> captured_;
  std::vector<std::optional<std::string>> captured_text_;
  int capture_ = -1;  // Index into captured_ of the element being read.
  size_t capture_depth_ = 0;
  std::string capture_buf_;
};

void TreeBuilder::Start() {
  d_.names.push_back("#DOC");
  canonical_.emplace("#DOC", 0);
  d_.nodes.push_back(NodeRecord{0, 0, 0, 0, 0});
  stack_.push_back(Open{0, 0xffffffffu, 0, 0});
}

NameId TreeBuilder::InternCanonical(std::string_view raw) {
  std::string upper = ToUpperASCII(LocalName(raw));
  auto it = canonical_.find(upper);
  if (it != canonical_.end()) return it->second;
  const NameId id = static_cast<NameId>(d_.names.size());
  d_.names.push_back(upper);
  canonical_.emplace(std::move(upper), id);
  return id;
}

TreeBuilder::RawName TreeBuilder::InternRaw(std::string_view raw,
                                            uint32_t& after,
                                            std::vector<uint32_t>& next) {
  const uint32_t guess = after < next.size() ? next[after] : kNoGuess;
  if (guess != kNoGuess && SameName(raw_by_id_[guess], raw)) {
    after = guess;
    return raw_ids_[guess];
  }
  auto it = raw_names_.find(raw);
  if (it == raw_names_.end()) {
    const RawName r{InternCanonical(raw),
                    static_cast<uint32_t>(raw_names_.size())};
    it = raw_names_.emplace(std::string(raw), r).first;
    open_count_.push_back(0);
    raw_by_id_.push_back(it->first);  // The map's own key: stays valid.
    raw_ids_.push_back(r);
    next_element_.push_back(kNoGuess);
    first_attr_.push_back(kNoGuess);
    next_attr_.push_back(kNoGuess);
  }
  if (after < next.size()) next[after] = it->second.raw;
  after = it->second.raw;
  return it->second;
}

const TreeBuilder::RawName* TreeBuilder::FindRaw(std::string_view raw) const {
  auto it = raw_names_.find(raw);
  return it == raw_names_.end() ? nullptr : &it->second;
}

void TreeBuilder::IndexNames() {
  if (indexed_names_ == d_.names.size()) return;
  d_.name_index.clear();
  d_.name_index.reserve(d_.names.size());
  for (NameId id = 0; id < d_.names.size(); ++id) {
    d_.name_index.emplace_back(d_.names[id], id);
  }
  std::sort(d_.name_index.begin(), d_.name_index.end());
  indexed_names_ = d_.names.size();
}

void TreeBuilder::Discard(size_t n) {
  discarded_ += n;
  d_.text.erase(0, n);
  pos_ -= n;
  if (InFragment()) {
    fragment_start_ -= n;
    const uint32_t by = static_cast<uint32_t>(n);
    for (NodeRecord& r : d_.nodes) {
      // Open elements and empty texts have no place yet; joined texts live
      // elsewhere.
      if (r.text_len != 0 && !(r.text_off & 0x80000000u)) r.text_off -= by;
    }
    for (DocumentData::Attr& a : d_.attrs) a.off -= by;
    for (Piece& piece : pieces_) piece.off -= by;
  }
  lt_from_ = lt_from_ > n ? lt_from_ - n : 0;
}

Status TreeBuilder::Run(bool final) {
  final_ = final;
  s_ = d_.text.data();
  n_ = d_.text.size();
  while (pos_ < n_) {
    const size_t from = std::max(pos_, lt_from_);
    const char* lt = FindByte(s_ + from, s_ + n_, '<');
    if (lt == nullptr && !final_) {
      lt_from_ = n_;  // The text may go on in the next piece.
      break;
    }
    const size_t next = lt ? static_cast<size_t>(lt - s_) : n_;
    if (next > pos_) Text(pos_, next, false);
    pos_ = lt_from_ = next;
    if (pos_ >= n_) break;
    if (pos_ + 1 >= n_ && !final_) break;
    const unsigned char c =
        pos_ + 1 < n_ ? static_cast<unsigned char>(s_[pos_ + 1]) : 0;
    Step st = Step::kOk;
    if (c == '/') {
      st = EndTag();
    } else if (c == '!' || c == '?') {
      st = Special();
    } else if (IsNameStart(c)) {
      st = StartTag();
    } else {
      // A "<" that starts no markup is kept as text.
      Text(pos_, pos_ + 1, false);
      ++pos_;
    }
    if (st == Step::kFailed) return err_;
    if (st == Step::kMore) break;
  }
  if (final_ && !stream_) {
    while (!stack_.empty()) Close();
  }
  return OkStatus();
}

TreeBuilder::Step TreeBuilder::StartTag() {
  // The whole tag is read before anything is kept or decoded.
  const size_t name_begin = pos_ + 1;
  size_t p = NameEnd(name_begin);
  const size_t name_len = p - name_begin;
  spans_.clear();
  bool self_closing = false;
  for (;;) {
    while (p < n_ && IsXmlSpace(s_[p])) ++p;
    if (p >= n_) return More(p);
    const char c = s_[p];
    if (c == '>') {
      ++p;
      break;
    }
    if (c == '/') {
      if (p + 1 >= n_) return More(p + 1);
      if (s_[p + 1] == '>') {
        p += 2;
        self_closing = true;
        break;
      }
    }
    if (!IsNameStart(static_cast<unsigned char>(c))) {
      ++p;  // Stray byte inside a tag: skipped.
      continue;
    }
    AttrSpan a{p, 0, p, 0, false};
    p = NameEnd(p);
    a.name_len = a.value_len = p - a.name_off;  // Bare: its name.
    while (p < n_ && IsXmlSpace(s_[p])) ++p;
    if (p >= n_) return More(p);
    if (s_[p] == '=') {
      ++p;
      while (p < n_ && IsXmlSpace(s_[p])) ++p;
      if (p >= n_) return More(p);
      a.decode = true;
      if (s_[p] == '"' || s_[p] == '\'') {
        const char quote = s_[p++];
        const char* close = FindByte(s_ + p, s_ + n_, quote);
        if (close == nullptr) return More(p);
        const size_t end = static_cast<size_t>(close - s_);
        a.value_off = p;
        a.value_len = end - p;
        p = end + 1;
      } else {
        a.value_off = p;
        while (p < n_ && !IsXmlSpace(s_[p]) && s_[p] != '>') ++p;
        if (p >= n_) return More(p);
        a.value_len = p - a.value_off;
      }
    }
    spans_.push_back(a);
  }
  pos_ = p;

  const RawName name =
      InternRaw({s_ + name_begin, name_len}, last_element_, next_element_);
  const bool opens_fragment =
      stream_ && fragment_depth_ == 0 && name.canonical == fragment_;
  if (opens_fragment) {
    fragment_depth_ = stack_.size();
    fragment_start_ = name_begin - 1;
  }
  uint32_t index = kUnrecorded;
  if (Recording()) {
    index = static_cast<uint32_t>(d_.nodes.size());
    d_.nodes.push_back(NodeRecord{name.canonical, 0, 0, 0,
                                  static_cast<uint32_t>(d_.attrs.size())});
    uint32_t after = name.raw;
    std::vector<uint32_t>* chain = &first_attr_;
    for (const AttrSpan& a : spans_) {
      const NameId attr_name =
          InternRaw({s_ + a.name_off, a.name_len}, after, *chain).canonical;
      chain = &next_attr_;
      const size_t len =
          a.decode ? DecodeInPlace(s_ + a.value_off, a.value_len, true)
                   : a.value_len;
      d_.attrs.push_back(DocumentData::Attr{attr_name,
                                            static_cast<uint32_t>(a.value_off),
                                            static_cast<uint32_t>(len)});
    }
  }
  if (self_closing) {
    if (index != kUnrecorded) d_.nodes[index].end = index + 1;
    if (stack_.size() == 1) ++roots_closed_;
    if (opens_fragment) {
      fragment_depth_ = 0;
      return Emit() ? Step::kOk : Step::kFailed;
    }
    if (!Recording() && hidden_open_ == 0) {
      for (size_t k = 0; k < captured_.size(); ++k) {
        if (captured_[k] == name.canonical && !captured_text_[k]) {
          captured_text_[k] = std::string();
        }
      }
    }
    return Step::kOk;
  }
  if (!Recording()) {
    if (name.canonical == hidden_) ++hidden_open_;
    if (capture_ < 0 && hidden_open_ == 0) {
      for (size_t k = 0; k < captured_.size(); ++k) {
        if (captured_[k] == name.canonical && !captured_text_[k]) {
          capture_ = static_cast<int>(k);
          capture_depth_ = stack_.size();
          capture_buf_.clear();
        }
      }
    }
  }
  stack_.push_back(Open{index, name.raw, static_cast<uint32_t>(pieces_.size()),
                        name.canonical});
  ++open_count_[name.raw];
  return Step::kOk;
}

TreeBuilder::Step TreeBuilder::EndTag() {
  const size_t name_begin = pos_ + 2;  // After "</".
  const size_t name_end = NameEnd(name_begin);
  const char* gt = FindByte(s_ + name_end, s_ + n_, '>');
  if (gt == nullptr) return More(name_end);
  pos_ = static_cast<size_t>(gt - s_) + 1;
  const std::string_view raw(s_ + name_begin, name_end - name_begin);
  // Most end tags close the innermost element.
  if (stack_.size() > 1 && SameName(raw_by_id_[stack_.back().raw], raw)) {
    return Close() ? Step::kOk : Step::kFailed;
  }
  const RawName* name = FindRaw(raw);
  // An end tag that matches no open element is ignored.
  if (name == nullptr || open_count_[name->raw] == 0) return Step::kOk;
  // A missing end tag is closed by the end tag of an element around it.
  for (size_t k = stack_.size(); k-- > 1;) {
    if (stack_[k].raw == name->raw) {
      while (stack_.size() > k) {
        if (!Close()) return Step::kFailed;
      }
      return Step::kOk;
    }
  }
  return Step::kOk;
}

TreeBuilder::Step TreeBuilder::Special() {
  const std::string_view rest(s_ + pos_, n_ - pos_);
  auto cut_prefix = [&](std::string_view of) {
    return rest.size() < of.size() && of.starts_with(rest);
  };
  if (!final_ && (cut_prefix("<!--") || cut_prefix("<![CDATA["))) {
    return Step::kMore;
  }
  if (rest.starts_with("<?")) {
    const size_t close = rest.find("?>", 2);
    if (close == rest.npos) return More(pos_);
    pos_ += close + 2;
    return Step::kOk;
  }
  if (rest.starts_with("<!--")) {
    const size_t close = rest.find("-->", 4);
    if (close == rest.npos) return More(pos_);
    pos_ += close + 3;
    return Step::kOk;
  }
  if (rest.starts_with("<![CDATA[")) {
    const size_t close = rest.find("]]>", 9);
    if (close == rest.npos) return More(pos_);
    Text(pos_ + 9, pos_ + close, true);
    pos_ += close + 3;
    return Step::kOk;
  }
  // A declaration (<!DOCTYPE ...>), possibly with an internal subset.
  int depth = 0;
  for (size_t i = 2; i < rest.size(); ++i) {
    if (rest[i] == '[') ++depth;
    if (rest[i] == ']' && depth > 0) --depth;
    if (rest[i] == '>' && depth == 0) {
      pos_ += i + 1;
      return Step::kOk;
    }
  }
  return More(pos_);
}

void TreeBuilder::Text(size_t begin, size_t end, bool cdata) {
  const size_t raw_len = end - begin;
  if (!Recording()) {
    // Outside fragments only a captured element's own text is kept.
    if (capture_ < 0 || stack_.size() != capture_depth_ + 1) return;
    const size_t len =
        DecodeInPlace(s_ + begin, raw_len, !cdata);  // Consumed: never read
    capture_buf_.append(s_ + begin, len);            // again.
    return;
  }
  const uint32_t level_begin = stack_.back().pieces_begin;
  const bool first = pieces_.size() == level_begin;
  // White space before the first real text of an element never counts.
  if (first && !cdata && RawIsSpace(s_ + begin, raw_len)) return;
  size_t len = raw_len;
  if (cdata || std::memchr(s_ + begin, '&', raw_len) ||
      std::memchr(s_ + begin, kLiteralAmp, raw_len) ||
      std::memchr(s_ + begin, '\r', raw_len)) {
    len = DecodeInPlace(s_ + begin, raw_len, !cdata);
  }
  if (first) {
    const std::string_view t(s_ + begin, len);
    const std::string_view trimmed = TrimSpace(t);
    if (trimmed.empty()) return;
    const size_t cut = static_cast<size_t>(trimmed.data() - t.data());
    begin += cut;
    len = t.size() - cut;
  }
  pieces_.push_back(
      Piece{static_cast<uint32_t>(begin), static_cast<uint32_t>(len)});
}

bool TreeBuilder::Close() {
  const Open open = stack_.back();
  stack_.pop_back();
  if (open.raw < open_count_.size()) --open_count_[open.raw];
  if (stack_.size() == 1) ++roots_closed_;
  if (open.node == kUnrecorded) {
    if (open.name == hidden_) --hidden_open_;
    if (capture_ >= 0 && capture_depth_ == stack_.size()) {
      captured_text_[capture_] = std::string(TrimSpace(capture_buf_));
      capture_ = -1;
    }
    return true;
  }
  NodeRecord& node = d_.nodes[open.node];
  node.end = static_cast<uint32_t>(d_.nodes.size());
  const size_t b = open.pieces_begin;
  if (pieces_.size() != b) {
    size_t last = pieces_.size() - 1;
    while (last > b &&
           TrimSpace({s_ + pieces_[last].off, pieces_[last].len}).empty()) {
      --last;
    }
    if (last == b) {
      const std::string_view t =
          TrimSpace({s_ + pieces_[b].off, pieces_[b].len});
      node.text_off = t.empty() ? 0 : pieces_[b].off;
      node.text_len = static_cast<uint32_t>(t.size());
    } else {
      const size_t start = d_.joined.size();
      for (size_t i = b; i <= last; ++i) {
        d_.joined.append(s_ + pieces_[i].off, pieces_[i].len);
      }
      const std::string_view t =
          TrimSpace(std::string_view(d_.joined).substr(start));
      node.text_off = static_cast<uint32_t>(start) | 0x80000000u;
      node.text_len = static_cast<uint32_t>(t.size());
    }
    pieces_.resize(b);
  }
  if (stream_ && stack_.size() == fragment_depth_) {
    fragment_depth_ = 0;
    return Emit();
  }
  return true;
}

bool TreeBuilder::Emit() {
  d_.nodes[0].end = static_cast<uint32_t>(d_.nodes.size());
  IndexNames();
  Status handed = on_fragment_();
  d_.nodes.resize(1);
  d_.nodes[0].end = 0;
  d_.attrs.clear();
  d_.joined.clear();
  pieces_.clear();
  if (!handed) {
    err_ = std::move(handed).error();
    return false;
  }
  return true;
}

namespace {

size_t CountStartTags(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0;;) {
    const void* lt = std::memchr(s.data() + i, '<', s.size() - i);
    if (lt == nullptr) return count;
    i = static_cast<size_t>(static_cast<const char*>(lt) - s.data()) + 1;
    if (i < s.size() && s[i] != '/') ++count;
  }
}

std::vector<Node> Collect(const DocumentData* d, uint32_t from, uint32_t to,
                          NameId name, bool skip_cmpinfo, NameId cmpinfo) {
  std::vector<Node> out;
  if (name == kNoName) return out;
  const auto& nodes = d->nodes;
  for (uint32_t i = from; i < to;) {
    const NameId n = nodes[i].name;
    if (skip_cmpinfo && n == cmpinfo) {
      i = nodes[i].end;
      continue;
    }
    if (n == name) out.push_back(Node::FromIndex(d, i));
    ++i;
  }
  return out;
}

}  // namespace

Result<Document> parseXML(std::string text) {
  if (text.size() > kMaxText) {
    return Errorf("XML answer of {} bytes is too large to read", text.size());
  }
  auto data = std::make_unique<DocumentData>();
  data->text = std::move(text);
  std::string& s = data->text;
  if (s.find("&#") != std::string::npos) {
    s.resize(StripIllegalRefsInPlace(s.data(), s.size()));
  }
  s.resize(MarkAndDropInPlace(s.data(), s.size()));
  if (Status st = ValidateUtf8(s); !st) return st.error();
  TreeBuilder builder(*data);
  data->nodes.reserve(CountStartTags(s) + 1);
  if (Status st = builder.Run(/*final=*/true); !st) return st.error();
  builder.IndexNames();
  Document doc;
  doc.data_ = std::move(data);
  return doc;
}

// Document

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Node Document::root() const { return Node::FromIndex(data_.get(), 0); }

size_t Document::size() const { return data_ ? data_->nodes.size() : 0; }

size_t Document::name_count() const { return data_ ? data_->names.size() : 0; }

size_t Document::memory_bytes() const {
  if (!data_) return 0;
  return data_->text.capacity() + data_->joined.capacity() +
         data_->nodes.capacity() * sizeof(NodeRecord) +
         data_->attrs.capacity() * sizeof(DocumentData::Attr);
}

NameId Document::Lookup(std::string_view name) const {
  return data_ ? data_->Lookup(name) : kNoName;
}

NameId DocumentData::Lookup(std::string_view name) const {
  char buf[64];
  std::string big;
  std::string_view upper;
  if (name.size() <= sizeof(buf)) {
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    upper = std::string_view(buf, name.size());
  } else {
    big = ToUpperASCII(name);
    upper = big;
  }
  auto it = std::lower_bound(name_index.begin(), name_index.end(), upper,
                             [](const auto& entry, std::string_view key) {
                               return entry.first < key;
                             });
  if (it == name_index.end() || it->first != upper) return kNoName;
  return it->second;
}

// FragmentReader

namespace {

// A fragment larger than this is refused rather than held: no voucher
// comes near it, and an element that never closes must not take all the
// memory there is.
constexpr size_t kMaxFragment = size_t{256} << 20;

// The first character XML forbids that the clean-up leaves (U+FFFE,
// U+FFFF) in s[from, end), or npos.
size_t FindNonCharacter(std::string_view s, size_t from) {
  for (size_t i = from;;) {
    const void* p = std::memchr(s.data() + i, '\xef', s.size() - i);
    if (p == nullptr) return std::string_view::npos;
    i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    if (i + 2 < s.size() && s[i + 1] == '\xbf' &&
        (s[i + 2] == '\xbe' || s[i + 2] == '\xbf')) {
      return i;
    }
    ++i;
  }
}

}  // namespace

FragmentReader::FragmentReader(const Options& options, Handler handler)
    : cleaner_(std::make_unique<AnswerCleaner>()),
      handler_(std::move(handler)) {
  doc_.data_ = std::make_unique<DocumentData>();
  builder_ = std::make_unique<TreeBuilder>(
      *doc_.data_, options.fragment, [this] { return handler_(doc_); },
      options.captured, options.hidden);
  fragment_name_ = ToUpperASCII(options.fragment);
}

FragmentReader::~FragmentReader() = default;

const std::optional<std::string>& FragmentReader::Captured(size_t i) const {
  return builder_->Captured(i);
}

Status FragmentReader::Feed(std::string_view raw) {
  if (failed_) return *failed_;
  bytes_in_ += static_cast<int64_t>(raw.size());
  cleaner_->Feed(raw, doc_.data_->text);
  return Read();
}

Status FragmentReader::Finish() {
  if (failed_) return *failed_;
  cleaner_->Finish(doc_.data_->text);
  if (Status st = Read(); !st) return st;
  if (builder_->OpenElements() > 0) {
    return Error(fmt::format("the answer ended after {} bytes without its "
                             "closing </{}>: unexpected EOF",
                             bytes_in_, builder_->OutermostOpen()),
                 net::kConnectionLost);
  }
  if (builder_->RootsClosed() == 0) {
    return Error(fmt::format("the answer ended after {} bytes without any "
                             "element: unexpected EOF",
                             bytes_in_),
                 net::kConnectionLost);
  }
  return OkStatus();
}

Status FragmentReader::Read() {
  std::string& text = doc_.data_->text;
  peak_held_ = std::max(peak_held_, text.size());
  if (const size_t bad = FindNonCharacter(text, checked_);
      bad != std::string_view::npos) {
    failed_ = Errorf(
        "XML syntax error at byte {} of the cleaned answer: illegal "
        "character code U+{}",
        builder_->Discarded() + bad, text[bad + 2] == '\xbe' ? "FFFE" : "FFFF");
    return *failed_;
  }
  // The last two bytes may begin a forbidden character not yet whole.
  checked_ = text.size() >= 2 ? text.size() - 2 : 0;
  if (Status st = builder_->Run(false); !st) {
    failed_ = std::move(st).error();
    return *failed_;
  }
  // What was read is no longer needed; the buffer keeps its room.
  const size_t done = builder_->Needed();
  if (done > 0 && (done >= text.size() / 2 || done >= (64u << 10))) {
    checked_ = checked_ > done ? checked_ - done : 0;
    builder_->Discard(done);
  }
  if (text.size() > kMaxFragment) {
    failed_ = builder_->InFragment()
                  ? Errorf(
                        "an element <{}> runs past {} MB; the answer "
                        "cannot be read",
                        fragment_name_, kMaxFragment >> 20)
                  : Errorf(
                        "the answer holds more than {} MB of text in one "
                        "piece; it cannot be read",
                        kMaxFragment >> 20);
    return *failed_;
  }
  return OkStatus();
}

// Node

std::string_view Node::name() const {
  if (!doc_) return {};
  return doc_->names[doc_->nodes[index_].name];
}

NameId Node::name_id() const {
  return doc_ ? doc_->nodes[index_].name : kNoName;
}

std::string_view Node::text() const {
  if (!doc_) return {};
  const NodeRecord& r = doc_->nodes[index_];
  return doc_->View(r.text_off, r.text_len);
}

uint32_t Node::end() const { return doc_ ? doc_->nodes[index_].end : 0; }

bool Node::has_children() const { return doc_ && end() > index_ + 1; }

size_t Node::attr_count() const {
  if (!doc_) return 0;
  const uint32_t begin = doc_->nodes[index_].attr_begin;
  const uint32_t stop = index_ + 1 < doc_->nodes.size()
                            ? doc_->nodes[index_ + 1].attr_begin
                            : static_cast<uint32_t>(doc_->attrs.size());
  return stop - begin;
}

std::string_view Node::attr_name(size_t i) const {
  return doc_->names[doc_->attrs[doc_->nodes[index_].attr_begin + i].name];
}

std::string_view Node::attr_value(size_t i) const {
  const auto& a = doc_->attrs[doc_->nodes[index_].attr_begin + i];
  return doc_->View(a.off, a.len);
}

std::string_view Node::attr(NameId name) const {
  if (!doc_ || name == kNoName) return {};
  const uint32_t begin = doc_->nodes[index_].attr_begin;
  // Of repeated attributes the last one counts.
  for (size_t i = attr_count(); i-- > 0;) {
    const auto& a = doc_->attrs[begin + i];
    if (a.name == name) return TrimSpace(doc_->View(a.off, a.len));
  }
  return {};
}

std::string_view Node::attr(std::string_view name) const {
  if (!doc_) return {};
  return attr(doc_->Lookup(name));
}

Node Node::child(NameId name) const {
  if (!doc_ || name == kNoName) return Node();
  const auto& nodes = doc_->nodes;
  const uint32_t stop = nodes[index_].end;
  for (uint32_t c = index_ + 1; c < stop; c = nodes[c].end) {
    if (nodes[c].name == name) return Node(doc_, c);
  }
  return Node();
}

Node Node::child(std::string_view name) const {
  if (!doc_) return Node();
  return child(doc_->Lookup(name));
}

std::string_view Node::childText(NameId name) const {
  const Node c = child(name);
  return c.valid() ? c.text() : std::string_view();
}

std::string_view Node::childText(std::string_view name) const {
  if (!doc_) return {};
  return childText(doc_->Lookup(name));
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  ForEachChild([&](Node c) { out.push_back(c); });
  return out;
}

std::vector<Node> Node::directChildren(std::string_view name) const {
  return directChildren({name});
}

std::vector<Node> Node::directChildren(
    std::initializer_list<std::string_view> names) const {
  if (!doc_) return {};
  std::vector<NameId> ids;
  for (std::string_view n : names) ids.push_back(doc_->Lookup(n));
  std::vector<Node> out;
  ForEachChild([&](Node c) {
    if (std::find(ids.begin(), ids.end(), c.name_id()) != ids.end()) {
      out.push_back(c);
    }
  });
  return out;
}

std::vector<Node> Node::descendants(NameId name) const {
  if (!doc_) return {};
  return Collect(doc_, index_ + 1, end(), name, false, kNoName);
}

std::vector<Node> Node::descendants(std::string_view name) const {
  if (!doc_) return {};
  return descendants(doc_->Lookup(name));
}

std::vector<Node> Node::descendantsOutsideCMPINFO(std::string_view name) const {
  if (!doc_) return {};
  return Collect(doc_, index_ + 1, end(), doc_->Lookup(name), true,
                 doc_->Lookup("CMPINFO"));
}

}  // namespace korvane::tally
