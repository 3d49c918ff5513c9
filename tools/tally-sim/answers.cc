/*
 * Writes the XML with which the simulated Tally answers a parsed request over generated books.
 * WriteAnswer is the way in: it checks the kind of request, then the collection type and company,
 * and hands over to one writer for companies, masters, vouchers, reports or the licence, or to
 * Refusal. The writers build their output line by line in XmlOut, which encodes it and passes it
 * on to the sink in chunks; once the sink fails, further output is dropped. Voucher selection
 * comes before writing, because the answer states the voucher count ahead of the vouchers.
 * ShapeFails has to be asked separately, as the writers themselves act just on the refuse and
 * empty modes.
 */
#include "answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <initializer_list>

#include "core/strings.h"
#include "core/utf8.h"
#include "reports.h"

namespace korvane::tally_sim {
namespace {

// Output is passed on once this many bytes are waiting. The check comes after a whole piece has
// been added, so a chunk can be larger.
constexpr size_t kFlushAt = 64 * 1024;
constexpr std::string_view kPrimary = "&#4; Primary";  // Tally's own form.

// Writes the UTF-8 text in ISO-8859-1, characters beyond it as references.
void AppendLatin1(std::string& out, std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    s.remove_prefix(r.size);
    // The first 256 code points have the same numbers in ISO-8859-1, so é (U+00E9) becomes the
    // single byte E9. The rupee sign (U+20B9) doesn't fit and becomes &#8377;.
    if (r.rune < 0x100) {
      out += static_cast<char>(r.rune);
    } else {
      out += fmt::format("&#{};", static_cast<uint32_t>(r.rune));
    }
  }
}

// Steps back from a UTF-8 continuation byte to the start of its character, so that a cut at the
// result doesn't split it. In a text that is just the two bytes of é, position 1 becomes 0. The
// end of the text is returned as it is.
size_t RuneBoundaryNear(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() &&
         (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) {
    --at;
  }
  return at;
}

std::string Yes(bool b) { return b ? "Yes" : "No"; }

}  // namespace

// ---------------------------------------------------------------------------
// XmlOut.

XmlOut::XmlOut(Sink sink, const AnswerOptions& options)
    : sink_(std::move(sink)), options_(options) {
  // The extra room lets a usual line run past the flush limit without making the buffer grow.
  buf_.reserve(kFlushAt + 4096);
}

std::string XmlOut::Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

// Leaves quotes alone, which is enough for element text; attribute values go through Attr. It
// appends to the given string, so that Value can use one buffer again and again.
void XmlOut::AppendEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':  // Line breaks inside a text, as Tally writes them.
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        out += ch;
    }
  }
}

// Quotes are replaced after the escaping. The other way round, the ampersand of &quot; would be
// escaped a second time. The value 5" & 6" becomes 5&quot; &amp; 6&quot;.
std::string XmlOut::Attr(std::string_view value) {
  std::string out = Escape(value);
  std::string quoted;
  for (char ch : out) {
    if (ch == '"') {
      quoted += "&quot;";
    } else {
      quoted += ch;
    }
  }
  return quoted;
}

// Spoils every noise_every-th text that isn't empty; 0 or less turns this off. Empty texts return
// before the counter moves. The choice hangs on the counter alone, so the same run of texts gets
// the same noise again.
std::string XmlOut::Noisy(std::string_view text) {
  if (options_.noise_every <= 0 || text.empty() ||
      ++texts_ % static_cast<uint64_t>(options_.noise_every) != 0) {
    return Escape(text);
  }
  // The kinds take turns. With noise_every at 10, texts 10, 20, 30 and 40 get kinds 1, 2, 3 and 0.
  uint64_t kind = (texts_ / static_cast<uint64_t>(options_.noise_every)) % 4;
  size_t amp = text.find('&');
  // Kind 3 leaves the first ampersand bare if no letter or digit follows, as in Sharma & Sons. In
  // R&D the rest could be taken for the start of an entity, so such a text gets the table's entry
  // instead, as does a text without an ampersand.
  if (kind == 3 && amp != std::string_view::npos &&
      (amp + 1 == text.size() ||
       !std::isalnum(static_cast<unsigned char>(text[amp + 1])))) {
    // A bare ampersand where Tally should have written "&amp;".
    return Escape(text.substr(0, amp)) + "&" + Escape(text.substr(amp + 1));
  }
  // Control characters that XML 1.0 doesn't allow, both as raw bytes and as references. They go in
  // unescaped; escaping would turn the references into harmless text.
  static constexpr std::string_view kNoise[] = {"\x01", "&#4;", "\x1f",
                                                "&#x1F;"};
  // The middle of the text, moved back if needed so that the noise doesn't land inside a
  // multi-byte character.
  size_t at = RuneBoundaryNear(text, text.size() / 2);
  return Escape(text.substr(0, at)) + std::string(kNoise[kind]) +
         Escape(text.substr(at));
}

// Does nothing once the sink has failed, so writers may carry on without checking after each line.
// The Latin-1 step comes after escaping, so the references it adds keep their ampersands.
void XmlOut::Put(std::string_view s) {
  if (!ok_) return;
  if (options_.encoding == Encoding::kLatin1) {
    AppendLatin1(buf_, s);
  } else {
    buf_.append(s);
  }
  if (buf_.size() >= kFlushAt) Flush();
}

// Passes on what is waiting and tells whether the output is still good. With nothing waiting the
// sink isn't called. Every answer needs a last call, or its end would stay in the buffer.
bool XmlOut::Flush() {
  if (!ok_ || buf_.empty()) return ok_;
  // Counted after encoding, in bytes handed to the sink, including a chunk the sink then turns
  // down.
  bytes_ += buf_.size();
  ok_ = sink_(buf_);
  buf_.clear();
  return ok_;
}

// Lines are put together in one reused buffer: answers run to gigabytes,
// and the simulator must not be what a benchmark of the connector measures.
std::string& XmlOut::StartLine(int depth) {
  // Overwrites the shared line, so a line has to be finished with EndLine before the next one is
  // started. The depth is the number of leading blanks.
  line_.assign(static_cast<size_t>(depth), ' ');
  return line_;
}

void XmlOut::EndLine() {
  line_.append("\r\n");
  Put(line_);
}

// The markup goes out as given; the caller must have escaped any text in it.
void XmlOut::Line(int depth, std::string_view markup) {
  StartLine(depth).append(markup);
  EndLine();
}

// The attributes aren't escaped here. Names have to pass through Attr first, as ObjectAttrs does.
void XmlOut::Open(int depth, std::string_view tag, std::string_view attrs) {
  std::string& line = StartLine(depth);
  line += '<';
  line += tag;
  if (!attrs.empty()) {
    line += ' ';
    line += attrs;
  }
  line += '>';
  EndLine();
}

void XmlOut::Close(int depth, std::string_view tag) {
  std::string& line = StartLine(depth);
  line += "</";
  line += tag;
  line += '>';
  EndLine();
}

// Expects text that is already escaped. An empty type leaves the TYPE attribute out altogether.
void XmlOut::Element(int depth, std::string_view tag, std::string_view type,
                     std::string_view escaped_text) {
  std::string& line = StartLine(depth);
  line += '<';
  line += tag;
  if (!type.empty()) {
    line += " TYPE=\"";
    line += type;
    line += '"';
  }
  line += '>';
  line += escaped_text;
  line += "</";
  line += tag;
  line += '>';
  EndLine();
}

void XmlOut::Empty(int depth, std::string_view tag) {
  std::string& line = StartLine(depth);
  line += '<';
  line += tag;
  line += "/>";
  EndLine();
}

// For free text such as names, addresses and narrations, which may pick up noise. Numbers, dates,
// codes and flags go through Value and arrive unspoiled.
void XmlOut::Text(int depth, std::string_view tag, std::string_view type,
                  std::string_view text) {
  Element(depth, tag, type, Noisy(text));
}

