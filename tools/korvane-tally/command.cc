/*
 * Turns command-line arguments into one of four jobs: posting an envelope to Tally, printing an
 * envelope, printing a saved answer as JSON lines, or planning voucher requests from a key-pass
 * answer. Run fills local variables from the options and passes them to Send, Request, Parse or
 * Keys, whose return value becomes the exit status. Parse loads and checks the file, a tally
 * parser makes the records, and Print picks the Emit overload for their type. Vouchers and the key
 * pass take the file in pieces instead. Results go to `out`, and errors and the status line to
 * `err`, so the results can be piped.
 */
#include "command.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "core/context.h"
#include "core/file_util.h"
#include "core/json_writer.h"
#include "core/timeutil.h"
#include "net/http_client.h"
#include "saved_answer.h"
#include "tally/bills.h"
#include "tally/client.h"
#include "tally/keypass.h"
#include "tally/license.h"
#include "tally/masters.h"
#include "tally/pnl.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "tally/vouchers.h"

namespace korvane::tally_cli {
namespace {

using namespace korvane::tally;

// A zero time becomes an empty string, which FieldOmitEmpty then drops, so a record without a date
// gets no date key at all.
std::string DateText(const Time& t) {
  return t.IsZero() ? std::string() : FormatISODate(DateOf(t));
}

// The Emit overloads write fields only; the caller opens and closes the object around them, and
// the order of the calls is the order of the keys. An overload for another type from tally has to
// stand above Print, because argument-dependent lookup does not search this namespace for such
// types.
void Emit(const Company& c, JsonWriter& w) {
  w.Field("name", c.Name);
  w.FieldOmitEmpty("gstRegistrationNumber", c.GstRegistrationNumber);
  w.FieldOmitEmpty("priorStateName", c.PriorStateName);
  w.FieldOmitEmpty("booksFrom", c.BooksFrom);
}

// A balance missing from the answer leaves its key out, so a reader can tell it from a figure.
// Credit balances are negative: "1,000.50 Cr" prints as -1000.5.
void Emit(const Ledger& l, JsonWriter& w) {
  w.Field("guid", l.GUID);
  w.Field("name", l.Name);
  w.FieldOmitEmpty("parent", l.Parent);
  w.FieldOmitEmpty("gstin", l.Gstin);
  w.FieldOmitEmpty("state", l.State);
  w.FieldOmitEmpty("pincode", l.Pincode);
  w.FieldOmitEmpty("address", l.Address);
  w.FieldOmitEmpty("contactPerson", l.ContactPerson);
  w.FieldOmitEmpty("phone", l.Phone);
  w.FieldOmitEmpty("email", l.Email);
  w.FieldOmitEmpty("pan", l.Pan);
  w.FieldOptional("openingBalance", l.OpeningBalance);
  w.FieldOptional("closingBalance", l.ClosingBalance);
}

void Emit(const Group& g, JsonWriter& w) {
  w.Field("guid", g.GUID);
  w.Field("name", g.Name);
  w.FieldOmitEmpty("parent", g.Parent);
}

void Emit(const VoucherType& t, JsonWriter& w) {
  w.Field("guid", t.GUID);
  w.Field("name", t.Name);
  w.FieldOmitEmpty("parent", t.Parent);
}

void Emit(const CostCentre& c, JsonWriter& w) {
  w.Field("guid", c.GUID);
  w.Field("name", c.Name);
  w.FieldOmitEmpty("parent", c.Parent);
  w.FieldOmitEmpty("category", c.Category);
}

void Emit(const StockItem& s, JsonWriter& w) {
  w.Field("guid", s.GUID);
  w.Field("name", s.Name);
  w.FieldOmitEmpty("parent", s.Parent);
  w.FieldOmitEmpty("unit", s.Unit);
  w.FieldOmitEmpty("hsnCode", s.HsnCode);
  w.FieldOptional("gstRate", s.GstRate);
  w.FieldOptional("closingQty", s.ClosingQty);
  w.FieldOptional("closingValue", s.ClosingValue);
  w.FieldOptional("openingValue", s.OpeningValue);
  w.FieldOptional("closingRate", s.ClosingRate);
}

// The two entry lists are written even when they are empty, as [], so a reader can loop over them
// without first testing for the key. The optional texts are left out when empty.
void Emit(const Voucher& v, JsonWriter& w) {
  w.Field("guid", v.GUID);
  w.Field("voucherTypeName", v.VoucherTypeName);
  w.FieldOmitEmpty("voucherNumber", v.VoucherNumber);
  w.FieldOmitEmpty("date", DateText(v.Date));
  w.FieldOmitEmpty("narration", v.Narration);
  w.FieldOmitEmpty("partyLedgerName", v.PartyLedgerName);
  w.FieldOmitEmpty("reference", v.Reference);
  w.Field("amount", v.Amount);
  w.FieldOmitEmpty("isCancelled", v.IsCancelled);
  w.FieldOmitEmpty("isOptional", v.IsOptional);
  w.Field("alterId", v.AlterID);
  w.Key("ledgerEntries");
  w.BeginArray();
  for (const LedgerEntry& e : v.LedgerEntries) {
    w.BeginObject();
    w.Field("ledgerName", e.LedgerName);
    // The side is spelled out because the printed amount does not show it: an entry of -10 in the
    // answer comes out as "DR" with amount 10.
    w.Field("direction", e.Direction == DrCr::Debit ? "DR" : "CR");
    w.Field("amount", e.Amount);
    w.FieldOmitEmpty("costCentre", e.CostCentre);
    w.EndObject();
  }
  w.EndArray();
  w.Key("inventoryEntries");
  w.BeginArray();
  for (const InventoryEntry& e : v.InventoryEntries) {
    w.BeginObject();
    w.Field("stockItemName", e.StockItemName);
    w.Field("quantity", e.Quantity);
    w.Field("rate", e.Rate);
    w.Field("amount", e.Amount);
    w.FieldOmitEmpty("godown", e.Godown);
    w.FieldOmitEmpty("batchName", e.BatchName);
    w.FieldOptional("discountPercent", e.DiscountPercent);
    w.FieldOptional("billedQuantity", e.BilledQuantity);
    w.EndObject();
  }
  w.EndArray();
  w.FieldOmitEmpty("irn", v.IRN);
  w.FieldOmitEmpty("irnAckNo", v.IRNAckNo);
  // The date is an optional, so it is tested before it is dereferenced; without an acknowledgement
  // date the key is left out.
  if (v.IRNAckDate) w.Field("irnAckDate", DateText(*v.IRNAckDate));
  w.FieldOmitEmpty("irnQrCode", v.IRNQRCode);
  w.FieldOmitEmpty("eWayBillNo", v.EWayBillNo);
  w.FieldOmitEmpty("shippedBy", v.ShippedBy);
  w.FieldOmitEmpty("finalDestination", v.FinalDestination);
  w.FieldOmitEmpty("shipVesselNo", v.ShipVesselNo);
  w.FieldOmitEmpty("shipDocumentNo", v.ShipDocumentNo);
}

// Shared by both bill overloads, so that a report's bills and the collection's differ only in the
// leading billType key.
void EmitBillFields(const Bill& b, JsonWriter& w) {
  w.Field("ledgerName", b.LedgerName);
  w.Field("billRef", b.BillRef);
  w.FieldOmitEmpty("billDate", DateText(b.BillDate));
  if (b.DueDate) w.Field("dueDate", DateText(*b.DueDate));
  w.Field("amount", b.Amount);
  w.Field("pending", b.Pending);
}

// A report answer does not say which side it lists, so its bills are
// printed without a type; the collection's carry the type their sign gives.
struct ReportBill : Bill {};

// ReportBill matches this overload exactly and so does not fall to the one for its base class.
// Without it a ReportBill would convert to const Bill& and print a billType the report never gave.
void Emit(const ReportBill& b, JsonWriter& w) { EmitBillFields(b, w); }

void Emit(const Bill& b, JsonWriter& w) {
  // Anything that is not Receivable is printed as PAYABLE, so a third value of BillType would need
  // its own case here.
  w.Field("billType",
          b.BillType == BillType::Receivable ? "RECEIVABLE" : "PAYABLE");
  EmitBillFields(b, w);
}

void Emit(const PnLLine& l, JsonWriter& w) {
  w.Field("name", l.Name);
  w.Field("amount", l.Amount);
  w.Field("side", l.Side);
}

// A value of the licence requests, masked as everywhere it is shown.
struct LicenseValue {
  std::string tag;
  // Held unmasked. The masking happens in the Emit overload below, so another way of printing this
  // struct would have to mask the value itself.
  std::string value;
};

void Emit(const LicenseValue& v, JsonWriter& w) {
  w.Field("tag", v.tag);
  // Keeps the ends readable and hides the middle: 736492018 prints as 73*****18.
  w.Field("value", maskLicenseText(v.value));
}

// ParseBillsReport has to be told a side, so Receivable is passed for receivables and payables
// alike. The wrapping in ReportBill keeps that arbitrary choice from being printed as a type.
Result<std::vector<ReportBill>> ReportBills(std::string text) {
  Result<std::vector<Bill>> bills =
      ParseBillsReport(std::move(text), BillType::Receivable);
  if (!bills) return std::move(bills).error();
  std::vector<ReportBill> out;
  // Aggregate initialization moves each bill into the base part of a ReportBill, so the parsed
  // list holds only moved-from bills afterwards.
  for (Bill& b : *bills) out.push_back(ReportBill{std::move(b)});
  return out;
}

// The function's RESULT and the company collection's GSGLICVAL.
Result<std::vector<LicenseValue>> LicenseValues(const std::string& text) {
  std::vector<LicenseValue> out;
  // The text is searched once for each tag, which is why it is taken by reference and not moved
  // into the parser. The tags' order here is the order of the printed lines.
  for (const char* tag : {"RESULT", "GSGLICVAL"}) {
    Result<std::string> v = ParseLicenseValue(text, tag);
    if (!v) return std::move(v).error();
    // An answer usually carries one of the tags only, and the other comes back empty. That is no
    // error: it just gives no line, and an answer with neither value prints nothing with status 0.
    if (!v->empty()) out.push_back({tag, std::move(v).value()});
  }
  return out;
}

// Reads a saved answer: UTF-8, ISO-8859-1 or UTF-16 as Tally's own export
// writes it, cleaned as the connector cleans a live one, and whole.
Result<std::string> ReadAnswer(const std::string& path) {
  Result<std::string> raw = ReadFile(path);
  if (!raw) return std::move(raw).error();
  std::string text = sanitizeTallyResponse(*raw);
  // The check sees the raw bytes as well as the cleaned text. It turns an empty file, a lone
  // byte-order mark or a missing closing tag into an error; without it, a download that was cut
  // short would print as a shorter list of records.
  if (Status whole = CheckWhole(path, *raw, text); !whole) {
    return std::move(whole).error();
  }
  return text;
}

// Parses `answer` and prints each record as one line of JSON.
template <typename T>
int Print(Result<std::vector<T>> records, std::ostream& out,
          std::ostream& err) {
  // A failed parse prints nothing on `out`, whereas an answer with no records also prints nothing
  // but returns 0. Only the status tells the two apart.
  if (!records) {
    err << "korvane-tally: " << records.error().text() << "\n";
    return 1;
  }
  for (const T& r : *records) {
    std::string line;
    JsonWriter w(&line);
    w.BeginObject();
    Emit(r, w);
    w.EndObject();
    // The writer is asked once, after the object is closed, and the line is printed only if all
    // went well. The failed record therefore never reaches `out`, though the records before it are
    // already there.
    if (Status st = w.status(); !st) {
      err << "korvane-tally: " << st.error().text() << "\n";
      return 1;
    }
    out << line << "\n";
  }
  return 0;
}

// The status line of long work over a saved answer: "keys: 1,234
// vouchers, 1.5 of 3.0 MB, 42.0 MB/s".
std::string AnswerProgress(std::string_view work, int64_t vouchers,
                           int64_t read, int64_t size,
                           tools::ProgressMeter::Clock::duration elapsed) {
  std::string line =
      fmt::format("{}: {} vouchers, {}", work, tools::GroupThousands(vouchers),
                  tools::MegabytesText(read, size));
  // The rate can be empty, and then the comma is left out with it, so the line does not end in ",
  // ".
  if (std::string rate = tools::RateText(read, elapsed); !rate.empty()) {
    line += ", " + rate;
  }
  return line;
}

// The key pass over a saved answer, as the connector streams it, and the
// batches it would plan for `chunk` vouchers per request. The file is fed
// to the pass as it is read, never held whole.
int Keys(const std::string& path, int64_t chunk, std::ostream& out,
         std::ostream& err, const RunOptions& options) {
  std::optional<VoucherKeyScanner> scanner(std::in_place);
  tools::ProgressMeter meter(err, options.err_is_terminal, options.now);
  meter.set_columns(options.err_columns);
  // Kept outside the callbacks because the closing status line, drawn after StreamAnswer has
  // returned, shows the last figures reported to it.
  int64_t read = 0, size = 0;
  const AnswerSink sink{
      .feed = [&](std::string_view text) { return scanner->Feed(text); },
      .progress =
          [&](int64_t read_now, int64_t size_now) {
            // The figures are stored before the meter is asked whether a redraw is due. Stored
            // after it, they would be stale in the closing line whenever the last report came too
            // soon to be drawn.
            read = read_now;
            size = size_now;
            if (!meter.Due()) return;
            meter.Update(AnswerProgress("keys", scanner->vouchers_seen(), read,
                                        size, meter.elapsed()));
          },
  };
  // The key pass reads Tally's bytes as they come, as the connector's does.
  Status answer =
      StreamAnswer(path, kAnswerChunkBytes, sink, AnswerText::kRawUnlessUtf16);
  // Finish is asked only when the whole file was fed. After a failed read its verdict would
  // replace the real reason, for example a missing file, with a complaint about a cut-off answer.
  if (answer) {
    // The pass's own verdict, as the connector gets it: a refusal (or keys
    // beyond memory) fails it.
    if (Status whole = scanner->Finish(); !whole) {
      answer = Wrapf(whole.error(), "{}: {}", path);
    }
  }
  // The status line is cleared first so that the error does not land on the same terminal line.
  // Nothing has been written to `out` by then, so a failed pass leaves no partial plan.
  if (!answer) {
    meter.Clear();
    err << "korvane-tally: " << answer.error().text() << "\n";
    return 1;
  }
  meter.Finish(AnswerProgress("keys", scanner->vouchers_seen(), read, size,
                              meter.elapsed()));
  // A reference into the scanner, which therefore has to live until the batches are planned.
  const VoucherKeys& keys = scanner->keys();
  // With a chunk of 5 and three vouchers on each of 1, 2 and 4 April, the plan has three batches:
  // adding the 2nd to the 1st would make 6, and the 4th does not follow on from the 2nd.
  const std::vector<VoucherBatch> batches = PlanVoucherBatches(keys, chunk);
  std::string line;
  JsonWriter summary(&line);
  summary.BeginObject();
  summary.Field("vouchers", scanner->vouchers_seen());
  summary.Field("keys", static_cast<int64_t>(keys.size()));
  summary.Field("chunkSize", chunk);
  summary.Field("batches", static_cast<int64_t>(batches.size()));
  summary.EndObject();
  out << line << "\n";
  for (const VoucherBatch& b : batches) {
    // One string serves all the lines, so it is emptied before a new writer starts on it;
    // otherwise each line would repeat those before it.
    line.clear();
    JsonWriter w(&line);
    w.BeginObject();
    w.Field("from", DateText(b.From));
    w.Field("to", DateText(b.To));
    w.Field("lo", b.Lo);
    w.Field("hi", b.Hi);
    w.Field("count", b.Count);
    w.EndObject();
    out << line << "\n";
  }
  return 0;
}

// Vouchers from a saved answer, each printed as soon as it is read: the
// connector's own streaming reader over the file, read a piece at a time,
// so that an answer of any size takes the memory of one voucher.
int ParseVouchersStreaming(const std::string& path, std::ostream& out,
                           std::ostream& err, const RunOptions& options) {
  tools::ProgressMeter meter(err, options.err_is_terminal, options.now);
  meter.set_columns(options.err_columns);
  // Returns the exit status as well as printing, so that each error path is a single return and
  // none can forget to clear the status line.
  auto fail = [&](std::string_view text) {
    meter.Clear();
    err << "korvane-tally: " << text << "\n";
    return 1;
  };
  Result<FileReader> file = FileReader::Open(path);
  if (!file) return fail(file.error().text());
  std::string line;
  // The stream calls this from inside Feed or Finish, one complete voucher at a time. It writes
  // through the shared `line`, whose storage is reused from voucher to voucher.
  VoucherStream stream([&](Voucher v) -> Status {
    line.clear();
    JsonWriter w(&line);
    w.BeginObject();
    Emit(v, w);
    w.EndObject();
    // The error is handed to the stream instead of being printed here, which leaves the reporting
    // to the fail calls below.
    if (Status st = w.status(); !st) return st;
    line += '\n';
    out << line;
    return OkStatus();
  });
  std::string buf(kAnswerChunkBytes, '\0');
  int64_t read = 0;
  for (;;) {
    Result<size_t> got = file->Read(buf);
    if (!got) return fail(got.error().text());
    // A read of zero bytes is the end of the file; a short read is not, and the loop goes on.
    if (*got == 0) break;
    read += static_cast<int64_t>(*got);
    // Only the bytes just read are passed on. After a short read the rest of the buffer still
    // holds the previous piece, which would otherwise be parsed twice.
    if (Status fed = stream.Feed({buf.data(), *got}); !fed) {
      return fail(fmt::format("{}: {}", path, fed.error().text()));
    }
    if (meter.Due()) {
      meter.Update(AnswerProgress("parse", stream.vouchers(), read,
                                  file->size(), meter.elapsed()));
    }
  }
  // This path does not go through ReadAnswer and its CheckWhole, so it makes the check for an
  // empty file itself.
  if (read == 0) return fail(fmt::format("{}: the file is empty", path));
  // Only the end of the input can show that an answer was cut off, so this has to follow the last
  // Feed. Vouchers printed before the failure stay on `out`; status 1 is the sign that the list is
  // incomplete.
  if (Status whole = stream.Finish(); !whole) {
    return fail(fmt::format("{}: {}", path, whole.error().text()));
  }
  meter.Finish(AnswerProgress("parse", stream.vouchers(), read, file->size(),
                              meter.elapsed()));
  return 0;
}

int Parse(std::string_view kind, const std::string& path, std::ostream& out,
          std::ostream& err, const RunOptions& options) {
  // Taken out before ReadAnswer, which would load the whole file into memory.
  if (kind == "vouchers") {
    return ParseVouchersStreaming(path, out, err, options);
  }
  Result<std::string> answer = ReadAnswer(path);
  if (!answer) {
    err << "korvane-tally: " << answer.error().text() << "\n";
    return 1;
  }
  std::string text = std::move(answer).value();
  if (kind == "companies")
    return Print(ParseCompanies(std::move(text)), out, err);
  if (kind == "ledgers") return Print(ParseLedgers(std::move(text)), out, err);
  if (kind == "groups") return Print(ParseGroups(std::move(text)), out, err);
  if (kind == "stock-items") {
    return Print(ParseStockItems(std::move(text)), out, err);
  }
  if (kind == "voucher-types") {
    return Print(ParseVoucherTypes(std::move(text)), out, err);
  }
  if (kind == "cost-centres") {
    return Print(ParseCostCentres(std::move(text)), out, err);
  }
  if (kind == "bills-report") {
    return Print(ReportBills(std::move(text)), out, err);
  }
  if (kind == "bills-collection") {
    return Print(ParseBillsInferType(std::move(text)), out, err);
  }
  if (kind == "pnl") {
    // Print deduces its record type from a Result, and template deduction allows no conversion, so
    // the parser's value is turned into one explicitly.
    return Print(Result<std::vector<PnLLine>>(ParsePnL(std::move(text))), out,
                 err);
  }
  if (kind == "license") return Print(LicenseValues(text), out, err);
  // The command line accepts only the names in Kinds(), so this is reached when a name is listed
  // there but has no branch above. A new kind needs both, and a mention in the help text of parse.
  err << "korvane-tally: unknown record kind " << kind << "\n";
  return tools::kUsageStatus;
}

int Send(const std::string& host, int64_t port, const std::string& path,
         std::ostream& out, std::ostream& err) {
  Result<std::string> body = ReadFile(path);
  if (!body) {
    err << "korvane-tally: " << body.error().text() << "\n";
    return 1;
  }
  // The client takes a function that yields the address. Host and port are captured by value, so
  // the function does not depend on the caller's variables.
  Client client([host, port] { return Client::Address{host, port}; });
  Result<std::string> answer = client.Send(Context::Background(), *body);
  if (!answer) {
    const Error& e = answer.error();
    err << "korvane-tally: ";
    // These two failures get a plain explanation in front of the library's text, because that text
    // alone does not tell a user that another program is listening on the port.
    if (Is(e, net::kAnswerTooLarge)) {
      err << "Tally's answer is too large: ";
    } else if (Is(e, net::kNotHTTP)) {
      err << "the answer is not HTTP, so the program on that port is not "
             "Tally's gateway: ";
    }
    err << e.text() << "\n";
    return 1;
  }
  out << *answer;
  // A line end is added only where the answer lacks one, and an empty answer stays empty.
  if (!answer->empty() && answer->back() != '\n') out << "\n";
  return 0;
}

// What request takes beside KIND. Dates and AlterID bounds a kind does not
// use must not be given.
struct RequestArgs {
  std::string company;
  // Empty unless the option was given. Request checks that before a builder dereferences them.
  std::optional<Date> from, to;
  // Zero means no bound: ledgers with both at 0 gives the same envelope as a plain MastersRequest.
  int64_t since = 0, upto = 0;
};

// What a kind of request needs given.
enum Needs : unsigned {
  // Bits, joined with | in the table below. The first three are strict both ways: a set bit makes
  // the option required, a clear one makes it an error. The AlterID bit only permits its options.
  kNone = 0,
  kCompany = 1,
  kFrom = 2,
  kTo = 4,
  kAlterIDs = 8,  // --since and --upto may be given.
};

// One envelope the connector sends, built by the connector's own code.
struct RequestKind {
  std::string_view name;
  unsigned needs;
  // A plain function pointer, so the lambdas in the table cannot capture anything and have to take
  // all they need from the arguments.
  std::string (*build)(const RequestArgs&);
};

// Both helpers dereference an optional without a test. That holds because Request refuses a
// missing date first, but only for kinds whose needs name it, so an entry that calls From has to
// carry kFrom, and one that calls To has to carry kTo.
Time From(const RequestArgs& a) { return TimeFromDate(*a.from); }
Time To(const RequestArgs& a) { return TimeFromDate(*a.to); }

const std::vector<RequestKind>& RequestKinds() {
  // Built once and never changed, so references and pointers to its entries stay valid. The
  // command line's check, the help text and Request all read this table, in this order.
  static const std::vector<RequestKind> kinds = {
      {"companies", kNone,
       [](const RequestArgs&) { return CompaniesRequest(); }},
      {"ledgers", kCompany | kAlterIDs,
       [](const RequestArgs& a) {
         return MastersInRangeRequest(kLedgerMasters, a.company, a.since,
                                      a.upto);
       }},
      {"ledger-alter-ids", kCompany,
       [](const RequestArgs& a) {
         return MasterAlterIDsRequest(kLedgerMasters, a.company);
       }},
      {"groups", kCompany,
       [](const RequestArgs& a) {
         return MastersRequest(kGroupMasters, a.company);
       }},
      {"stock-items", kCompany | kAlterIDs,
       [](const RequestArgs& a) {
         return MastersInRangeRequest(kStockItemMasters, a.company, a.since,
                                      a.upto);
       }},
      {"stock-item-alter-ids", kCompany,
       [](const RequestArgs& a) {
         return MasterAlterIDsRequest(kStockItemMasters, a.company);
       }},
      {"voucher-types", kCompany,
       [](const RequestArgs& a) {
         return MastersRequest(kVoucherTypeMasters, a.company);
       }},
      {"cost-centres", kCompany,
       [](const RequestArgs& a) {
         return MastersRequest(kCostCentreMasters, a.company);
       }},
      {"vouchers", kCompany | kFrom | kTo | kAlterIDs,
       [](const RequestArgs& a) {
         return VouchersRequest(a.company, From(a), To(a), a.since, a.upto);
       }},
      {"voucher-keys", kCompany | kFrom | kTo,
       [](const RequestArgs& a) {
         return VoucherKeysRequest(a.company, From(a), To(a));
       }},
      {"receivables-by-name", kCompany | kTo,
       [](const RequestArgs& a) {
         // The start of the period comes from BillsFrom() and not from the user, which is why the
         // bill reports require --to and refuse --from.
         return billsReportByName(kBillsReceivableReport, a.company,
                                  BillsFrom(), To(a));
       }},
      {"payables-by-name", kCompany | kTo,
       [](const RequestArgs& a) {
         return billsReportByName(kBillsPayableReport, a.company, BillsFrom(),
                                  To(a));
       }},
      {"bills-collection", kCompany,
       [](const RequestArgs& a) { return BillsCollectionRequest(a.company); }},
      {"receivables-by-id", kCompany | kTo,
       [](const RequestArgs& a) {
         return billsReport(kBillsReceivableReport, a.company, BillsFrom(),
                            To(a));
       }},
      {"payables-by-id", kCompany | kTo,
       [](const RequestArgs& a) {
         return billsReport(kBillsPayableReport, a.company, BillsFrom(), To(a));
       }},
      {"pnl-by-name", kCompany | kFrom | kTo,
       [](const RequestArgs& a) {
         // The builder takes the report as an argument, so profit and loss shares it with the
         // bills, but with the caller's own first day.
         return billsReportByName(kProfitAndLossReport, a.company, From(a),
                                  To(a));
       }},
      {"pnl-by-id", kCompany | kFrom | kTo,
       [](const RequestArgs& a) {
         return billsReport(kProfitAndLossReport, a.company, From(a), To(a));
       }},
      {"license-serial", kNone,
       [](const RequestArgs&) {
         return LicenseFunctionRequest(kLicenseSerialNumber);
       }},
      {"license-serial-computed", kNone,
       [](const RequestArgs&) {
         return LicenseComputedRequest(kLicenseSerialNumber);
       }},
      {"license-account", kNone,
       [](const RequestArgs&) {
         return LicenseFunctionRequest(kLicenseAccountID);
       }},
  };
  return kinds;
}

std::vector<std::string> RequestKindNames() {
  std::vector<std::string> names;
  for (const RequestKind& k : RequestKinds()) names.emplace_back(k.name);
  return names;
}

// The kinds' names as the help lists them, wrapped at 72 columns.
std::string RequestKindList() {
  std::string out, line;
  for (const RequestKind& k : RequestKinds()) {
    std::string word = std::string(k.name) + ",";
    // Comparing addresses finds the last entry because RequestKinds() returns the same vector each
    // time. Its comma becomes a full stop, which ends the list in the help.
    if (&k == &RequestKinds().back()) word.back() = '.';
    // The extra 1 is the space before the word. After a line of 60 characters, a word of 11 makes
    // 72 and still fits, while one of 12 makes 73 and starts a new line. An empty line takes its
    // word whatever the length.
    if (!line.empty() && line.size() + 1 + word.size() > 72) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line goes out without a line end; the help text that follows supplies it.
  return out + line;
}

// Prints the envelope of `kind_name`, or says on `err` which option it
// lacks or does not take (exit status 2, nothing on `out`).
int Request(std::string_view kind_name, const RequestArgs& args,
            const CLI::App& cmd, std::ostream& out, std::ostream& err) {
  const RequestKind* kind = nullptr;
  for (const RequestKind& k : RequestKinds()) {
    if (k.name == kind_name) kind = &k;
  }
  if (kind == nullptr) {  // CLI11 has checked the name already.
    err << "korvane-tally: unknown request kind " << kind_name << "\n";
    return tools::kUsageStatus;
  }
  auto usage = [&](std::string_view what) {
    err << "korvane-tally: request " << kind_name << " " << what
        << "\nRun korvane-tally request --help for the kinds and options.\n";
    return tools::kUsageStatus;
  };
  // The checks ask the parser whether an option was given and do not look at its value, since an
  // empty --company would look the same as a missing one.
  const std::pair<unsigned, const char*> options[] = {
      {kCompany, "--company"}, {kFrom, "--from"}, {kTo, "--to"}};
  for (const auto& [need, flag] : options) {
    const bool given = cmd.count(flag) > 0;
    // For example, vouchers has kFrom set, so leaving out --from is refused here; groups has only
    // kCompany, so giving --from is refused by the next test.
    if ((kind->needs & need) && !given) {
      return usage(fmt::format("needs {}", flag));
    }
    if (!(kind->needs & need) && given) {
      return usage(fmt::format("takes no {}", flag));
    }
  }
  // Handled apart from the loop because these options may be left out even where they are allowed.
  if (!(kind->needs & kAlterIDs)) {
    for (const char* flag : {"--since", "--upto"}) {
      if (cmd.count(flag) > 0) return usage(fmt::format("takes no {}", flag));
    }
  }
  // Equal dates pass, as a range of one day.
  if (args.from && args.to && *args.to < *args.from) {
    return usage("has --to before --from");
  }
  // The first write to `out`, after all the checks, so wrong usage cannot leave half an envelope
  // in a redirected file.
  out << kind->build(args) << "\n";
  // A stream that failed, on a full disk for instance, tests false and gives status 1.
  return out ? 0 : 1;
}

}  // namespace

namespace {

// The record kinds of parse.
const std::vector<std::string>& Kinds() {
  // The names the command line accepts for KIND. They have to agree with the comparisons in Parse.
  static const std::vector<std::string> kinds = {
      "companies",        "ledgers",      "groups",   "stock-items",
      "voucher-types",    "cost-centres", "vouchers", "bills-report",
      "bills-collection", "pnl",          "license"};
  return kinds;
}

// Users of the connector's Go-style flags may write -port for --port.
std::vector<std::string> WithGoStyleFlags(std::vector<std::string> args) {
  // Only whole words are rewritten: "-port" becomes "--port", but "-port=9000" stays as it is.
  // Left alone, a single dash would be read as the start of short options.
  for (std::string& a : args) {
    if (a == "-host" || a == "-port" || a == "-chunk" || a == "-help") {
      a.insert(0, "-");
    }
  }
  // Only as the first word, so a file called "help" can still be named after a command.
  if (!args.empty() && args[0] == "help") args[0] = "--help";
  return args;
}

}  // namespace

// The parser stores values through references to the locals below, so they are declared before the
// options that fill them and live until the chosen job returns. The steps are to declare the
// commands, refuse an unknown first word, parse, and then dispatch.
int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, const RunOptions& options) {
  const std::string exit_status =
      "Exit status: 0 done, 1 failed (the reason is on standard error), 2\n"
      "wrong usage.";
  CLI::App app("", "korvane-tally");
  tools::SetUpApp(app,
                  "Talks to Tally's XML gateway the way the Korvane connector "
                  "does, and reads\nanswers saved from it.");
  app.footer("Run korvane-tally COMMAND --help for a command's options.\n\n" +
             exit_status);
  // Exactly one command has to be given. The dispatch at the end relies on this: once send,
  // request and parse are ruled out, only keys is left.
  app.require_subcommand(1);

  std::string host = "localhost";
  int64_t port = 9000;
  // Shared by send, parse and keys, which is possible because only one command runs.
  std::string file;
  CLI::App* send = app.add_subcommand(
      "send", "Posts an envelope to Tally's gateway and prints the answer");
  send->footer(
      "The envelope in FILE is posted to Tally's gateway at HOST:PORT and\n"
      "retried as the connector retries it; Tally's answer is printed as\n"
      "clean UTF-8.\n\n" +
      exit_status);
  send->add_option("--host", host, "Tally's host (default localhost)")
      ->type_name("HOST");
  send->add_option("--port", port, "the gateway's port (default 9000)")
      ->type_name("PORT")
      ->check(tools::InRange<int64_t>(1, 65535));
  send->add_option("FILE", file, "the envelope")->type_name("")->required();

  std::string kind;
  CLI::App* parse = app.add_subcommand(
      "parse", "Prints the records of a saved answer as JSON, one per line");
  parse->footer(
      "The answer may be UTF-8, ISO-8859-1 or UTF-16 with a byte-order mark,\n"
      "as Tally's own export writes it. KIND is one of: companies, ledgers,\n"
      "groups, stock-items, voucher-types, cost-centres, vouchers,\n"
      "bills-report, bills-collection, pnl, license (its values are shown\n"
      "masked).\n\n" +
      exit_status);
  parse->add_option("KIND", kind, "what the answer holds")
      ->type_name("")
      ->required()
      ->check(CLI::IsMember(Kinds()).description(""));
  parse->add_option("FILE", file, "the saved answer")
      ->type_name("")
      ->required();

  // Zero is allowed and lifts the limit, so the batches then follow runs of consecutive days
  // alone.
  int64_t chunk = 3000;
  CLI::App* keys = app.add_subcommand(
      "keys", "Plans voucher requests from a saved key-pass answer");
  keys->footer(
      "Runs the voucher key pass (DATE and ALTERID of each voucher) over\n"
      "FILE as the connector streams it, and prints a summary line, then one\n"
      "JSON object per planned request. On a terminal, standard error shows\n"
      "the vouchers seen and the megabytes read so far.\n\n" +
      exit_status);
  keys->add_option("FILE", file, "the saved answer")->type_name("")->required();
  keys->add_option("--chunk", chunk,
                   "vouchers per request (default 3000; 0: one request\n"
                   "per run of consecutive days)")
      ->type_name("N")
      ->check(tools::AtLeast<int64_t>(0));

  std::string request_kind;
  RequestArgs request_args;
  // Plain dates, which cannot show whether they were given. They are copied into the optionals
  // after parsing, and only for options that were present.
  Date from_date, to_date;
  CLI::App* request = app.add_subcommand(
      "request", "Prints an envelope exactly as the connector sends it");
  request->footer(
      "Prints the envelope the connector posts to Tally for KIND, with a\n"
      "final line end, to save, read or post with korvane-tally send. KIND\n"
      "is one of:\n" +
      RequestKindList() +
      "\n\nAll but companies and license-* need --company. vouchers,\n"
      "voucher-keys and pnl-* need --from and --to; the receivables and\n"
      "payables reports need --to, the day the bills are read for.\n"
      "ledgers, stock-items and vouchers take --since and --upto, the\n"
      "AlterID bounds of a chunk or of an incremental read.\n\n" +
      exit_status);
  request->add_option("KIND", request_kind, "the envelope")
      ->type_name("")
      ->required()
      ->check(CLI::IsMember(RequestKindNames()).description(""));
  request
      ->add_option("--company", request_args.company,
                   "the company's name as Tally shows it")
      ->type_name("NAME");
  tools::AddDate(*request, "--from", from_date, "first day of the range");
  tools::AddDate(*request, "--to", to_date, "last day of the range");
  request
      ->add_option("--since", request_args.since,
                   "only what has an AlterID above N")
      ->type_name("ALTERID")
      ->check(tools::AtLeast<int64_t>(0));
  request
      ->add_option("--upto", request_args.upto,
                   "only what has an AlterID of at most N")
      ->type_name("ALTERID")
      ->check(tools::AtLeast<int64_t>(0));

  // A word that names no command would read as "a subcommand is required".
  if (!args.empty() && !args[0].starts_with("-") && args[0] != "help" &&
      args[0] != "send" && args[0] != "parse" && args[0] != "keys" &&
      args[0] != "request") {
    // The condition above repeats the command names, so a command added to the parser has to be
    // added there too or it is refused here. "help" passes because WithGoStyleFlags turns it into
    // --help.
    err << "korvane-tally: unknown command " << args[0]
        << "\nRun korvane-tally --help for the commands.\n";
    return tools::kUsageStatus;
  }
  // A value means that the run ends here, as after --help or wrong usage; no value means that the
  // options are filled in and a job can start.
  if (std::optional<int> done =
          tools::ParseCommandLine(app, WithGoStyleFlags(args), out, err)) {
    return *done;
  }
  if (send->parsed()) return Send(host, port, file, out, err);
  if (request->parsed()) {
    if (request->count("--from") > 0) request_args.from = from_date;
    if (request->count("--to") > 0) request_args.to = to_date;
    return Request(request_kind, request_args, *request, out, err);
  }
  if (parse->parsed()) return Parse(kind, file, out, err, options);
  return Keys(file, chunk, out, err, options);
}

}  // namespace korvane::tally_cli
