/*
 * Turns Tally's voucher XML into Voucher records, from a whole document through ParseVouchers or
 * piece by piece through VoucherStream. On both paths a VoucherReader finds the VOUCHER elements,
 * Fill sorts the children of each into slots, and Read builds the record with its ledger and
 * inventory lines. The stream feeds raw text to a FragmentReader, which calls OnFragment, and that
 * hands the vouchers to the sink. Refusal texts are gathered along the way, end the handing over
 * and come out as the error of Finish, so a caller must call Finish to learn of them.
 */
#include "tally/vouchers.h"

#include <array>
#include <cmath>
#include <string>

#include "core/money.h"
#include "tally/masters.h"
#include "tally/values.h"
#include "tally/vouchers_internal.h"

namespace korvane::tally {
namespace {

// The tags read from vouchers and their lines. Voucher answers run to
// hundreds of megabytes, so each element's children are walked once and
// sorted into these slots instead of searching the children per field.
enum Tag : int {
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
  // These four list tags must stay together and in this order: Fill tests them as a range and uses
  // the distance from kAllLedgerEntries as the index into Slots::lists.
  kAllLedgerEntries,
  kLedgerEntries,
  kAllInventoryEntries,
  kInventoryEntries,
  // Lines.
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
  // Must stay last, as it sizes the name table and the slots.
  kTagCount
};

// Indexed by Tag, so the order must match the enum exactly. The compiler rejects too many names,
// but a missing or swapped one compiles and fills the wrong slot.
constexpr std::array<std::string_view, kTagCount> kTagNames = {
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
    "DISCOUNT"};

}  // namespace

// Reads vouchers from a tree. Over a FragmentReader's Document, whose names
// grow as the answer goes on, Refresh looks the names up again when new
// ones came.
class VoucherReader {
 public:
  // Keeps a reference, so the Document must outlive the reader.
  explicit VoucherReader(const Document& doc) : doc_(doc) { Refresh(); }

  void Refresh() {
    // Comparing counts is enough because names are only ever added. It makes Refresh cheap to call
    // before every fragment.
    if (doc_.name_count() == names_seen_) return;
    names_seen_ = doc_.name_count();
    const Document& doc = doc_;
    slot_of_.assign(256, -1);
    for (int t = 0; t < kTagCount; ++t) {
      const NameId id = doc.Lookup(kTagNames[t]);
      // The name has not occurred in the document so far; a later Refresh finds it once it has.
      if (id == kNoName) continue;
      if (id >= slot_of_.size()) slot_of_.resize(id + 1, -1);
      slot_of_[id] = static_cast<int16_t>(t);
    }
    voucher_ = doc.Lookup("VOUCHER");
    name_ = doc.Lookup("NAME");
    vchtype_ = doc.Lookup("VCHTYPE");
    alterid_ = doc.Lookup("ALTERID");
    cost_alloc_ = doc.Lookup("COSTCENTREALLOCATIONS.LIST");
    eway_ = doc.Lookup("EWAYBILLDETAILS.LIST");
    eway_number_ = doc.Lookup("EWAYBILLNUMBER");
    eway_no_ = doc.Lookup("EWAYBILLNO");
  }

  // Every VOUCHER with a GUID and a type, in document order.
  void ReadAll(std::vector<Voucher>& out) const {
    // Appends to out and does not clear it; a caller that reuses the vector must empty it first.
    for (const Node& v : doc_.root().descendants(voucher_)) Read(v, out);
  }

  Result<std::vector<Voucher>> Run() const {
    std::vector<Voucher> out;
    ReadAll(out);
    // A refusal is looked for only when no voucher was read. No vouchers and no refusal is a
    // success with an empty list.
    if (out.empty()) {
      if (std::optional<Error> refused = RefusalOf(doc_.root())) {
        return *refused;
      }
    }
    return out;
  }

 private:
  // The first direct child of each known tag, and the children of the
  // list tags in order.
  struct Slots {
    std::array<Node, kTagCount> first{};
    std::vector<Node> lists[4];  // kAllLedgerEntries .. kInventoryEntries