void XmlOut::Value(int depth, std::string_view tag, std::string_view type,
                   std::string_view value) {
  // Escaped into a buffer of its own, because Element starts line_ afresh and would wipe text kept
  // there.
  escaped_.clear();
  AppendEscaped(escaped_, value);
  Element(depth, tag, type, escaped_);
}

// ---------------------------------------------------------------------------
// Envelope parts.

namespace {

// Leaves BODY and ENVELOPE open, so each call needs an EndAnswer. Status 1 goes with data, 0 with
// a refusal.
void BeginAnswer(XmlOut& out, int status) {
  out.Open(0, "ENVELOPE");
  out.Open(1, "HEADER");
  out.Value(2, "VERSION", "", "1");
  out.Value(2, "STATUS", "", std::to_string(status));
  out.Close(1, "HEADER");
  out.Open(1, "BODY");
}

void EndAnswer(XmlOut& out) {
  out.Close(1, "BODY");
  out.Close(0, "ENVELOPE");
}

// Counts of the company's objects, as Tally writes them before the data. The
// elements are named like the objects but carry no name of their own.
void CompanyInfoBlock(XmlOut& out, const DataSet& data, int company,
                      int64_t vouchers) {
  out.Open(2, "DESC");
  out.Open(3, "CMPINFO");
  out.Value(4, "COMPANY", "", "0");
  out.Value(4, "GROUP", "", std::to_string(data.Groups(company).size()));
  out.Value(4, "LEDGER", "", std::to_string(data.Ledgers(company).size()));
  out.Value(4, "COSTCATEGORY", "", "1");
  out.Value(4, "COSTCENTRE", "",
            std::to_string(data.CostCentres(company).size()));
  out.Value(4, "GODOWN", "", "2");
  out.Value(4, "STOCKITEM", "",
            std::to_string(data.StockItems(company).size()));
  out.Value(4, "VOUCHERTYPE", "",
            std::to_string(data.VoucherTypes(company).size()));
  out.Value(4, "UNIT", "", "6");
  // Given by the caller: the selected number for a voucher request, 0 for masters, bills and the
  // licence.
  out.Value(4, "VOUCHER", "", std::to_string(vouchers));
  out.Close(3, "CMPINFO");
  out.Close(2, "DESC");
}

// Tally refuses a request in LINEERROR, or for some requests in ERRORMSG.
bool Refusal(XmlOut& out, std::string_view message,
             std::string_view tag = "LINEERROR") {
  // The result tells whether the refusal reached the sink, not whether the request was met. A
  // delivered refusal is therefore true.
  BeginAnswer(out, 0);
  out.Open(2, "DATA");
  out.Value(3, tag, "", message);
  out.Close(2, "DATA");
  EndAnswer(out);
  return out.Flush();
}

std::string ObjectAttrs(std::string_view name) {
  return fmt::format("NAME=\"{}\" RESERVEDNAME=\"\"", XmlOut::Attr(name));
}

void Parent(XmlOut& out, int depth, const Request& req,
            std::string_view parent) {
  // A field that wasn't fetched leaves no element at all.
  if (!req.Fetches("PARENT")) return;
  if (parent.empty()) {
    // Written with Line, because the constant already holds a character reference; Text would
    // escape its ampersand.
    out.Line(depth,
             fmt::format("<PARENT TYPE=\"String\">{}</PARENT>", kPrimary));
  } else {
    out.Text(depth, "PARENT", "String", parent);
  }
}

void Common(XmlOut& out, int depth, const Request& req, const MasterBase& m) {
  if (req.Fetches("GUID")) {
    // Without a GUID, the length of the name decides the form: an even length gives an empty
    // element, an odd one nothing. Readers so meet both ways in which a GUID can be absent.
    if (!m.guid.empty()) {
      out.Value(depth, "GUID", "String", m.guid);
    } else if (m.name.size() % 2 == 0) {
      out.Line(depth, "<GUID TYPE=\"String\"/>");  // Else left out entirely.
    }
  }
  if (req.Fetches("ALTERID")) {
    out.Value(depth, "ALTERID", "Number", fmt::format(" {}", m.alter_id));
  }
}

// The lower bound is exclusive and the upper inclusive, and 0 or less means no bound. With lo 10
// and hi 20, AlterIDs 11 to 20 pass, so a caller can give the last ID it has seen as lo.
bool InRange(const Request& req, int64_t alter_id) {
  return (req.lo <= 0 || alter_id > req.lo) &&
         (req.hi <= 0 || alter_id <= req.hi);
}

// Tally's own detail (AnswerDetail::kFull): fields it writes empty or
// defaulted whatever was fetched, and lists it writes with nothing inside.
void EmptyFields(XmlOut& out, int depth,
                 std::initializer_list<std::string_view> tags) {
  for (std::string_view tag : tags) out.Empty(depth, tag);
}

void EmptyLists(XmlOut& out, int depth,
                std::initializer_list<std::string_view> tags) {
  // The blanks matter: a reader finds an element with white space in it, unlike the self-closed
  // tags of EmptyFields.
  for (std::string_view tag : tags) out.Element(depth, tag, "", "      ");
}

void Flags(XmlOut& out, int depth, std::initializer_list<std::string_view> tags,
           bool value = false) {
  for (std::string_view tag : tags)
    out.Value(depth, tag, "Logical", Yes(value));
}

// A stable number made from a GUID, for Tally's internal keys.
uint64_t KeyOf(std::string_view guid) {
  // The product wraps around at 64 bits, which is well defined for unsigned numbers and part of
  // the hash. The callers cut the result down with a remainder, so two objects can end up with the
  // same key.
  uint64_t h = 1469598103934665603ull;  // FNV-1a.
  for (char ch : guid) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

void MasterDetail(XmlOut& out, const MasterBase& m) {
  // Made from the name, which is there even when a master has no GUID. The result lies between 1
  // and 100000 and stays the same from answer to answer.
  out.Value(5, "MASTERID", "Number",
            fmt::format(" {}", KeyOf(m.name) % 100000 + 1));
  Flags(out, 5, {"ISDELETED"});
}

void LedgerDetail(XmlOut& out, const Ledger& l) {
  MasterDetail(out, l);
  // The rupee sign, which a Latin-1 answer carries as a character reference.
  out.Value(5, "CURRENCY", "String", "\u20b9");
  out.Value(5, "BILLCREDITPERIOD", "Due Date",
            l.gstin.empty() ? "" : "30 Days");
  EmptyFields(
      out, 5,
      {"TAXCLASSIFICATION", "GSTCLASSIFICATION", "ADJUSTMENTCLASSIFICATION",
       "INCOMETAXCLASSIFICATION", "LBTCLASSIFICATION", "DEDUCTEETYPE",
       "FBTASSESSEETYPE", "INCOMETAXSLAB", "STCATEGORY",
       "TDSDEDUCTEESECTIONNUMBER", "TAXUNIT", "SERVICETAXLEDGER", "CLIENTRULE",
       "SERVERRULE", "REQUESTORRULE"});
  out.Value(5, "FBTCATEGORY", "String", "Not Applicable");
  Flags(out, 5, {"TDSDEDUCTEEISSPECIALRATE", "TDSLEDGERNC"});
  out.Value(5, "TDSDEDUCTEESPECIALRATE", "Number", "");
  out.Value(5, "TDSRATE", "Number", "");
  EmptyLists(out, 5, {"BUDGET", "INTERESTCOLLECTION.LIST"});
}

void StockItemDetail(XmlOut& out, const StockItem& it) {
  MasterDetail(out, it);
  EmptyFields(out, 5,
              {"STOCKGROUP", "STOCKCATEGORY", "GSTCLASSIFICATION",
               "TARIFFCLASSIFICATION", "EXCISEDUTYCLASSIFICATION",
               "TAXCLASSIFICATION", "SERIALNUMBER"});
  Flags(out, 5, {"SERIALMASTER", "ARESERIALMASTER", "RETURNMASTER"});
}

// The closing balance is given by the caller and is used just when CLOSINGBALANCE was fetched;
// otherwise it may be 0 without meaning anything. The other fields appear as fetched, plus the
// extra ones with full detail.
void WriteLedger(XmlOut& out, const Request& req, const Ledger& l,
                 int64_t closing, bool full) {
  out.Open(4, "LEDGER", ObjectAttrs(l.name));
  // A ledger without an address gets no list, while the single fields below are written even when
  // empty.
  if (req.Fetches("ADDRESS") && !l.address.empty()) {
    out.Open(5, "ADDRESS.LIST", "TYPE=\"String\"");
    for (const std::string& a : l.address) out.Text(6, "ADDRESS", "", a);
    out.Close(5, "ADDRESS.LIST");
  }
  Parent(out, 5, req, l.parent);
  // A ledger can keep its GSTIN in the registration details. The two plain fields then go out
  // empty, and the number follows in LEDGSTREGDETAILS.LIST near the end, if either field was
  // fetched.
  bool gst_fields = req.Fetches("GSTIN") || req.Fetches("PARTYGSTIN");
  if (req.Fetches("GSTIN")) {
    out.Value(5, "GSTIN", "String", l.gstin_in_reg_details ? "" : l.gstin);
  }
  if (req.Fetches("PARTYGSTIN")) {
    out.Value(5, "PARTYGSTIN", "String", l.gstin_in_reg_details ? "" : l.gstin);
  }
  if (req.Fetches("PRIORSTATENAME"))
    out.Text(5, "PRIORSTATENAME", "String", l.state);
  if (req.Fetches("PINCODE")) out.Value(5, "PINCODE", "String", l.pincode);
  if (req.Fetches("LEDGERCONTACT"))
    out.Text(5, "LEDGERCONTACT", "String", l.contact);
  if (req.Fetches("LEDGERPHONE"))
    out.Value(5, "LEDGERPHONE", "String", l.phone);
  if (req.Fetches("LEDGERMOBILE"))
    out.Value(5, "LEDGERMOBILE", "String", l.mobile);
  if (req.Fetches("EMAIL")) out.Value(5, "EMAIL", "String", l.email);
  if (req.Fetches("INCOMETAXNUMBER"))
    out.Value(5, "INCOMETAXNUMBER", "String", l.pan);
  if (req.Fetches("OPENINGBALANCE")) {
    out.Value(5, "OPENINGBALANCE", "Amount", FormatPaise(l.opening_paise));
  }
  if (req.Fetches("CLOSINGBALANCE")) {
    out.Value(5, "CLOSINGBALANCE", "Amount", FormatPaise(closing));
  }
  Common(out, 5, req, l);
  if (full) LedgerDetail(out, l);
  if (gst_fields && l.gstin_in_reg_details && !l.gstin.empty()) {
    out.Open(5, "LEDGSTREGDETAILS.LIST");
    out.Value(6, "APPLICABLEFROM", "Date", "20170701");
    out.Value(6, "GSTREGISTRATIONTYPE", "String", "Regular");
    out.Text(6, "STATE", "String", l.state);
    out.Value(6, "GSTIN", "String", l.gstin);
    out.Close(5, "LEDGSTREGDETAILS.LIST");
  }
  // Chosen by AlterID, so ledgers 5, 10, 15 and so on carry the field, whatever was fetched.
  if (l.alter_id % 5 == 0) {
    // A user-defined field, written with a prefix that no namespace declares.
    out.Open(5, "UDF:CREDITCONTROLNOTE.LIST",
             "DESC=\"`CreditControlNote`\" ISLIST=\"YES\" TYPE=\"String\" "
             "INDEX=\"1001\"");
    out.Text(6, "UDF:CREDITCONTROLNOTE", "", "Follow up on the 5th & 20th");
    out.Close(5, "UDF:CREDITCONTROLNOTE.LIST");
  }
  out.Close(4, "LEDGER");
}

void RateDetails(XmlOut& out, int depth, int rate) {
  out.Open(depth, "STATEWISEDETAILS.LIST");
  out.Line(depth + 1, "<STATENAME>&#4; Any</STATENAME>");
  const std::pair<const char*, double> heads[] = {{"CGST", rate / 2.0},
                                                  {"SGST/UTGST", rate / 2.0},
                                                  {"IGST", rate * 1.0},
                                                  {"Cess", 0}};
  for (const auto& [head, value] : heads) {
    out.Open(depth + 1, "RATEDETAILS.LIST");
    out.Value(depth + 2, "GSTRATEDUTYHEAD", "", head);
    out.Value(depth + 2, "GSTRATEVALUATIONTYPE", "", "Based on Value");
    out.Value(depth + 2, "GSTRATE", "",
              value == 0 ? "" : fmt::format(" {}", value));
    out.Close(depth + 1, "RATEDETAILS.LIST");
  }
  out.Close(depth, "STATEWISEDETAILS.LIST");
}

// Next year by the system clock, so that 1 April of it is still to come on whatever day the
// simulator runs.
int FutureYear() {
  auto now =
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<int>(std::chrono::year_month_day(now).year()) + 1;
}

// The item's gst_form decides where the tax data sits. Form 0 is a history in GSTDETAILS.LIST,
// form 1 splits the HSN code and the rate over two lists, and form 2 writes nothing here because
// WriteStockItem puts both in plain fields.
void GstDetails(XmlOut& out, const Request& req, const StockItem& it) {
  bool details = req.Fetches("GSTDETAILS.LIST");
  if (it.gst_form == 0 && details) {
    // A history: an old rate, the current one, and one announced for later.
    struct Entry {
      std::string from;
      std::string hsn;
      int rate;
    };
    // The current entry is neither the first nor the last, so a reader has to choose by date. For
    // HSN 84713010 at 18 the entries are 8471 at 5, 84713010 at 18, and 847130109 at 28 from next
    // April. The old rate is 5, or 12 if the item is at 5 now, so it differs from the current one.
    const Entry entries[] = {
        {"20170701", it.hsn.substr(0, 4), it.gst_rate == 5 ? 12 : 5},
        {"20190401", it.hsn, it.gst_rate},
        {fmt::format("{}0401", FutureYear()), it.hsn + "9", 28},
    };
    for (const Entry& e : entries) {
      out.Open(5, "GSTDETAILS.LIST");
      out.Value(6, "APPLICABLEFROM", "Date", e.from);
      out.Value(6, "HSNCODE", "String", e.hsn);
      out.Value(6, "TAXABILITY", "", "Taxable");
      RateDetails(out, 6, e.rate);
      out.Close(5, "GSTDETAILS.LIST");
    }
  } else if (it.gst_form == 1) {
    if (req.Fetches("HSNDETAILS.LIST")) {
      out.Open(5, "HSNDETAILS.LIST");
      out.Value(6, "APPLICABLEFROM", "Date", "20220401");
      out.Value(6, "HSNCODE", "String", it.hsn);
      out.Text(6, "HSN", "String", it.name);
      out.Close(5, "HSNDETAILS.LIST");
    }
    if (details) {
      out.Open(5, "GSTDETAILS.LIST");
      out.Value(6, "APPLICABLEFROM", "Date", "20220401");
      out.Value(6, "TAXABILITY", "", "Taxable");
      RateDetails(out, 6, it.gst_rate);
      out.Close(5, "GSTDETAILS.LIST");
    }
  }
}

void WriteStockItem(XmlOut& out, const Request& req, const StockItem& it,
                    int64_t closing_milli, bool full) {
  out.Open(4, "STOCKITEM", ObjectAttrs(it.name));
  Parent(out, 5, req, it.parent);
  if (req.Fetches("BASEUNITS")) out.Value(5, "BASEUNITS", "String", it.unit);
  if (req.Fetches("HSNCODE")) {
    // Forms 0 and 1 still write these two elements when fetched, but empty; their data comes from
    // GstDetails below.
    out.Value(5, "HSNCODE", "String", it.gst_form == 2 ? it.hsn : "");
  }
  if (req.Fetches("GSTRATE")) {
    out.Value(5, "GSTRATE", "Number",
              it.gst_form == 2 ? fmt::format(" {}", it.gst_rate) : "");
  }
  // Quantities are in thousandths and rates in paise, so dividing the product by 1000 gives paise:
  // 2500 thousandths at 1050 paise make 2625. The division drops any fraction of a paisa.
  int64_t value = (closing_milli * it.rate_paise) / 1000;
  int64_t opening = (it.opening_milli * it.rate_paise) / 1000;
  if (req.Fetches("OPENINGVALUE")) {
    // Stock is an asset, a debit, and debits are negative amounts in these answers, hence the sign
    // here and on the closing value.
    out.Value(5, "OPENINGVALUE", "Amount", FormatPaise(-opening));
  }
  if (req.Fetches("CLOSINGBALANCE")) {
    // An item with no stock gets an empty element, not a zero quantity.
    out.Value(5, "CLOSINGBALANCE", "Quantity",
              closing_milli == 0
                  ? ""
                  : FormatQuantity(closing_milli, it.unit_decimals, it.unit));
  }
  if (req.Fetches("CLOSINGVALUE")) {
    out.Value(5, "CLOSINGVALUE", "Amount", FormatPaise(-value));
  }
  if (req.Fetches("CLOSINGRATE")) {
    out.Value(5, "CLOSINGRATE", "Rate", FormatRate(it.rate_paise, it.unit));
  }
  Common(out, 5, req, it);
  if (full) StockItemDetail(out, it);
  GstDetails(out, req, it);
  out.Close(4, "STOCKITEM");
}

// Writes masters that need little more than a name, a parent and the common fields. The callback
// adds the type's own fields between the parent and the common part; it writes to the same output
// at depth 5.
template <typename T, typename Extra>
void WriteSimple(XmlOut& out, const Request& req, const char* tag,
                 const std::vector<T>& list, bool full, Extra extra) {
  for (const T& m : list) {
    if (!InRange(req, m.alter_id)) continue;
    out.Open(4, tag, ObjectAttrs(m.name));
    Parent(out, 5, req, m.parent);
    extra(m);
    Common(out, 5, req, m);
    if (full) MasterDetail(out, m);
    out.Close(4, tag);
  }
}

// Any type that isn't one of the four tested for ends in the cost centre branch, so the caller
// must let through just the types handled here.
bool WriteMasters(const DataSet& data, const Request& req, int company,
                  bool full, XmlOut& out) {
  std::string type = ToUpperASCII(req.collection_type);
  BeginAnswer(out, 1);
  CompanyInfoBlock(out, data, company, 0);
  out.Open(2, "DATA");
  out.Open(3, "COLLECTION");
  if (type == "LEDGER") {
    // Balances are worked out just when fetched. Otherwise the maps are empty and each lookup
    // gives 0, which WriteLedger then doesn't write.
    bool balances = req.Fetches("CLOSINGBALANCE");
    Balances b = balances ? data.ClosingBalances(company) : Balances{};
    for (const Ledger& l : data.Ledgers(company)) {
      if (InRange(req, l.alter_id))
        WriteLedger(out, req, l, b.ledger_closing_paise[l.name], full);
    }
  } else if (type == "STOCKITEM") {
    // The closing value is calculated from the closing quantity, so fetching either of them needs
    // the balances.
    bool balances =
        req.Fetches("CLOSINGBALANCE") || req.Fetches("CLOSINGVALUE");
    Balances b = balances ? data.ClosingBalances(company) : Balances{};
    for (const StockItem& it : data.StockItems(company)) {
      if (InRange(req, it.alter_id))
        WriteStockItem(out, req, it, b.item_closing_milli[it.name], full);
    }
  } else if (type == "GROUP") {
    WriteSimple(out, req, "GROUP", data.Groups(company), full,
                [&](const Group&) {
                  if (!full) return;
                  EmptyFields(out, 5, {"SUMNAME", "YEAREND"});
                });
  } else if (type == "VOUCHERTYPE") {
    WriteSimple(out, req, "VOUCHERTYPE", data.VoucherTypes(company), full,
                [&](const VoucherType&) {
                  if (full) out.Value(5, "NUMBERINGSTYLE", "String", "Auto");
                });
  } else {
    WriteSimple(out, req, "COSTCENTRE", data.CostCentres(company), full,
                [&](const CostCentre& cc) {
                  if (req.Fetches("CATEGORY"))
                    out.Text(5, "CATEGORY", "String", cc.category);
                  if (full) EmptyFields(out, 5, {"ATTENDANCETYPE"});
                });
  }
  out.Close(3, "COLLECTION");
  out.Close(2, "DATA");
  EndAnswer(out);
  return out.Flush();
}

// Declared early because WriteCompanies needs it; the definition stands with the licence code
// below.
std::string LicenceValue(const ReportOptions& r, std::string_view param,
                         bool function);

// Lists all companies, whatever company the request names, and applies no AlterID range.
bool WriteCompanies(const DataSet& data, const Request& req,
                    const ReportOptions& reports, XmlOut& out) {
  // "GsgLicVal : $$LicenseInfo:SerialNumber" computes a method per company.
  std::string licence_field, licence_param;
  // Takes the method's name from before the first colon, without trailing blanks, and the
  // parameter from behind the marker, which is 14 characters long. In the example above that gives
  // GsgLicVal and SerialNumber.
  if (size_t at = req.compute.find("$$LicenseInfo:"); at != std::string::npos) {
    std::string_view compute(req.compute);
    std::string_view field = compute.substr(0, compute.find(':'));
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    licence_field = std::string(field);
    licence_param = std::string(compute.substr(at + 14));
  }
  BeginAnswer(out, 1);
  out.Open(2, "DESC");
  out.Open(3, "CMPINFO");
  out.Value(4, "COMPANY", "", std::to_string(data.Companies().size()));
  out.Close(3, "CMPINFO");
  out.Close(2, "DESC");
  out.Open(2, "DATA");
  out.Open(3, "COLLECTION");
  for (const CompanyInfo& c : data.Companies()) {
    out.Open(4, "COMPANY", ObjectAttrs(c.name));
    if (req.Fetches("NAME")) out.Text(5, "NAME", "String", c.name);
    if (req.Fetches("GSTREGISTRATIONNUMBER")) {
      out.Value(5, "GSTREGISTRATIONNUMBER", "String", c.gstin);
    }
    if (req.Fetches("PRIORSTATENAME"))
      out.Text(5, "PRIORSTATENAME", "String", c.state);
    if (req.Fetches("BOOKSFROM")) {
      out.Value(5, "BOOKSFROM", "Date", FormatCompactDate(c.books_from));
    }
    if (req.Fetches("GUID")) out.Value(5, "GUID", "String", c.guid);
    // The AlterIDs the company's last voucher and master changes took;
    // after a restore from a backup they are the backup's.
    if (req.Fetches("ALTVCHID")) {
      out.Value(5, "ALTVCHID", "Number",
                fmt::format(" {}", c.last_voucher_alter_id));
    }
    if (req.Fetches("ALTMSTID")) {
      out.Value(5, "ALTMSTID", "Number",
                fmt::format(" {}", c.last_master_alter_id));
    }
    // The computed method comes back as an element named after it in capitals, GSGLICVAL in the
    // example.
    if (!licence_field.empty()) {
      out.Value(5, ToUpperASCII(licence_field), "String",
                LicenceValue(reports, licence_param, false));
    }
    out.Close(4, "COMPANY");
  }
  out.Close(3, "COLLECTION");
  out.Close(2, "DATA");
  EndAnswer(out);
  return out.Flush();
}

// ---------------------------------------------------------------------------
// Vouchers.

// The VOUCHER tag and the fields a head has, in the order Tally writes
// them; with `whole` the caller writes the rest before closing it.
void OpenVoucher(XmlOut& out, const VoucherHead& h) {
  // The key joins the GUID and the AlterID as at least eight hex digits, so AlterID 42 ends in
  // 0000002a and a changed voucher gets a new key. The type is escaped because it stands in an
  // attribute.
  out.Open(3, "VOUCHER",
           fmt::format(
               "REMOTEID=\"{}\" VCHKEY=\"{}:{:08x}\" VCHTYPE=\"{}\" "
               "ACTION=\"Create\" OBJVIEW=\"{}\"",
               h.guid, h.guid, h.alter_id, XmlOut::Attr(h.type),
               h.invoice ? "Invoice Voucher View" : "Accounting Voucher View"));
}

// Only these fields: the voucher's head is enough (the key pass).
bool HeadOnly(const Request& req) {
  // One field outside these five, or one spelt otherwise, sends the request down the full path. An
  // empty fetch list counts as head only. A field added here must also be written by WriteHead.
  for (const std::string& f : req.fetch) {
    if (f != "DATE" && f != "ALTERID" && f != "GUID" &&
        f != "VOUCHERTYPENAME" && f != "VOUCHERNUMBER") {
      return false;
    }
  }
  return true;
}

// The voucher's own fields that Tally writes whatever was fetched.
void VoucherDetail(XmlOut& out, const VoucherHead& h) {
  // The internal numbers are made from the GUID, so a voucher shows the same ones whether it is
  // written by WriteHead or by WriteVoucher.
  const uint64_t key = KeyOf(h.guid);
  out.Value(4, "PERSISTEDVIEW", "String",
            h.invoice ? "Invoice Voucher View" : "Accounting Voucher View");
  out.Value(4, "NUMBERINGSTYLE", "String", "Auto Retain");
  out.Value(4, "VOUCHERNUMBERSERIES", "String", "Default");
  out.Value(4, "EFFECTIVEDATE", "Date", FormatCompactDate(h.date));
  out.Value(4, "ADVCREATEDBY", "String", "");
  out.Value(4, "ADVCREATEDTIME", "Date", "");
  Flags(out, 4,
        {"ASORIGINAL", "ASPAYSLIP", "ISDELETED", "ISDELETEDVCHRETAINED"});
  Flags(out, 4, {"ISINVOICE"}, h.invoice);
  Flags(out, 4, {"REUSEHOLEID"});
  out.Value(4, "MASTERID", "Number", fmt::format(" {}", key % 1000000 + 1));
  out.Value(4, "VOUCHERKEY", "Number",
            fmt::format("{}", 190000000000000 + key % 10000000000000));
  out.Value(4, "VOUCHERRETAINKEY", "Number", fmt::format(" {}", key % 100000));
}

// Writes its fields in the same order and form as WriteVoucher, so that a key pass and a full read
// agree on a voucher. A change to one of these fields belongs in both.
void WriteHead(XmlOut& out, const Request& req, const VoucherHead& h,
               bool full) {
  OpenVoucher(out, h);
  if (req.Fetches("DATE"))
    out.Value(4, "DATE", "Date", FormatCompactDate(h.date));
  if (req.Fetches("GUID")) out.Value(4, "GUID", "String", h.guid);
  if (req.Fetches("VOUCHERTYPENAME")) {
    out.Text(4, "VOUCHERTYPENAME", "String", h.type);
  }
  if (req.Fetches("VOUCHERNUMBER")) {
    out.Value(4, "VOUCHERNUMBER", "String", h.number);
  }
  if (req.Fetches("ALTERID")) {
    out.Value(4, "ALTERID", "Number", fmt::format(" {}", h.alter_id));
  }
  if (full) VoucherDetail(out, h);
  out.Close(3, "VOUCHER");
}

void WriteLedgerLine(XmlOut& out, const LedgerLine& l, bool party, bool full) {
  out.Open(4, "ALLLEDGERENTRIES.LIST");
  out.Text(5, "LEDGERNAME", "", l.ledger);
  // Negative amounts are debits: a line of -10000 paise is deemed positive, one of 10000 isn't.
  out.Value(5, "ISDEEMEDPOSITIVE", "", Yes(l.amount_paise < 0));
  if (full) out.Value(5, "ISLASTDEEMEDPOSITIVE", "", Yes(l.amount_paise < 0));
  out.Value(5, "ISPARTYLEDGER", "", Yes(party));
  out.Value(5, "AMOUNT", "", FormatPaise(l.amount_paise));
  // The whole line amount goes to a single bill. A reference that reads On Account is its own bill
  // type and has no credit period; any other counts as a new reference.
  if (!l.bill_ref.empty()) {
    const bool on_account = l.bill_ref == "On Account";
    out.Open(5, "BILLALLOCATIONS.LIST");
    out.Text(6, "NAME", "", l.bill_ref);
    out.Value(6, "BILLTYPE", "", on_account ? "On Account" : "New Ref");
    if (full) {
      out.Value(6, "BILLCREDITPERIOD", "Due Date", on_account ? "" : "30 Days");
      out.Value(6, "TDSDEDUCTEEISSPECIALRATE", "", "No");
    }
    out.Value(6, "AMOUNT", "", FormatPaise(l.amount_paise));
    if (full)
      EmptyLists(out, 6, {"INTERESTCOLLECTION.LIST", "STBILLCATEGORIES.LIST"});
    out.Close(5, "BILLALLOCATIONS.LIST");
  }
  // The line amount is likewise given in full to one cost centre, inside the primary category.
  if (!l.cost_centre.empty()) {
    out.Open(5, "CATEGORYALLOCATIONS.LIST");
    out.Value(6, "CATEGORY", "", "Primary Cost Category");
    out.Value(6, "ISDEEMEDPOSITIVE", "", Yes(l.amount_paise < 0));
    out.Open(6, "COSTCENTREALLOCATIONS.LIST");
    out.Text(7, "NAME", "", l.cost_centre);
    out.Value(7, "AMOUNT", "", FormatPaise(l.amount_paise));
    out.Close(6, "COSTCENTREALLOCATIONS.LIST");
    out.Close(5, "CATEGORYALLOCATIONS.LIST");
  }
  if (full) {
    EmptyLists(out, 5,
               {"INVENTORYALLOCATIONS.LIST", "TAXOBJECTALLOCATIONS.LIST",
                "COSTTRACKALLOCATIONS.LIST"});
  }
  out.Close(4, "ALLLEDGERENTRIES.LIST");
}

// The ledger line an inventory line is accounted in: the line on its side
// of the same amount, else the first on its side, other than the party's.
const LedgerLine* AccountedIn(const Voucher& v, const InventoryLine& in) {
  // Take an invoice with the party at -11800, Sales at 10000 and two taxes at 900. An item line of
  // 10000 finds Sales by its amount. Two item lines of 6000 and 4000 match none, so both fall back
  // to the first line on their side, again Sales. The result is null if the other side has no line
  // but the party's.
  const LedgerLine* first = nullptr;
  for (const LedgerLine& l : v.ledger_lines) {
    if (l.ledger == v.party || (l.amount_paise < 0) != (in.amount_paise < 0)) {
      continue;
    }
    if (l.amount_paise == in.amount_paise) return &l;
    if (first == nullptr) first = &l;
  }
  return first;
}

// An inventory line's accounting allocation, as Tally nests it.
void AccountingAllocation(XmlOut& out, const InventoryLine& in,
                          const LedgerLine* ledger) {
  // Without a matching ledger line the allocation is left out.
  if (ledger == nullptr) return;
  out.Open(5, "ACCOUNTINGALLOCATIONS.LIST");
  out.Text(6, "LEDGERNAME", "", ledger->ledger);
  out.Value(6, "ISDEEMEDPOSITIVE", "", Yes(in.amount_paise < 0));
  out.Value(6, "AMOUNT", "", FormatPaise(in.amount_paise));
  EmptyFields(out, 6, {"VATASSESSABLEVALUE"});
  EmptyLists(out, 6, {"COSTTRACKALLOCATIONS.LIST"});
  out.Close(5, "ACCOUNTINGALLOCATIONS.LIST");
}

// `ledger` is given with AnswerDetail::kFull only.
void WriteInventoryLine(XmlOut& out, const InventoryLine& in, bool full,
                        const LedgerLine* ledger) {
  std::string qty = FormatQuantity(in.qty_milli, in.unit_decimals, in.unit);
  out.Open(4, "ALLINVENTORYENTRIES.LIST");
  out.Text(5, "STOCKITEMNAME", "", in.item);
  out.Value(5, "ISDEEMEDPOSITIVE", "", Yes(in.amount_paise < 0));
  if (full) {
    out.Value(5, "ISLASTDEEMEDPOSITIVE", "", Yes(in.amount_paise < 0));
    out.Value(5, "ISNEGISPOSSET", "", "No");
  }
  out.Value(5, "RATE", "", FormatRate(in.rate_paise, in.unit));
  // No discount means no element, rather than a zero.
  if (in.discount_percent > 0) {
    out.Value(5, "DISCOUNT", "", fmt::format(" {}", in.discount_percent));
  }
  out.Value(5, "AMOUNT", "", FormatPaise(in.amount_paise));
  out.Value(5, "ACTUALQTY", "", qty);
  out.Value(5, "BILLEDQTY", "", qty);
  // One batch takes the whole line, so it repeats the line's amount and quantities and the totals
  // agree.
  out.Open(5, "BATCHALLOCATIONS.LIST");
  out.Text(6, "GODOWNNAME", "", in.godown);
  out.Text(6, "BATCHNAME", "", in.batch);
  if (full) EmptyFields(out, 6, {"INDENTNO", "ORDERNO", "TRACKINGNUMBER"});
  out.Value(6, "AMOUNT", "", FormatPaise(in.amount_paise));
  out.Value(6, "ACTUALQTY", "", qty);
  out.Value(6, "BILLEDQTY", "", qty);
  if (full) {
    out.Value(6, "BATCHRATE", "", FormatRate(in.rate_paise, in.unit));
    EmptyFields(out, 6, {"BATCHDISCOUNT", "ADDLAMOUNT"});
  }
  out.Close(5, "BATCHALLOCATIONS.LIST");
  if (full) AccountingAllocation(out, in, ledger);
  out.Close(4, "ALLINVENTORYENTRIES.LIST");
}

void WriteVoucher(XmlOut& out, const Request& req, const Voucher& v,
                  bool full) {
  // The head is derived from the voucher, so the opening tag and the detail fields are made by the
  // same code as in the key pass.
  const VoucherHead head = HeadOf(v);
  OpenVoucher(out, head);
  auto f = [&](std::string_view field) { return req.Fetches(field); };
  if (f("DATE")) out.Value(4, "DATE", "Date", FormatCompactDate(v.date));
  if (f("GUID")) out.Value(4, "GUID", "String", v.guid);
  if (f("VOUCHERTYPENAME")) out.Text(4, "VOUCHERTYPENAME", "String", v.type);
  if (f("VOUCHERNUMBER")) out.Value(4, "VOUCHERNUMBER", "String", v.number);
  if (f("REFERENCE")) out.Text(4, "REFERENCE", "String", v.reference);
  if (f("PARTYLEDGERNAME")) out.Text(4, "PARTYLEDGERNAME", "String", v.party);
  if (f("NARRATION")) out.Text(4, "NARRATION", "String", v.narration);
  if (f("ISCANCELLED"))
    out.Value(4, "ISCANCELLED", "Logical", Yes(v.cancelled));
  if (f("ISOPTIONAL")) out.Value(4, "ISOPTIONAL", "Logical", Yes(v.optional));
  if (f("ALTERID"))
    out.Value(4, "ALTERID", "Number", fmt::format(" {}", v.alter_id));
  if (f("IRN")) out.Value(4, "IRN", "String", v.irn);
  if (f("IRNACKNO")) out.Value(4, "IRNACKNO", "String", v.irn_ack_no);
  // Typed as a string and in another date format than the voucher's own date. Without an
  // acknowledgement date the element is empty.
  if (f("IRNACKDATE")) {
    out.Value(4, "IRNACKDATE", "String",
              v.irn_ack_date ? FormatTallyDate(*v.irn_ack_date) : "");
  }
  if (f("IRNQRCODE")) out.Value(4, "IRNQRCODE", "String", v.irn_qr);
  if (f("IRNCANCELLED"))
    out.Value(4, "IRNCANCELLED", "Logical", Yes(v.irn_cancelled));
  if (f("BASICSHIPPEDBY"))
    out.Text(4, "BASICSHIPPEDBY", "String", v.shipped_by);
  if (f("BASICFINALDESTINATION")) {
    out.Text(4, "BASICFINALDESTINATION", "String", v.destination);
  }
  if (f("BASICSHIPVESSELNO"))
    out.Value(4, "BASICSHIPVESSELNO", "String", v.vessel_no);
  if (f("BASICSHIPDOCUMENTNO"))
    out.Value(4, "BASICSHIPDOCUMENTNO", "String", v.ship_doc_no);
  // The e-way bill comes with the e-invoice details it belongs to.
  if ((f("IRN") || f("EWAYBILLDETAILS.LIST")) && !v.eway_bill.empty()) {
    out.Open(4, "EWAYBILLDETAILS.LIST");
    out.Value(5, "EWAYBILLNUMBER", "", v.eway_bill);
    out.Value(5, "DOCUMENTTYPE", "", "Tax Invoice");
    out.Close(4, "EWAYBILLDETAILS.LIST");
  }
  // Picked by AlterID again: 3, 10, 17 and so on carry this user-defined field, provided the
  // voucher type was fetched.
  if (f("VOUCHERTYPENAME") && v.alter_id % 7 == 3) {
    out.Open(
        4, "UDF:SALESPERSON.LIST",
        "DESC=\"`SalesPerson`\" ISLIST=\"YES\" TYPE=\"String\" INDEX=\"30\"");
    out.Text(5, "UDF:SALESPERSON", "", "Ravi & Meena");
    out.Close(4, "UDF:SALESPERSON.LIST");
  }
  if (full) {
    VoucherDetail(out, head);
    // Beside the ALL... lists fetched, the plain list, empty.
    EmptyLists(out, 4, {"LEDGERENTRIES.LIST"});
  }
  if (f("ALLINVENTORYENTRIES.LIST")) {
    for (const InventoryLine& in : v.inventory_lines) {
      // The search for the ledger line is made just for full detail, the one case in which its
      // result is written.
      WriteInventoryLine(out, in, full, full ? AccountedIn(v, in) : nullptr);
    }
  }
  if (f("ALLLEDGERENTRIES.LIST")) {
    for (const LedgerLine& l : v.ledger_lines) {
      // A voucher without a party marks no line. Without the first test, an empty party would
      // match a line with an empty ledger name.
      WriteLedgerLine(out, l, !v.party.empty() && l.ledger == v.party, full);
    }
  }
  out.Close(3, "VOUCHER");
}

bool WriteVouchers(const DataSet& data, const Request& req,
                   const VoucherSelection& sel, bool full, XmlOut& out,
                   const std::function<bool(int64_t)>& before_voucher) {
  BeginAnswer(out, 1);
  // The count was taken with the same company, dates and AlterID bounds as the loops below use, so
  // it says how many vouchers a complete answer holds.
  CompanyInfoBlock(out, data, sel.company, sel.count);
  out.Open(2, "DATA");
  out.Open(3, "COLLECTION");
  int64_t written = 0;
  bool whole = true;
  // Runs ahead of each voucher and gives the hook the number written so far, 0 for the first. If
  // the hook returns false the answer stops there, with that voucher unwritten.
  auto next = [&] {
    if (before_voucher && !before_voucher(written)) {
      whole = false;
      return false;
    }
    ++written;
    return true;
  };
  // The key pass reads heads alone, so no ledger or inventory lines are handed over for it. Both
  // loops stop as soon as the sink fails, instead of working through the remaining vouchers for
  // nothing.
  if (HeadOnly(req)) {
    data.ForEachVoucherHead(sel.company, sel.from, sel.to, sel.lo, sel.hi,
                            [&](const VoucherHead& h) {
                              if (!next()) return false;
                              WriteHead(out, req, h, full);
                              return out.ok();
                            });
  } else {
    data.ForEachVoucher(sel.company, sel.from, sel.to, sel.lo, sel.hi,
                        [&](const Voucher& v) {
                          if (!next()) return false;
                          WriteVoucher(out, req, v, full);
                          return out.ok();
                        });
  }
  // A stop by the hook still sends what was written, but leaves the envelope open and returns
  // false. The client so receives an answer that breaks off. If the sink failed instead, the
  // closing lines below are dropped and Flush returns false.
  if (!whole) {
    out.Flush();
    return false;
  }
  out.Close(3, "COLLECTION");
  out.Close(2, "DATA");
  EndAnswer(out);
  return out.Flush();
}

// ---------------------------------------------------------------------------
// Reports, the bills collection and the licence.

std::string ShortDate(Date d) {  // 1-Apr-24, as reports print dates.
  // Months count from 1, hence the -1 below; the date has to be a valid one. The year keeps two
  // digits, so 2005 ends in 05.
  static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}-{}-{:02}", static_cast<unsigned>(d.day()),
                     kMon[static_cast<unsigned>(d.month()) - 1],
                     static_cast<int>(d.year()) % 100);
}

