/*
 * Feeds a file to libxml2's push parser piece by piece, either with callbacks that do nothing or
 * with the default tree-building ones and a hook on the end of each element. When the closing
 * element is a VOUCHER, the hook maps its subtree to a Voucher, gives that to the caller's sink
 * and frees the subtree before parsing goes on. The mapper reads text as views into the tree or
 * into its own buffers, so a voucher must be fully mapped before its nodes are freed or the next
 * one begins. Both readers share one loop for opening, feeding, error reporting and clean-up.
 */
#include "libxml2_readers.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/money.h"
#include "core/strings.h"
#include "tally/values.h"
#include "tally/vouchers_internal.h"

namespace korvane::bench {
namespace {

using tally::DrCr;
using tally::InventoryEntry;
using tally::LedgerEntry;
using tally::Voucher;

// Libxml2's names as the voucher reader sorts them. The first kSlotCount
// are collected into slots while a voucher's or a line's children are
// walked once; the others are looked for where they are needed.
enum XName : int16_t {
  // The values index kXNames and Slots::first, so a name added here needs its text at the same
  // position there.
  kGuid,
  kVoucherTypeName,
  kDate,
  kVoucherNumber,
  kNarration,
  kPartyLedgerName,
  kPartyName,
  kReference,
  kIsCancelled,
  kIsOptional,
  kAlterId,
  kBasicShippedBy,
  kShippedBy,
  kBasicFinalDestination,
  kFinalDestination,
  kBasicShipVesselNo,
  kShipVesselNo,
  kBasicShipDocumentNo,
  kShipDocumentNo,
  kIrnCancelled,
  kIrn,
  kIrnAckNo,
  kIrnAckDate,
  kIrnQrCode,
  // The four line lists must stay next to each other in this order: Fill turns them into an index
  // by subtracting kAllLedgerEntries, and Map reads the lists by number.
  kAllLedgerEntries,
  kLedgerEntries,
  kAllInventoryEntries,
  kInventoryEntries,
  kLedgerName,
  kAmount,
  kIsDeemedPositive,
  kStockItemName,
  kBatchAllocations,
  kGodownName,
  kBatchName,
  kActualQty,
  kBilledQty,
  kRate,
  kDiscount,
  kSlotCount,
  // Looked for where needed.
  kVoucher = kSlotCount,
  kName,
  kVchType,
  kCostCentreAllocations,
  kEwayBillDetails,
  kEwayBillNumber,
  kEwayBillNo,
  kXNameCount,
  // Negative, so it must be ruled out before a name is used as an index.
  kOther = -1,
};

// In the order of XName, and in capitals because Sort compares against the capitalised name. Two
// entries swapped would still compile and would send one field's text to the other.
constexpr std::array<std::string_view, kXNameCount> kXNames = {
    "GUID",
    "VOUCHERTYPENAME",
    "DATE",
    "VOUCHERNUMBER",
    "NARRATION",
    "PARTYLEDGERNAME",
    "PARTYNAME",
    "REFERENCE",
    "ISCANCELLED",
    "ISOPTIONAL",
    "ALTERID",
    "BASICSHIPPEDBY",
    "SHIPPEDBY",
    "BASICFINALDESTINATION",
    "FINALDESTINATION",
    "BASICSHIPVESSELNO",
    "SHIPVESSELNO",
    "BASICSHIPDOCUMENTNO",
    "SHIPDOCUMENTNO",
    "IRNCANCELLED",
    "IRN",
    "IRNACKNO",
    "IRNACKDATE",
    "IRNQRCODE",
    "ALLLEDGERENTRIES.LIST",
    "LEDGERENTRIES.LIST",
    "ALLINVENTORYENTRIES.LIST",
    "INVENTORYENTRIES.LIST",
    "LEDGERNAME",
    "AMOUNT",
    "ISDEEMEDPOSITIVE",
    "STOCKITEMNAME",
    "BATCHALLOCATIONS.LIST",
    "GODOWNNAME",
    "BATCHNAME",
    "ACTUALQTY",
    "BILLEDQTY",
    "RATE",
    "DISCOUNT",
    "VOUCHER",
    "NAME",
    "VCHTYPE",
    "COSTCENTREALLOCATIONS.LIST",
    "EWAYBILLDETAILS.LIST",
    "EWAYBILLNUMBER",
    "EWAYBILLNO"};

// A string_view must not be built from a null pointer, so null gives an empty view.
std::string_view View(const xmlChar* s) {
  return s == nullptr ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(s));
}

// Names by libxml2's pointer to them: the parser interns names in its
// dictionary, so each distinct name is sorted once. The tree reader drops
// namespace prefixes and compares in capitals, and so does this.
class XNames {
 public:
  // The key is the pointer, not the text, so the cache holds only for the one parser whose
  // dictionary owns the names. Unknown names are cached as kOther too and are not searched for
  // again.
  XName Of(const xmlChar* name) {
    if (const auto it = cache_.find(name); it != cache_.end()) {
      return it->second;
    }
    // Names outside the dictionary would grow the cache without end.
    if (cache_.size() > 4096) cache_.clear();
    return cache_[name] = Sort(View(name));
  }

