/*
 * Builds complete HTML pages as strings, from plain arguments or from the view structs of the
 * store. Each page function puts together a body and passes it to Frame, which adds the document
 * shell and the style. Text is escaped at the point where it is inserted, so callers hand over
 * plain text and must not escape it first. Nothing is kept between calls, and the pages contain no
 * script.
 */
#include "pages.h"

#include <fmt/format.h>

namespace korvane::devcloud {
namespace {

// This is handed to the formatter as an argument and is not part of a format string, so its braces
// are not doubled.
constexpr std::string_view kStyle = R"css(
body{font-family:system-ui,sans-serif;margin:2rem auto;max-width:60rem;
padding:0 1rem;color:#1d2733}
h1{font-size:1.4rem}h2{font-size:1.1rem;margin-top:2rem}
table{border-collapse:collapse;width:100%;font-size:.9rem}
th,td{border-bottom:1px solid #dde3ea;padding:.3rem .5rem;text-align:left}
td.num{text-align:right;font-variant-numeric:tabular-nums}
.err{color:#a3161a}.muted{color:#66727f}
input[type=text],input[type=email],input[type=password]{width:100%;
padding:.4rem;margin:.2rem 0 .8rem;box-sizing:border-box}
button{padding:.5rem 1.2rem}
)css";

// Only the title is escaped here. head_extra and body are inserted as markup, so whoever builds
// them must already have escaped the values inside, while the title has to arrive plain.
std::string Frame(std::string_view title, std::string_view head_extra,
                  std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>{}</title><style>{}</style>{}</head><body>{}</body></html>\n",
      HtmlEscape(title), kStyle, head_extra, body);
}

// Rupees and paise with Indian digit grouping: 12,34,567.89.
std::string Money(const std::optional<double>& v) {
  // A missing amount becomes an empty cell, which keeps it distinct from a real zero, shown as
  // 0.00.
  if (!v) return "";
  // Rounding to two decimals comes first, so the last three characters are the point and the
  // paise, and the code below can cut them off by length.
  std::string plain = fmt::format("{:.2f}", *v);
  bool negative = plain.front() == '-';
  std::string digits = plain.substr(negative ? 1 : 0);
  // A small negative amount can round to zero: -0.004 is formatted as "-0.00". With only zeros and
  // the point left, the sign is dropped and the page shows 0.00.
  if (digits.find_first_not_of("0.") == std::string::npos) negative = false;
  std::string whole = digits.substr(0, digits.size() - 3);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    size_t left = whole.size() - i;  // digits from here to the end
    // The last three digits form one group and those before them go in pairs, so a comma belongs
    // where 3, 5, 7 and so on digits are left. For 1234567 that is before the 3 (5 left) and
    // before the 5 (3 left), giving 12,34,567. The test on i prevents a leading comma, as in 567.
    if (i > 0 && (left == 3 || (left > 3 && left % 2 == 1))) grouped += ',';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + digits.substr(digits.size() - 3);
}

}  // namespace

// Both kinds of quote are replaced too, so the result fits inside a quoted attribute as well as
// between tags. Each input character is looked at once, so the & of an entity just written is not
// escaped again. The bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string LoginPage(std::string_view action, std::string_view error,
                      std::string_view email) {
  std::string body = "<h1>Sign in to Korvane</h1>";
  if (!error.empty()) {
    body += fmt::format("<p class=\"err\">{}</p>", HtmlEscape(error));
  }
  // The email is filled in again so that a failed attempt need not retype it; the password field
  // always starts empty. The name attributes are the keys of the posted form, so renaming one
  // changes what the receiver of the form gets.
  body += fmt::format(
      "<form method=\"post\" action=\"{}\">"
      "<label>Email<input type=\"email\" name=\"email\" value=\"{}\" "
      "required autofocus></label>"
      "<label>Password<input type=\"password\" name=\"password\" required>"
      "</label>"
      "<p class=\"muted\">First time here? Your account is created with this "
      "password; the two fields below are used only then.</p>"
      "<label>Your name<input type=\"text\" name=\"fullName\"></label>"
      "<label>Business name<input type=\"text\" name=\"business\"></label>"
      "<button type=\"submit\">Sign in and return to the connector</button>"
      "</form>",
      HtmlEscape(action), HtmlEscape(email));
  return Frame("Sign in to Korvane", "", body);
}

std::string TicketPage(std::string_view link, std::string_view view_url) {
  // The zero makes the browser follow the link as soon as the page has loaded. The body repeats
  // the link for the case where nothing opens.
  std::string head = fmt::format(
      "<meta http-equiv=\"refresh\" content=\"0;url={}\">", HtmlEscape(link));
  // The numbered placeholders let one escaped link serve as both the anchor's target and the value
  // of the text field.
  std::string body = fmt::format(
      "<h1>You are signed in</h1>"
      "<p>Your browser should now open the Korvane connector. If it does "
      "not, <a href=\"{0}\">open it here</a>, or copy this link and give it "
      "to the connector:</p>"
      "<p><input type=\"text\" readonly value=\"{0}\"></p>"
      "<p class=\"muted\">The link works once and only for a few minutes."
      "</p><p><a href=\"{1}\">See your uploaded books</a></p>",
      HtmlEscape(link), HtmlEscape(view_url));
  return Frame("Signed in", head, body);
}

std::string SignedOutPage(std::string_view login_url) {
  return Frame("Signed out", "",
               fmt::format("<h1>You are signed out</h1><p>The connector no "
                           "longer uploads on your behalf until you "
                           "<a href=\"{}\">sign in</a> again.</p>",
                           HtmlEscape(login_url)));
}

std::string SignInFirstPage(std::string_view login_url) {
  return Frame("Sign in first", "",
               fmt::format("<h1>Sign in first</h1><p><a href=\"{}\">Sign in"
                           "</a> in this browser to see your books.</p>",
                           HtmlEscape(login_url)));
}

std::string MessagePage(std::string_view title, std::string_view text) {
  // The title goes to Frame unescaped and is escaped separately for the heading. Passing the
  // escaped form to Frame would escape it twice and show "A & B" as "A &amp; B" in the browser's
  // title.
  return Frame(
      title, "",
      fmt::format("<h1>{}</h1><p>{}</p>", HtmlEscape(title), HtmlEscape(text)));
}

std::string ViewIndexPage(std::string_view email,
                          const std::vector<CompanySummary>& companies) {
  std::string body =
      fmt::format("<h1>Companies</h1><p class=\"muted\">Signed in as {}</p>",
                  HtmlEscape(email));
  if (companies.empty()) {
    body += "<p>No companies yet: tick a company in the connector.</p>";
  } else {
    body +=
        "<table><tr><th>Company</th><th>Tally name</th><th>GSTIN</th>"
        "<th>Sync key issued</th><th>Active</th></tr>";
    for (const CompanySummary& c : companies) {
      // The link starts at the root of the server, because the view is served beside the API's
      // base path and not below it.
      body += fmt::format(
          "<tr><td><a href=\"/view/companies/{}\">{}</a></td><td>{}</td>"
          "<td>{}</td><td>{}</td><td>{}</td></tr>",
          HtmlEscape(c.id), HtmlEscape(c.name), HtmlEscape(c.tally_name),
          HtmlEscape(c.gstin), HtmlEscape(c.sync_key_issued_at),
          c.is_active ? "yes" : "no");
    }
    body += "</table>";
  }
  return Frame("Companies", "", body);
}

// Rows appear in the order in which the view holds them, and nothing is sorted or cut off here, so
// what counts as latest is decided by whoever fills the view. A list without rows leaves a table
// with only its header.
std::string CompanyPage(const CompanyView& v) {
  const CompanySummary& c = v.company;
  std::string body = fmt::format(
      "<p><a href=\"/view/\">All companies</a></p><h1>{}</h1>"
      "<p class=\"muted\">Tally name {} · GSTIN {} · state {} · "
      "installation {} · sync key issued {}</p>",
      HtmlEscape(c.name), HtmlEscape(c.tally_name), HtmlEscape(c.gstin),
      HtmlEscape(c.state), HtmlEscape(c.installation_id),
      HtmlEscape(c.sync_key_issued_at));

  body += "<h2>Counts</h2><table><tr><th>Records</th><th>Count</th></tr>";
  for (const auto& [entity, n] : v.counts) {
    body += fmt::format("<tr><td>{}</td><td class=\"num\">{}</td></tr>",
                        HtmlEscape(entity), n);
  }
  // The string that opens this section also closes the table before it, as do several below.
  // Moving or removing a section means moving its closing tag as well.
  body +=
      "</table><h2>Cursors</h2><table><tr><th>Records</th>"
      "<th>Last alteration id</th></tr>";
  for (const auto& [entity, cursor] : v.cursors) {
    body += fmt::format("<tr><td>{}</td><td>{}</td></tr>", HtmlEscape(entity),
                        HtmlEscape(cursor));
  }
  body += "</table>";

  body +=
      "<h2>Ledgers</h2><table><tr><th>Ledger</th><th>Group</th>"
      "<th>Party type</th><th>Closing balance</th></tr>";
  for (const LedgerRow& l : v.ledgers) {
    // Money's result goes in unescaped, since it is made of digits, commas, a point and perhaps a
    // minus sign.
    body += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"num\">{}</td></tr>",
        HtmlEscape(l.name), HtmlEscape(l.parent), HtmlEscape(l.party_type),
        Money(l.closing));
  }
  body +=
      "</table><h2>Latest vouchers</h2><table><tr><th>Date</th>"
      "<th>Type</th><th>Number</th><th>Party</th><th>Amount</th></tr>";
  for (const VoucherRow& r : v.vouchers) {
    body += fmt::format(
        "<tr><td>{}</td><td>{}{}</td><td>{}</td><td>{}</td>"
        "<td class=\"num\">{}</td></tr>",
        HtmlEscape(r.date), HtmlEscape(r.type),
        r.cancelled ? " (cancelled)" : "", HtmlEscape(r.number),
        HtmlEscape(r.party), Money(r.amount));
  }
  body +=
      "</table><h2>Open bills</h2><table><tr><th>Party</th><th>Type</th>"
      "<th>Reference</th><th>Date</th><th>Due</th><th>Pending</th></tr>";
  for (const BillRow& b : v.open_bills) {
    body += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td class=\"num\">{}</td></tr>",
        HtmlEscape(b.ledger), HtmlEscape(b.type), HtmlEscape(b.ref),
        HtmlEscape(b.date), HtmlEscape(b.due), Money(b.pending));
  }
  body += "</table><h2>Financial snapshot</h2>";
  // Whether a snapshot exists is judged by its period alone; the JSON text is not looked at.
  if (v.financials_period.empty()) {
    body += "<p class=\"muted\">None received yet.</p>";
  } else {
    // The JSON is shown as the text it is stored as, not parsed or laid out again; the pre element
    // keeps its line breaks and spaces.
    body +=
        fmt::format("<p>{}</p><pre>{}</pre>", HtmlEscape(v.financials_period),
                    HtmlEscape(v.financials_json));
  }
  body +=
      "<h2>Last events</h2><table><tr><th>Received</th><th>Event</th>"
      "<th>Message</th></tr>";
  for (const EventRow& e : v.events) {
    body += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>",
                        HtmlEscape(e.at), HtmlEscape(e.event),
                        HtmlEscape(e.message));
  }
  body += "</table>";
  // The name is passed plain, because Frame escapes the title.
  return Frame(c.name, "", body);
}

}  // namespace korvane::devcloud