// A collection has a setting of its own. The two settings for reports tell apart a request by name
// and one by ID.
ShapeMode BillsShape(const Request& req, const ReportOptions& r) {
  if (req.kind == Request::Kind::kCollection) return r.bills_collection;
  return req.by_name ? r.bills_by_name : r.bills_by_id;
}

bool IsBillsReport(const Request& req) {
  return req.kind == Request::Kind::kReport &&
         (EqualFoldASCII(req.id, "Bills Receivable") ||
          EqualFoldASCII(req.id, "Bills Payable"));
}

bool IsPnLReport(const Request& req) {
  return req.kind == Request::Kind::kReport &&
         EqualFoldASCII(req.id, "Profit and Loss");
}

bool IsBillsCollection(const Request& req) {
  return req.kind == Request::Kind::kCollection &&
         EqualFoldASCII(req.collection_type, "Bills");
}

// The date a bill or profit report is drawn up for: the request's end date, else the last
// voucher's date, else the start of the books when there are no vouchers.
Date AsOf(const DataSet& data, const Request& req, int company) {
  if (req.to) return *req.to;
  std::optional<std::pair<Date, Date>> span = data.VoucherDateSpan(company);
  return span ? span->second
              : data.Companies()[static_cast<size_t>(company)].books_from;
}

