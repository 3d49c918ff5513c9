/*
 * Fetches a company's open bills from Tally and turns the XML answers into Bill records.
 * billCandidates lists the request shapes in order of preference; GetOutstanding stops at the
 * first that yields bills, while OutstandingDiag runs them all and reports on each. Every answer
 * passes through ReadAnswer, which saves the raw text for diagnosis before parsing it and keeps an
 * error apart from an empty list. Report answers take their bill type from the report asked for,
 * collection answers from the sign of the amount. Callers can then fold repeated bills with
 * MergeDuplicateBills and name them with DescribeMergedBills.
 */
#include "tally/bills.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "core/file_util.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/money.h"
#include "core/strings.h"
#include "tally/bills_internal.h"
#include "tally/masters.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "tally/xml.h"

namespace korvane::tally {
namespace {

constexpr size_t kDiagFileLimit = 2 * 1024 * 1024;
constexpr size_t kRawSampleLimit = 3000;
constexpr size_t kShortAnswer = 200;
constexpr std::string_view kTruncated = "\n… (truncated)";
// Must equal the number of entries billCandidates returns; it is only used in the messages about
// unavailable bills.
constexpr int kShapes = 3;

std::string ErrText(const std::optional<Error>& err) {
  return err ? err->text() : "<nil>";
}

// Days since 1970-01-01 of a proleptic Gregorian date; 64-bit years so that
// no credit period can overflow it.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that the leap day falls at the end of a year and the month
  // formula below needs no special case for it.
  y -= m <= 2;
  // Rounds down for negative years as well, which plain integer division would not do.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 = 719468, and the result is 0.
  return era * 146097 + doe - 719468;
}

// Calendar addition as accountants expect it: 31 January plus one month is
// "31 February", which rolls over into March.
Time AddDate(const Time& t, int64_t months, int64_t days) {
  const Time u = t.UTC();
  // The second remainder keeps the time of day in 0 to 86399 for times before 1970, where % gives
  // a negative number.
  const int64_t sod = ((u.unix_seconds % 86400) + 86400) % 86400;
  const Date date = DateOf(u);
  const int64_t month_index =
      static_cast<int64_t>(static_cast<unsigned>(date.month())) - 1 + months;
  // Division rounded down, so that months before January land in the year before: index -1 gives a
  // shift of -1 and month 12.
  const int64_t year_shift =
      month_index >= 0 ? month_index / 12 : -((-month_index + 11) / 12);
  const int64_t y = static_cast<int>(date.year()) + year_shift;
  const int64_t m = month_index - year_shift * 12 + 1;
  const int64_t d = static_cast<unsigned>(date.day());
  // Counting from the first of the target month is what makes the overflow roll over: 31 January
  // 2023 plus one month is 1 February plus 30 days, 3 March.
  const int64_t n = DaysFromCivil(y, m, 1) + (d - 1) + days;
  return Time{n * 86400 + sod, u.nanos, 0};
}

Bill StartReportBill(const Node& c, BillType type) {
  Bill b;
  b.BillType = type;
  b.BillDate = ParseDate(c.childText("BILLDATE")).value_or(Time{});
  // Each list is in order of preference, and the first tag with text wins.
  b.BillRef = std::string(
      firstNonEmpty({c.childText("BILLREF"), c.childText("BILLNAME"),
                     c.attr("NAME"), c.childText("NAME")}));
  b.LedgerName = std::string(
      firstNonEmpty({c.childText("BILLPARTY"), c.childText("LEDGERNAME"),
                     c.childText("PARENT"), c.childText("DSPACCNAME"),
                     c.childText("PARTYNAME")}));
  const std::string_view amount =
      firstNonEmpty({c.childText("CLOSINGBALANCE"), c.childText("BILLCL"),
                     c.childText("DSPCLDRAMT"), c.childText("DSPCLCRAMT")});
  if (!amount.empty()) {
    // The sign is dropped because the report asked for already settles the type. Text that is no
    // amount counts as 0, which lets ReportBills fill the amount from a later sibling.
    b.Amount = b.Pending = std::fabs(Amount(amount).value_or(0));
  }
  b.DueDate = billDueDate(c.childText("BILLDUEDATE"),
                          c.childText("BILLCREDITPERIOD"), b.BillDate);
  return b;
}

bool NameIn(std::string_view name,
            std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The report answers list a header element per bill followed by sibling
// elements that carry its closing amount and due date, so the walk keeps
// one current bill across elements (and across levels, until the first
// header is met).
std::vector<Bill> ReportBills(const Document& doc, BillType type) {
  std::vector<Bill> out;
  std::optional<Bill> current;
  // Closes the current bill, and drops it when it has neither a party nor a reference to know it
  // by.
  auto finish = [&] {
    if (current &&
        (!current->LedgerName.empty() || !current->BillRef.empty())) {
      out.push_back(std::move(*current));
    }
    current.reset();
  };
  // An explicit stack keeps document order without recursion, so a deeply
  // nested answer cannot exhaust the call stack.
  std::vector<Node> stack;
  auto push_children = [&](const Node& n) {
    std::vector<Node> kids = n.children();
    // Children go on in reverse, so that the first child is on top and is visited first; the
    // pairing of headers with the elements after them depends on that order.
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  };
  push_children(doc.root());
  while (!stack.empty()) {
    const Node c = stack.back();
    stack.pop_back();
    const std::string_view name = c.name();
    // A header closes the bill before it and opens the next. Its own children are not pushed, as
    // StartReportBill has already read them.
    if (NameIn(name, {"BILL", "BILLFIXED", "BILLDETAILS", "BILLOUTSTANDING"})) {
      finish();
      current = StartReportBill(c, type);
    } else if (NameIn(name, {"BILLCL", "CLOSINGBALANCE", "DSPCLDRAMT",
                             "DSPCLCRAMT"})) {
      // An amount of 0 means none found yet, so the first non-zero value stays. An empty debit
      // column followed by a credit of 500 gives 500.
      if (current && current->Amount == 0) {
        current->Amount = current->Pending =
            std::fabs(Amount(c.text()).value_or(0));
      }
    } else if (NameIn(name, {"BILLDUE", "BILLDUEDATE"})) {
      // A due date that the header supplied takes precedence over the sibling element.
      if (current && !current->DueDate) current->DueDate = ParseDate(c.text());
    } else if (!current) {
      push_children(c);
    }
  }
  // No header follows the last bill, so it has to be closed here or it would be lost.
  finish();
  return out;
}

std::vector<Bill> InferTypeBills(const Document& doc) {
  std::vector<Bill> out;
  for (const Node& row : billRows(doc.root())) {
    const std::string_view party =
        firstNonEmpty({row.childText("LEDGERNAME"), row.childText("DSPACCNAME"),
                       row.childText("PARENT"), row.childText("PARTYNAME")});
    const std::string_view ref = firstNonEmpty(
        {row.childText("BILLREF"), row.childText("BILLNAME"), row.attr("NAME"),
         row.childText("NAME"), row.childText("DSPACCNAME")});
    // A row needs only one of the two names to count as a bill.
    if (party.empty() && ref.empty()) continue;
    const double amount =
        Amount(firstNonEmpty(
                   {row.childText("CLOSINGBALANCE"), row.childText("BILLCL"),
                    row.childText("DSPCLDRAMT"), row.childText("DSPCLCRAMT")}))
            .value_or(0);
    // The type is read from the sign, so a zero or unreadable amount leaves nothing to tell it by.
    if (amount == 0) continue;
    Bill b;
    b.BillRef = std::string(ref);
    b.LedgerName = std::string(party);
    b.BillDate = ParseDate(row.childText("BILLDATE")).value_or(Time{});
    b.DueDate = billDueDate(row.childText("BILLDUEDATE"),
                            row.childText("BILLCREDITPERIOD"), b.BillDate);
    // A negative balance is money owed to the company: -1500 becomes a receivable of 1500, and
    // 1500 a payable of 1500.
    b.BillType = amount < 0 ? BillType::Receivable : BillType::Payable;
    b.Amount = b.Pending = std::fabs(amount);
    out.push_back(std::move(b));
  }
  return out;
}

// One side of a report pair, or the collection: the answer, its bills, and
// why it cannot be used.
struct Side {
  std::vector<Bill> bills;
  std::string raw;
  std::optional<Error> err;
};

// An answer that does not parse, or that Tally refused, says nothing about
// the bills; reading it as "no bills" could close every open bill of that
// side in the cloud.
template <typename ParseFn>
Side ReadAnswer(const Context& ctx, Gateway& gw, const std::string& request,
                const std::filesystem::path& diag_dir, std::string_view file,
                ParseFn parse) {
  Side side;
  Result<std::string> answer = gw.client().Send(ctx, request);
  if (!answer) {
    side.err = std::move(answer).error();
    return side;
  }
  side.raw = std::move(answer).value();
  // Saved before parsing, so that an answer that turns out unreadable can still be looked at.
  writeBillsDiag(diag_dir, file, side.raw);
  Result<Document> doc = parseXML(side.raw);
  if (!doc) {
    side.err = Wrapf(std::move(doc).error(), "unreadable answer: {}");
    return side;
  }
  side.bills = parse(*doc);
  // A refusal is only looked for when no bills were found; an answer that holds bills is used
  // whatever else it says.
  if (side.bills.empty()) {
    if (std::optional<Error> refused = RefusalOf(doc->root())) {
      side.err = std::move(*refused);
    }
  }
  return side;
}

BillsShapeAnswer RunReportPair(const Context& ctx, Gateway& gw,
                               std::string_view shape,
                               const std::string& receivable_request,
                               const std::string& payable_request,
                               std::string_view receivable_file,
                               std::string_view payable_file,
                               const std::filesystem::path& diag_dir) {
  Side r = ReadAnswer(
      ctx, gw, receivable_request, diag_dir, receivable_file,
      [](const Document& d) { return ReportBills(d, BillType::Receivable); });
  Side p = ReadAnswer(
      ctx, gw, payable_request, diag_dir, payable_file,
      [](const Document& d) { return ReportBills(d, BillType::Payable); });
  BillsShapeAnswer a;
  // The raw texts are handed over before the errors are checked, because OutstandingDiag shows
  // them for failed shapes too.
  a.raw1 = std::move(r.raw);
  a.raw2 = std::move(p.raw);
  if (r.err || p.err) {
    Logf(
        "tally: outstanding via {} gave only half an answer (receivable "
        "err={}, payable err={}) - discarding both and trying the next shape, "
        "because reporting one side and zero for the other would be read as "
        "fact",
        Quote(shape), ErrText(r.err), ErrText(p.err));
    // With both lists left empty and this flag set, GetOutstanding neither uses the answer nor
    // takes it as proof that there are no bills.
    a.half = true;
    return a;
  }
  a.receivables = std::move(r.bills);
  a.payables = std::move(p.bills);
  return a;
}

BillsShapeAnswer RunCollection(const Context& ctx, Gateway& gw,
                               std::string_view company,
                               const std::filesystem::path& diag_dir) {
  Side s = ReadAnswer(ctx, gw, BillsCollectionRequest(company), diag_dir,
                      "bills-collection.xml", &InferTypeBills);
  BillsShapeAnswer a;
  a.raw1 = std::move(s.raw);
  if (s.err) {
    a.failed = true;
    return a;
  }
  // One collection answer holds both sides, so the bills are split by the type InferTypeBills gave
  // them, each list keeping the order of the answer.
  for (Bill& b : s.bills) {
    (b.BillType == BillType::Receivable ? a.receivables : a.payables)
        .push_back(std::move(b));
  }
  return a;
}

std::string RawSample(const BillsShapeAnswer& a) {
  // A first answer under 200 bytes gives way to the second, if there is one: with 120 and 5000
  // bytes, the sample is the first 3000 bytes of the second plus the truncation mark.
  const std::string& raw =
      a.raw1.size() < kShortAnswer && !a.raw2.empty() ? a.raw2 : a.raw1;
  if (raw.size() <= kRawSampleLimit) return raw;
  return raw.substr(0, kRawSampleLimit) + std::string(kTruncated);
}

std::string DateKey(const Time& t) { return FormatISODate(DateOf(t)); }

}  // namespace

std::vector<billCandidate> billCandidates(
    std::string_view company, const Time& from, const Time& to,
    const std::filesystem::path& diag_dir) {
  // The returned functions run after this call has ended, so they hold copies of the company, the
  // dates and the directory. Capturing the string_view instead would tie them to the caller's
  // buffer.
  const std::string c(company);
  auto pair = [=](std::string name, bool by_name, std::string r_file,
                  std::string p_file) {
    return billCandidate{
        name, [=](const Context& ctx, Gateway& gw) {
          auto build = by_name ? &billsReportByName : &billsReport;
          return RunReportPair(ctx, gw, name,
                               build(kBillsReceivableReport, c, from, to),
                               build(kBillsPayableReport, c, from, to), r_file,
                               p_file, diag_dir);
        }};
  };
  // The order is the preference GetOutstanding follows. Each shape writes to file names of its
  // own, so that a diagnosis run, which tries them all, does not overwrite one answer with
  // another.
  std::vector<billCandidate> out;
  out.push_back(pair("report-by-name", true, "bills-receivable.xml",
                     "bills-payable.xml"));
  out.push_back(
      billCandidate{"collection", [=](const Context& ctx, Gateway& gw) {
                      return RunCollection(ctx, gw, c, diag_dir);
                    }});
  out.push_back(pair("report-by-id", false, "bills-receivable-id.xml",
                     "bills-payable-id.xml"));
  return out;
}

Result<std::vector<Bill>> GetOutstanding(
    const Context& ctx, Gateway& gw, std::string_view company,
    const Time& as_of, const std::filesystem::path& diag_dir) {
  bool confirmed = false;
  for (const billCandidate& cand :
       billCandidates(company, BillsFrom(), as_of, diag_dir)) {
    BillsShapeAnswer a = cand.run(ctx, gw);
    // Bills on one side are enough: a pair with an error on either side comes back with both lists
    // empty, so an empty side here was really answered as empty.
    if (!a.receivables.empty() || !a.payables.empty()) {
      Logf("tally: outstanding via {} for {} → {} receivable + {} payable",
           Quote(cand.name), Quote(company), a.receivables.size(),
           a.payables.size());
      std::vector<Bill> out = std::move(a.receivables);
      out.insert(out.end(), std::make_move_iterator(a.payables.begin()),
                 std::make_move_iterator(a.payables.end()));
      return out;
    }
    // An empty answer counts as a true zero only if it was read without error and carries status
    // 1. The loop goes on even then, since a later shape may still find bills.
    if (!a.half && !a.failed && tallyStatus({a.raw1, a.raw2}) == "STATUS 1") {
      confirmed = true;
    }
  }
  if (confirmed) {
    Logf(
        "tally: outstanding for {} — Tally answered with no open bills "
        "(genuine zero)",
        Quote(company));
    // An empty list is a success and means that nothing is open. The error further down means
    // unknown, and callers must keep the two apart.
    return std::vector<Bill>{};
  }
  Logf(
      "tally: OUTSTANDING UNAVAILABLE for {} — tried {} request shapes, none "
      "returned a usable response. Receivables/payables for this company are "
      "UNKNOWN, not zero. See the Diagnostics panel for each candidate's raw "
      "reply.",
      Quote(company), kShapes);
  // The wrapped error comes after the other arguments, hence {2} for it, with {0} the company and
  // {1} the number of shapes.
  return Wrapf(Error(errOutstandingUnavailable),
               "{2} for {0} (tried {1} shapes)", Quote(company), kShapes);
}

OutstandingDiagResult OutstandingDiag(const Context& ctx, Gateway& gw,
                                      std::string_view company,
                                      const Time& as_of,
                                      const std::filesystem::path& diag_dir) {
  OutstandingDiagResult out;
  for (const billCandidate& cand :
       billCandidates(company, BillsFrom(), as_of, diag_dir)) {
    BillsShapeAnswer a = cand.run(ctx, gw);
    BillsCandidateResult r;
    r.Name = cand.name;
    r.Status = tallyStatus({a.raw1, a.raw2});
    r.ReceivableCount = static_cast<int64_t>(a.receivables.size());
    r.PayableCount = static_cast<int64_t>(a.payables.size());
    // Has to be taken before the raw texts are moved out below.
    r.RawSample = RawSample(a);
    out.Candidates.push_back(std::move(r));
    // Only the first shape with bills is kept, by the same test and in the same order as in
    // GetOutstanding, but the loop continues so that every shape gets its entry.
    if (out.Winner.empty() && (!a.receivables.empty() || !a.payables.empty())) {
      out.Winner = cand.name;
      out.Receivables = std::move(a.receivables);
      out.Payables = std::move(a.payables);
      out.RawReceivable = std::move(a.raw1);
      out.RawPayable = std::move(a.raw2);
    }
  }
  return out;
}

void WriteJson(JsonWriter& w, const BillsCandidateResult& r) {
  w.BeginObject();
  w.Field("name", r.Name);
  w.Field("status", r.Status);
  w.Field("receivableCount", r.ReceivableCount);
  w.Field("payableCount", r.PayableCount);
  w.Field("rawSample", r.RawSample);
  w.EndObject();
}

// Searches the raw text rather than a parsed tree, so it also works on answers that do not parse.
// The texts are tried in order and the first complete tag pair decides; its content is not
// trimmed, and GetOutstanding compares the result exactly.
std::string tallyStatus(std::initializer_list<std::string_view> texts) {
  constexpr std::string_view kOpen = "<STATUS>", kClose = "</STATUS>";
  for (std::string_view t : texts) {
    const size_t open = t.find(kOpen);
    if (open == std::string_view::npos) continue;
    const size_t begin = open + kOpen.size();
    const size_t close = t.find(kClose, begin);
    if (close == std::string_view::npos) continue;
    return "STATUS " + std::string(t.substr(begin, close - begin));
  }
  return "no-status";
}

void writeBillsDiag(const std::filesystem::path& dir, std::string_view name,
                    std::string_view text) {
  // An empty directory turns the diagnosis files off.
  if (dir.empty()) return;
  // The result is dropped on purpose: failing to write a diagnosis file must not fail the fetch.
  // At most the first 2 MiB are written.
  static_cast<void>(
      WriteFileAtomic(dir / std::string(name), text.substr(0, kDiagFileLimit)));
}

// Only text that does not parse is an error here. Unlike ReadAnswer, this does not ask RefusalOf,
// so a refusal without bill rows comes back as an empty list.
Result<std::vector<Bill>> ParseBillsInferType(std::string text) {
  Result<Document> doc = parseXML(std::move(text));
  if (!doc) return std::move(doc).error();
  return InferTypeBills(*doc);
}

Result<std::vector<Bill>> ParseBillsReport(std::string text, BillType type) {
  Result<Document> doc = parseXML(std::move(text));
  if (!doc) return std::move(doc).error();
  return ReportBills(*doc, type);
}

std::vector<Node> billRows(const Node& root) {
  for (std::string_view name :
       {"BILLFIXED", "BILLOUTSTANDING", "BILLDETAILS", "BILLS", "BILL"}) {
    // The first name with a match supplies all the rows. Mixing names could count a bill twice
    // where one such element sits inside another.
    std::vector<Node> rows = root.descendants(name);
    if (!rows.empty()) return rows;
  }
  std::vector<Node> rows;
  std::vector<Node> stack;
  auto push_children = [&](const Node& n) {
    std::vector<Node> kids = n.children();
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  };
  push_children(root);
  while (!stack.empty()) {
    const Node c = stack.back();
    stack.pop_back();
    // A row that matches is not searched further, so elements nested in it do not become rows of
    // their own.
    if (looksLikeBillRow(c)) {
      rows.push_back(c);
    } else {
      push_children(c);
    }
  }
  return rows;
}

// One filled tag is enough. Tags such as CLOSINGBALANCE and LEDGERNAME are not in the list, so an
// element with nothing but those is searched for rows rather than taken as one.
bool looksLikeBillRow(const Node& node) {
  for (std::string_view tag : {"BILLREF", "BILLNAME", "BILLDATE", "BILLCL",
                               "DSPCLDRAMT", "DSPCLCRAMT"}) {
    if (!node.childText(tag).empty()) return true;
  }
  return false;
}

std::optional<CreditPeriod> creditPeriodDays(std::string_view text) {
  const std::string lower = ToLowerASCII(TrimSpace(text));
  // The number must come first: "30 Days" splits into 30 and "days", while "-5 days" or "net 30"
  // has no leading digit and is not read.
  size_t digits = 0;
  while (digits < lower.size() && lower[digits] >= '0' &&
         lower[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] =
      std::from_chars(lower.data(), lower.data() + digits, n);
  // Periods beyond any calendar are not read, rather than wrapped around.
  if (ec != std::errc() || n <= 0 || n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  const std::string_view rest =
      TrimSpace(std::string_view(lower).substr(digits));
  // A bare number means days. Only the start of the unit is compared, so "day", "days" and "days
  // net" are all the same.
  if (rest.empty() || rest.starts_with("day")) return CreditPeriod{n, 0};
  if (rest.starts_with("week")) return CreditPeriod{7 * n, 0};
  // Months stay months, because their length depends on the bill date they are added to.
  if (rest.starts_with("month")) return CreditPeriod{0, n};
  if (rest.starts_with("year")) return CreditPeriod{0, 12 * n};
  return std::nullopt;
}

std::optional<Time> billDueDate(std::string_view due, std::string_view credit,
                                const Time& bill_date) {
  // A real date wins over any period. Failing that, the due text may itself hold a period, and the
  // separate credit period is tried last. A bill of 1 April 2024 with "30 Days" falls due on 1 May
  // 2024.
  if (std::optional<Time> d = ParseDate(due)) return d;
  // Without a bill date there is nothing to add a period to.
  if (bill_date.IsZero()) return std::nullopt;
  std::optional<CreditPeriod> p = creditPeriodDays(due);
  if (!p) p = creditPeriodDays(credit);
  if (!p) return std::nullopt;
  const Time due_date = AddDate(bill_date, p->months, p->days);
  // Calendar dates stop at year 9999; a period that runs past it is a typo
  // in Tally, not a date the cloud could store.
  if (due_date.unix_seconds >= DaysFromCivil(10000, 1, 1) * 86400) {
    return std::nullopt;
  }
  return due_date;
}

// Bills with the same party, type, reference and bill date become one, at the place of the first.
// Three alike give one bill with Merged 3 and a folded count of 2.
std::pair<std::vector<Bill>, int> MergeDuplicateBills(std::vector<Bill> bills) {
  std::vector<Bill> kept;
  std::map<std::string, size_t> index;
  int folded = 0;
  for (Bill& b : bills) {
    std::string key = b.LedgerName;
    // The zero bytes keep the parts of the key apart, so that the end of a ledger name cannot pass
    // for the start of the next part.
    key += '\0';
    key += std::to_string(static_cast<int>(b.BillType));
    key += '\0';
    key += b.BillRef;
    key += '\0';
    key += DateKey(b.BillDate);
    // The map holds positions in `kept`, which stay right when push_back moves the bills to a
    // larger buffer; pointers would not.
    auto [it, inserted] = index.emplace(std::move(key), kept.size());
    if (inserted) {
      b.Merged = 1;
      kept.push_back(std::move(b));
      continue;
    }
    Bill& k = kept[it->second];
    k.Merged++;
    // Exact to the paisa: a double sum would drift (0.1 + 0.2).
    k.Amount = AmountSum().Add(k.Amount).Add(b.Amount).value();
    k.Pending = AmountSum().Add(k.Pending).Add(b.Pending).value();
    // The earliest due date is kept, and a bill without one takes it from its duplicate.
    if (b.DueDate &&
        (!k.DueDate || k.DueDate->unix_seconds > b.DueDate->unix_seconds)) {
      k.DueDate = b.DueDate;
    }
    ++folded;
  }
  return {std::move(kept), folded};
}

// Relies on the Merged counts that MergeDuplicateBills sets; bills with a count of 1 or less are
// passed over.
std::string DescribeMergedBills(const std::vector<Bill>& bills) {
  std::vector<std::string> names;
  for (const Bill& b : bills) {
    if (b.Merged > 1) {
      names.push_back(
          fmt::format("{} | {} (x{})", b.LedgerName, b.BillRef, b.Merged));
    }
  }
  if (names.empty()) return "none";
  // Sorting makes the text independent of the order of the bills, including which five names are
  // shown.
  std::sort(names.begin(), names.end());
  constexpr size_t kShown = 5;
  std::string shown;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) shown += ", ";
    shown += names[i];
  }
  if (names.size() <= kShown) return shown;
  // With seven merged bills this lists five and ends in "and 2 more".
  return fmt::format("{} and {} more", shown, names.size() - kShown);
}

}  // namespace korvane::tally
