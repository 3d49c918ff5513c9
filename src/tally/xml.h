// Tally's answers as a small read-only tree of elements.
//
// Tally's XML is not always well formed (bare ampersands, references to
// characters XML forbids, stray control bytes), and voucher answers run to
// hundreds of megabytes on the machine where Tally itself needs gigabytes.
// So the tree is built for tolerance and lightness:
//  - the answer text is cleaned in place and kept by the Document; element
//    texts and attribute values are views into it (references are decoded
//    in place, which never lengthens a text);
//  - elements are 20-byte records in one array in document order, so a
//    subtree is a contiguous range and `descendants` is a linear scan;
//  - names are interned once per document (local name, in capitals).
//
// A Document is immutable once parsed and may be read from many threads.
// Node is a cheap handle (pointer + index) valid while its Document lives;
// moving a Document keeps its handles valid. An invalid Node (an absent
// child) answers every query with nothing, so lookups may be chained.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::tally {

class AnswerCleaner;
class TreeBuilder;

class Document;
struct DocumentData;

// An interned name: compare with ==. kNoName matches no element.
using NameId = uint32_t;
inline constexpr NameId kNoName = 0xffffffff;

class Node {
 public:
  Node() = default;

  bool valid() const { return doc_ != nullptr; }
  // Local name in capitals ("#DOC" for the root).
  std::string_view name() const;
  NameId name_id() const;
  // Own character data, references resolved, pieces around child elements
  // joined, trimmed.
  std::string_view text() const;
  // The trimmed value of the attribute (any case), empty when absent.
  std::string_view attr(std::string_view name) const;
  std::string_view attr(NameId name) const;
  // Attributes in document order: local names in capitals, raw values
  // (untrimmed, references resolved).
  size_t attr_count() const;
  std::string_view attr_name(size_t i) const;
  std::string_view attr_value(size_t i) const;

  // The trimmed text of the first direct child of that name; empty if none.
  std::string_view childText(std::string_view name) const;
  std::string_view childText(NameId name) const;
  // The first direct child of that name, or an invalid Node.
  Node child(std::string_view name) const;
  Node child(NameId name) const;
  std::vector<Node> children() const;
  // Direct children whose name is one of `names`, in document order.
  std::vector<Node> directChildren(
      std::initializer_list<std::string_view> names) const;
  std::vector<Node> directChildren(std::string_view name) const;
  // Every element below this one, at any depth, in document order, of that
  // name (this node excluded).
  std::vector<Node> descendants(std::string_view name) const;
  std::vector<Node> descendants(NameId name) const;
  // The same, skipping CMPINFO elements and everything inside them.
  std::vector<Node> descendantsOutsideCMPINFO(std::string_view name) const;
  bool has_children() const;

  // Walks the direct children without building a list.
  template <typename F>
  void ForEachChild(F&& f) const;

  friend bool operator==(const Node& a, const Node& b) {
    return a.doc_ == b.doc_ && a.index_ == b.index_;
  }

  // Internal: the handle of element `index` of `doc`.
  static Node FromIndex(const DocumentData* doc, uint32_t index) {
    return Node(doc, index);
  }

 private:
  Node(const DocumentData* doc, uint32_t index) : doc_(doc), index_(index) {}
  uint32_t end() const;  // One past the last descendant.

  const DocumentData* doc_ = nullptr;
  uint32_t index_ = 0;
};

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The "#DOC" root; its children are the top-level elements.
  Node root() const;
  // The interned id of a name (any case), kNoName when no element or
  // attribute of this document has it. Lets hot loops compare integers.
  NameId Lookup(std::string_view name) const;
  // Number of elements, the root included.
  size_t size() const;
  // Number of names interned; grows while a FragmentReader reads on, so a
  // reader that caches Lookup results knows when to look again.
  size_t name_count() const;
  // Bytes held: the cleaned text plus the tree's arrays.
  size_t memory_bytes() const;

 private:
  friend Result<Document> parseXML(std::string text);
  friend class FragmentReader;
  std::unique_ptr<DocumentData> data_;
};

