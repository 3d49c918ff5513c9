/*
 * Turns upload batches, item lists, events and generic JSON values into compact JSON text, and
 * derives a voucher's content digest from the same text. An Encoder wraps the output string, the
 * Append overloads add a record's fields in a fixed order, and Finish trims the string and reports
 * the first number that JSON cannot carry. Digests and the idempotency keys built on the item text
 * depend on the exact bytes, so a change in field order, in what is omitted or in the number
 * format changes them as well.
 */
#include "cloud/upload_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "cloud/voucher_digest.h"
#include "core/gofmt.h"
#include "core/json_writer.h"

namespace korvane::cloud {
namespace {

// The wire form is written by hand rather than through JsonWriter: keys are
// constants, so each one goes out as a ready-made literal with its comma and
// colon, which keeps the encoder several times faster than a generic
// writer. Values still go through the one set of escaping and number rules
// (AppendJsonString, AppendJsonNumber).
#define KORVANE_KEY(k) ",\"" k "\":"
// Opens the object, so it belongs to a field that is written unconditionally: if that one were
// omitted, the brace would be lost and the next key would begin with a stray comma. With k as
// "name" this gives {"name": and KORVANE_KEY gives ,"name":.
#define KORVANE_FIRST(k) "{\"" k "\":"

// The lowest and the highest bit of each byte. Multiplying kOnes by a character repeats it in all
// eight bytes: kOnes * 0x20 is 0x2020202020202020.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of w is zero.
constexpr uint64_t ZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Whether any of the 8 bytes needs more than copying: a control character,
// a non-ASCII byte, a double quote, a backslash, '<', '>' or '&'.
inline bool Special8(uint64_t w) {
  // Taking 0x20 from a smaller byte borrows and sets its top bit: 0x1F becomes 0xFF. Masking with
  // ~w drops bytes whose top bit was set beforehand. A borrow may also mark the byte above a real
  // match, which does not matter, as the result is only tested for being non-zero.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  // XOR with a repeated character turns equal bytes into zero, which ZeroByte then finds: 0x3C ^
  // 0x3C is 0 for '<'.
  return ((w & kHighs) | below_space | ZeroByte(w ^ (kOnes * '"')) |
          ZeroByte(w ^ (kOnes * '\\')) | ZeroByte(w ^ (kOnes * '<')) |
          ZeroByte(w ^ (kOnes * '>')) | ZeroByte(w ^ (kOnes * '&'))) != 0;
}

// Must pick out the same bytes as Special8. It covers the tail of a text, so a difference would
// make escaping depend on where a character stands.
inline bool Special1(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' ||
         c == '>' || c == '&';
}

// Most texts in a batch are plain ASCII (GUIDs, dates, names): those are
// copied whole after a word-at-a-time scan; anything else takes the full
// escaping rules.
inline bool PlainText(std::string_view s) {
  // A 36-character GUID takes four words and then four single bytes. An empty text passes both
  // loops and counts as plain.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // Copied and not read through a cast pointer, because the text may start at any address.
    std::memcpy(&w, s.data() + i, 8);
    if (Special8(w)) return false;
  }
  for (; i < s.size(); ++i) {
    if (Special1(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Writes into the string's own buffer through a pointer, so that the many
// small pieces of a record cost a bounds check and a copy each rather than
// a library call. The string is kept at its full capacity while writing and
// cut to what was written by Finish, which must be called before the text
// is used.
class Encoder {
 public:
  // Encoding continues after whatever the string already holds. The first resize takes in the
  // whole reserved capacity, so a caller's reserve pays off here; without one there are 256 bytes
  // to start with.
  explicit Encoder(std::string& out) : out_(out), len_(out.size()) {
    out_.resize(std::max(out_.capacity(), len_ + 256));
  }

  // Cuts the output to what was written; the first error met, if any.
  Status Finish() {
    // The cut happens on failure too; the text then has null where the bad number stood.
    out_.resize(len_);
    if (err_) return *err_;
    return {};
  }

  void Lit(std::string_view s) {
    // Room may move the buffer, so s must not point into out_.
    std::memcpy(Room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void Char(char c) {
    *Room(1) = c;
    ++len_;
  }
  // A quoted text.
  void Text(std::string_view v) {
    if (!PlainText(v)) {
      // The buffer is cleared and not replaced, so its capacity serves the next value. The quotes
      // have to come from AppendJsonString, as nothing adds them here.
      scratch_.clear();
      AppendJsonString(scratch_, v);
      return Lit(scratch_);
    }
    // Space for the text and both quotes is taken in one call, so the pointer stays valid for all
    // three writes.
    char* p = Room(v.size() + 2);
    *p++ = '"';
    std::memcpy(p, v.data(), v.size());
    p[v.size()] = '"';
    len_ += v.size() + 2;
  }

  void Str(std::string_view key, std::string_view v) {
    Lit(key);
    Text(v);
  }
  // The Omit forms drop a value that is empty, zero or false, whereas NumOpt asks whether a value
  // is present: an optional holding 0 is written as 0.
  void StrOmit(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void Num(std::string_view key, double v) {
    Lit(key);
    Number(v);
  }
  void NumOpt(std::string_view key, const std::optional<double>& v) {
    if (v) Num(key, *v);
  }
  void Int(std::string_view key, int64_t v) {
    Lit(key);
    Integer(v);
  }
  void IntOmit(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  void Bool(std::string_view key, bool v) {
    Lit(key);
    Lit(v ? "true" : "false");
  }
  void BoolOmit(std::string_view key, bool v) {
    if (v) Bool(key, v);
  }

  void Integer(int64_t v) {
    const fmt::format_int text(v);
    Lit(std::string_view(text.data(), text.size()));
  }
  void Number(double v) {
    scratch_.clear();
    if (AppendJsonNumber(scratch_, v)) return Lit(scratch_);
    // Keeps the first error and carries on with null, so the Append functions need no checks of
    // their own and the failure surfaces in Finish. A NaN gives "json: unsupported value: NaN".
    if (!err_) {
      err_ = Error(fmt::format("json: unsupported value: {}", FormatFloat(v)),
                   kUnsupportedValue);
    }
    Lit("null");
  }

  void Value(const JsonValue& value);
  void Object(const JsonObject& object);

 private:
  // Returns the place for the next n bytes without advancing len_, which is left to the caller.
  // Growth at least doubles the string, so regrowing stays rare: at size 256 with 250 written, a
  // request for 10 resizes to 512. The pointer holds until a later call grows the string.
  char* Room(size_t n) {
    if (out_.size() - len_ < n)
      out_.resize(std::max(out_.size() * 2, len_ + n));
    return out_.data() + len_;
  }

  // The caller's string must outlive the encoder and be left alone until Finish, since its size
  // includes unwritten bytes.
  std::string& out_;
  size_t len_;           // Bytes written; out_ beyond it is spare room.
  std::string scratch_;  // Escaped texts and numbers on their way out.
  std::optional<Error> err_;
};

// Picks the writer by the type the variant holds. Arrays call Value again for their elements, and
// objects go through Object, which calls back here for its members.
void Encoder::Value(const JsonValue& value) {
  struct Visitor {
    Encoder& e;
    void operator()(std::nullptr_t) const { e.Lit("null"); }
    void operator()(bool b) const { e.Lit(b ? "true" : "false"); }
    void operator()(int64_t i) const { e.Integer(i); }
    void operator()(double d) const { e.Number(d); }
    void operator()(const std::string& s) const { e.Text(s); }
    void operator()(const JsonArray& a) const {
      e.Char('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) e.Char(',');
        e.Value(a[i]);
      }
      e.Char(']');
    }
    void operator()(const JsonObject& o) const { e.Object(o); }
  };
  std::visit(Visitor{*this}, value.v);
}

void Encoder::Object(const JsonObject& object) {
  Char('{');
  bool first = true;
  // Members go out in the container's own iteration order. Their keys are data, unlike the literal
  // keys of the records, and so pass through Text for quoting and escaping.
  for (const auto& [k, v] : object) {
    if (!first) Char(',');
    first = false;
    Text(k);
    Char(':');
    Value(v);
  }
  Char('}');
}

// The pattern for the record overloads: the first field is written through Str even when empty,
// later ones follow their own omission rule, and the closing brace is added by hand. Here the GUID
// and the name are kept when empty, other empty texts vanish, and a balance of 0 is written while
// an unset one is not.
void Append(Encoder& e, const LedgerDTO& d) {
  e.Str(KORVANE_FIRST("tallyGuid"), d.TallyGUID);
  e.Str(KORVANE_KEY("name"), d.Name);
  e.StrOmit(KORVANE_KEY("parentGroup"), d.ParentGroup);
  e.StrOmit(KORVANE_KEY("partyType"), d.PartyType);
  e.StrOmit(KORVANE_KEY("primaryGroup"), d.PrimaryGroup);
  e.StrOmit(KORVANE_KEY("balanceSheetGroup"), d.BalanceSheetGroup);
  e.StrOmit(KORVANE_KEY("gstin"), d.Gstin);
  e.StrOmit(KORVANE_KEY("state"), d.State);
  e.StrOmit(KORVANE_KEY("address"), d.Address);
  e.StrOmit(KORVANE_KEY("contactPerson"), d.ContactPerson);
  e.StrOmit(KORVANE_KEY("phone"), d.Phone);
  e.StrOmit(KORVANE_KEY("email"), d.Email);
  e.NumOpt(KORVANE_KEY("openingBalance"), d.OpeningBalance);
  e.NumOpt(KORVANE_KEY("closingBalance"), d.ClosingBalance);
  e.Char('}');
}

void Append(Encoder& e, const GroupDTO& d) {
  e.Str(KORVANE_FIRST("tallyGuid"), d.TallyGUID);
  e.Str(KORVANE_KEY("name"), d.Name);
  e.StrOmit(KORVANE_KEY("parent"), d.Parent);
  e.StrOmit(KORVANE_KEY("primaryGroup"), d.PrimaryGroup);
  e.Char('}');
}

void Append(Encoder& e, const StockItemDTO& d) {
  e.Str(KORVANE_FIRST("tallyGuid"), d.TallyGUID);
  e.Str(KORVANE_KEY("name"), d.Name);
  e.StrOmit(KORVANE_KEY("parentGroup"), d.ParentGroup);
  e.StrOmit(KORVANE_KEY("unit"), d.Unit);
  e.StrOmit(KORVANE_KEY("hsnCode"), d.HsnCode);
  e.NumOpt(KORVANE_KEY("gstRate"), d.GstRate);
  e.NumOpt(KORVANE_KEY("closingQty"), d.ClosingQty);
  e.NumOpt(KORVANE_KEY("closingValue"), d.ClosingValue);
  e.NumOpt(KORVANE_KEY("openingValue"), d.OpeningValue);
  e.NumOpt(KORVANE_KEY("closingRate"), d.ClosingRate);
  e.Char('}');
}

void Append(Encoder& e, const VoucherTypeDTO& d) {
  e.Str(KORVANE_FIRST("tallyGuid"), d.TallyGUID);
  e.Str(KORVANE_KEY("name"), d.Name);
  e.StrOmit(KORVANE_KEY("parentType"), d.ParentType);
  e.Char('}');
}

void Append(Encoder& e, const CostCentreDTO& d) {
  e.Str(KORVANE_FIRST("tallyGuid"), d.TallyGUID);
  e.Str(KORVANE_KEY("name"), d.Name);
  e.StrOmit(KORVANE_KEY("parent"), d.Parent);
  e.StrOmit(KORVANE_KEY("category"), d.Category);
  e.Char('}');
}

void Append(Encoder& e, const VoucherEntryDTO& d) {
  e.Str(KORVANE_FIRST("ledgerGuid"), d.LedgerGUID);
  e.Str(KORVANE_KEY("ledgerName"), d.LedgerName);
  e.Str(KORVANE_KEY("drCr"), d.DrCr);
  e.Num(KORVANE_KEY("amount"), d.Amount);
  e.StrOmit(KORVANE_KEY("costCentre"), d.CostCentre);
  e.Char('}');
}

// Quantity, rate and amount are plain numbers and are written even at 0; the discount and the
// billed quantity appear when they are set.
void Append(Encoder& e, const InventoryEntryDTO& d) {
  e.Str(KORVANE_FIRST("stockItemGuid"), d.StockItemGUID);
  e.Str(KORVANE_KEY("stockItemName"), d.StockItemName);
  e.Num(KORVANE_KEY("quantity"), d.Quantity);
  e.Num(KORVANE_KEY("rate"), d.Rate);
  e.Num(KORVANE_KEY("amount"), d.Amount);
  e.StrOmit(KORVANE_KEY("godown"), d.Godown);
  e.StrOmit(KORVANE_KEY("batchName"), d.BatchName);
  e.NumOpt(KORVANE_KEY("discountPercent"), d.DiscountPercent);
  e.NumOpt(KORVANE_KEY("billedQuantity"), d.BilledQuantity);
  e.Char('}');
}

// Append is chosen by the argument types when the template is instantiated, so overloads declared
// further down, such as the one for VoucherDTO, are found too. An empty list gives [].
template <typename T>
void AppendList(Encoder& e, std::span<const T> items) {
  e.Char('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) e.Char(',');
    Append(e, items[i]);
  }
  e.Char(']');
}

void Append(Encoder& e, const VoucherDTO& d) {
  e.Str(KORVANE_FIRST("tallyGuid"), d.TallyGUID);
  e.Str(KORVANE_KEY("voucherTypeGuid"), d.VoucherTypeGUID);
  e.Str(KORVANE_KEY("voucherTypeName"), d.VoucherTypeName);
  e.StrOmit(KORVANE_KEY("voucherNumber"), d.VoucherNumber);
  e.Str(KORVANE_KEY("date"), d.Date);
  e.StrOmit(KORVANE_KEY("narration"), d.Narration);
  e.StrOmit(KORVANE_KEY("partyLedgerName"), d.PartyLedgerName);
  e.StrOmit(KORVANE_KEY("reference"), d.Reference);
  e.Num(KORVANE_KEY("amount"), d.Amount);
  e.Bool(KORVANE_KEY("isCancelled"), d.IsCancelled);
  e.Bool(KORVANE_KEY("isOptional"), d.IsOptional);
  e.StrOmit(KORVANE_KEY("alteredAt"), d.AlteredAt);
  e.IntOmit(KORVANE_KEY("alterId"), d.AlterID);
  // VoucherContentDigest clears this field before it encodes, so a digest does not cover an
  // earlier digest.
  e.StrOmit(KORVANE_KEY("contentDigest"), d.ContentDigest);
  e.StrOmit(KORVANE_KEY("irn"), d.IRN);
  e.StrOmit(KORVANE_KEY("irnAckNo"), d.IRNAckNo);
  e.StrOmit(KORVANE_KEY("irnAckDate"), d.IRNAckDate);
  e.StrOmit(KORVANE_KEY("irnQrCode"), d.IRNQRCode);
  e.StrOmit(KORVANE_KEY("eWayBillNo"), d.EWayBillNo);
  e.StrOmit(KORVANE_KEY("shippedBy"), d.ShippedBy);
  e.StrOmit(KORVANE_KEY("finalDestination"), d.FinalDestination);
  e.StrOmit(KORVANE_KEY("shipVesselNo"), d.ShipVesselNo);
  e.StrOmit(KORVANE_KEY("shipDocumentNo"), d.ShipDocumentNo);
  e.Lit(KORVANE_KEY("entries"));
  // The key is there in every case: an unset list gives null and a set but empty one gives [], so
  // the two differ in digest and key. Empty inventory entries, in contrast, leave out their key
  // altogether.
  if (d.Entries) {
    AppendList<VoucherEntryDTO>(e, *d.Entries);
  } else {
    e.Lit("null");
  }
  if (!d.InventoryEntries.empty()) {
    e.Lit(KORVANE_KEY("inventoryEntries"));
    AppendList<InventoryEntryDTO>(e, d.InventoryEntries);
  }
  e.Char('}');
}

void Append(Encoder& e, const BillAllocationDTO& d) {
  e.Str(KORVANE_FIRST("ledgerGuid"), d.LedgerGUID);
  e.Str(KORVANE_KEY("ledgerName"), d.LedgerName);
  e.Str(KORVANE_KEY("billType"), d.BillType);
  e.Str(KORVANE_KEY("billRef"), d.BillRef);
  e.Str(KORVANE_KEY("billDate"), d.BillDate);
  e.StrOmit(KORVANE_KEY("dueDate"), d.DueDate);
  e.Num(KORVANE_KEY("amount"), d.Amount);
  e.Num(KORVANE_KEY("pending"), d.Pending);
  e.StrOmit(KORVANE_KEY("voucherGuid"), d.VoucherGUID);
  e.Char('}');
}

// Leaves the object open: the caller adds its own fields and the closing brace. The key is written
// even when empty, which keeps the opening brace in place.
void AppendHead(Encoder& e, const batchBase& b) {
  e.Str(KORVANE_FIRST("idempotencyKey"), b.IdempotencyKey);
  e.StrOmit(KORVANE_KEY("cursor"), b.Cursor);
}

// A rough size per record, so that a batch body is built without regrowing.
template <typename T>
size_t SizeHint(std::span<const T> items) {
  // A voucher with two entries and one inventory entry counts as 400 + 320 + 200 = 920 bytes. An
  // estimate that is too low costs a regrowth in Room, not correctness.
  if constexpr (std::is_same_v<T, VoucherDTO>) {
    size_t n = 0;
    for (const VoucherDTO& v : items) {
      n += 400 + 160 * (v.Entries ? v.Entries->size() : 0) +
           200 * v.InventoryEntries.size();
    }
    return n;
  } else {
    return 256 * items.size();
  }
}

template <typename T>
Result<std::string> EncodeList(std::span<const T> items) {
  std::string out;
  out.reserve(SizeHint(items) + 2);
  // On failure the partial text, with null in place of a number, is dropped and the error alone is
  // returned.
  if (Status s = AppendItems(out, items); !s) return std::move(s).error();
  return out;
}

// Serves the batches that consist of the head and an item list. Those with further fields have
// overloads of their own below.
template <typename B>
Result<std::string> EncodeItemBatch(const B& batch) {
  using T = typename decltype(B::Items)::value_type;
  std::string out;
  out.reserve(SizeHint<T>(batch.Items) + 128);
  Encoder e(out);
  AppendHead(e, batch);
  e.Lit(KORVANE_KEY("items"));
  AppendList<T>(e, batch.Items);
  e.Char('}');
  // Finish has to run before out is returned, because until then the string still carries its
  // spare bytes at the end.
  if (Status s = e.Finish(); !s) return std::move(s).error();
  return out;
}

}  // namespace

// Adds to what out already holds. After a failure the text written so far remains in out, and the
// caller has to discard it, as EncodeList and VoucherContentDigest do.
template <typename T>
Status AppendItems(std::string& out, std::span<const T> items) {
  Encoder e(out);
  AppendList(e, items);
  return e.Finish();
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new item type needs a line here as well as its own Append.
template Status AppendItems(std::string&, std::span<const LedgerDTO>);
template Status AppendItems(std::string&, std::span<const GroupDTO>);
template Status AppendItems(std::string&, std::span<const StockItemDTO>);
template Status AppendItems(std::string&, std::span<const VoucherTypeDTO>);
template Status AppendItems(std::string&, std::span<const CostCentreDTO>);
template Status AppendItems(std::string&, std::span<const VoucherDTO>);
template Status AppendItems(std::string&, std::span<const BillAllocationDTO>);

Result<std::string> EncodeItems(std::span<const LedgerDTO> items) {
  return EncodeList(items);
}
Result<std::string> EncodeItems(std::span<const GroupDTO> items) {
  return EncodeList(items);
}
Result<std::string> EncodeItems(std::span<const StockItemDTO> items) {
  return EncodeList(items);
}
Result<std::string> EncodeItems(std::span<const VoucherTypeDTO> items) {
  return EncodeList(items);
}
Result<std::string> EncodeItems(std::span<const CostCentreDTO> items) {
  return EncodeList(items);
}
Result<std::string> EncodeItems(std::span<const VoucherDTO> items) {
  return EncodeList(items);
}
Result<std::string> EncodeItems(std::span<const BillAllocationDTO> items) {
  return EncodeList(items);
}

Result<std::string> EncodeBatch(const LedgersBatch& batch) {
  return EncodeItemBatch(batch);
}
Result<std::string> EncodeBatch(const GroupsBatch& batch) {
  return EncodeItemBatch(batch);
}
Result<std::string> EncodeBatch(const StockItemsBatch& batch) {
  return EncodeItemBatch(batch);
}
Result<std::string> EncodeBatch(const VoucherTypesBatch& batch) {
  return EncodeItemBatch(batch);
}
Result<std::string> EncodeBatch(const CostCentresBatch& batch) {
  return EncodeItemBatch(batch);
}
Result<std::string> EncodeBatch(const VouchersBatch& batch) {
  return EncodeItemBatch(batch);
}

Result<std::string> EncodeBatch(const OutstandingBatch& batch) {
  std::string out;
  out.reserve(SizeHint<BillAllocationDTO>(batch.Items) + 256);
  Encoder e(out);
  AppendHead(e, batch);
  e.Lit(KORVANE_KEY("items"));
  AppendList<BillAllocationDTO>(e, batch.Items);
  // These fields follow the items and are omitted at their defaults, so a chunk that is not the
  // final one carries no finalChunk key at all.
  e.StrOmit(KORVANE_KEY("syncRunId"), batch.SyncRunID);
  e.IntOmit(KORVANE_KEY("runItemCount"), batch.RunItemCount);
  e.BoolOmit(KORVANE_KEY("finalChunk"), batch.FinalChunk);
  e.Char('}');
  if (Status s = e.Finish(); !s) return std::move(s).error();
  return out;
}

Result<std::string> EncodeBatch(const FinancialsBatch& batch) {
  std::string out;
  Encoder e(out);
  AppendHead(e, batch);
  e.Str(KORVANE_KEY("periodStart"), batch.PeriodStart);
  e.Str(KORVANE_KEY("periodEnd"), batch.PeriodEnd);
  e.NumOpt(KORVANE_KEY("salesTotal"), batch.SalesTotal);
  e.NumOpt(KORVANE_KEY("purchaseTotal"), batch.PurchaseTotal);
  e.NumOpt(KORVANE_KEY("cashBalance"), batch.CashBalance);
  e.NumOpt(KORVANE_KEY("bankBalance"), batch.BankBalance);
  e.NumOpt(KORVANE_KEY("receivableTotal"), batch.ReceivableTotal);
  e.NumOpt(KORVANE_KEY("payableTotal"), batch.PayableTotal);
  e.NumOpt(KORVANE_KEY("grossProfit"), batch.GrossProfit);
  e.NumOpt(KORVANE_KEY("netProfit"), batch.NetProfit);
  // An unset statement and an empty one give the same body, without the key. Totals behave
  // differently: a total of 0 is sent, and just an unset one is left out.
  if (batch.Statement && !batch.Statement->empty()) {
    e.Lit(KORVANE_KEY("statement"));
    e.Object(*batch.Statement);
  }
  e.Char('}');
  if (Status s = e.Finish(); !s) return std::move(s).error();
  return out;
}

Result<std::string> EncodeEvent(const ConnectorEvent& event) {
  std::string out;
  Encoder e(out);
  e.Str(KORVANE_FIRST("event"), event.Event);
  // With both optional texts empty the body is just {"event":"SYNC_RECOVERED"} for that event.
  e.StrOmit(KORVANE_KEY("message"), event.Message);
  e.StrOmit(KORVANE_KEY("dedupeKey"), event.DedupeKey);
  e.Char('}');
  if (Status s = e.Finish(); !s) return std::move(s).error();
  return out;
}

std::string VoucherContentDigest(const VoucherDTO& voucher) {
  if (!voucher.ContentDigest.empty()) {
    // The result must not depend on whether the voucher already carries a digest, so the field is
    // cleared on a copy. The recursion ends after one step, because the copy's digest is empty.
    VoucherDTO bare = voucher;
    bare.ContentDigest.clear();
    return VoucherContentDigest(bare);
  }
  // One buffer per thread: a full scan digests every voucher it reads.
  thread_local std::string scratch;
  scratch.clear();
  // The voucher is encoded as a list of one, so the brackets are part of the digested text. If a
  // number cannot be encoded, the partial text is dropped and the digest is taken over the empty
  // text.
  if (!AppendItems(scratch, std::span<const VoucherDTO>(&voucher, 1)).ok()) {
    scratch.clear();
  }
  std::string digest = DigestText(Fnv1a64(scratch));
  // clear() keeps the capacity, so after an unusually large voucher, with a buffer above 1 MiB,
  // the swap with an empty string gives the memory back. The digest has been taken by then.
  if (scratch.capacity() > (size_t{1} << 20)) std::string().swap(scratch);
  return digest;
}

// Accepts any kind of value at the top level, a bare text or number included, and fails on a
// number without a JSON form however deeply it is nested.
Result<std::string> EncodeJson(const JsonValue& value) {
  std::string out;
  Encoder e(out);
  e.Value(value);
  if (Status s = e.Finish(); !s) return std::move(s).error();
  return out;
}

#undef KORVANE_KEY
#undef KORVANE_FIRST

}  // namespace korvane::cloud
