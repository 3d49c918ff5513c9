/*
 * Turns the XML text of a gateway request into a Request. ParseEnvelope first brings the body to
 * UTF-8 by the declared charset, which CharsetOf can take from a Content-Type value. It then
 * parses the text and reads the header, the static variables and, depending on the request type,
 * the collection definition, the function parameters or the report name. A collection's filters go
 * through ReadFilter to ParseAlterIDFormula, which narrows the request's AlterID bounds. A filter
 * that cannot be read does not fail the parse but leaves its message in filter_error.
 */
#include "envelope.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/gofmt.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "dataset.h"
#include "tally/xml.h"

namespace korvane::tally_sim {
namespace {

std::string_view Trim(std::string_view s) {
  // std::isspace is undefined for negative values, and bytes from 0x80 up are negative where char
  // is signed, hence the casts.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

bool Utf8Valid(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// The text with each byte that is not UTF-8 as U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.size));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      // Latin-1 codes equal the Unicode code points, so two bytes are enough: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> SplitFetch(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = Trim(list.substr(start, comma - start));
    // Blank entries are dropped, so "Name, ,Guid" gives NAME and GUID. Request::Fetches relies on
    // the capitals.
    if (!item.empty()) out.push_back(ToUpperASCII(item));
    start = comma + 1;
  }
  return out;
}

// The element of that name anywhere below `node`, or an invalid node.
tally::Node Find(const tally::Node& node, std::string_view name) {
  std::vector<tally::Node> all = node.descendants(name);
  return all.empty() ? tally::Node() : all.front();
}

// All filters of a collection must hold, so each formula narrows the same lo and hi. Reading stops
// at the first one that fails, with the bounds of the earlier ones left in place.
void ReadFilter(const tally::Node& tdl, const tally::Node& collection,
                Request& req) {
  std::vector<tally::Node> filters = collection.directChildren("FILTER");
  for (const tally::Node& filter : filters) {
    std::string name(Trim(filter.text()));
    tally::Node formula;
    for (const tally::Node& sys : tdl.descendants("SYSTEM")) {
      if (EqualFoldASCII(sys.attr("TYPE"), "Formula") &&
          EqualFoldASCII(sys.attr("NAME"), name)) {
        // There is no break here, so the last of several formulas with the same name counts.
        formula = sys;
      }
    }
    if (!formula.valid()) {
      req.filter_error = fmt::format("Formula {} is not defined", Quote(name));
      return;
    }
    Status st = ParseAlterIDFormula(formula.text(), req.lo, req.hi);
    if (!st) {
      req.filter_error = st.error().text();
      return;
    }
  }
}

}  // namespace

bool Request::Fetches(std::string_view field) const {
  std::string f = ToUpperASCII(field);
  return std::find(fetch.begin(), fetch.end(), f) != fetch.end();
}

// The bounds are lo exclusive and hi inclusive, with 0 for none. They are narrowed from the values
// passed in, not reset: "$AlterID >= 6 AND $AlterID < 10" on 0 and 0 gives lo 5 and hi 9.
Status ParseAlterIDFormula(std::string_view formula, int64_t& lo, int64_t& hi) {
  std::string text(Trim(formula));
  std::string upper = ToUpperASCII(text);
  size_t pos = 0;
  while (pos <= text.size()) {
    // Changing ASCII case keeps the length, so a position found in upper is valid in text, from
    // which the error messages quote the original spelling.
    size_t and_at = upper.find(" AND ", pos);
    size_t end = and_at == std::string::npos ? text.size() : and_at;
    std::string_view cond = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 5;
    if (!EqualFoldASCII(cond.substr(0, 8), "$AlterID")) {
      return Errorf("cannot evaluate the condition {}", Quote(cond));
    }
    cond = Trim(cond.substr(8));
    std::string_view op =
        cond.substr(0, cond.size() >= 2 && cond[1] == '=' ? 2 : 1);
    std::string_view num = Trim(cond.substr(op.size()));
    int64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The number must fill the rest of the condition, so "5x", an empty rest and a value too large
    // for 64 bits are all errors.
    if (ec != std::errc() || p != num.data() + num.size()) {
      return Errorf("cannot read the number in {}", Quote(cond));
    }
    if (op == ">") {
      lo = std::max(lo, n);
    } else if (op == ">=") {
      lo = std::max(lo, n - 1);
    } else if (op == "<=") {
      // A plain min would keep the 0 that means no upper bound, so the first bound is taken as it
      // is.
      hi = hi == 0 ? n : std::min(hi, n);
    } else if (op == "<") {
      hi = hi == 0 ? n - 1 : std::min(hi, n - 1);
    } else {
      return Errorf("cannot evaluate the comparison {}", Quote(op));
    }
    if (and_at == std::string::npos) break;
  }
  return OkStatus();
}

std::string CharsetOf(std::string_view content_type) {
  const std::string lower = ToLowerASCII(content_type);
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return "";
  std::string_view v = std::string_view(lower).substr(at + 8);
  v = v.substr(0, v.find(';'));
  v = Trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
  }
  // v points into the local string lower, so the result has to be a copy.
  return std::string(v);
}