// Cleans `text` (as SanitizeResponse does) and reads it with a tolerant
// tokenizer: a malformed or unknown reference stays literal text, missing
// or mismatched end tags are closed, declarations, comments and processing
// instructions are skipped, namespace prefixes are dropped from names
// ("UDF:GSTIN" is "GSTIN") and a declared encoding is ignored (the text
// must already be UTF-8). Errors ("XML syntax error on line N: ...") for
// text that is not UTF-8, for the characters U+FFFE and U+FFFF, for a tag,
// comment or CDATA section cut off by the end of the text, and for answers
// of 2 GiB or more. Takes the text by value: pass it with std::move to
// avoid a copy.
Result<Document> parseXML(std::string text);

// Reads an answer as it arrives, holding only what a long answer needs:
// the outermost elements of one name (at any depth), each handed over as a
// small Document of its own as soon as it closes and dropped after, and the
// text of a few named elements elsewhere (Tally's refusals). Memory holds
// one such element and one piece of the answer, whatever the answer's
// size. The answer is cleaned and read as parseXML does, except that the
// answer must be whole: it ends with its top-level element closed.
// Not thread-safe.
class FragmentReader {
 public:
  struct Options {
    std::string fragment;  // The name of the elements handed over.
    // Elements outside fragments whose first text is kept.
    std::vector<std::string> captured;
    // Elements inside which nothing is captured.
    std::string hidden;
  };
  // Gets each fragment: its root's only child is the element. The Document
  // and its Nodes are valid during the call. An error stops the reading.
  using Handler = std::function<Status(const Document& fragment)>;

  FragmentReader(const Options& options, Handler handler);
  ~FragmentReader();
  FragmentReader(const FragmentReader&) = delete;
  FragmentReader& operator=(const FragmentReader&) = delete;

  // Cleans and reads the next piece of the raw answer, handing over every
  // fragment it completes. After an error (the handler's, a character XML
  // forbids, a fragment too large to hold) every later call returns it.
  Status Feed(std::string_view raw);
  // The end of the answer. Errors: Feed's, and one of kind
  // net::kConnectionLost when the answer stops before its top-level
  // element closed ("the answer ended after %d bytes without its closing
  // </%s>: unexpected EOF") or holds no element at all.
  Status Finish();

  // The first text of captured element i outside fragments, once it closed.
  const std::optional<std::string>& Captured(size_t i) const;
  int64_t bytes_in() const { return bytes_in_; }
  // The most bytes of cleaned text held at once.
  size_t peak_held() const { return peak_held_; }

 private:
  Status Read();

  Document doc_;
  std::unique_ptr<AnswerCleaner> cleaner_;
  std::unique_ptr<TreeBuilder> builder_;
  Handler handler_;
  std::string fragment_name_;
  std::optional<Error> failed_;
  int64_t bytes_in_ = 0;
  size_t checked_ = 0;  // Cleaned text checked for forbidden characters.
  size_t peak_held_ = 0;
};

// Internal layout, public only so that ForEachChild can be inline.
struct NodeRecord {
  NameId name;
  uint32_t text_off;  // Bit 31 set: offset into the joined-text arena.
  uint32_t text_len;
  uint32_t end;         // One past the last descendant.
  uint32_t attr_begin;  // This node's attributes end where the next begin.
};

struct DocumentData {
  std::string text;    // The cleaned answer.
  std::string joined;  // Texts made of several pieces.
  std::vector<NodeRecord> nodes;
  struct Attr {
    NameId name;
    uint32_t off;
    uint32_t len;
  };
  std::vector<Attr> attrs;
  std::vector<std::string> names;  // By NameId: local name in capitals.
  // Capitalised local name -> id, for queries.
  std::vector<std::pair<std::string_view, NameId>> name_index;  // Sorted.

  NameId Lookup(std::string_view name) const;
  std::string_view View(uint32_t off, uint32_t len) const {
    if (off & 0x80000000u) return {joined.data() + (off & 0x7fffffffu), len};
    return {text.data() + off, len};
  }
};

template <typename F>
void Node::ForEachChild(F&& f) const {
  if (doc_ == nullptr) return;
  const auto& nodes = doc_->nodes;
  const uint32_t stop = nodes[index_].end;
  for (uint32_t c = index_ + 1; c < stop; c = nodes[c].end) {
    f(Node(doc_, c));
  }
}

}  // namespace korvane::tally