 private:
  // libxml2 leaves an undeclared prefix in the element's name, so "UDF:REFERENCE" is cut after its
  // last colon and found as kReference.
  static XName Sort(std::string_view name) {
    if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    const std::string upper = ToUpperASCII(name);
    for (int i = 0; i < kXNameCount; ++i) {
      if (kXNames[i] == upper) return static_cast<XName>(i);
    }
    return kOther;
  }

  std::unordered_map<const xmlChar*, XName> cache_;
};

bool IsElement(const xmlNode* n) { return n->type == XML_ELEMENT_NODE; }

// Maps a VOUCHER element of libxml2's tree to a Voucher the way
// ParseVouchers maps the connector's tree.
class XVoucherMapper {
 public:
  // Empty when the voucher lacks a GUID or a type name.
  std::optional<Voucher> Map(xmlNode* v) {
    // Views handed out for the previous voucher may point into these strings, so they are dropped
    // only here, when that voucher is done with.
    texts_.clear();
    Slots s;
    Fill(v, s, true);
    const std::string_view guid = Text(s, kGuid);
    const std::string_view type =
        tally::firstNonEmpty({Text(s, kVoucherTypeName), Attr(v, kVchType)});
    // Decided before any line is read. The type may come from the VCHTYPE attribute alone, but the
    // GUID has to be a child element.
    if (guid.empty() || type.empty()) return std::nullopt;
    Voucher r;
    r.GUID = guid;
    r.VoucherTypeName = type;
    // A date that is missing or can't be read leaves a default Time and does not reject the
    // voucher.
    r.Date = tally::ParseDate(Text(s, kDate)).value_or(Time());
    r.VoucherNumber = Text(s, kVoucherNumber);
    r.Narration = Text(s, kNarration);
    r.PartyLedgerName =
        tally::firstNonEmpty({Text(s, kPartyLedgerName), Text(s, kPartyName)});
    r.Reference = Text(s, kReference);
    r.IsCancelled = tally::parseBool(Text(s, kIsCancelled));
    r.IsOptional = tally::parseBool(Text(s, kIsOptional));
    r.AlterID = tally::parseInt64(
        tally::firstNonEmpty({Text(s, kAlterId), Attr(v, kAlterId)}));
    r.ShippedBy =
        tally::firstNonEmpty({Text(s, kBasicShippedBy), Text(s, kShippedBy)});
    r.FinalDestination = tally::firstNonEmpty(
        {Text(s, kBasicFinalDestination), Text(s, kFinalDestination)});
    r.ShipVesselNo = tally::firstNonEmpty(
        {Text(s, kBasicShipVesselNo), Text(s, kShipVesselNo)});
    r.ShipDocumentNo = tally::firstNonEmpty(
        {Text(s, kBasicShipDocumentNo), Text(s, kShipDocumentNo)});
    EInvoice(v, s, r);

    AmountSum debit, credit;
    // The LEDGERENTRIES lines count only when there is no ALLLEDGERENTRIES element at all; the two
    // are never merged. Inventory lines below follow the same rule.
    for (xmlNode* line : !s.lists[0].empty() ? s.lists[0] : s.lists[1]) {
      // A line without a ledger name appends nothing, so back() would be the wrong entry, or none.
      if (!LedgerLine(line, r)) continue;
      const LedgerEntry& e = r.LedgerEntries.back();
      (e.Direction == DrCr::Debit ? debit : credit) += e.Amount;
    }
    // The larger side stands for the voucher: debits of 1180.50 against credits of 1000 give
    // 1180.50.
    r.Amount = std::max(debit.value(), credit.value());
    for (xmlNode* line : !s.lists[2].empty() ? s.lists[2] : s.lists[3]) {
      InventoryLine(line, r);
    }
    return r;
  }

  XNames& names() { return names_; }

 private:
  struct Slots {
    // Starts as all null, which Text takes to mean that the element is absent.
    std::array<xmlNode*, kSlotCount> first{};
    std::vector<xmlNode*> lists[4];  // kAllLedgerEntries .. kInventoryEntries
  };

