/*
 * Compares two JSON summaries of the books, Tally's and the cloud's, and turns their differences
 * into lines of text. CompareSummaries parses both, narrows them to one company if asked, and
 * passes them down through DiffSummaries to DiffCompany, which gives days, vouchers and masters a
 * wording of their own and leaves the rest to the generic Diff. They all append to one list, so
 * the order of the calls is the order of the lines. An empty list means that the books agree,
 * which Verdict puts into words. CompanySummary stands apart: it prints one company's entries with
 * the long lists reduced to their sizes.
 */
#include "books_compare.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace korvane::syncsetup {
namespace {

using JsonTree = nlohmann::json;

// Joins a key of ASCII letters, digits and underscores with a dot, unless it starts with a digit.
// Other keys are quoted in brackets, so a dot or a space in a company's name is not taken for a
// step of the path: under "companies", Main gives companies.Main and "Shop 2" gives
// companies["Shop 2"].
std::string Member(const std::string& path, const std::string& key) {
  bool plain =
      !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0]));
  // Read as unsigned because isalnum is undefined for negative values, which bytes of UTF-8 text
  // can be as plain char.
  for (unsigned char c : key) plain = plain && (std::isalnum(c) || c == '_');
  if (!plain) return path + "[" + JsonTree(key).dump() + "]";
  return path.empty() ? key : path + "." + key;
}

// `text` cut to `limit` bytes with "…".
std::string Cut(std::string text, size_t limit = 60) {
  if (text.size() <= limit) return text;
  // The "…" takes three bytes itself, so the result stays within `limit`, which must be at least
  // 3. With 60 the cut starts at 57; if byte 57 continues a character begun at 56, it moves back
  // to 56 and drops that character whole.
  size_t cut = limit - 3;  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut) + "…";
}

// A null pointer means that the side has no such value, and reads differently from a JSON null,
// shown as "null". Invalid UTF-8 is replaced, as dump would otherwise throw.
std::string Shown(const JsonTree* v) {
  if (v == nullptr) return "missing";
  return Cut(v->dump(-1, ' ', false, JsonTree::error_handler_t::replace));
}

// Walks both values together: objects over the keys of either side, arrays by index up to the
// longer one. Anything else, two different types included, gives one line unless equal. From an
// empty path, {"a":1} against {"a":1,"b":2} gives "b: tally missing, cloud 2".
void Diff(const std::string& path, const JsonTree* tally, const JsonTree* cloud,
          std::vector<std::string>& out) {
  if (tally != nullptr && cloud != nullptr && tally->is_object() &&
      cloud->is_object()) {
    // The set takes a key held by both sides once and sorts the keys, which keeps the order of the
    // lines the same from run to run.
    std::set<std::string> keys;
    for (const auto& [k, v] : tally->items()) keys.insert(k);
    for (const auto& [k, v] : cloud->items()) keys.insert(k);
    for (const std::string& k : keys) {
      auto t = tally->find(k), c = cloud->find(k);
      Diff(Member(path, k), t == tally->end() ? nullptr : &*t,
           c == cloud->end() ? nullptr : &*c, out);
    }
    return;
  }
  if (tally != nullptr && cloud != nullptr && tally->is_array() &&
      cloud->is_array()) {
    const size_t n = std::max(tally->size(), cloud->size());
    for (size_t i = 0; i < n; ++i) {
      Diff(path + "[" + std::to_string(i) + "]",
           i < tally->size() ? &(*tally)[i] : nullptr,
           i < cloud->size() ? &(*cloud)[i] : nullptr, out);
    }
    return;
  }
  // Numbers are compared by value, so 1 and 1.0 agree. A value that one side lacks never equals
  // one that is there, not even null.
  if (tally != nullptr && cloud != nullptr && *tally == *cloud) return;
  out.push_back(path + ": tally " + Shown(tally) + ", cloud " + Shown(cloud));
}

// At most this many differing vouchers, and as many masters and days, are
// listed per company; the rest are counted.
constexpr size_t kListed = 20;