    std::string_view Text(Tag t) const {
      return first[t].valid() ? first[t].text() : std::string_view();
    }
  };

  void Fill(const Node& n, Slots& s, bool lists) const {
    n.ForEachChild([&](Node c) {
      const NameId id = c.name_id();
      // A child whose name is not in kTagNames is skipped, whether its id lies past the table or
      // maps to -1.
      if (id >= slot_of_.size() || slot_of_[id] < 0) return;
      const int t = slot_of_[id];
      if (lists && t >= kAllLedgerEntries && t <= kInventoryEntries) {
        s.lists[t - kAllLedgerEntries].push_back(c);
      }
      // The first child of a name wins; later ones with the same tag do not overwrite it.
      if (!s.first[t].valid()) s.first[t] = c;
    });
  }

  void Read(const Node& v, std::vector<Voucher>& out) const {
    Slots s;
    Fill(v, s, true);
    const std::string_view guid = s.Text(kGuid);
    const std::string_view type =
        firstNonEmpty({s.Text(kVoucherTypeName), v.attr(vchtype_)});
    // Checked before emplace_back, so a skipped voucher leaves no half-filled record in out.
    if (guid.empty() || type.empty()) return;
    Voucher& r = out.emplace_back();
    r.GUID = guid;
    r.VoucherTypeName = type;
    // An unreadable or absent date becomes a default Time; the voucher is still kept.
    r.Date = ParseDate(s.Text(kDate)).value_or(Time());
    r.VoucherNumber = s.Text(kVoucherNumber);
    r.Narration = s.Text(kNarration);
    r.PartyLedgerName =
        firstNonEmpty({s.Text(kPartyLedgerName), s.Text(kPartyName)});
    r.Reference = s.Text(kReference);
    r.IsCancelled = parseBool(s.Text(kIsCancelled));
    r.IsOptional = parseBool(s.Text(kIsOptional));
    r.AlterID = parseInt64(firstNonEmpty({s.Text(kAlterId), v.attr(alterid_)}));
    r.ShippedBy = firstNonEmpty({s.Text(kBasicShippedBy), s.Text(kShippedBy)});
    r.FinalDestination = firstNonEmpty(
        {s.Text(kBasicFinalDestination), s.Text(kFinalDestination)});
    r.ShipVesselNo =
        firstNonEmpty({s.Text(kBasicShipVesselNo), s.Text(kShipVesselNo)});
    r.ShipDocumentNo =
        firstNonEmpty({s.Text(kBasicShipDocumentNo), s.Text(kShipDocumentNo)});
    EInvoice(v, s, r);

    // One list or the other is used, never both together, so a voucher that carries its lines
    // under both tags is not counted twice.
    const std::vector<Node>& ledger_lines =
        !s.lists[0].empty() ? s.lists[0] : s.lists[1];
    AmountSum debit, credit;
    for (const Node& line : ledger_lines) {
      // A line without a ledger name adds no entry, so back() would be the previous line's entry
      // or, in an empty vector, undefined.
      if (!LedgerLine(line, r)) continue;
      const LedgerEntry& e = r.LedgerEntries.back();
      (e.Direction == DrCr::Debit ? debit : credit) += e.Amount;
    }
    // The larger side is the voucher's amount: debit 118 against credits of 100 and 18 gives 118,
    // and it still does if the line of 18 is absent.
    r.Amount = std::max(debit.value(), credit.value());
    const std::vector<Node>& inventory_lines =
        !s.lists[2].empty() ? s.lists[2] : s.lists[3];
    for (const Node& line : inventory_lines) InventoryLine(line, r);
  }

