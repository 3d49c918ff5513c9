/*
 * Turns the XML text of Tally answers into lists of records, makes identifiers for masters that
 * carry none, and cuts lists of AlterIDs into ranges. The record parsers each hand a lambda to
 * ParseMasters, which owns the parsed document, finds the elements, drops nameless ones and looks
 * for a refusal when no record is left. ParseAlterIDPass scans for itself, and the positive ids it
 * collects are the kind of input PlanAlterIDChunks needs. Synthetic GUIDs are built on NameKey, so
 * a change to the lower-casing also changes the identifiers derived from names. No state is kept
 * between calls.
 */
#include "tally/masters.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/strings.h"
#include "core/utf8.h"
#include "crypto/sha256.h"
#include "tally/masters_internal.h"
#include "tally/values.h"

namespace korvane::tally {
namespace {

// Lower case of one rune for the scripts company and master names are
// written in (Latin, Greek, Cyrillic); other runes are kept.
char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // Capitals here lie 32 below their small letters; 0xd7 is the multiplication sign and has no
  // case.
  if ((r >= 0xc0 && r <= 0xde && r != 0xd7)) return r + 32;
  if (r >= 0x100 && r <= 0x17f) {
    if (r == 0x130) return 'i';  // İ
    // Elsewhere in this block an even code is the capital and the next odd one its small letter
    // (0x100 gives 0x101). In these two ranges it is the other way round: 0x139 gives 0x13a.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17e)) {
      return (r % 2 == 1) ? r + 1 : r;
    }
    // The small letter, 0xff, lies outside this block; the even rule below would give 0x179,
    // another capital.
    if (r == 0x178) return 0xff;
    if (r == 0x138 || r == 0x149 || r == 0x17f) return r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3ab && r != 0x3a2) return r + 32;
  if (r >= 0x410 && r <= 0x42f) return r + 32;
  // This row of Cyrillic capitals has its small letters 80 further on, not 32: 0x401 gives 0x451.
  if (r >= 0x400 && r <= 0x40f) return r + 80;
  return r;
}

// Lower-cases rune by rune. The result can differ in byte length from the input, as 0x130 takes
// two bytes in UTF-8 and its replacement one.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      // Copy just the one bad byte and try again at the next, so that a valid rune right after it
      // is still decoded.
      out += s[i];
      ++i;
      continue;
    }
    AppendRune(out, LowerRune(d.rune));
    i += d.size;
  }
  return out;
}

// The name of a master element, or empty.
std::string_view NameOf(const Node& n, NameId name_id) {
  // The attribute goes before the child element when both are filled.
  return firstNonEmpty({n.attr(name_id), n.childText(name_id)});
}

// Returns an owned copy, which the records need because they outlive the document the text was
// read from.
std::string Str(std::string_view s) { return std::string(TrimSpace(s)); }

// Reads every named element of `element` into a record with `read`.
template <typename T, typename F>
Result<std::vector<T>> ParseMasters(std::string answer,
                                    std::string_view element, F read) {
  // The document must live until the loop is done: the nodes and names handed to `read` refer to
  // it, so `read` has to copy what it keeps.
  Result<Document> doc = parseXML(std::move(answer));
  if (!doc) return doc.error();
  const NameId name_id = doc->Lookup("NAME");
  std::vector<T> out;
  for (const Node& n : doc->root().descendants(element)) {
    const std::string_view name = NameOf(n, name_id);
    if (name.empty()) continue;
    out.push_back(read(n, name));
  }
  // Asked only when no record came out, since an error message next to real objects does not make
  // the answer a refusal. With no message either, the empty list is a valid result.
  if (out.empty()) {
    if (std::optional<Error> refused = RefusalOf(doc->root())) {
      return *refused;
    }
  }
  return out;
}

// An entry of HSNDETAILS.LIST / GSTDETAILS.LIST that applies now: future
// entries are skipped, an undated one counts as dated at the zero time, the
// first wins and only a strictly later date replaces it.
struct Chooser {
  // Held by reference, so the caller's time must outlive the chooser.
  const Time& now;
  Node chosen;
  Time chosen_date;