// Gives null for a missing key and also for a value that is no object, so callers can look into
// values of unchecked type. The pointer leads into `obj` and is good only as long as that is
// unchanged.
const JsonTree* Find(const JsonTree& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// For names within a line, unlike Shown: strings come without quotes, a missing value is empty and
// nothing is cut.
std::string TextOf(const JsonTree* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump(-1, ' ', false, JsonTree::error_handler_t::replace);
}

// Collects one company's lines of one kind and counts those past the
// limit.
class Listing {
 public:
  Listing(std::string prefix, std::string what)
      : prefix_(std::move(prefix)), what_(std::move(what)) {}
  // Counts every line but keeps only the first kListed. After 25 calls 20 are kept, and MoveTo
  // adds a last line that speaks of 5 more.
  void Add(std::string line) {
    if (++count_ <= kListed) lines_.push_back(prefix_ + ": " + line);
  }
  size_t count() const { return count_; }
  // Moves the text out of the kept lines, so it is to be called once, after the last Add. The
  // count stays valid.
  void MoveTo(std::vector<std::string>& out) {
    for (std::string& l : lines_) out.push_back(std::move(l));
    if (count_ > kListed) {
      out.push_back(fmt::format("{}: {} more differing {}", prefix_,
                                count_ - kListed, what_));
    }
  }

 private:
  std::string prefix_, what_;
  std::vector<std::string> lines_;
  size_t count_ = 0;
};

// A voucher's lines as "[Cash DR 1180, Sales CR 1000]".
std::string LinesText(const JsonTree* lines) {
  std::string out = "[";
  if (lines != nullptr && lines->is_array()) {
    for (const JsonTree& l : *lines) {
      if (out.size() > 1) out += ", ";
      // A line is expected as four values: ledger name, ledger GUID, DR or CR, and amount. The
      // GUID is left out of the text, and a line of another shape is shown as it stands.
      if (!l.is_array() || l.size() != 4) {
        out += TextOf(&l);
        continue;
      }
      out += TextOf(&l[0]) + " " + TextOf(&l[2]) + " " + TextOf(&l[3]);
    }
  }
  return Cut(out + "]", 120);
}

// The fields in which two listed vouchers differ, or nothing.
std::string VoucherFields(const JsonTree& t, const JsonTree& c) {
  std::vector<std::string> fields;
  for (const char* key : {"date", "type", "number", "cancelled"}) {
    const JsonTree *a = Find(t, key), *b = Find(c, key);
    if (a != nullptr && b != nullptr && *a == *b) continue;
    fields.push_back(
        fmt::format("{}: tally {}, cloud {}", key, Shown(a), Shown(b)));
  }
  const JsonTree *a = Find(t, "lines"), *b = Find(c, "lines");
  if (a == nullptr || b == nullptr || *a != *b) {
    // Lines equal but for their ledger GUIDs: say which ledgers.
    bool guids_only = a != nullptr && b != nullptr && a->is_array() &&
                      b->is_array() && a->size() == b->size();
    std::vector<std::string> ledgers;
    // Works on copies: once y's GUID is written over x's, the two are equal only if nothing else
    // differed. ["Cash","g1","DR",1180] against ["Cash","g2","DR",1180] notes the ledger Cash and
    // goes on; a different amount clears guids_only and ends the loop.
    for (size_t i = 0; guids_only && i < a->size(); ++i) {
      JsonTree x = (*a)[i], y = (*b)[i];
      if (!x.is_array() || !y.is_array() || x.size() != 4 || y.size() != 4) {
        guids_only = false;
        break;
      }
      if (x[1] != y[1]) {
        ledgers.push_back(fmt::format("{} tally {}, cloud {}", TextOf(&x[0]),
                                      Shown(&x[1]), Shown(&y[1])));
      }
      x[1] = y[1];
      guids_only = x == y;
    }
    // Here at least one ledger was noted, since the lists differ and only in GUIDs. In the other
    // branch the ledgers noted before the loop ended are dropped, and the lines are shown in full.
    if (guids_only) {
      fields.push_back("ledger GUID: " +
                       fmt::format("{}", fmt::join(ledgers, "; ")));
    } else {
      fields.push_back(fmt::format("amount/lines: tally {}, cloud {}",
                                   LinesText(a), LinesText(b)));
    }
  }
  return fmt::format("{}", fmt::join(fields, "; "));
}

// "voucher GUID DATE TYPE NUMBER" from whichever side holds it.
std::string VoucherName(const std::string& guid, const JsonTree& v) {
  std::string name = "voucher " + guid;
  // Parts that the voucher lacks are passed over, leaving no gap in the name.
  for (const char* key : {"date", "type", "number"}) {
    std::string text = TextOf(Find(v, key));
    if (!text.empty()) name += " " + text;
  }
  return name;
}

void DiffVouchers(const std::string& prefix, const JsonTree& tally,
                  const JsonTree& cloud, std::vector<std::string>& out) {
  std::set<std::string> guids;
  for (const auto& [g, v] : tally.items()) guids.insert(g);
  for (const auto& [g, v] : cloud.items()) guids.insert(g);
  Listing listed(prefix, "vouchers");
  // Vouchers are paired by GUID alone, so one whose number changed is listed once with that field,
  // not as missing on both sides.
  for (const std::string& g : guids) {
    auto t = tally.find(g), c = cloud.find(g);
    // Each GUID came from at least one side. When one iterator is at its end the other is
    // therefore valid, which the dereferences below rely on.
    if (c == cloud.end()) {
      listed.Add(VoucherName(g, *t) + ": missing in the cloud");
    } else if (t == tally.end()) {
      listed.Add(VoucherName(g, *c) + ": missing in Tally");
    } else if (*t != *c) {
      listed.Add(VoucherName(g, *t) + ": " + VoucherFields(*t, *c));
    }
  }
  listed.MoveTo(out);
}

void DiffMasters(const std::string& prefix, const JsonTree& tally,
                 const JsonTree& cloud, std::vector<std::string>& out) {
  std::set<std::string> kinds;
  for (const auto& [k, v] : tally.items()) kinds.insert(k);
  for (const auto& [k, v] : cloud.items()) kinds.insert(k);
  // One listing serves all kinds of masters, so ledgers and stock items, for instance, share the
  // limit.
  Listing listed(prefix, "masters");
  // Takes the place of a kind that one side lacks or holds in another form, so that all the other
  // side's masters of that kind are listed as missing there. It must outlive the pointers set to
  // it in the loop.
  const JsonTree none = JsonTree::object();
  for (const std::string& kind : kinds) {
    const JsonTree* t = Find(tally, kind.c_str());
    const JsonTree* c = Find(cloud, kind.c_str());
    if (t == nullptr || !t->is_object()) t = &none;
    if (c == nullptr || !c->is_object()) c = &none;
    // "ledgers" -> "ledger", "stockItems" -> "stockItem".
    const std::string one =
        kind.ends_with('s') ? kind.substr(0, kind.size() - 1) : kind;
    std::set<std::string> guids;
    for (const auto& [g, v] : t->items()) guids.insert(g);
    for (const auto& [g, v] : c->items()) guids.insert(g);
    for (const std::string& g : guids) {
      auto a = t->find(g), b = c->find(g);
      // Tally's entry gives the name where there is one, else the cloud's; one of the two is sure
      // to exist.
      const JsonTree& known = a != t->end() ? *a : *b;
      const std::string name =
          fmt::format("{} {} {}", one, g, Shown(Find(known, "name")));
      if (b == c->end()) {
        listed.Add(name + ": missing in the cloud");
      } else if (a == t->end()) {
        listed.Add(name + ": missing in Tally");
      } else if (*a != *b) {
        std::vector<std::string> fields;
        for (const char* key : {"name", "parent"}) {
          const JsonTree *x = Find(*a, key), *y = Find(*b, key);
          if (x != nullptr && y != nullptr && *x == *y) continue;
          fields.push_back(
              fmt::format("{}: tally {}, cloud {}", key, Shown(x), Shown(y)));
        }
        listed.Add(name + ": " + fmt::format("{}", fmt::join(fields, "; ")));
      }
    }
  }
  listed.MoveTo(out);
}

// The days whose vouchers differ; gives whether any does.
bool DiffDays(const std::string& prefix, const JsonTree& tally,
              const JsonTree& cloud, std::vector<std::string>& out) {
  std::set<std::string> days;
  for (const auto& [d, v] : tally.items()) days.insert(d);
  for (const auto& [d, v] : cloud.items()) days.insert(d);
  Listing listed(prefix, "days");
  for (const std::string& d : days) {
    auto t = tally.find(d), c = cloud.find(d);
    const JsonTree* a = t == tally.end() ? nullptr : &*t;
    const JsonTree* b = c == cloud.end() ? nullptr : &*c;
    if (a != nullptr && b != nullptr && *a == *b) continue;
    // A day that one side lacks counts as 0 vouchers, as does one without a "count". If both sides
    // give 3, the numbers alone would not show why the day is listed, so the line ends in "digests
    // differ".
    auto count = [](const JsonTree* v) {
      const JsonTree* n = v == nullptr ? nullptr : Find(*v, "count");
      return n == nullptr ? std::string("0") : TextOf(n);
    };
    listed.Add(fmt::format("day {}: tally {} vouchers, cloud {}{}", d, count(a),
                           count(b),
                           count(a) == count(b) ? ", digests differ" : ""));
  }
  const bool differ = listed.count() > 0;
  listed.MoveTo(out);
  return differ;
}

// Lines for one company held by both sides: the totals field by field,
// then the differing days, the differing vouchers when both sides list
// them, and the differing masters.
void DiffCompany(const std::string& path, const JsonTree& tally,
                 const JsonTree& cloud, std::vector<std::string>& out) {
  // The order is fixed: the first index of `detail` follows it (0 days, 1 voucherList, 2 masters),
  // and the second is 0 for Tally and 1 for the cloud.
  static const char* const kDetailed[] = {"days", "voucherList", "masters"};
  // Copies, because the parts compared in detail are erased from them before Diff runs. The
  // pointers in `detail` lead into the originals and so stay valid.
  JsonTree t = tally, c = cloud;
  const JsonTree* detail[3][2];
  for (int i = 0; i < 3; ++i) {
    const char* key = kDetailed[i];
    detail[i][0] = Find(tally, key);
    detail[i][1] = Find(cloud, key);
    // After the loop the two pointers of a pair are both set or both null, which is why the code
    // below tests only the first.
    const bool both = detail[i][0] != nullptr && detail[i][1] != nullptr &&
                      detail[i][0]->is_object() && detail[i][1]->is_object();
    if (both) {
      t.erase(key);
      c.erase(key);
    } else if (i == 1) {
      // A list on one side only is a choice of the producer, not a
      // difference in the books.
      t.erase(key);
      c.erase(key);
      detail[i][0] = detail[i][1] = nullptr;
    } else {
      // Days or masters without an object on both sides stay in t and c, so Diff still reports
      // them if they differ.
      detail[i][0] = detail[i][1] = nullptr;
    }
  }
  Diff(path, &t, &c, out);
  bool days_differ = false;
  if (detail[0][0] != nullptr) {
    days_differ = DiffDays(path, *detail[0][0], *detail[0][1], out);
  }
  // With both lists at hand the vouchers are compared even when no day differs. The hint appears
  // only when a day does and a list is lacking.
  if (detail[1][0] != nullptr) {
    DiffVouchers(path, *detail[1][0], *detail[1][1], out);
  } else if (days_differ) {
    out.push_back(path +
                  ": the vouchers are not listed in both summaries; make "
                  "them with a voucher list (korvane-dev-cloud summary "
                  "--list-vouchers N) to see which differ");
  }
  if (detail[2][0] != nullptr) {
    DiffMasters(path, *detail[2][0], *detail[2][1], out);
  }
}

void DiffSummaries(const JsonTree& tally, const JsonTree& cloud,
                   std::vector<std::string>& out) {
  JsonTree t = tally, c = cloud;
  const JsonTree* tc = Find(tally, "companies");
  const JsonTree* cc = Find(cloud, "companies");
  // Companies can be paired by name only if both sides hold them as an object; otherwise the whole
  // documents go through Diff.
  if (tc == nullptr || cc == nullptr || !tc->is_object() || !cc->is_object()) {
    Diff("", &t, &c, out);
    return;
  }
  // Taken out of the copies so that Diff covers just the other top-level fields. tc and cc point
  // into the unchanged originals.
  t.erase("companies");
  c.erase("companies");
  Diff("", &t, &c, out);
  std::set<std::string> names;
  for (const auto& [n, v] : tc->items()) names.insert(n);
  for (const auto& [n, v] : cc->items()) names.insert(n);
  for (const std::string& n : names) {
    const std::string path = Member("companies", n);
    auto a = tc->find(n), b = cc->find(n);
    // A company that one side lacks goes to Diff instead, which gives a single line with "missing"
    // for that side.
    if (a != tc->end() && b != cc->end() && a->is_object() && b->is_object()) {
      DiffCompany(path, *a, *b, out);
    } else {
      Diff(path, a == tc->end() ? nullptr : &*a, b == cc->end() ? nullptr : &*b,
           out);
    }
  }
}

// The span and `company`'s entries of a summary.
template <typename J>
J OneCompany(const J& summary, const std::string& company) {
  // J is the plain JSON type for comparing and the ordered one for CompanySummary, which keeps the
  // keys in the order of the text. Top-level fields other than the span and the companies are
  // dropped.
  J out = J::object();
  for (const char* key : {"from", "to"}) {
    if (auto it = summary.find(key); it != summary.end()) out[key] = *it;
  }
  auto all = summary.find("companies");
  if (all != summary.end() && all->is_object()) {
    if (auto it = all->find(company); it != all->end()) {
      out["companies"][company] = *it;
    }
  }
  // Callers can rely on "companies" being there; it is empty when the summary does not hold the
  // company.
  if (!out.contains("companies")) out["companies"] = J::object();
  return out;
}

}  // namespace