// Unlike BeginAnswer, this opens no BODY: report rows stand directly in ENVELOPE, which the caller
// closes itself.
void BeginReport(XmlOut& out) {
  out.Open(0, "ENVELOPE");
  out.Open(1, "HEADER");
  out.Value(2, "VERSION", "", "1");
  out.Value(2, "STATUS", "", "1");
  out.Close(1, "HEADER");
}

bool WriteBillsReport(const DataSet& data, const Request& req, int company,
                      ShapeMode mode, XmlOut& out) {
  if (mode == ShapeMode::kRefuse) {
    return Refusal(out, fmt::format("Could not find Report '{}'!", req.id));
  }
  bool receivable = EqualFoldASCII(req.id, "Bills Receivable");
  Date as_of = AsOf(data, req, company);
  // The empty mode goes on with no bills, so the answer is a valid envelope without rows and not a
  // refusal.
  std::vector<OpenBill> bills = mode == ShapeMode::kEmpty
                                    ? std::vector<OpenBill>{}
                                    : OutstandingBills(data, company, as_of);
  // The outstanding bills hold both sides, and this report shows just the one its name asks for.
  std::erase_if(bills,
                [&](const OpenBill& b) { return b.receivable != receivable; });
  BeginReport(out);
  // The rows point at their bills, so the vector has to stay unchanged until the loop ends.
  for (const BillRow& row : BillRows(bills)) {
    const OpenBill& b = *row.bill;
    // The amount, due date and overdue days follow BILLFIXED as siblings and aren't nested in it,
    // so a reader can match them to the bill by their order alone.
    out.Open(1, "BILLFIXED");
    out.Value(2, "BILLDATE", "", ShortDate(b.date));
    out.Text(2, "BILLREF", "", b.ref);
    out.Text(2, "BILLPARTY", "", b.party);
    out.Close(1, "BILLFIXED");
    out.Value(1, "BILLCL", "", FormatPaise(row.amount_paise));
    out.Value(1, "BILLDUE", "", ShortDate(b.due));
    // Whole days past the due date: due on 1 April and drawn up for 11 April gives 10. A bill due
    // that day or later gets an empty element.
    int64_t overdue =
        (std::chrono::sys_days(as_of) - std::chrono::sys_days(b.due)).count();
    out.Value(1, "BILLOVERDUE", "", overdue > 0 ? std::to_string(overdue) : "");
  }
  out.Close(0, "ENVELOPE");
  return out.Flush();
}

