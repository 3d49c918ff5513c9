/*
 * Reduces vouchers to running totals and 64-bit digests, and writes the finished summary as JSON.
 * Each voucher goes through AddVoucher, which adds its debit total to its type and its digest to
 * both the company and the day. WriteBooksSummary then hands each company to WriteCompany, which
 * puts days, masters and listed vouchers on single lines through Compact. The maps are ordered, so
 * equal books give the same key order however they were filled.
 */
#include "common/books_summary.h"

#include <fmt/format.h>

#include <string_view>

#include "core/json_writer.h"

namespace korvane::tools {
namespace {

class Fnv1a {
 public:
  // Each field ends in a byte no text of the books holds, so that moving
  // characters from one field to the next changes the digest.
  Fnv1a& Field(std::string_view s, char end = '\x1f') {
    for (char c : s) Byte(c);
    Byte(end);
    return *this;
  }
  uint64_t value() const { return h_; }

 private:
  void Byte(char c) {
    // Without the cast, a byte above 0x7f would be sign-extended where char is signed, and the
    // digest would depend on the platform.
    h_ ^= static_cast<unsigned char>(c);
    h_ *= 0x100000001b3ULL;
  }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

std::string Hex(uint64_t v) { return fmt::format("{:016x}", v); }

// One value on a line of its own inside the pretty layout.
template <typename Fill>
void Compact(JsonWriter& w, Fill fill) {
  std::string text;
  // This writer gets no indent, so its text stays on one line. Raw puts that text in as the value
  // of the key just written, so callers write the key first.
  JsonWriter one(&text);
  fill(one);
  w.Raw(text);
}

void WriteVoucher(JsonWriter& w, const SummaryVoucher& v) {
  w.BeginObject();
  w.Field("date", v.date);
  w.Field("type", v.type);
  w.Field("number", v.number);
  w.Field("cancelled", v.cancelled);
  w.Key("lines");
  w.BeginArray();
  for (const SummaryVoucher::Line& l : v.lines) {
    w.BeginArray();
    w.String(l.ledger);
    w.String(l.ledger_guid);
    w.String(l.debit ? "DR" : "CR");
    w.String(l.amount.ToString());
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
}

void WriteCompany(JsonWriter& w, const CompanyBooks& c) {
  w.BeginObject();
  w.Field("vouchers", c.vouchers);
  w.Field("outsideSpan", c.outside_span);
  w.Key("voucherTypes");
  w.BeginObject();
  for (const auto& [type, totals] : c.voucher_types) {
    w.Key(type);
    w.BeginObject();
    w.Field("count", totals.count);
    w.Field("debitTotal", totals.debit_total.ToString());
    w.EndObject();
  }
  w.EndObject();
  w.Field("voucherDigest", Hex(c.voucher_digest));
  w.Key("days");
  w.BeginObject();
  for (const auto& [day, totals] : c.days) {
    w.Key(day);
    Compact(w, [&](JsonWriter& one) {
      one.BeginObject();
      one.Field("count", totals.count);
      one.Field("digest", Hex(totals.digest));
      one.EndObject();
    });
  }
  w.EndObject();
  w.Key("masters");
  w.BeginObject();
  for (const auto& [kind, masters] : c.masters) {
    w.Key(kind);
    w.BeginObject();
    for (const auto& [guid, m] : masters) {
      w.Key(guid);
      Compact(w, [&](JsonWriter& one) {
        one.BeginObject();
        one.Field("name", m.name);
        one.Field("parent", m.parent);
        one.EndObject();
      });
    }
    w.EndObject();
  }
  w.EndObject();
  w.Field("openBills", c.open_bills);
  w.Field("openBillsPending", c.open_bills_pending.ToString());
  w.Field("financials", c.financials);
  // A list that is set but empty still writes an empty object, unlike one that is not set.
  if (c.voucher_list) {
    w.Key("voucherList");
    w.BeginObject();
    for (const auto& [guid, v] : *c.voucher_list) {
      w.Key(guid);
      Compact(w, [&](JsonWriter& one) { WriteVoucher(one, v); });
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

Decimal SummaryVoucher::DebitTotal() const {
  Decimal total;
  for (const Line& l : lines) {
    // Amounts are absolute, so adding the credit lines too would count the money twice: a debit of
    // 1180 against credits of 1000 and 180 gives 1180, not 2360.
    if (l.debit) total += l.amount;
  }
  return total;
}

uint64_t SummaryVoucher::Digest() const {
  Fnv1a h;
  h.Field(guid).Field(date).Field(type).Field(number).Field(cancelled ? "1"
                                                                      : "0");
  for (const Line& l : lines) {
    // The amount ends in a byte of its own, which closes the line. ToString gives one form per
    // value, so 1180.00 and 1180 hash alike.
    h.Field(l.ledger)
        .Field(l.ledger_guid)
        .Field(l.debit ? "DR" : "CR")
        .Field(l.amount.ToString(), '\x1e');
  }
  return h.value();
}

void CompanyBooks::AddVoucher(const SummaryVoucher& v) {
  ++vouchers;
  VoucherTypeTotals& t = voucher_types[v.type];
  ++t.count;
  t.debit_total += v.DebitTotal();
  const uint64_t digest = v.Digest();
  voucher_digest += digest;
  DayTotals& day = days[v.date];
  ++day.count;
  day.digest += digest;
  // A GUID added twice replaces its list entry but counts twice in the totals above.
  if (voucher_list) voucher_list->insert_or_assign(v.guid, v);
}

std::string WriteBooksSummary(const BooksSummary& summary) {
  std::string out;
  JsonWriter w(&out, 2);
  w.BeginObject();
  w.Field("from", summary.from);
  w.Field("to", summary.to);
  w.Key("companies");
  w.BeginObject();
  for (const auto& [name, books] : summary.companies) {
    w.Key(name);
    WriteCompany(w, books);
  }
  w.EndObject();
  w.EndObject();
  out += '\n';
  return out;
}

}  // namespace korvane::tools