  void Consider(const Node& entry) {
    Time date;  // The zero time.
    if (std::optional<Time> d = ParseDate(entry.childText("APPLICABLEFROM"))) {
      // An entry dated exactly `now` already applies. A date that ParseDate can't read is handled
      // like a missing one.
      if (d->unix_seconds > now.unix_seconds) return;
      date = *d;
    }
    if (!chosen.valid() || date.unix_seconds > chosen_date.unix_seconds) {
      chosen = entry;
      chosen_date = date;
    }
  }
};

}  // namespace

std::optional<Error> RefusalOf(const Node& root) {
  for (std::string_view tag : {"LINEERROR", "ERRORMSG"}) {
    // The loop returns on its first element, so the first LINEERROR in the answer is reported, and
    // an ERRORMSG only when there is no LINEERROR.
    for (const Node& n : root.descendantsOutsideCMPINFO(tag)) {
      return RefusalError(tag, n.text());
    }
  }
  return std::nullopt;
}

Error RefusalError(std::string_view tag, std::string_view text) {
  return Error(
      fmt::format("tally refused the request: {}", text.empty() ? tag : text),
      kTallyRefused);
}

std::string NameKey(std::string_view name) { return ToLower(TrimSpace(name)); }

std::string SyntheticGUID(std::string_view kind, std::string_view name) {
  const std::string s = fmt::format("kvc:{}:{}", kind, NameKey(name));
  // The limit counts bytes, not letters: with kind "ledger" the prefix takes 11, which leaves 53
  // for the name.
  if (s.size() <= 64) return s;
  // The digest covers the whole string, kind and normalized name included, so spellings that
  // differ only in case or outer spaces still share one identifier.
  return fmt::format("kvc:{}:{}", kind, crypto::Sha256Hex(s).substr(0, 24));
}

// Only the prefix is tested, so it must stay the same as the one SyntheticGUID writes.
bool IsSyntheticGUID(std::string_view guid) { return guid.starts_with("kvc:"); }

std::string orSynthetic(std::string_view guid, std::string_view kind,
                        std::string_view name) {
  const std::string_view g = TrimSpace(guid);
  return g.empty() ? SyntheticGUID(kind, name) : std::string(g);
}

// Takes the first registration entry that has a number, in the order the answer lists them; dates
// play no part.
std::string gstinFromRegDetails(const Node& ledger) {
  for (const Node& d : ledger.descendants("LEDGSTREGDETAILS.LIST")) {
    const std::string_view g =
        firstNonEmpty({d.childText("GSTIN"), d.childText("PARTYGSTIN")});
    if (!g.empty()) return std::string(g);
  }
  return {};
}

// One chooser runs over both lists, so the latest entry wins whichever list holds it.
// HSNDETAILS.LIST goes first and therefore wins when dates are equal.
std::string hsnFromDetails(const Node& item, const Time& now) {
  Chooser chooser{now, Node(), Time()};
  for (std::string_view list : {"HSNDETAILS.LIST", "GSTDETAILS.LIST"}) {
    for (const Node& entry : item.descendants(list)) {
      // Skipped before the chooser sees it; otherwise a newer entry without a code would hide an
      // older one that has it.
      if (entry.childText("HSNCODE").empty()) continue;
      chooser.Consider(entry);
    }
  }
  return chooser.chosen.valid() ? Str(chooser.chosen.childText("HSNCODE"))
                                : std::string();
}