  // Sorts the direct children in one pass. Of repeated elements the first keeps the slot, even if
  // it is empty; with `lists` set, repeated line elements are also gathered in document order,
  // INVENTORYENTRIES.LIST going to list 27 - 24 = 3.
  void Fill(xmlNode* n, Slots& s, bool lists) {
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (!IsElement(c)) continue;
      const XName t = names_.Of(c->name);
      if (t == kOther || t >= kSlotCount) continue;
      if (lists && t >= kAllLedgerEntries && t <= kInventoryEntries) {
        s.lists[t - kAllLedgerEntries].push_back(c);
      }
      if (s.first[t] == nullptr) s.first[t] = c;
    }
  }

  std::string_view Text(const Slots& s, XName t) {
    return s.first[t] == nullptr ? std::string_view() : Own(s.first[t]);
  }

  // The element's own character data: its text and CDATA children joined,
  // trimmed.
  std::string_view Own(const xmlNode* n) { return Joined(n->children, true); }

  // The text of the nodes from `first` on (of text nodes only when
  // `skip_elements`), trimmed; pieces are joined in a buffer that lives
  // until the next voucher.
  std::string_view Joined(const xmlNode* first, bool skip_elements) {
    // Counts the pieces first, so that text in a single node is returned as a view of that node
    // without copying.
    const xmlNode* only = nullptr;
    int pieces = 0;
    for (const xmlNode* c = first; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        only = c;
        ++pieces;
      } else if (!skip_elements) {
        break;
      }
    }
    if (pieces == 0) return {};
    if (pieces == 1) return TrimSpace(View(only->content));
    std::string& joined = texts_.emplace_back();
    for (const xmlNode* c = first; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        joined += View(c->content);
      }
    }
    // Trimmed only after joining, so the spaces between pieces survive: "Paid " and "in " give
    // "Paid in".
    return TrimSpace(joined);
  }

  // The trimmed value of the last attribute of that name.
  std::string_view Attr(const xmlNode* n, XName name) {
    // XML forbids repeating an attribute, but with prefixes and case ignored two different ones
    // can still sort to the same name; the later one wins.
    const xmlAttr* found = nullptr;
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      if (names_.Of(a->name) == name) found = a;
    }
    return found == nullptr ? std::string_view()
                            : Joined(found->children, false);
  }

  // The trimmed text of the first direct child of that name.
  std::string_view ChildText(const xmlNode* n, XName name) {
    // The first match decides even when its text is empty; a later sibling of the same name is not
    // tried.
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (IsElement(c) && names_.Of(c->name) == name) return Own(c);
    }
    return {};
  }

  // Calls `f` with each element of that name below `n`, in document order,
  // until it returns true.
  template <typename F>
  void FindBelow(const xmlNode* n, XName name, F&& f) {
    // Children are pushed last to first so that the first is popped first: for A holding B,
    // followed by C, the order is A, B, C. The element `n` itself is not offered, and an element
    // that `f` turns down still has its own children searched. The explicit stack keeps deep
    // nesting off the call stack.
    std::vector<const xmlNode*> stack;
    for (const xmlNode* c = n->last; c != nullptr; c = c->prev) {
      if (IsElement(c)) stack.push_back(c);
    }
    while (!stack.empty()) {
      const xmlNode* e = stack.back();
      stack.pop_back();
      if (names_.Of(e->name) == name && f(e)) return;
      for (const xmlNode* c = e->last; c != nullptr; c = c->prev) {
        if (IsElement(c)) stack.push_back(c);
      }
    }
  }

  void EInvoice(const xmlNode* v, const Slots& s, Voucher& r) {
    // A cancelled IRN leaves every e-invoice field unset, the e-way bill number included.
    if (tally::parseBool(Text(s, kIrnCancelled))) return;
    r.IRN = Text(s, kIrn);
    r.IRNAckNo = Text(s, kIrnAckNo);
    r.IRNQRCode = Text(s, kIrnQrCode);
    if (std::optional<Time> d = tally::ParseDate(Text(s, kIrnAckDate));
        d && !d->IsZero()) {
      r.IRNAckDate = d;
    }
    FindBelow(v, kEwayBillDetails, [&](const xmlNode* e) {
      const std::string_view no = tally::firstNonEmpty(
          {ChildText(e, kEwayBillNumber), ChildText(e, kEwayBillNo)});
      // An entry without a number doesn't end the search, so an empty first one gives way to a
      // later one, at whatever depth.
      if (no.empty()) return false;
      r.EWayBillNo = no;
      return true;
    });
  }

  // Appends one entry to the voucher and returns true, or returns false and leaves the voucher
  // unchanged when the line names no ledger.
  bool LedgerLine(xmlNode* line, Voucher& r) {
    Slots s;
    Fill(line, s, false);
    const std::string_view name = Text(s, kLedgerName);
    if (name.empty()) return false;
    // A missing or unreadable amount counts as 0, and the direction then comes from
    // ISDEEMEDPOSITIVE.
    const double a = tally::Amount(Text(s, kAmount)).value_or(0);
    const bool deemed_positive = tally::parseBool(Text(s, kIsDeemedPositive));
    LedgerEntry& e = r.LedgerEntries.emplace_back();
    e.LedgerName = name;
    // The sign outranks the flag: -1180.50 is a debit whatever ISDEEMEDPOSITIVE says, and only a
    // zero amount asks it. The sign then lives in Direction alone, since the amount is stored
    // without it.
    if (a < 0) {
      e.Direction = DrCr::Debit;
    } else if (a > 0) {
      e.Direction = DrCr::Credit;
    } else {
      e.Direction = deemed_positive ? DrCr::Debit : DrCr::Credit;
    }
    e.Amount = std::fabs(a);
    // Allocations may sit below other lists, so all depths are searched. The first one with a name
    // wins, its NAME attribute tried before its NAME child.
    FindBelow(line, kCostCentreAllocations, [&](const xmlNode* alloc) {
      const std::string_view cc =
          tally::firstNonEmpty({Attr(alloc, kName), ChildText(alloc, kName)});
      if (cc.empty()) return false;
      e.CostCentre = cc;
      return true;
    });
    return true;
  }

  // A line without a stock item is dropped. Inventory amounts play no part in the voucher's own
  // amount, which is already set from the ledger lines.
  void InventoryLine(xmlNode* line, Voucher& r) {
    Slots s;
    Fill(line, s, false);
    const std::string_view item = Text(s, kStockItemName);
    if (item.empty()) return;
    InventoryEntry& e = r.InventoryEntries.emplace_back();
    e.StockItemName = item;
    // Only the first batch is read; further batches of the line have no effect on the entry.
    const xmlNode* batch = s.first[kBatchAllocations];
    const std::string_view batch_godown =
        batch != nullptr ? ChildText(batch, kGodownName) : std::string_view();
    // The line's own godown comes first, the batch's only fills in for a missing one.
    e.Godown = tally::firstNonEmpty({Text(s, kGodownName), batch_godown});
    if (batch != nullptr) {
      e.BatchName = tally::batchDisplayName(ChildText(batch, kBatchName));
    }
    // The actual quantity is preferred, and the billed one stands in when the actual has no text.
    e.Quantity = std::fabs(tally::quantityOrZero(
        tally::firstNonEmpty({Text(s, kActualQty), Text(s, kBilledQty)})));
    // The unit has to go before the number is read, as in "50.00/Kg". Unlike quantity and amount,
    // the rate keeps its sign.
    e.Rate = tally::Amount(tally::stripUnit(Text(s, kRate))).value_or(0);
    e.Amount = std::fabs(tally::Amount(Text(s, kAmount)).value_or(0));
    e.DiscountPercent = tally::quantityPtr(Text(s, kDiscount));
    // Set only when a billed quantity could be read, so that an absent one stays distinct from
    // zero.
    if (std::optional<double> billed =
            tally::quantityPtr(Text(s, kBilledQty))) {
      e.BilledQuantity = std::fabs(*billed);
    }
  }

  XNames names_;
  // A deque, because adding a string at its end leaves the earlier ones in place; a vector could
  // move them and break the views already handed out.
  std::deque<std::string> texts_;  // Joined texts of the current voucher.
};

