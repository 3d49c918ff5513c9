#include "tally/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/strings.h"
#include "core/utf8.h"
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
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || IsDigitASCII(static_cast<char>(c)) || c == '-' ||
         c == '.';
}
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

class Builder {
 public:
  Builder(DocumentData& d) : d_(d), s_(d.text.data()), n_(d.text.size()) {}

  Status Run();

 private:
  struct Open {
    uint32_t node;
    uint32_t raw;  // Raw-name id, for matching end tags.
    uint32_t pieces_begin;
  };
  struct Piece {
    uint32_t off;
    uint32_t len;
  };
  struct RawName {
    NameId canonical;
    uint32_t raw;
  };

  Status StartTag();
  Status EndTag();
  Status Special();  // "<!" and "<?"
  void Text(size_t begin, size_t end, bool cdata);
  void Close();
  RawName InternRaw(std::string_view raw);
  const RawName* FindRaw(std::string_view raw) const;
  NameId InternCanonical(std::string_view raw);
  size_t ReadName();
  Error Eof() const { return SyntaxError(d_.text, pos_, "unexpected EOF"); }

  DocumentData& d_;
  char* s_;
  size_t n_;
  size_t pos_ = 0;
  std::vector<Open> stack_;
  std::vector<Piece> pieces_;
  // Raw names seen in this answer; their views point into the text, whose
  // name bytes are never rewritten.
  std::unordered_map<std::string_view, RawName> raw_names_;
  std::unordered_map<std::string, NameId> canonical_;
  std::string_view last_raw_;  // One-entry cache in front of raw_names_.
  RawName last_raw_id_{};
  // Open elements per raw name, so that an end tag that closes nothing is
  // dismissed without walking the stack (hostile nesting stays linear).
  std::vector<uint32_t> open_count_;
};

NameId Builder::InternCanonical(std::string_view raw) {
  std::string upper = ToUpperASCII(LocalName(raw));
  auto it = canonical_.find(upper);
  if (it != canonical_.end()) return it->second;
  const NameId id = static_cast<NameId>(d_.names.size());
  d_.names.push_back(upper);
  canonical_.emplace(std::move(upper), id);
  return id;
}

Builder::RawName Builder::InternRaw(std::string_view raw) {
  if (raw == last_raw_ && !raw.empty()) return last_raw_id_;
  auto it = raw_names_.find(raw);
  if (it == raw_names_.end()) {
    const RawName r{InternCanonical(raw),
                    static_cast<uint32_t>(raw_names_.size())};
    it = raw_names_.emplace(raw, r).first;
    open_count_.push_back(0);
  }
  last_raw_ = raw;
  last_raw_id_ = it->second;
  return it->second;
}

const Builder::RawName* Builder::FindRaw(std::string_view raw) const {
  auto it = raw_names_.find(raw);
  return it == raw_names_.end() ? nullptr : &it->second;
}

size_t Builder::ReadName() {
  const size_t begin = pos_;
  while (pos_ < n_ && IsNameChar(static_cast<unsigned char>(s_[pos_]))) {
    ++pos_;
  }
  return pos_ - begin;
}

Status Builder::Run() {
  d_.names.push_back("#DOC");
  canonical_.emplace("#DOC", 0);
  d_.nodes.push_back(NodeRecord{0, 0, 0, 0, 0});
  stack_.push_back(Open{0, 0xffffffffu, 0});
  while (pos_ < n_) {
    const void* lt = std::memchr(s_ + pos_, '<', n_ - pos_);
    const size_t next =
        lt ? static_cast<size_t>(static_cast<const char*>(lt) - s_) : n_;
    if (next > pos_) Text(pos_, next, false);
    pos_ = next;
    if (pos_ >= n_) break;
    const unsigned char c =
        pos_ + 1 < n_ ? static_cast<unsigned char>(s_[pos_ + 1]) : 0;
    Status st;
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
    if (!st) return st;
  }
  while (!stack_.empty()) Close();
  return OkStatus();
}