bool WriteBillsCollection(const DataSet& data, const Request& req, int company,
                          ShapeMode mode, XmlOut& out) {
  if (mode == ShapeMode::kRefuse) {
    return Refusal(out, "Could not find Collection Type 'Bills'");
  }
  // Receivable and payable bills stay together here, unlike in the reports.
  std::vector<OpenBill> bills =
      mode == ShapeMode::kEmpty
          ? std::vector<OpenBill>{}
          : OutstandingBills(data, company, AsOf(data, req, company));
  BeginAnswer(out, 1);
  CompanyInfoBlock(out, data, company, 0);
  out.Open(2, "DATA");
  out.Open(3, "COLLECTION");
  for (const BillRow& row : BillRows(bills)) {
    const OpenBill& b = *row.bill;
    out.Open(4, "BILL", ObjectAttrs(b.ref));
    if (req.Fetches("NAME")) out.Text(5, "NAME", "String", b.ref);
    if (req.Fetches("PARENT")) out.Text(5, "PARENT", "String", b.party);
    if (req.Fetches("BILLDATE"))
      out.Value(5, "BILLDATE", "Date", FormatCompactDate(b.date));
    if (req.Fetches("BILLCREDITPERIOD")) {
      out.Value(5, "BILLCREDITPERIOD", "Due Date", b.credit_period);
    }
    // The length of the reference decides: S/1 has three characters and gets its date, S/10 has
    // four and gets an empty element.
    if (req.Fetches("BILLDUEDATE")) {
      // Tally leaves the due date out when a credit period gives it.
      out.Value(5, "BILLDUEDATE", "Date",
                b.ref.size() % 2 ? FormatCompactDate(b.due) : "");
    }
    if (req.Fetches("OPENINGBALANCE"))
      out.Value(5, "OPENINGBALANCE", "Amount", "");
    if (req.Fetches("CLOSINGBALANCE")) {
      out.Value(5, "CLOSINGBALANCE", "Amount", FormatPaise(row.amount_paise));
    }
    if (req.Fetches("ISBILLFINAL"))
      out.Value(5, "ISBILLFINAL", "Logical", "No");
    out.Close(4, "BILL");
  }
  out.Close(3, "COLLECTION");
  out.Close(2, "DATA");
  EndAnswer(out);
  return out.Flush();
}