// The charset is compared as given, so it must already be in lower case and without quotes, the
// form CharsetOf returns.
Result<Request> ParseEnvelope(std::string_view body, std::string_view charset) {
  std::string text;
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    text = Latin1ToUtf8(body);
  } else if (charset == "utf-8" || charset == "utf8") {
    text = ValidUtf8(body);
  } else if (charset.empty()) {
    text = Utf8Valid(body) ? std::string(body) : Latin1ToUtf8(body);
  } else {
    return Errorf("the request's charset {} is not one Tally reads",
                  Quote(charset));
  }
  Result<tally::Document> doc = tally::parseXML(std::move(text));
  if (!doc) return doc.error();
  tally::Node envelope = doc->root().child("ENVELOPE");
  if (!envelope.valid()) return Errorf("the request is not an ENVELOPE");
  tally::Node header = envelope.child("HEADER");
  Request req;
  req.tally_request =
      std::string(header.valid() ? header.childText("TALLYREQUEST") : "");
  std::string type(header.valid() ? header.childText("TYPE") : "");
  req.id = std::string(header.valid() ? header.childText("ID") : "");
  tally::Node body_node = envelope.child("BODY");
  tally::Node statics =
      body_node.valid() ? Find(body_node, "STATICVARIABLES") : tally::Node();
  if (statics.valid()) {
    if (tally::Node c = statics.child("SVCURRENTCOMPANY"); c.valid()) {
      req.company = std::string(c.text());
    }
    if (tally::Node d = statics.child("SVFROMDATE"); d.valid()) {
      // A date that cannot be read leaves the field empty, just as a missing element does.
      req.from = ParseRequestDate(d.text());
    }
    if (tally::Node d = statics.child("SVTODATE"); d.valid()) {
      req.to = ParseRequestDate(d.text());
    }
  }
  if (EqualFoldASCII(type, "Collection")) {
    req.kind = Request::Kind::kCollection;
    tally::Node tdl =
        body_node.valid() ? Find(body_node, "TDL") : tally::Node();
    tally::Node coll;
    if (tdl.valid()) {
      for (const tally::Node& c : tdl.descendants("COLLECTION")) {
        // The last definition named like the request's ID wins. Without one the kind is still
        // kCollection, but type, fetch list and bounds stay at their defaults.
        if (EqualFoldASCII(c.attr("NAME"), req.id)) coll = c;
      }
    }
    if (coll.valid()) {
      req.collection_type = std::string(coll.childText("TYPE"));
      req.fetch = SplitFetch(coll.childText("FETCH"));
      req.compute = std::string(coll.childText("COMPUTE"));
      ReadFilter(tdl, coll, req);
    }
  } else if (EqualFoldASCII(type, "Function")) {
    req.kind = Request::Kind::kFunction;
    if (body_node.valid()) {
      for (const tally::Node& p : body_node.descendants("PARAM")) {
        req.params.push_back(std::string(p.text()));
      }
    }
  } else if (ToUpperASCII(req.tally_request).rfind("EXPORT", 0) == 0) {
    req.kind = Request::Kind::kReport;
    if (body_node.valid()) {
      if (tally::Node name = Find(body_node, "REPORTNAME"); name.valid()) {
        req.id = std::string(name.text());
        req.by_name = true;
      }
    }
  }
  return req;
}

}  // namespace korvane::tally_sim
