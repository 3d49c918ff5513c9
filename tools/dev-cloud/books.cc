// CloudStore::SummarizeBooks: the uploaded books, summarised as the Tally
// simulator summarises its own.
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cloud_store.h"
#include "common/decimal.h"
#include "core/json_read.h"
#include "core/strings.h"
#include "db.h"

namespace korvane::devcloud {
namespace {

using tools::Decimal;

// Runs `sql` with `values` bound and gives each row to `row`.
Status EachRow(Db& db, const char* sql, std::initializer_list<SqlValue> values,
               const std::function<Status(const Stmt&)>& row) {
  // The first failure, whether from the database or from `row`, ends the loop and is returned.
  // What `row` did for earlier rows is not undone, so callers drop their partial result on an
  // error.
  Result<Stmt> q = db.Prepare(sql);
  if (!q) return q.error();
  if (Status s = q->Bind(values); !s) return s;
  for (;;) {
    Result<bool> more = q->Step();
    if (!more) return more.error();
    if (!*more) return {};
    // Each call gets the same statement, which the next Step moves on, so `row` has to take what
    // it needs before it returns.
    if (Status s = row(*q); !s) return s;
  }
}

// Returned where a stored amount text is NULL. It ends the whole summary, since skipping the row
// would leave totals that look complete but are not.
Error Unkept(std::string_view what, std::string_view company) {
  return Errorf(
      "{} of {} was stored by a version of korvane-dev-cloud that kept no "
      "amount text; clear the company's synced data and sync it again",
      what, company);
}

// The entries' ledger GUIDs of a voucher as it was stored whole (`data`):
// rows stored before the ledger lines kept them.
Status GuidsFromItem(std::string_view data,
                     std::vector<tools::SummaryVoucher::Line>& lines) {
  Result<Json> item = ParseJson(data);
  const Json* entries =
      item && item->is_object() ? FindKey(*item, "entries") : nullptr;
  // Entries and lines are matched by position alone, so differing counts would put GUIDs on the
  // wrong lines. Unparsable data and a missing list also end here, as both leave `entries` null.
  if (entries == nullptr || !entries->is_array() ||
      entries->size() != lines.size()) {
    return Error("stored voucher and its ledger lines disagree");
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const Json* guid = FindKey((*entries)[i], "ledgerGuid");
    // An entry without a GUID string is no error; its line keeps the GUID it had, which is empty
    // for a line of three fields.
    if (guid != nullptr && guid->is_string()) {
      lines[i].ledger_guid = guid->get<std::string>();
    }
  }
  return {};
}

// A voucher's ledger lines as LedgerLinesText stored them: [ledgerName,
// drCr, amount, ledgerGuid], or without the GUID in older rows, which then
// take it from the stored voucher `data`.
Result<std::vector<tools::SummaryVoucher::Line>> ReadLines(
    std::string_view text, std::string_view data) {
  Result<Json> list = ParseJson(text);
  if (!list || !list->is_array()) return Error("unreadable ledger lines");
  std::vector<tools::SummaryVoucher::Line> lines;
  bool without_guids = false;
  for (const Json& l : *list) {
    const bool old = l.is_array() && l.size() == 3;
    if (!l.is_array() || (!old && l.size() != 4)) {
      return Error("unreadable ledger line");
    }
    for (const Json& field : l) {
      // With each field known to be a string, the get<std::string>() calls below cannot fail on
      // the type.
      if (!field.is_string()) return Error("unreadable ledger line");
    }
    std::optional<Decimal> amount = Decimal::Parse(l[2].get<std::string>());
    if (!amount) return Error("unreadable amount");
    lines.push_back({l[0].get<std::string>(), l[1].get<std::string>() == "DR",
                     *amount, old ? "" : l[3].get<std::string>()});
    without_guids = without_guids || old;
  }
  // The stored voucher is parsed only when some line lacks its GUID, and then once for all lines:
  // three lines of which one has three fields still cost one extra parse.
  if (without_guids) {
    if (Status s = GuidsFromItem(data, lines); !s) return s.error();
  }
  return lines;
}

// Reads columns by number, so the order in kVoucherColumns, the numbers here and the field order
// of SummaryVoucher have to change together. Column 5 is ledger_lines and column 6 the whole
// voucher, used only to fill in GUIDs.
Result<tools::SummaryVoucher> ReadVoucher(const Stmt& r,
                                          const std::string& company) {
  tools::SummaryVoucher v{r.Text(0), r.Text(1),     r.Text(2),
                          r.Text(3), r.Int(4) != 0, {}};
  if (r.IsNull(5)) return Unkept("voucher " + v.guid, company);
  Result<std::vector<tools::SummaryVoucher::Line>> lines =
      ReadLines(r.Text(5), r.Text(6));
  if (!lines) {
    return Wrapf(lines.error(), "voucher {} of {}: {}", v.guid, company);
  }
  v.lines = std::move(lines).value();
  return v;
}

// Ends inside the WHERE clause with a space, so that callers can append an AND condition. Its own
// placeholder comes first, hence the company id is the first value bound.
constexpr const char* kVoucherColumns =
    "SELECT tally_guid, date, name, number, cancelled, ledger_lines, data "
    "FROM records WHERE company_id = ? AND entity = 'vouchers' ";

// The vouchers of the span, counted and listed when few enough, and those
// outside it, counted and listed with them.
Status AddVouchers(Db& db, const std::string& id, const std::string& name,
                   const std::string& from, const std::string& to,
                   int64_t list_up_to, tools::CompanyBooks& books) {
  int64_t inside = 0;
  // The parameters are numbered because both dates are used twice. Dates are compared as text,
  // which follows the calendar as long as the stored ones have the same ISO form as `from` and
  // `to`.
  Status counted = EachRow(
      db,
      "SELECT SUM(date >= ?2 AND date <= ?3), SUM(date < ?2 OR date > ?3) "
      "FROM records WHERE company_id = ?1 AND entity = 'vouchers'",
      {id, from, to}, [&](const Stmt& r) -> Status {
        inside = r.Int(0);
        books.outside_span = r.Int(1);
        return {};
      });
  if (!counted) return counted;
  // An absent list means too many vouchers to list, an empty one means there were none. With a
  // limit of 100, a span of 100 vouchers gets a list and one of 101 does not.
  if (inside <= list_up_to) books.voucher_list.emplace();
  // The temporary string behind c_str() lives until this whole statement ends, which covers the
  // run of EachRow.
  Status s = EachRow(
      db,
      (std::string(kVoucherColumns) + "AND date >= ? AND date <= ?").c_str(),
      {id, from, to}, [&](const Stmt& r) -> Status {
        Result<tools::SummaryVoucher> v = ReadVoucher(r, name);
        if (!v) return v.error();
        books.AddVoucher(*v);
        return {};
      });
  // The limit applies to each count separately: 40 vouchers inside and 70 outside both pass a
  // limit of 100. Without a list for the span, those outside are counted but not listed.
  if (!s || !books.voucher_list || books.outside_span == 0 ||
      books.outside_span > list_up_to) {
    return s;
  }
  return EachRow(
      db, (std::string(kVoucherColumns) + "AND (date < ? OR date > ?)").c_str(),
      {id, from, to}, [&](const Stmt& r) -> Status {
        Result<tools::SummaryVoucher> v = ReadVoucher(r, name);
        if (!v) return v.error();
        // Goes straight into the list, not through AddVoucher as the span's vouchers do. This is
        // reached only when voucher_list has been set.
        books.voucher_list->insert_or_assign(v->guid, *v);
        return {};
      });
}

// The summary's name of each kind of master, by the entity it is uploaded
// as.
constexpr std::pair<const char*, const char*> kMasterEntities[] = {
    {"ledgers", "ledgers"},
    {"groups", "groups"},
    {"stock-items", "stockItems"},
    {"voucher-types", "voucherTypes"},
    {"cost-centres", "costCentres"}};

Status AddMasters(Db& db, const std::string& id, tools::CompanyBooks& books) {
  for (const auto& [entity, kind] : kMasterEntities) {
    // Indexing creates the map for a kind even when no row follows, so a company without cost
    // centres still has an empty entry for them.
    std::map<std::string, tools::SummaryMaster>& out = books.masters[kind];
    Status s =
        EachRow(db,
                "SELECT tally_guid, name, parent FROM records "
                "WHERE company_id = ? AND entity = ?",
                {id, std::string_view(entity)}, [&](const Stmt& r) -> Status {
                  out[r.Text(0)] = {r.Text(1), r.Text(2)};
                  return {};
                });
    if (!s) return s;
  }
  return {};
}

Status AddMastersBillsAndSnapshot(Db& db, const std::string& id,
                                  const std::string& name,
                                  const std::string& from,
                                  const std::string& to,
                                  tools::CompanyBooks& books) {
  Status s = AddMasters(db, id, books);
  if (!s) return s;
  s = EachRow(
      db, "SELECT pending_text FROM bills WHERE company_id = ? AND is_open = 1",
      {id}, [&](const Stmt& r) -> Status {
        std::optional<Decimal> pending;
        // Tested before parsing, so that a bill with no kept text gets the advice to sync again
        // and not the message about a bad amount.
        if (r.IsNull(0)) return Unkept("an open bill", name);
        if (pending = Decimal::Parse(r.Text(0)); !pending) {
          return Errorf("an open bill of {} has the pending amount {}", name,
                        r.Text(0));
        }
        ++books.open_bills;
        books.open_bills_pending += *pending;
        return {};
      });
  if (!s) return s;
  // Two periods overlap when each starts no later than the other ends, so `to` is bound before
  // `from`. For a span of April to June, a statement for June to August counts: June 1 is not
  // after June 30, and August 31 is not before April 1. COUNT(*) gives a row even for no match, so
  // the flag is set either way.
  return EachRow(db,
                 "SELECT COUNT(*) FROM financials WHERE company_id = ? "
                 "AND period_start <= ? AND period_end >= ?",
                 {id, to, from}, [&](const Stmt& r) -> Status {
                   books.financials = r.Int(0) > 0;
                   return {};
                 });
}

// Names one company to summarise: `id` selects its rows, `tally_name` is its key in the summary.
struct CloudCompany {
  std::string id;
  std::string tally_name;  // Or the name, when no Tally name was given.
};

// Lists the companies of the account with this email, or those of all accounts when the email is
// empty. The address is trimmed and put in lower case before the lookup, which then needs an exact
// match.
Result<std::vector<CloudCompany>> Companies(Db& db, std::string_view email) {
  std::string tenant;
  if (!email.empty()) {
    const std::string wanted = ToLowerASCII(TrimASCIISpace(email));
    Status s = EachRow(db, "SELECT tenant_id FROM users WHERE email = ?",
                       {wanted}, [&](const Stmt& r) -> Status {
                         tenant = r.Text(0);
                         return {};
                       });
    if (!s) return s.error();
    // Has to stop here: an empty tenant makes the query below match the companies of all accounts.
    if (tenant.empty()) return Errorf("no account has the email {}", wanted);
  }
  std::vector<CloudCompany> out;
  std::map<std::string, std::string> seen;  // Tally name -> company id
  Status s = EachRow(
      db,
      "SELECT id, tally_name, name FROM companies WHERE ?1 = '' OR "
      "tenant_id = ?1 ORDER BY created_at, rowid",
      {tenant}, [&](const Stmt& r) -> Status {
        CloudCompany c{r.Text(0), std::string(TrimASCIISpace(r.Text(1)))};
        if (c.tally_name.empty())
          c.tally_name = std::string(TrimASCIISpace(r.Text(2)));
        // The summary is keyed by this name, so a second company with the same one would be mixed
        // into the first one's figures. emplace leaves the first entry in place, which lets the
        // message name both ids.
        auto [it, fresh] = seen.emplace(c.tally_name, c.id);
        if (!fresh) {
          return Errorf(
              "companies {} and {} both stand for the Tally company {}{}",
              it->second, c.id, c.tally_name,
              tenant.empty() ? "; give the email of one account" : "");
        }
        // Moved last, since the lines above still read c.
        out.push_back(std::move(c));
        return {};
      });
  if (!s) return s.error();
  return out;
}

}  // namespace

// Finds the companies first, then fills one entry for each from the vouchers, masters, bills and
// financials stored under its id. An error in any company returns that error alone, not the
// entries filled so far.
Result<tools::BooksSummary> CloudStore::SummarizeBooks(
    const Date& from, const Date& to, std::string_view email,
    const tools::SummaryOptions& options) {
  tools::BooksSummary summary;
  summary.from = FormatISODate(from);
  summary.to = FormatISODate(to);
  // Held until the return, so the reads below run under one lock. The transaction is declared
  // later and is therefore destroyed first, while the lock is still held.
  std::lock_guard lock(mu_);
  Db& db = *db_;
  // One read transaction: another process's upload shows whole or not at
  // all.
  Transaction tx(db);
  if (Status s = tx.Begin(); !s) return s.error();
  Result<std::vector<CloudCompany>> companies = Companies(db, email);
  if (!companies) return companies.error();
  for (const CloudCompany& c : *companies) {
    // Creates the entry, so a company with nothing uploaded still appears. Companies has refused
    // repeated names, so no entry is filled twice.
    tools::CompanyBooks& books = summary.companies[c.tally_name];
    if (Status s = AddVouchers(db, c.id, c.tally_name, summary.from, summary.to,
                               options.list_vouchers_up_to, books);
        !s) {
      return s.error();
    }
    if (Status s = AddMastersBillsAndSnapshot(db, c.id, c.tally_name,
                                              summary.from, summary.to, books);
        !s) {
      return s.error();
    }
  }
  return summary;
}

}  // namespace korvane::devcloud