  void EInvoice(const Node& v, const Slots& s, Voucher& r) const {
    // A cancelled e-invoice is not reported.
    if (parseBool(s.Text(kIrnCancelled))) return;
    r.IRN = s.Text(kIrn);
    r.IRNAckNo = s.Text(kIrnAckNo);
    r.IRNQRCode = s.Text(kIrnQrCode);
    if (std::optional<Time> d = ParseDate(s.Text(kIrnAckDate));
        d && !d->IsZero()) {
      r.IRNAckDate = d;
    }
    // Takes the first detail that has a number, under either tag; details without one are passed
    // over.
    for (const Node& e : v.descendants(eway_)) {
      const std::string_view no =
          firstNonEmpty({e.childText(eway_number_), e.childText(eway_no_)});
      if (!no.empty()) {
        r.EWayBillNo = no;
        break;
      }
    }
  }

  bool LedgerLine(const Node& line, Voucher& r) const {
    Slots s;
    Fill(line, s, false);
    const std::string_view name = s.Text(kLedgerName);
    if (name.empty()) return false;
    // An absent or unreadable amount counts as 0, so the line is kept and its direction comes from
    // the ISDEEMEDPOSITIVE flag below.
    const double a = Amount(s.Text(kAmount)).value_or(0);
    const bool deemed_positive = parseBool(s.Text(kIsDeemedPositive));
    LedgerEntry& e = r.LedgerEntries.emplace_back();
    e.LedgerName = name;
    // Tally writes debits negative.
    if (a < 0) {
      e.Direction = DrCr::Debit;
    } else if (a > 0) {
      e.Direction = DrCr::Credit;
    } else {
      e.Direction = deemed_positive ? DrCr::Debit : DrCr::Credit;
    }
    // Direction now carries the sign, so the amount is stored without it: "-1180.00" becomes a
    // debit of 1180.
    e.Amount = std::fabs(a);
    // Only the first named cost centre is kept, even when the line is split over several.
    for (const Node& alloc : line.descendants(cost_alloc_)) {
      const std::string_view cc =
          firstNonEmpty({alloc.attr(name_), alloc.childText(name_)});
      if (!cc.empty()) {
        e.CostCentre = cc;
        break;
      }
    }
    return true;
  }

  void InventoryLine(const Node& line, Voucher& r) const {
    Slots s;
    Fill(line, s, false);
    const std::string_view item = s.Text(kStockItemName);
    if (item.empty()) return;
    InventoryEntry& e = r.InventoryEntries.emplace_back();
    e.StockItemName = item;
    // Only the first batch of a line is read; its godown serves when the line names none itself.
    const Node batch = s.first[kBatchAllocations];
    const std::string_view batch_godown =
        batch.valid() ? batch.childText("GODOWNNAME") : std::string_view();
    e.Godown = firstNonEmpty({s.Text(kGodownName), batch_godown});
    if (batch.valid())
      e.BatchName = batchDisplayName(batch.childText("BATCHNAME"));
    // The actual quantity goes before the billed one. The choice is made on the text, so an actual
    // "0 Nos" counts as given and yields 0.
    e.Quantity = std::fabs(quantityOrZero(
        firstNonEmpty({s.Text(kActualQty), s.Text(kBilledQty)})));
    // stripUnit cuts "100.00/Nos" to "100.00", since Amount refuses text with a unit. Unlike
    // quantity and amount, the rate keeps its sign.
    e.Rate = Amount(stripUnit(s.Text(kRate))).value_or(0);
    e.Amount = std::fabs(Amount(s.Text(kAmount)).value_or(0));
    // Stays optional, so that no discount given differs from a discount of 0.
    e.DiscountPercent = quantityPtr(s.Text(kDiscount));
    if (std::optional<double> billed = quantityPtr(s.Text(kBilledQty))) {
      e.BilledQuantity = std::fabs(*billed);
    }
  }

