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
    h_ ^= static_cast<unsigned char>(c);
    h_ *= 0x100000001b3ULL;
  }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

void WriteCompany(JsonWriter& w, const CompanyBooks& c) {
  w.BeginObject();
  w.Field("vouchers", c.vouchers);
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
  w.Field("voucherDigest", fmt::format("{:016x}", c.voucher_digest));
  w.Field("ledgers", c.ledgers);
  w.Field("groups", c.groups);
  w.Field("openBills", c.open_bills);
  w.Field("openBillsPending", c.open_bills_pending.ToString());
  w.Field("financials", c.financials);
  w.EndObject();
}

}  // namespace

Decimal SummaryVoucher::DebitTotal() const {
  Decimal total;
  for (const Line& l : lines) {
    if (l.debit) total += l.amount;
  }
  return total;
}

uint64_t SummaryVoucher::Digest() const {
  Fnv1a h;
  h.Field(guid).Field(date).Field(type).Field(number).Field(cancelled ? "1"
                                                                      : "0");
  for (const Line& l : lines) {
    h.Field(l.ledger)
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
  voucher_digest += v.Digest();
}

BooksSummary BooksSummary::WithDeletedKept() const {
  BooksSummary out = *this;
  for (const auto& [company, vouchers] : deleted_vouchers) {
    for (const SummaryVoucher& v : vouchers)
      out.companies[company].AddVoucher(v);
  }
  out.deleted_vouchers.clear();
  return out;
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
  if (!summary.deleted_vouchers.empty()) {
    w.Key("deletedVouchers");
    w.BeginObject();
    for (const auto& [name, vouchers] : summary.deleted_vouchers) {
      w.Key(name);
      w.BeginArray();
      for (const SummaryVoucher& v : vouchers) {
        w.BeginObject();
        w.Field("guid", v.guid);
        w.Field("date", v.date);
        w.Field("voucherType", v.type);
        w.Field("debitTotal", v.DebitTotal().ToString());
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  out += '\n';
  return out;
}

}  // namespace korvane::tools