bool WritePnL(const DataSet& data, const Request& req, int company,
              ShapeMode mode, XmlOut& out) {
  if (mode == ShapeMode::kRefuse) {
    return Refusal(out, fmt::format("Could not find Report '{}'!", req.id));
  }
  Date books = data.Companies()[static_cast<size_t>(company)].books_from;
  // Without a start date the report covers the books from their beginning.
  Date from = req.from.value_or(books);
  Date to = AsOf(data, req, company);
  BeginReport(out);
  if (mode != ShapeMode::kEmpty) {
    // Each row is a pair of siblings, first the name and then the amounts, which belong together
    // by order.
    for (const PnLRow& row : ProfitAndLoss(data, company, from, to)) {
      out.Open(1, "DSPACCNAME");
      out.Text(2, "DSPDISPNAME", "", row.name);
      out.Close(1, "DSPACCNAME");
      out.Open(1, "PLAMT");
      std::string amount = FormatPaise(row.amount_paise);
      // A row fills one of the two columns and leaves the other empty: sub rows use PLSUBAMT, main
      // rows BSMAINAMT.
      out.Value(2, "PLSUBAMT", "", row.sub ? amount : "");
      out.Value(2, "BSMAINAMT", "", row.sub ? "" : amount);
      out.Close(1, "PLAMT");
    }
  }
  out.Close(0, "ENVELOPE");
  return out.Flush();
}