// What the candidate's end-of-element hook needs; the parser context's
// _private points to it.
struct PushState {
  XVoucherMapper mapper;
  // Borrowed from the caller: it must be set before parsing starts and outlive it, as the hook
  // uses it without a null check.
  const std::function<void(Voucher&&)>* sink = nullptr;
};

// Unlinking comes first because xmlFreeNode frees the node and its children but leaves the
// parent's and siblings' pointers to it as they were.
void FreeNode(xmlNode* n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

// Runs for every element that ends, and lets libxml2 finish its own work before touching the tree.
void OnPushElementEnd(void* ctx, const xmlChar* localname,
                      const xmlChar* prefix, const xmlChar* uri) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  // Taken before the default handler runs, since that pops the node and makes its parent the
  // current one.
  xmlNode* closing = ctxt->node;
  xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  auto* state = static_cast<PushState*>(ctxt->_private);
  if (closing == nullptr ||
      state->mapper.names().Of(closing->name) != kVoucher) {
    return;
  }
  // A voucher the mapper rejects skips the sink but is freed below all the same.
  if (std::optional<Voucher> v = state->mapper.Map(closing)) {
    (*state->sink)(std::move(*v));
  }
  xmlNode* parent = closing->parent;
  FreeNode(closing);
  // The text between vouchers goes too: it would grow with the answer, and
  // libxml2 appends the next text to a last text child in place, which
  // must not be one it no longer tracks.
  if (parent == nullptr) return;
  for (xmlNode* c = parent->children; c != nullptr;) {
    // Read before `c` may be freed.
    xmlNode* next = c->next;
    if (!IsElement(c)) FreeNode(c);
    c = next;
  }
}