Status Builder::StartTag() {
  ++pos_;  // '<'
  const size_t name_begin = pos_;
  const size_t name_len = ReadName();
  const RawName name = InternRaw({s_ + name_begin, name_len});
  const uint32_t index = static_cast<uint32_t>(d_.nodes.size());
  d_.nodes.push_back(NodeRecord{name.canonical, 0, 0, 0,
                                static_cast<uint32_t>(d_.attrs.size())});
  for (;;) {
    while (pos_ < n_ && IsXmlSpace(s_[pos_])) ++pos_;
    if (pos_ >= n_) return Eof();
    const char c = s_[pos_];
    if (c == '>') {
      ++pos_;
      stack_.push_back(
          Open{index, name.raw, static_cast<uint32_t>(pieces_.size())});
      ++open_count_[name.raw];
      return OkStatus();
    }
    if (c == '/' && pos_ + 1 < n_ && s_[pos_ + 1] == '>') {
      pos_ += 2;
      d_.nodes[index].end = index + 1;
      return OkStatus();
    }
    if (!IsNameStart(static_cast<unsigned char>(c))) {
      ++pos_;  // Stray byte inside a tag: skipped.
      continue;
    }
    const size_t attr_begin = pos_;
    const size_t attr_len = ReadName();
    const NameId attr_name = InternRaw({s_ + attr_begin, attr_len}).canonical;
    while (pos_ < n_ && IsXmlSpace(s_[pos_])) ++pos_;
    size_t value_off = attr_begin, value_len = attr_len;  // Bare: its name.
    if (pos_ < n_ && s_[pos_] == '=') {
      ++pos_;
      while (pos_ < n_ && IsXmlSpace(s_[pos_])) ++pos_;
      if (pos_ >= n_) return Eof();
      if (s_[pos_] == '"' || s_[pos_] == '\'') {
        const char quote = s_[pos_++];
        const void* close = std::memchr(s_ + pos_, quote, n_ - pos_);
        if (close == nullptr) return Eof();
        const size_t end =
            static_cast<size_t>(static_cast<const char*>(close) - s_);
        value_off = pos_;
        value_len = DecodeInPlace(s_ + pos_, end - pos_, true);
        pos_ = end + 1;
      } else {
        value_off = pos_;
        while (pos_ < n_ && !IsXmlSpace(s_[pos_]) && s_[pos_] != '>') ++pos_;
        value_len = DecodeInPlace(s_ + value_off, pos_ - value_off, true);
      }
    }
    d_.attrs.push_back(DocumentData::Attr{attr_name,
                                          static_cast<uint32_t>(value_off),
                                          static_cast<uint32_t>(value_len)});
  }
}

Status Builder::EndTag() {
  pos_ += 2;  // "</"
  const size_t name_begin = pos_;
  const size_t name_len = ReadName();
  const void* gt = std::memchr(s_ + pos_, '>', n_ - pos_);
  if (gt == nullptr) return Eof();
  pos_ = static_cast<size_t>(static_cast<const char*>(gt) - s_) + 1;
  const RawName* name = FindRaw({s_ + name_begin, name_len});
  // An end tag that matches no open element is ignored.
  if (name == nullptr || open_count_[name->raw] == 0) return OkStatus();
  // A missing end tag is closed by the end tag of an element around it.
  for (size_t k = stack_.size(); k-- > 1;) {
    if (stack_[k].raw == name->raw) {
      while (stack_.size() > k) Close();
      return OkStatus();
    }
  }
  return OkStatus();
}

Status Builder::Special() {
  const std::string_view rest(s_ + pos_, n_ - pos_);
  if (rest.starts_with("<?")) {
    const size_t close = rest.find("?>", 2);
    if (close == rest.npos) return Eof();
    pos_ += close + 2;
    return OkStatus();
  }
  if (rest.starts_with("<!--")) {
    const size_t close = rest.find("-->", 4);
    if (close == rest.npos) return Eof();
    pos_ += close + 3;
    return OkStatus();
  }
  if (rest.starts_with("<![CDATA[")) {
    const size_t close = rest.find("]]>", 9);
    if (close == rest.npos) return Eof();
    Text(pos_ + 9, pos_ + close, true);
    pos_ += close + 3;
    return OkStatus();
  }
  // A declaration (<!DOCTYPE ...>), possibly with an internal subset.
  int depth = 0;
  for (size_t i = 2; i < rest.size(); ++i) {
    if (rest[i] == '[') ++depth;
    if (rest[i] == ']' && depth > 0) --depth;
    if (rest[i] == '>' && depth == 0) {
      pos_ += i + 1;
      return OkStatus();
    }
  }
  return Eof();
}

void Builder::Text(size_t begin, size_t end, bool cdata) {
  const uint32_t level_begin = stack_.back().pieces_begin;
  const bool first = pieces_.size() == level_begin;
  const size_t raw_len = end - begin;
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

void Builder::Close() {
  const Open open = stack_.back();
  stack_.pop_back();
  if (open.raw < open_count_.size()) --open_count_[open.raw];
  NodeRecord& node = d_.nodes[open.node];
  node.end = static_cast<uint32_t>(d_.nodes.size());
  const size_t b = open.pieces_begin;
  if (pieces_.size() == b) return;
  size_t last = pieces_.size() - 1;
  while (last > b &&
         TrimSpace({s_ + pieces_[last].off, pieces_[last].len}).empty()) {
    --last;
  }
  if (last == b) {
    const std::string_view t = TrimSpace({s_ + pieces_[b].off, pieces_[b].len});
    node.text_off = pieces_[b].off;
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
  data->nodes.reserve(CountStartTags(s) + 1);
  Builder builder(*data);
  if (Status st = builder.Run(); !st) return st.error();
  data->name_index.reserve(data->names.size());
  for (NameId id = 0; id < data->names.size(); ++id) {
    data->name_index.emplace_back(data->names[id], id);
  }
  std::sort(data->name_index.begin(), data->name_index.end());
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