// Any parameter other than SerialNumber gives the account ID. The function flag tells the two ways
// of asking apart, because under kZeroSerial the function reports zeros while the company list
// still shows the real serial.
std::string LicenceValue(const ReportOptions& r, std::string_view param,
                         bool function) {
  bool serial = EqualFoldASCII(param, "SerialNumber");
  switch (r.licence) {
    case LicenceMode::kUnlicensed:
      return serial ? "000000000" : "";
    case LicenceMode::kZeroSerial:
      if (serial && function) return "000000000";
      break;
    case LicenceMode::kLicensed:
    // WriteLicenceFunction refuses before it gets here, so in this mode just the company list
    // asks, and it receives the real values.
    case LicenceMode::kFunctionRefused:
      break;
  }
  return serial ? r.serial : r.account_id;
}

bool WriteLicenceFunction(const DataSet& data, const Request& req,
                          const ReportOptions& r, XmlOut& out) {
  if (r.licence == LicenceMode::kFunctionRefused) {
    return Refusal(out, "Unknown Function 'LicenseInfo' in this release",
                   "ERRORMSG");
  }
  // Without a parameter the text is empty, which LicenceValue answers as it does any other name
  // than SerialNumber.
  std::string param = req.params.empty() ? "" : req.params.front();
  BeginAnswer(out, 1);
  // The function names no company, so the counts are those of the first one.
  CompanyInfoBlock(out, data, 0, 0);
  out.Open(2, "DATA");
  out.Text(3, "RESULT", "String", LicenceValue(r, param, true));
  out.Close(2, "DATA");
  EndAnswer(out);
  return out.Flush();
}

}  // namespace