std::optional<double> gstRateFromDetails(const Node& item, const Time& now) {
  Chooser chooser{now, Node(), Time()};
  for (const Node& entry : item.descendants("GSTDETAILS.LIST")) {
    // Unlike in hsnFromDetails, entries are not filtered first: the latest one that applies
    // decides even if it holds no usable rate, and the result is then empty.
    chooser.Consider(entry);
  }
  if (!chooser.chosen.valid()) return std::nullopt;
  std::map<std::string, double> rates;
  for (const Node& r : chooser.chosen.descendants("RATEDETAILS.LIST")) {
    const std::string head =
        ToUpperASCII(TrimSpace(r.childText("GSTRATEDUTYHEAD")));
    const std::optional<double> rate =
        Amount(TrimSpace(r.childText("GSTRATE")));
    if (!rate || *rate <= 0) continue;
    // A new head starts at 0. When a head occurs more than once in the entry, the highest rate is
    // kept, not the sum.
    double& kept = rates[head];
    kept = std::max(kept, *rate);
  }
  auto rate_of = [&](const char* head) {
    auto it = rates.find(head);
    return it == rates.end() ? 0.0 : it->second;
  };
  // IGST stands for the whole rate, so it is not added to the others: IGST 18 with CGST 9 gives
  // 18, not 27.
  if (rate_of("IGST") > 0) return rate_of("IGST");
  // The state half can come under any of three heads, so only the largest counts: CGST 9,
  // SGST/UTGST 9 and UTGST 4 give 18. Other heads, such as Cess, are left out.
  const double sum =
      rate_of("CGST") +
      std::max({rate_of("SGST"), rate_of("UTGST"), rate_of("SGST/UTGST")});
  if (sum > 0) return sum;
  return std::nullopt;
}

Result<std::vector<Company>> ParseCompanies(std::string answer) {
  return ParseMasters<Company>(
      std::move(answer), "COMPANY", [](const Node& n, std::string_view name) {
        // The values are matched to Company's fields by position. All but the last are strings, so
        // a swapped pair would still compile.
        return Company{
            Str(name),
            Str(n.childText("GSTREGISTRATIONNUMBER")),
            Str(n.childText("PRIORSTATENAME")),
            Str(n.childText("BOOKSFROM")),
            Str(n.childText("GUID")),
            std::max<int64_t>(parseInt64(n.childText("ALTVCHID")), 0)};
      });
}

Result<std::vector<Ledger>> ParseLedgers(std::string answer) {
  return ParseMasters<Ledger>(
      std::move(answer), "LEDGER", [](const Node& n, std::string_view name) {
        Ledger l;
        l.GUID = orSynthetic(n.childText("GUID"), "ledger", name);
        l.Name = Str(name);
        l.Parent = Str(n.childText("PARENT"));
        l.Gstin = Str(
            firstNonEmpty({n.childText("GSTIN"), n.childText("PARTYGSTIN")}));
        // Tried only when the ledger's own number is empty, so a direct GSTIN or PARTYGSTIN takes
        // precedence.
        if (l.Gstin.empty()) l.Gstin = gstinFromRegDetails(n);
        l.State = Str(n.childText("PRIORSTATENAME"));
        l.Pincode = Str(n.childText("PINCODE"));
        for (const Node& a : n.descendants("ADDRESS")) {
          const std::string_view line = TrimSpace(a.text());
          if (line.empty()) continue;
          // The separator goes in before each line but the first, so skipped blank lines leave no
          // empty rows and no newline ends the text.
          if (!l.Address.empty()) l.Address += '\n';
          l.Address += line;
        }
        l.ContactPerson = Str(n.childText("LEDGERCONTACT"));
        l.Phone = Str(firstNonEmpty(
            {n.childText("LEDGERMOBILE"), n.childText("LEDGERPHONE")}));
        l.Email = Str(n.childText("EMAIL"));
        l.Pan = Str(n.childText("INCOMETAXNUMBER"));
        l.OpeningBalance = Amount(n.childText("OPENINGBALANCE"));
        l.ClosingBalance = Amount(n.childText("CLOSINGBALANCE"));
        return l;
      });
}

Result<std::vector<Group>> ParseGroups(std::string answer) {
  return ParseMasters<Group>(
      std::move(answer), "GROUP", [](const Node& n, std::string_view name) {
        return Group{orSynthetic(n.childText("GUID"), "group", name), Str(name),
                     Str(n.childText("PARENT"))};
      });
}

Result<std::vector<VoucherType>> ParseVoucherTypes(std::string answer) {
  return ParseMasters<VoucherType>(
      std::move(answer), "VOUCHERTYPE",
      [](const Node& n, std::string_view name) {
        return VoucherType{
            orSynthetic(n.childText("GUID"), "vouchertype", name), Str(name),
            Str(n.childText("PARENT"))};
      });
}