Result<std::vector<std::string>> CompareSummaries(std::string_view tally,
                                                  std::string_view cloud,
                                                  std::string_view company) {
  // With exceptions turned off, broken input gives a discarded value, which is no object either,
  // so one test catches both bad JSON and JSON of another type.
  JsonTree t = JsonTree::parse(tally, nullptr, false);
  if (!t.is_object()) return Error("tally summary: not a JSON object");
  JsonTree c = JsonTree::parse(cloud, nullptr, false);
  if (!c.is_object()) return Error("cloud summary: not a JSON object");
  if (!company.empty()) {
    const std::string name(company);
    t = OneCompany(t, name);
    // Only Tally's summary has to hold the company. If the cloud's does not, that is a difference,
    // and DiffSummaries reports it as missing there.
    if (t["companies"].empty()) {
      return Error("tally summary: no company " + JsonTree(name).dump());
    }
    c = OneCompany(c, name);
  }
  std::vector<std::string> out;
  DiffSummaries(t, c, out);
  return out;
}

Result<std::string> CompanySummary(std::string_view summary,
                                   std::string_view company) {
  using Ordered = nlohmann::ordered_json;
  const Ordered s = Ordered::parse(summary, nullptr, false);
  if (!s.is_object()) return Error("summary: not a JSON object");
  // An unknown company is no error here: the result then has an empty "companies".
  Ordered one = OneCompany(s, std::string(company));
  // The lists run to thousands of lines; their sizes say enough here.
  for (auto& [name, books] : one["companies"].items()) {
    if (!books.is_object()) continue;
    // Each of these objects gives way to the number of its entries, so a voucherList of three
    // GUIDs is printed as 3.
    for (const char* key : {"days", "voucherList"}) {
      if (auto it = books.find(key); it != books.end() && it->is_object()) {
        *it = it->size();
      }
    }
    // Masters are grouped by kind, so the sizes go one level deeper and each kind keeps its own
    // count.
    if (auto it = books.find("masters"); it != books.end() && it->is_object()) {
      for (auto& [kind, masters] : it->items()) {
        if (masters.is_object()) masters = masters.size();
      }
    }
  }
  return one.dump(2, ' ', false, JsonTree::error_handler_t::replace) + "\n";
}

// The verdict is the last line, after the differences, so the outcome stands at the end however
// long the list is.
std::string Verdict(const std::vector<std::string>& differences) {
  if (differences.empty()) return "books agree: yes\n";
  std::string out;
  for (const std::string& d : differences) out += "  " + d + "\n";
  return out + "books agree: NO\n";
}

}  // namespace korvane::syncsetup