// A request without a company gets the first one. An unknown name gives no value, which
// WriteAnswer turns into a refusal.
std::optional<int> RequestCompany(const DataSet& data, const Request& req) {
  if (!req.company || req.company->empty()) return 0;
  return data.FindCompany(*req.company);
}

bool IsVoucherRequest(const Request& req) {
  return req.kind == Request::Kind::kCollection &&
         EqualFoldASCII(req.collection_type, "Voucher");
}

// The order of the steps matters: take the request's dates or the span of the vouchers, widen
// them, apply the quirk, and count last. Counting sooner would put a number in the answer that
// doesn't fit the vouchers written.
VoucherSelection SelectVouchers(const DataSet& data, const Request& req,
                                int company, const AnswerOptions& options) {
  VoucherSelection sel;
  sel.company = company;
  sel.lo = req.lo;
  sel.hi = req.hi;
  std::optional<std::pair<Date, Date>> span = data.VoucherDateSpan(company);
  Date books = data.Companies()[static_cast<size_t>(company)].books_from;
  sel.from = req.from.value_or(span ? span->first : books);
  sel.to = req.to.value_or(span ? span->second : books);
  // Widens the dates on both sides: with 3, a request for 10 to 12 April covers 7 to 15 April. The
  // AlterID bounds stay as they are.
  if (options.broad_days > 0) {
    std::chrono::days wide{options.broad_days};
    sel.from = Date(std::chrono::sys_days(sel.from) - wide);
    sel.to = Date(std::chrono::sys_days(sel.to) + wide);
  }
  // With the quirk on, a range without vouchers is answered with all dates. The count ignores the
  // AlterID bounds, so a range whose vouchers are merely all below lo doesn't set it off.
  if (options.empty_range_quirk && span &&
      data.CountVouchers(company, sel.from, sel.to, 0, 0) == 0) {
    sel.from = span->first;
    sel.to = span->second;
  }
  sel.count = data.CountVouchers(company, sel.from, sel.to, sel.lo, sel.hi);
  return sel;
}

// Tells whether the request is set to fail instead of being answered. WriteAnswer doesn't check
// this itself: a report in a fail mode would be written there like a normal one.
bool ShapeFails(const Request& req, const AnswerOptions& options) {
  const ReportOptions& r = options.reports;
  if (IsPnLReport(req)) {
    return (req.by_name ? r.pnl_by_name : r.pnl_by_id) == ShapeMode::kFail;
  }
  if (!IsBillsReport(req) && !IsBillsCollection(req)) return false;
  ShapeMode mode = BillsShape(req, r);
  // kFailPayable fails payables alone, so the receivables report still gets its answer under the
  // same setting.
  return mode == ShapeMode::kFail || (mode == ShapeMode::kFailPayable &&
                                      EqualFoldASCII(req.id, "Bills Payable"));
}

// Returns true once a whole answer, which may be a refusal, has gone to the sink; false means that
// the sink failed or the hook cut off the vouchers. The hook is used for voucher requests alone.
bool WriteAnswer(const DataSet& data, const Request& req,
                 const AnswerOptions& options, XmlOut& out,
                 const std::function<bool(int64_t)>& before_voucher) {
  // Comes first, so with no company open even the licence function and the company list are
  // refused.
  if (options.no_company_open) {
    return Refusal(out, "No company is loaded. Load a company to continue.");
  }
  if (req.kind == Request::Kind::kFunction) {
    if (EqualFoldASCII(req.id, "$$LicenseInfo")) {
      return WriteLicenceFunction(data, req, options.reports, out);
    }
    return Refusal(out, fmt::format("Could not find Function '{}'!", req.id));
  }
  // Bills collections have to be caught here, ahead of the general collection types, which don't
  // include them and would refuse them.
  if (IsBillsReport(req) || IsPnLReport(req) || IsBillsCollection(req)) {
    std::optional<int> company = RequestCompany(data, req);
    if (!company) {
      return Refusal(out,
                     fmt::format("Could not set 'SVCurrentCompany' to '{}'",
                                 req.company.value_or("")));
    }
    if (IsPnLReport(req)) {
      const ReportOptions& r = options.reports;
      return WritePnL(data, req, *company,
                      req.by_name ? r.pnl_by_name : r.pnl_by_id, out);
    }
    ShapeMode mode = BillsShape(req, options.reports);
    if (IsBillsCollection(req))
      return WriteBillsCollection(data, req, *company, mode, out);
    return WriteBillsReport(data, req, *company, mode, out);
  }
  // The known reports have returned above, so any other name is unknown.
  if (req.kind == Request::Kind::kReport) {
    return Refusal(out, fmt::format("Could not find Report '{}'!", req.id));
  }
  if (req.kind != Request::Kind::kCollection) {
    return Refusal(out, "Unknown Request, cannot be processed");
  }
  if (!req.filter_error.empty()) return Refusal(out, req.filter_error);
  std::string type = ToUpperASCII(req.collection_type);
  // Answered before the company is looked up, so a company name that isn't found doesn't stop a
  // client from listing the companies.
  if (type == "COMPANY") return WriteCompanies(data, req, options.reports, out);
  std::optional<int> company = RequestCompany(data, req);
  if (!company) {
    return Refusal(out, fmt::format("Could not set 'SVCurrentCompany' to '{}'",
                                    req.company.value_or("")));
  }
  if (type == "VOUCHER") {
    return WriteVouchers(
        data, req, SelectVouchers(data, req, *company, options),
        options.detail == AnswerDetail::kFull, out, before_voucher);
  }
  // These are the types WriteMasters can tell apart. Another type let through here would be
  // answered with cost centres, so a new one needs a branch there as well.
  if (type == "LEDGER" || type == "GROUP" || type == "STOCKITEM" ||
      type == "VOUCHERTYPE" || type == "COSTCENTRE") {
    return WriteMasters(data, req, *company,
                        options.detail == AnswerDetail::kFull, out);
  }
  return Refusal(out, fmt::format("Could not find Collection Type '{}'",
                                  req.collection_type));
}

}  // namespace korvane::tally_sim