  const Document& doc_;
  size_t names_seen_ = 0;
  std::vector<int16_t> slot_of_;  // NameId -> Tag, or -1.
  NameId voucher_, name_, vchtype_, alterid_, cost_alloc_, eway_, eway_number_,
      eway_no_;
};

Result<std::vector<Voucher>> ParseVouchers(const Document& doc) {
  return VoucherReader(doc).Run();
}

Result<std::vector<Voucher>> ParseVouchers(std::string answer) {
  Result<Document> doc = parseXML(std::move(answer));
  if (!doc) return doc.error();
  return ParseVouchers(*doc);
}

// VoucherStream

namespace {

// The position here is also the index into refusals_ and the argument of Captured, so the order
// must agree with VoucherFragments. Finish checks in this order too, so a LINEERROR is reported
// before an ERRORMSG.
constexpr std::string_view kRefusalTags[] = {"LINEERROR", "ERRORMSG"};

FragmentReader::Options VoucherFragments() {
  return {"VOUCHER",
          {std::string(kRefusalTags[0]), std::string(kRefusalTags[1])},
          "CMPINFO"};
}

}  // namespace

// The callback holds this, so the stream must stay at one address for as long as reader_ may call
// it.
VoucherStream::VoucherStream(Sink sink)
    : sink_(std::move(sink)),
      reader_(VoucherFragments(), [this](const Document& fragment) {
        return OnFragment(fragment);
      }) {}

VoucherStream::~VoucherStream() = default;

Status VoucherStream::Feed(std::string_view raw) {
  Status st = reader_.Feed(raw);
  NoteRefusals();
  return st;
}

// Picks the error in order of weight: a refusal reported by the reader itself, then a refusal
// noted during the stream, then the reader's own status. A refusal thus hides a parse error that
// came with it.
Status VoucherStream::Finish() {
  Status st = reader_.Finish();
  NoteRefusals();
  if (!st && Is(st.error(), kTallyRefused)) return st;
  for (const std::optional<Error>& refused : refusals_) {
    if (refused) return *refused;
  }
  return st;
}

void VoucherStream::NoteRefusals() {
  for (size_t i = 0; i < 2; ++i) {
    // The first refusal of each tag is kept and later texts do not replace it.
    if (refusals_[i]) continue;
    if (const std::optional<std::string>& text = reader_.Captured(i)) {
      refusals_[i] = RefusalError(kRefusalTags[i], *text);
    }
  }
}

Status VoucherStream::OnFragment(const Document& fragment) {
  // Picks up refusals captured before this fragment, so that its vouchers are already held back.
  // The early return below is OK and not an error, which lets reading go on until Finish reports
  // the refusal.
  NoteRefusals();
  for (size_t i = 0; i < 2; ++i) {
    if (refusals_[i]) continue;
    for (const Node& n :
         fragment.root().descendantsOutsideCMPINFO(kRefusalTags[i])) {
      refusals_[i] = RefusalError(kRefusalTags[i], n.text());
      break;
    }
  }
  // Nothing is handed over once Tally has said no.
  if (refusals_[0] || refusals_[1]) return OkStatus();
  // Built on the first fragment and then reused. It keeps reading the Document it was built with,
  // so this relies on each call passing the same object with new content.
  if (!voucher_reader_) {
    voucher_reader_ = std::make_unique<VoucherReader>(fragment);
  }
  voucher_reader_->Refresh();
  // ReadAll appends, so without this the sink would get the previous fragment's vouchers again.
  read_.clear();
  voucher_reader_->ReadAll(read_);
  for (Voucher& v : read_) {
    ++vouchers_;
    // A failing sink ends the fragment at once: the vouchers after it are not handed over, though
    // the refused one has been counted.
    if (Status taken = sink_(std::move(v)); !taken) return taken;
  }
  return OkStatus();
}

std::vector<Node> preferChildren(
    const Node& node, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // The first name with any children wins and the rest are not looked at, so the results of two
    // names are never mixed.
    std::vector<Node> found = node.directChildren(name);
    if (!found.empty()) return found;
  }
  return {};
}

std::string batchDisplayName(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // "primary batch" has 13 characters, so other lengths skip the lower-case copy. The name in any
  // case gives an empty result; other names keep their own case.
  if (t.size() == 13) {
    std::string lower(t);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (lower == "primary batch") return {};
  }
  return std::string(t);
}

}  // namespace korvane::tally