Result<std::vector<CostCentre>> ParseCostCentres(std::string answer) {
  return ParseMasters<CostCentre>(
      std::move(answer), "COSTCENTRE",
      [](const Node& n, std::string_view name) {
        return CostCentre{orSynthetic(n.childText("GUID"), "costcentre", name),
                          Str(name), Str(n.childText("PARENT")),
                          Str(n.childText("CATEGORY"))};
      });
}

Result<std::vector<StockItem>> ParseStockItems(std::string answer) {
  // Read once, so that all items of the answer are judged against the same moment.
  const Time now = Time::Now();
  return ParseMasters<StockItem>(
      std::move(answer), "STOCKITEM",
      [&now](const Node& n, std::string_view name) {
        StockItem s;
        s.GUID = orSynthetic(n.childText("GUID"), "stockitem", name);
        s.Name = Str(name);
        s.Parent = Str(n.childText("PARENT"));
        s.Unit = Str(n.childText("BASEUNITS"));
        s.HsnCode = hsnFromDetails(n, now);
        if (s.HsnCode.empty()) s.HsnCode = Str(n.childText("HSNCODE"));
        s.GstRate = gstRateFromDetails(n, now);
        // This fallback can yield 0, which gstRateFromDetails never returns, so a plain GSTRATE of
        // 0 stays apart from no rate.
        if (!s.GstRate) s.GstRate = Amount(n.childText("GSTRATE"));
        // For a stock item CLOSINGBALANCE holds a quantity with its unit, such as "12.5 Nos",
        // while for a ledger it is an amount.
        s.ClosingQty = quantityPtr(n.childText("CLOSINGBALANCE"));
        s.ClosingValue = Amount(n.childText("CLOSINGVALUE"));
        s.OpeningValue = Amount(n.childText("OPENINGVALUE"));
        s.ClosingRate = quantityPtr(n.childText("CLOSINGRATE"));
        return s;
      });
}

// Counts each matching element, with or without a name, and collects the usable ids in answer
// order.
Result<AlterIDPassResult> ParseAlterIDPass(std::string answer,
                                           std::string_view element) {
  Result<Document> doc = parseXML(std::move(answer));
  if (!doc) return doc.error();
  AlterIDPassResult out;
  const NameId alter = doc->Lookup("ALTERID");
  for (const Node& n : doc->root().descendants(element)) {
    ++out.seen;
    const std::string_view text =
        firstNonEmpty({n.childText(alter), n.attr(alter)});
    if (const int64_t id = parseInt64(text); id > 0) out.ids.push_back(id);
  }
  // Tests `seen`, not `ids`: objects without a usable id still show that the request was answered.
  if (out.seen == 0) {
    if (std::optional<Error> refused = RefusalOf(doc->root())) return *refused;
  }
  return out;
}

// Sorts a copy and cuts it greedily. The ids should be above 0, because a bound of 0 means no
// bound. Ids 1, 3, 5, 9, 9, 9, 12 with size 2 give {0, 3, 2}, {3, 9, 4} and {9, 0, 1}.
std::vector<AlterIDChunk> PlanAlterIDChunks(std::span<const int64_t> ids,
                                            int64_t size) {
  // Still one chunk, open on both sides, so the result is never empty.
  if (ids.empty()) return {AlterIDChunk{0, 0, 0}};
  const int64_t total = static_cast<int64_t>(ids.size());
  if (size < 1) return {AlterIDChunk{0, 0, total}};
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<AlterIDChunk> chunks;
  int64_t start = 0, lower = 0;
  for (;;) {
    // size may be huge; compare without overflowing.
    if (size >= total - start) break;
    int64_t end = start + size;
    // The chunk grows past `size` while the next id equals its last one. Lo is exclusive, so the
    // next chunk would miss equal ids left behind.
    const int64_t boundary = sorted[end - 1];
    while (end < total && sorted[end] == boundary) ++end;
    // The run of equal ids reached the end; the rest goes into the open chunk below.
    if (end >= total) break;
    chunks.push_back(AlterIDChunk{lower, boundary, end - start});
    lower = boundary;
    start = end;
  }
  // Hi stays 0 so that masters with ids above the highest one listed also fall into a chunk.
  chunks.push_back(AlterIDChunk{lower, 0, total - start});
  return chunks;
}

}  // namespace korvane::tally