// Keeps libxml2 from printing errors to stderr. The context still records the error, and PushFile
// reads it from there.
void IgnoreError(void*, xmlErrorPtr) {}
void IgnoreStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int,
                 const xmlChar**, int, int, const xmlChar**) {}
void IgnoreEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void IgnoreText(void*, const xmlChar*, int) {}

// Feeds the file to a push parser made with `sax` in `piece`-byte pieces
// and ends the document; `setup` sees the context before the first piece.
Result<size_t> PushFile(const std::string& path, xmlSAXHandler* sax,
                        size_t piece,
                        const std::function<void(xmlParserCtxtPtr)>& setup) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Errorf("open {}: {}", path, std::strerror(errno));
  // With no user data given, libxml2 passes the parser context itself to the callbacks, which
  // OnPushElementEnd and the default SAX2 handlers rely on.
  xmlParserCtxtPtr ctxt =
      xmlCreatePushParserCtxt(sax, nullptr, nullptr, 0, path.c_str());
  if (ctxt == nullptr) {
    std::fclose(f);
    return Errorf("libxml2: no parser context");
  }
  // Lifts libxml2's built-in limits on text size and nesting depth.
  xmlCtxtUseOptions(ctxt, XML_PARSE_HUGE);
  setup(ctxt);
  std::vector<char> buffer(piece);
  size_t bytes = 0;
  bool ok = true;
  for (size_t n; ok && (n = std::fread(buffer.data(), 1, piece, f)) > 0;) {
    bytes += n;
    xmlParseChunk(ctxt, buffer.data(), static_cast<int>(n), 0);
    // Cleared by a fatal error, which ends the reading early; vouchers already given to the sink
    // are not taken back. An undeclared namespace prefix is not fatal and leaves it set.
    ok = ctxt->wellFormed != 0;
  }
  std::fclose(f);
  if (ok) {
    // The closing call is what reveals a document that stops short, such as one with elements
    // still open.
    xmlParseChunk(ctxt, nullptr, 0, 1);
    ok = ctxt->wellFormed != 0;
  }
  Result<size_t> out = bytes;
  if (!ok) {
    // The error belongs to the context, so its text is formatted before the context is freed.
    // libxml2 ends its messages with a newline, hence the trim.
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    out = Errorf("libxml2: line {}: {}", e != nullptr ? e->line : 0,
                 TrimSpace(e != nullptr ? e->message : "not well formed"));
  }
  // Freeing the context does not free the document it built.
  if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  return out;
}

}  // namespace

Result<size_t> Libxml2SaxScan(const std::string& path, size_t piece) {
  xmlSAXHandler sax{};
  // Without this mark libxml2 would ignore the namespace-aware callbacks and serror.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = IgnoreStart;
  sax.endElementNs = IgnoreEnd;
  sax.characters = IgnoreText;
  sax.ignorableWhitespace = IgnoreText;
  sax.cdataBlock = IgnoreText;
  sax.serror = IgnoreError;
  return PushFile(path, &sax, piece, [](xmlParserCtxtPtr) {});
}

Result<size_t> Libxml2PushVouchers(const std::string& path,
                                   const std::function<void(Voucher&&)>& sink,
                                   size_t piece) {
  xmlSAXHandler sax{};
  xmlSAXVersion(&sax, 2);
  // Must follow xmlSAXVersion, which fills in the whole handler table and would overwrite the
  // hook.
  sax.endElementNs = OnPushElementEnd;
  sax.serror = IgnoreError;
  PushState state;
  state.sink = &sink;
  // `state` lives on this stack frame, which is enough because PushFile frees the context before
  // it returns.
  return PushFile(path, &sax, piece,
                  [&](xmlParserCtxtPtr ctxt) { ctxt->_private = &state; });
}

}  // namespace korvane::bench
