/*
 * Keeps accounts, sessions, companies and the books uploaded for them in one SQLite database, and
 * answers each call with a finished JSON body. A sign-in gives a ticket, the ticket an API
 * session, the session a company and its sync key, and that key lets uploads in. Calls with a body
 * check it before they write, and one mutex guards the database and the set of refused GUIDs. An
 * upload is one transaction: a key used before gets its first result again; otherwise good items
 * are upserted, bad ones counted, and the outcome stored under the key before the commit. The
 * voucher day, month and key lists are read from the same rows the uploads write.
 */
#include "cloud_store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "batch_body.h"
#include "cloud/paise.h"
#include "cloud/voucher_digest.h"
#include "common/decimal.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "db.h"
#include "raw_json.h"
#include "secrets.h"

namespace korvane::devcloud {
namespace {

using json = Json;

// The script runs at every open, so each statement must do no harm when its table is already
// there. For the same reason a column added here does not reach an existing table and must also go
// into AddMissingColumns. The primary keys are the targets of the ON CONFLICT clauses below;
// changing one without the other makes those upserts fail.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS tenants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  full_name TEXT NOT NULL,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tickets (
  id TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  user_id TEXT NOT NULL,
  expires_unix INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  expires_unix INTEGER NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS installations (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  serial_number TEXT NOT NULL,
  account_id TEXT NOT NULL,
  version TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  machine_name TEXT NOT NULL,
  registered_at TEXT NOT NULL,
  UNIQUE (tenant_id, serial_number));
CREATE TABLE IF NOT EXISTS companies (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  name TEXT NOT NULL,
  tally_guid TEXT NOT NULL,
  tally_name TEXT NOT NULL,
  gstin TEXT NOT NULL,
  state TEXT NOT NULL,
  is_active INTEGER NOT NULL,
  installation_id TEXT NOT NULL,
  sync_key_id TEXT UNIQUE,
  sync_key_hash TEXT,
  sync_key_issued_at TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS companies_by_tenant ON companies (tenant_id);
CREATE TABLE IF NOT EXISTS records (
  company_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  tally_guid TEXT NOT NULL,
  name TEXT NOT NULL,
  parent TEXT NOT NULL,
  kind TEXT NOT NULL,
  date TEXT NOT NULL,
  number TEXT NOT NULL,
  amount REAL,
  cancelled INTEGER NOT NULL,
  data TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ledger_lines TEXT,
  alter_id INTEGER,
  content_digest TEXT,
  PRIMARY KEY (company_id, entity, tally_guid));
CREATE TABLE IF NOT EXISTS bills (
  company_id TEXT NOT NULL,
  bill_key TEXT NOT NULL,
  ledger_guid TEXT NOT NULL,
  ledger_name TEXT NOT NULL,
  bill_type TEXT NOT NULL,
  bill_ref TEXT NOT NULL,
  bill_date TEXT NOT NULL,
  due_date TEXT NOT NULL,
  amount REAL NOT NULL,
  pending REAL NOT NULL,
  voucher_guid TEXT NOT NULL,
  run_id TEXT NOT NULL,
  is_open INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  pending_text TEXT,
  PRIMARY KEY (company_id, bill_key));
CREATE TABLE IF NOT EXISTS outstanding_runs (
  company_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  item_count INTEGER NOT NULL,
  received INTEGER NOT NULL,
  failed INTEGER NOT NULL,
  closed_at TEXT NOT NULL,
  PRIMARY KEY (company_id, run_id));
CREATE TABLE IF NOT EXISTS financials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company_id TEXT NOT NULL,
  period_start TEXT NOT NULL,
  period_end TEXT NOT NULL,
  data TEXT NOT NULL,
  received_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS cursors (
  company_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  last_alter_id TEXT NOT NULL,
  last_synced_at TEXT NOT NULL,
  last_count INTEGER NOT NULL,
  PRIMARY KEY (company_id, entity));
CREATE TABLE IF NOT EXISTS batches (
  company_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  entity TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  received INTEGER NOT NULL,
  upserted INTEGER NOT NULL,
  failed INTEGER NOT NULL,
  failures TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (company_id, idempotency_key));
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company_id TEXT NOT NULL,
  event TEXT NOT NULL,
  message TEXT NOT NULL,
  dedupe_key TEXT NOT NULL,
  received_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_company ON events (company_id, dedupe_key);
)sql";

// Columns added to tables after they were first made: a database file made
// before has the tables without them. Rows stored then hold NULL there.
Status AddMissingColumns(Db& db) {
  struct Added {
    const char* table_info;
    const char* column;
    const char* add;
  };
  // A column listed here must accept NULL or have a default, as SQLite refuses to add a bare NOT
  // NULL column. The same column stands in kSchema, so a new database file finds nothing to add.
  static constexpr Added kAdded[] = {
      {"PRAGMA table_info(records)", "ledger_lines",
       "ALTER TABLE records ADD COLUMN ledger_lines TEXT"},
      {"PRAGMA table_info(bills)", "pending_text",
       "ALTER TABLE bills ADD COLUMN pending_text TEXT"},
      {"PRAGMA table_info(records)", "alter_id",
       "ALTER TABLE records ADD COLUMN alter_id INTEGER"},
      {"PRAGMA table_info(records)", "content_digest",
       "ALTER TABLE records ADD COLUMN content_digest TEXT"},
  };
  for (const Added& a : kAdded) {
    Result<Stmt> q = db.Prepare(a.table_info);
    if (!q) return q.error();
    bool found = false;
    for (;;) {
      Result<bool> row = q->Step();
      if (!row) return row.error();
      if (!*row) break;
      found = found || q->Text(1) == a.column;
    }
    // SQLite has no IF NOT EXISTS for ADD COLUMN: adding a column a second time is an error, which
    // would make every later open of the file fail.
    if (found) continue;
    if (Status s = db.ExecScript(a.add); !s) return s;
  }
  return {};
}

// Secrets handed out are a prefix, a public id (looked up in the table) and
// a random part; only the digest of the whole text is kept, and it is
// compared in constant time.
constexpr size_t kSecretIdLen = 16;
// Four characters of prefix, 16 of id and 48 of random text make 68. Every prefix must be exactly
// four characters long, because SecretId cuts the text there.
constexpr size_t kSecretLen = 4 + kSecretIdLen + 48;
// The most failure texts BatchOutcome::Fail keeps for one batch; the failed count goes on beyond
// it.
constexpr size_t kMaxFailureSamples = 20;

// `text` goes to the caller once; the tables get only `id` and `hash`, so a lost secret cannot be
// read back and has to be replaced by a new one.
struct NewSecret {
  std::string id, text, hash;
};

// RandomHex takes a number of bytes and each byte gives two digits: 8 bytes make the 16-digit id
// and 24 the 48-digit random part. The digest covers the prefix too, so a check must hash the
// whole text as it was presented.
NewSecret MakeSecret(std::string_view prefix) {
  NewSecret s;
  s.id = RandomHex(kSecretIdLen / 2);
  s.text = std::string(prefix) + s.id + RandomHex(24);
  s.hash = Sha256Hex(s.text);
  return s;
}

// Checks the shape of a secret without the database and gives the 16 characters after the prefix.
// This proves nothing about the secret: callers must still look the id up and compare the digest
// of the whole text.
std::optional<std::string> SecretId(std::string_view text,
                                    std::string_view prefix) {
  if (text.size() != kSecretLen || text.substr(0, 4) != prefix) {
    return std::nullopt;
  }
  for (char c : text.substr(4)) {
    // isxdigit also accepts A to F, but MakeSecret's secrets are matched as lower-case hex, so
    // capitals are turned down separately. The cast is needed because these functions are
    // undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return std::string(text.substr(4, kSecretIdLen));
}

// The text form is for stored and shown times; expiry is compared in whole seconds from NowUnix,
// so that SQL compares numbers.
std::string NowText() { return FormatRFC3339(Time::Now()); }
int64_t NowUnix() { return Time::Now().unix_seconds; }

using DataFn = std::function<void(JsonWriter&)>;

// The envelope of every answer: "status", "message", "data". With `bare`
// the data alone is the body, as some deployments of the service answer.
Answer JsonAnswer(int status, std::string_view message, const DataFn& data,
                  bool bare = false) {
  // The writer appends straight into the answer's body and `data` runs before this function
  // returns. Writers passed in may therefore capture the caller's locals and an open statement by
  // reference.
  Answer a;
  a.status = status;
  JsonWriter w(&a.body);
  if (!bare) {
    w.BeginObject();
    w.Field("status", status);
    w.Field("message", message);
    w.Key("data");
  }
  // After the "data" key a value has to follow, so a missing writer is written as null.
  if (data) {
    data(w);
  } else {
    w.Null();
  }
  if (!bare) w.EndObject();
  return a;
}

// Where failed database statements end up. Callers return this at once, so a method with an open
// transaction never reaches its commit.
Answer InternalError(const Error& err) {
  return ErrorAnswer(500, {"internal error: " + err.text()});
}

Answer NotFound() { return ErrorAnswer(404, {"company not found"}); }

// Parses a request body that must be a JSON object.
std::optional<json> ParseObject(std::string_view body) {
  // Text that is not JSON and JSON that is no object, such as a bare list, give the same empty
  // result, so callers can answer both with BadBody.
  Result<json> parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

// A body as the database keeps it: keys in sorted order.
std::string StoredText(const json& v) { return nlohmann::json(v).dump(); }

Answer BadBody() {
  return ErrorAnswer(400, {"request body must be a JSON object"});
}

// Text member; `*bad` is set when present with another type.
std::string Text(const json& obj, std::string_view key, bool* bad = nullptr) {
  // Absent, null and wrongly typed members all read as empty text; only the wrong type sets the
  // flag. The flag is never cleared here, so one `bad` can collect the result of many reads and be
  // tested once at the end.
  const json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    if (bad != nullptr) *bad = true;
    return {};
  }
  return v->get<std::string>();
}

// Number member: absent/null gives nullopt; another type sets `*bad`.
std::optional<double> Number(const json& obj, std::string_view key, bool* bad) {
  // Whole and fractional numbers both come back as a double. Where the exact digits matter,
  // NumberText reads them from the raw body instead.
  const json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    *bad = true;
    return std::nullopt;
  }
  return v->get<double>();
}

// No value becomes SQL NULL, which keeps an amount that was not sent apart from an amount of 0.
SqlValue OptValue(const std::optional<double>& v) {
  if (v) return *v;
  return std::monostate{};
}

// Dates that pass here are later compared as plain text, in BadSpan and in the date range of
// HeldVouchers, so the accepted form must sort in the same order as the dates themselves.
bool ValidDate(std::string_view s) { return ParseISODate(s).ok(); }

// Checks the shape only: 15 characters, two digits first, then digits or capital letters. Small
// letters fail, which is why ReadCompanyFields turns the text into capitals before it asks.
bool ValidGstin(std::string_view g) {
  if (g.size() != 15) return false;
  if (!std::isdigit(static_cast<unsigned char>(g[0])) ||
      !std::isdigit(static_cast<unsigned char>(g[1]))) {
    return false;
  }
  return std::all_of(g.begin(), g.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ||
           (c >= 'A' && c <= 'Z');
  });
}

// Reads the row by position, so CompanyAnswer and ListCompanies must select the same columns in
// the same order. Note that the key's issue time is column 8 and the installation column 9.
void WriteCompany(JsonWriter& w, const Stmt& row) {
  w.BeginObject();
  w.Field("id", row.Text(0));
  w.Field("tenantId", row.Text(1));
  w.Field("name", row.Text(2));
  w.Field("tallyGuid", row.Text(3));
  w.Field("tallyName", row.Text(4));
  w.Field("gstin", row.Text(5));
  w.Field("state", row.Text(6));
  w.Field("isActive", row.Int(7) != 0);
  w.Field("syncKeyIssuedAt", row.Text(8));
  w.Field("tallyInstallationId", row.Text(9));
  w.Field("createdAt", row.Text(10));
  w.EndObject();
}

// Answers with one company row of this tenant, or 404.
Answer CompanyAnswer(Db& db, std::string_view tenant, std::string_view id,
                     int status, std::string_view message, bool bare) {
  // The tenant is part of the condition, so a company of another account gives the same 404 as one
  // that does not exist. Callers use this after a write, so the answer shows the row as it was
  // stored.
  Result<Stmt> q = db.Prepare(
      "SELECT id, tenant_id, name, tally_guid, tally_name, gstin, state, "
      "is_active, sync_key_issued_at, installation_id, created_at "
      "FROM companies WHERE id = ? AND tenant_id = ?");
  if (!q) return InternalError(q.error());
  if (Status s = q->Bind({id, tenant}); !s) return InternalError(s.error());
  Result<bool> row = q->Step();
  if (!row) return InternalError(row.error());
  if (!*row) return NotFound();
  return JsonAnswer(
      status, message, [&](JsonWriter& w) { WriteCompany(w, *q); }, bare);
}

// The editable fields of a company, as sent.
struct CompanyFields {
  // An empty optional means the field was left out or null; an optional holding empty text means
  // it was sent empty. PatchCompany relies on the difference: the first keeps the old value, the
  // second clears it.
  std::optional<std::string> name, tally_guid, tally_name, gstin, state,
      installation_id;
  std::optional<bool> is_active;
};

// Reads and checks company fields; adds a message per problem.
CompanyFields ReadCompanyFields(Db& db, std::string_view tenant,
                                const json& obj, bool creating,
                                std::vector<std::string>* problems) {
  // Problems are gathered instead of stopping at the first, so one answer can name them all. The
  // fields must not be stored when `problems` is not empty, since a refused value may still be in
  // them.
  CompanyFields f;
  auto text = [&](std::string_view key, std::optional<std::string>* out) {
    const json* v = FindKey(obj, key);
    // Null counts as left out, so a patch with null changes nothing; empty text is what clears a
    // field.
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) {
      problems->push_back(std::string(key) + " must be a string");
      return;
    }
    *out = std::string(TrimASCIISpace(v->get<std::string>()));
  };
  text("name", &f.name);
  text("tallyGuid", &f.tally_guid);
  text("tallyName", &f.tally_name);
  text("gstin", &f.gstin);
  text("state", &f.state);
  text("tallyInstallationId", &f.installation_id);
  if (const json* v = FindKey(obj, "isActive"); v != nullptr && !v->is_null()) {
    if (v->is_boolean()) {
      f.is_active = v->get<bool>();
    } else {
      problems->push_back("isActive must be a boolean");
    }
  }
  // A new company must have a name; a patch may leave it out but may not blank it.
  if ((creating && !f.name) || (f.name && f.name->empty())) {
    problems->push_back("name must not be empty");
  } else if (f.name && f.name->size() > 200) {
    problems->push_back("name must be at most 200 characters");
  }
  // Capitals are made before the check, so a number typed in small letters is accepted and stored
  // in one form. Empty text skips the check, which lets a patch remove the number.
  if (f.gstin && !f.gstin->empty()) {
    *f.gstin = [](std::string g) {
      for (char& c : g)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return g;
    }(*f.gstin);
    if (!ValidGstin(*f.gstin)) {
      problems->push_back(
          "gstin must be 15 characters: a two-digit state code followed by "
          "letters and digits");
    }
  }
  if (f.installation_id && !f.installation_id->empty()) {
    // The lookup includes the tenant, so the id of another account's installation is reported as
    // unknown.
    Result<Stmt> q = db.Prepare(
        "SELECT 1 FROM installations WHERE id = ? AND tenant_id = ?");
    bool found = false;
    if (q && q->Bind({*f.installation_id, tenant})) {
      Result<bool> row = q->Step();
      found = row && *row;
    }
    if (!found) {
      problems->push_back(
          "tallyInstallationId does not name an installation of this "
          "account");
    }
  }
  return f;
}

// Deletes everything uploaded for a company.
Status ClearCompanyData(Db& db, std::string_view company) {
  // Any new table that holds uploaded data must be added here, or its rows outlive both a clear
  // and a company's deletion. The batches have to go as well: if their keys stayed, a new sync
  // that reused one would be answered as a repeat and store nothing. The caller provides the
  // transaction that makes the deletes one step.
  for (const char* sql : {
           "DELETE FROM records WHERE company_id = ?",
           "DELETE FROM bills WHERE company_id = ?",
           "DELETE FROM outstanding_runs WHERE company_id = ?",
           "DELETE FROM financials WHERE company_id = ?",
           "DELETE FROM cursors WHERE company_id = ?",
           "DELETE FROM batches WHERE company_id = ?",
           "DELETE FROM events WHERE company_id = ?",
       }) {
    if (Status s = db.Exec(sql, {company}); !s) return s;
  }
  return {};
}

// The result of applying one batch.
struct BatchOutcome {
  // RepeatAnswer fills this struct by position, so the order of the fields matters.
  int64_t received = 0;
  int64_t upserted = 0;
  int64_t failed = 0;
  std::vector<std::string> failures;
  std::optional<int64_t> closed;  // bills closed by a final chunk

  // Each failure is counted but only the first 20 texts are kept: 50 bad items give a count of 50
  // and 20 texts.
  void Fail(std::string text) {
    ++failed;
    if (failures.size() < kMaxFailureSamples)
      failures.push_back(std::move(text));
  }
};

// Per entity: which item keys fill the record's summary columns.
struct EntityColumns {
  // An empty member name means the entity has no such value: the text column is then stored empty
  // and the amount NULL.
  std::string_view entity;
  std::string_view name, parent, kind, number, amount;
};

// This table also decides which entities live in `records`. "outstanding" and "financials" are
// missing because they have tables of their own. For vouchers the name column holds the voucher
// type's name and the parent column the party; `kind` is empty here because StoreItem fills it
// from another member.
constexpr std::array<EntityColumns, 6> kItemEntities = {{
    {"ledgers", "name", "parentGroup", "partyType", "", "closingBalance"},
    {"groups", "name", "parent", "primaryGroup", "", ""},
    {"stock-items", "name", "parentGroup", "unit", "hsnCode", "closingValue"},
    {"voucher-types", "name", "parentType", "", "", ""},
    {"cost-centres", "name", "parent", "category", "", ""},
    {"vouchers", "voucherTypeName", "partyLedgerName", "", "voucherNumber",
     "amount"},
}};

// The pointer leads into the constant table and stays valid. Null means a name that is not stored
// in `records`, which UploadBatch takes as the sign of an outstanding batch.
const EntityColumns* ItemEntity(std::string_view entity) {
  for (const EntityColumns& e : kItemEntities) {
    if (e.entity == entity) return &e;
  }
  return nullptr;
}

// Index 3 and the name Cash give "item 3 (Cash)". A voucher usually has no name, so its number is
// tried next, then a bill's reference; without any of them the index stands alone.
std::string ItemLabel(size_t index, const json& item) {
  std::string label = "item " + std::to_string(index);
  if (item.is_object()) {
    std::string name = Text(item, "name");
    if (name.empty()) name = Text(item, "voucherNumber");
    if (name.empty()) name = Text(item, "billRef");
    if (!name.empty()) label += " (" + name + ")";
  }
  return label;
}

// The tallyGuid of a batch item, trimmed; empty when it has none.
std::string ItemGuid(const json& item) {
  if (!item.is_object()) return {};
  return std::string(TrimASCIISpace(Text(item, "tallyGuid")));
}

// The key, as written, of the member `found` of `obj` (what FindKey gave).
std::string KeyOf(const json& obj, const json* found) {
  // The comparison is by address, so `found` must point into this very `obj`; a pointer into a
  // copy would match nothing and give an empty key.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (&it.value() == found) return it.key();
  }
  return {};
}

// The text of the number `key` names in `obj` (whose text is `raw`), as
// the sender wrote it, when it is a number kept exactly.
std::optional<std::string> NumberText(const json& obj, std::string_view raw,
                                      std::string_view key) {
  // The parsed number may already have lost digits, so the text is cut from the raw body: 0.10
  // comes back as "0.10", not as the nearest double.
  const json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  std::optional<std::string_view> text = RawMember(raw, KeyOf(obj, v));
  // Parse is only a test that the text can be held exactly; what is returned is still the sender's
  // own spelling. A number with too many digits gives an empty result, and the callers turn that
  // into a failure of the item.
  if (!text || !tools::Decimal::Parse(*text)) return std::nullopt;
  return std::string(*text);
}

// A voucher's ledger lines as its summary reads them: a JSON list of
// [ledgerName, drCr, amount, ledgerGuid], the amount being the text of the
// number as the sender wrote it ("0" when absent), so that sums of amounts
// never go through doubles. Databases made before the GUID was kept hold
// lists of three. The error names an entry that cannot be read so.
Result<std::string> LedgerLinesText(const json& item, std::string_view raw) {
  // An entry with ledgerName Cash, drCr DR, amount 12.50 and ledgerGuid g1 becomes
  // ["Cash","DR","12.50","g1"].
  std::string out;
  JsonWriter w(&out);
  w.BeginArray();
  const json* entries = FindKey(item, "entries");
  if (entries != nullptr && entries->is_array()) {
    RawElements raw_entries(
        RawMember(raw, KeyOf(item, entries)).value_or(std::string_view()));
    // The parsed entries and their raw texts are walked side by side, so Next must be called
    // exactly once per entry. A path that skipped the call would give every later line the amount
    // of its neighbour. Counting starts at 1 for the error texts, hence the n - 1.
    for (size_t n = 1; n <= entries->size(); ++n) {
      const json& e = (*entries)[n - 1];
      const std::string_view raw_entry =
          raw_entries.Next().value_or(std::string_view());
      if (!e.is_object()) return Errorf("entry {} is not an object", n);
      bool bad = false;
      const std::string ledger = Text(e, "ledgerName", &bad);
      const std::string side = Text(e, "drCr", &bad);
      const std::string guid = Text(e, "ledgerGuid", &bad);
      if (bad) {
        return Errorf("entry {}: ledgerName, ledgerGuid and drCr must be text",
                      n);
      }
      std::string amount = "0";
      // Only an absent or null amount counts as "0". Any other value that is not an exact number
      // is an error, so a wrong amount cannot slip into the sums as zero.
      if (const json* a = FindKey(e, "amount"); a != nullptr && !a->is_null()) {
        std::optional<std::string> text = NumberText(e, raw_entry, "amount");
        if (!text) {
          return Errorf(
              "entry {}: amount must be a number of at most {} digits", n,
              tools::Decimal::kMaxDigits);
        }
        amount = std::move(*text);
      }
      w.BeginArray();
      w.String(ledger);
      w.String(side);
      w.String(amount);
      w.String(guid);
      w.EndArray();
    }
  }
  // A voucher without entries gives "[]", which stays different from the NULL of rows stored
  // before the column existed.
  w.EndArray();
  return out;
}

// Stores one master or voucher; gives a failure text when it cannot.
std::optional<std::string> StoreItem(Db& db, std::string_view company,
                                     const EntityColumns& cols, size_t index,
                                     const json& item, std::string_view raw,
                                     const std::string& now) {
  // Everything is checked before the single statement that writes, so an item that fails leaves
  // the version stored earlier as it was.
  std::string label = ItemLabel(index, item);
  if (!item.is_object()) return label + ": not a JSON object";
  bool bad = false;
  std::string guid = std::string(TrimASCIISpace(Text(item, "tallyGuid", &bad)));
  // The GUID is part of the primary key; without it there is no way to tell a new record from a
  // changed one.
  if (guid.empty()) return label + ": missing tallyGuid";
  std::string name = Text(item, cols.name, &bad);
  std::string parent = Text(item, cols.parent, &bad);
  std::string kind = cols.kind.empty() ? "" : Text(item, cols.kind, &bad);
  std::string number = cols.number.empty() ? "" : Text(item, cols.number, &bad);
  std::optional<double> amount;
  // This amount is a double, read for the company page and the month totals. The exact amounts of
  // a voucher are kept as text in its ledger lines.
  if (!cols.amount.empty()) amount = Number(item, cols.amount, &bad);
  if (bad) return label + ": a field has the wrong type";
  std::string date;
  bool cancelled = false;
  std::optional<std::string> ledger_lines;
  std::optional<int64_t> alter_id;
  if (const json* a = FindKey(item, "alterId"); a && !a->is_null()) {
    // Neither "12" in quotes nor 12.0 passes: the value must be written as a whole number, because
    // it goes into an integer column and into the voucher digests. Absent or null is allowed and
    // stored as NULL.
    if (!a->is_number_integer()) return label + ": alterId must be a number";
    alter_id = a->get<int64_t>();
  }
  const std::string content = Text(item, "contentDigest", &bad);
  if (cols.entity == "vouchers") {
    date = Text(item, "date", &bad);
    if (bad || !ValidDate(date)) return label + ": date must be YYYY-MM-DD";
    if (const json* c = FindKey(item, "isCancelled"); c && c->is_boolean()) {
      cancelled = c->get<bool>();
    }
    // For vouchers the `kind` column holds the GUID of the voucher type, beside the type's name in
    // `name`.
    kind = Text(item, "voucherTypeGuid");
    // Absent and null are fine and give an empty list of lines. Any other type has to be turned
    // down here, because LedgerLinesText would read it as a voucher without lines.
    const json* entries = FindKey(item, "entries");
    if (entries != nullptr && !entries->is_null() && !entries->is_array()) {
      return label + ": entries must be a list";
    }
    Result<std::string> lines = LedgerLinesText(item, raw);
    if (!lines) return label + ": " + lines.error().text();
    ledger_lines = std::move(lines).value();
  }
  // An upload replaces the whole record: each column takes the new value, so a member left out
  // this time blanks what an earlier upload had stored. The placeholders are filled by position
  // and must follow the column list.
  Status s = db.Exec(
      "INSERT INTO records (company_id, entity, tally_guid, name, parent, "
      "kind, date, number, amount, cancelled, data, updated_at, "
      "ledger_lines, alter_id, content_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?) ON CONFLICT (company_id, entity, tally_guid) DO "
      "UPDATE SET "
      "name = excluded.name, parent = excluded.parent, kind = excluded.kind, "
      "date = excluded.date, number = excluded.number, "
      "amount = excluded.amount, cancelled = excluded.cancelled, "
      "data = excluded.data, updated_at = excluded.updated_at, "
      "ledger_lines = excluded.ledger_lines, alter_id = excluded.alter_id, "
      "content_digest = excluded.content_digest",
      {company, cols.entity, guid, name, parent, kind, date, number,
       OptValue(amount), int64_t{cancelled ? 1 : 0}, StoredText(item), now,
       ledger_lines ? SqlValue(std::string_view(*ledger_lines))
                    : SqlValue(std::monostate{}),
       alter_id ? SqlValue(*alter_id) : SqlValue(std::monostate{}),
       std::string_view(content)});
  if (!s) return label + ": " + s.error().text();
  return std::nullopt;
}

// Stores one open bill of an outstanding run.
std::optional<std::string> StoreBill(Db& db, std::string_view company,
                                     std::string_view run_id, size_t index,
                                     const json& item, std::string_view raw,
                                     const std::string& now) {
  // Works like StoreItem but writes to `bills` and stamps each row with the run that sent it.
  // ApplyRun later tells sent bills from missing ones by that stamp alone.
  std::string label = ItemLabel(index, item);
  if (!item.is_object()) return label + ": not a JSON object";
  bool bad = false;
  std::string ledger_guid =
      std::string(TrimASCIISpace(Text(item, "ledgerGuid", &bad)));
  std::string ledger_name = Text(item, "ledgerName", &bad);
  std::string type = Text(item, "billType", &bad);
  std::string ref = Text(item, "billRef", &bad);
  std::string date = Text(item, "billDate", &bad);
  std::string due = Text(item, "dueDate", &bad);
  std::string voucher = Text(item, "voucherGuid", &bad);
  std::optional<double> amount = Number(item, "amount", &bad);
  std::optional<double> pending = Number(item, "pending", &bad);
  if (bad) return label + ": a field has the wrong type";
  // The ledger's GUID is the first part of the bill's key, so a bill without it could be mixed up
  // with another party's bill of the same reference.
  if (ledger_guid.empty()) return label + ": missing ledgerGuid";
  if (type != "RECEIVABLE" && type != "PAYABLE") {
    return label + ": billType must be RECEIVABLE or PAYABLE";
  }
  if (!ValidDate(date)) return label + ": billDate must be YYYY-MM-DD";
  // A bill may have no due date, but one that is given must be valid.
  if (!due.empty() && !ValidDate(due)) {
    return label + ": dueDate must be YYYY-MM-DD";
  }
  // A missing pending amount is taken as "0"; one that is present must be exact or the bill fails.
  // The value is kept twice: as a double for the company page and as the sender's text, which
  // loses nothing.
  std::optional<std::string> pending_text =
      pending ? NumberText(item, raw, "pending") : std::string("0");
  if (!pending_text) {
    return fmt::format("{}: pending must be a number of at most {} digits",
                       label, tools::Decimal::kMaxDigits);
  }
  // A bill is one party's reference of one date on one side of the books.
  std::string key = ledger_guid + '\x1f' + type + '\x1f' + ref + '\x1f' + date;
  // Setting is_open to 1 on a conflict opens a bill again that an earlier run had closed. The
  // side, reference, date and ledger GUID are not updated because together they are the key, so on
  // a conflict they are already equal. Missing amounts are stored as 0, since both columns refuse
  // NULL.
  Status s = db.Exec(
      "INSERT INTO bills (company_id, bill_key, ledger_guid, ledger_name, "
      "bill_type, bill_ref, bill_date, due_date, amount, pending, "
      "voucher_guid, run_id, is_open, updated_at, pending_text) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?) "
      "ON CONFLICT (company_id, bill_key) DO UPDATE SET "
      "ledger_name = excluded.ledger_name, due_date = excluded.due_date, "
      "amount = excluded.amount, pending = excluded.pending, "
      "voucher_guid = excluded.voucher_guid, run_id = excluded.run_id, "
      "is_open = 1, updated_at = excluded.updated_at, "
      "pending_text = excluded.pending_text",
      {company, key, ledger_guid, ledger_name, type, ref, date, due,
       amount.value_or(0), pending.value_or(0), voucher, run_id, now,
       *pending_text});
  if (!s) return label + ": " + s.error().text();
  return std::nullopt;
}

// Records the run's progress and, on its final chunk, closes the bills the
// run did not send. A run that did not arrive whole closes nothing: closing
// then would mark bills paid that are only missing from the upload.
Status ApplyRun(Db& db, std::string_view company, std::string_view run_id,
                int64_t item_count, bool final_chunk, const std::string& now,
                BatchOutcome* out) {
  // The counts add up over the chunks of a run: 100 bills and then 50 make 150 received. On the
  // right-hand side the plain column is the stored value and `excluded` the new one. A chunk sent
  // again under its old key is answered before this point and so is not counted twice.
  if (Status s = db.Exec(
          "INSERT INTO outstanding_runs (company_id, run_id, item_count, "
          "received, failed, closed_at) VALUES (?, ?, ?, ?, ?, '') "
          "ON CONFLICT (company_id, run_id) DO UPDATE SET "
          "item_count = excluded.item_count, "
          "received = received + excluded.received, "
          "failed = failed + excluded.failed",
          {company, run_id, item_count, out->received, out->failed});
      !s) {
    return s;
  }
  // Until the final chunk only the progress is noted; bills missing so far may still come.
  if (!final_chunk) return {};
  Result<Stmt> q = db.Prepare(
      "SELECT received, failed FROM outstanding_runs "
      "WHERE company_id = ? AND run_id = ?");
  if (!q) return q.error();
  if (Status s = q->Bind({company, run_id}); !s) return s;
  if (Result<bool> row = q->Step(); !row || !*row) {
    return row ? Errorf("run {} vanished", run_id) : row.error();
  }
  int64_t received = q->Int(0), failed = q->Int(1);
  // `received` includes the items that failed, so it cannot show a loss by itself: a run that
  // announces 150 and sends 150 with one bad bill passes the first test and is stopped by the
  // second. With 149 sent, the first test stops it.
  if (received < item_count || failed > 0) {
    // This is a remark on the run, not a failed item, so it is added without raising the failed
    // count. The bills that were received stay stored.
    out->failures.push_back(fmt::format(
        "outstanding run {}: {} of {} bills received, {} failed; no bill was "
        "closed",
        run_id, received, item_count, failed));
    return {};
  }
  // Bills of this run were stamped with its id by StoreBill, so open bills with another id were
  // not sent this time. A whole run of 0 bills passes the test above and closes every open bill of
  // the company.
  if (Status s = db.Exec("UPDATE bills SET is_open = 0, updated_at = ? "
                         "WHERE company_id = ? AND is_open = 1 AND run_id <> ?",
                         {now, company, run_id});
      !s) {
    return s;
  }
  // Must be read before the next statement, which would replace the count with its own.
  out->closed = db.Changes();
  return db.Exec(
      "UPDATE outstanding_runs SET closed_at = ? "
      "WHERE company_id = ? AND run_id = ?",
      {now, company, run_id});
}

// Keeps the newest cursor of an entity and how many items came under it. Batches of 40 and 10 with
// cursor "500" give a count of 50; a batch of 7 with "620" starts again at 7. The CASE sees the
// old last_alter_id although the same statement replaces it, because SQLite works out all new
// values from the row as it was.
Status SaveCursor(Db& db, std::string_view company, std::string_view entity,
                  std::string_view cursor, int64_t count,
                  const std::string& now) {
  return db.Exec(
      "INSERT INTO cursors (company_id, entity, last_alter_id, "
      "last_synced_at, last_count) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (company_id, entity) DO UPDATE SET "
      "last_count = CASE WHEN last_alter_id = excluded.last_alter_id "
      "THEN last_count + excluded.last_count ELSE excluded.last_count END, "
      "last_alter_id = excluded.last_alter_id, "
      "last_synced_at = excluded.last_synced_at",
      {company, entity, cursor, now, count});
}

// Failures and the count of closed bills are written only when there are some to report. A
// repeated answer has no closed count, because the table of batches does not keep one.
void WriteBatchResult(JsonWriter& w, std::string_view batch_id,
                      const BatchOutcome& o, bool duplicate) {
  w.BeginObject();
  w.Field("batchId", batch_id);
  w.Field("received", o.received);
  w.Field("upserted", o.upserted);
  w.Field("duplicate", duplicate);
  w.Field("failed", o.failed);
  if (!o.failures.empty()) {
    w.Key("failures");
    w.BeginArray();
    for (const std::string& f : o.failures) w.String(f);
    w.EndArray();
  }
  if (o.closed) w.Field("closed", *o.closed);
  w.EndObject();
}

// The stored form of the failure texts, a JSON list that RepeatAnswer reads back.
std::string FailuresJson(const std::vector<std::string>& failures) {
  std::string out;
  JsonWriter w(&out);
  w.BeginArray();
  for (const std::string& f : failures) w.String(f);
  w.EndArray();
  return out;
}

// The answer to a batch whose key the company already used: the first
// answer again, marked as a repeat, with nothing applied. Empty when the
// key is new.
Result<std::optional<Answer>> RepeatAnswer(Db& db, std::string_view company,
                                           std::string_view key) {
  // Has to run under the store's lock, inside the transaction and before any change: only then can
  // two copies of a batch not both find the key unused. The keys of a company are shared by all
  // its entities, as the table's primary key shows.
  Result<Stmt> q = db.Prepare(
      "SELECT batch_id, received, upserted, failed, failures FROM batches "
      "WHERE company_id = ? AND idempotency_key = ?");
  if (!q) return q.error();
  if (Status s = q->Bind({company, key}); !s) return s.error();
  Result<bool> row = q->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<Answer>();
  BatchOutcome o{q->Int(1), q->Int(2), q->Int(3), {}, std::nullopt};
  if (Result<json> f = ParseJson(q->Text(4)); f && f->is_array()) {
    for (const json& t : *f) {
      if (t.is_string()) o.failures.push_back(t.get<std::string>());
    }
  }
  std::string batch_id = q->Text(0);
  return std::optional<Answer>(JsonAnswer(
      200, "duplicate batch; nothing applied",
      [&](JsonWriter& w) { WriteBatchResult(w, batch_id, o, true); }));
}

// Remembers the batch's key with its outcome, commits, and gives the answer.
// What is wrong with a batch's idempotency key, added to `problems`.
void CheckIdempotencyKey(std::string_view key,
                         std::vector<std::string>& problems) {
  // A key of the wrong type has already been read as empty text, so it is reported here as well.
  if (key.empty()) problems.push_back("idempotencyKey must not be empty");
  if (key.size() > 128) problems.push_back("idempotencyKey is too long");
}

// The 413 answer for a batch of more than `max` items.
std::optional<Answer> TooLarge(size_t count, int64_t max) {
  // A batch of exactly `max` items is still accepted.
  if (static_cast<int64_t>(count) <= max) return std::nullopt;
  return ErrorAnswer(
      413, {fmt::format("batch too large: {} items, at most {}", count, max)});
}

// Remembers a batch's key with its outcome, so that a replay is answered
// with it and changes nothing.
Status RememberBatch(Db& db, std::string_view company, std::string_view key,
                     std::string_view entity, std::string_view batch_id,
                     const BatchOutcome& out, const std::string& now) {
  // A plain insert without a conflict clause: a key that is already there makes it fail instead of
  // overwriting the first outcome. Callers have ruled that out with RepeatAnswer in the same
  // transaction.
  return db.Exec(
      "INSERT INTO batches (company_id, idempotency_key, entity, "
      "batch_id, received, upserted, failed, failures, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {company, key, entity, batch_id, out.received, out.upserted, out.failed,
       FailuresJson(out.failures), now});
}

// The last step of an upload. The key is written in the transaction that holds the items, so both
// are committed together. If only the key were kept, a retry would be answered as done while its
// data was missing; if only the items were kept, a retry would count an outstanding run's bills
// twice.
Answer FinishBatch(Db& db, Transaction& tx, std::string_view company,
                   std::string_view key, std::string_view entity,
                   const BatchOutcome& out, const std::string& now) {
  std::string batch_id = "bat_" + RandomHex(8);
  if (Status s = RememberBatch(db, company, key, entity, batch_id, out, now);
      !s) {
    return InternalError(s.error());
  }
  if (Status s = tx.Commit(); !s) return InternalError(s.error());
  return JsonAnswer(200, "batch applied", [&](JsonWriter& w) {
    WriteBatchResult(w, batch_id, out, false);
  });
}

}  // namespace

// One message is written as a string and several as a list, so clients have to accept both forms;
// an empty vector gives an empty list.
Answer ErrorAnswer(int status, std::vector<std::string> messages) {
  Answer a;
  a.status = status;
  JsonWriter w(&a.body);
  w.BeginObject();
  w.Field("status", status);
  w.Key("message");
  if (messages.size() == 1) {
    w.String(messages[0]);
  } else {
    w.BeginArray();
    for (const std::string& m : messages) w.String(m);
    w.EndArray();
  }
  w.Key("data");
  w.Null();
  w.EndObject();
  return a;
}

// The names UploadBatch can handle. That method does not check the name itself and takes what is
// not in `records` and not "financials" for bills, so its caller has to ask here first.
bool IsSyncEntity(std::string_view entity) {
  return ItemEntity(entity) != nullptr || entity == "outstanding" ||
         entity == "financials";
}

Result<std::unique_ptr<CloudStore>> CloudStore::Open(
    const std::filesystem::path& path, const StoreOptions& options) {
  Result<std::unique_ptr<Db>> db = Db::Open(path);
  if (!db) return db.error();
  // The tables must exist before AddMissingColumns looks into them. If either step fails the
  // caller gets an error and no store.
  if (Status s = (*db)->ExecScript(kSchema); !s) {
    return Wrapf(s.error(), "create tables in {}: {}", path.string());
  }
  if (Status s = AddMissingColumns(**db); !s) {
    return Wrapf(s.error(), "add columns in {}: {}", path.string());
  }
  return std::unique_ptr<CloudStore>(
      new CloudStore(std::move(db).value(), options));
}

CloudStore::CloudStore(std::unique_ptr<Db> db, const StoreOptions& options)
    : options_(options), db_(std::move(db)) {}

// Defined here, where db.h is included, because destroying a unique_ptr needs the complete type it
// owns.
CloudStore::~CloudStore() = default;

// ---------------------------------------------------------------- sign-in

Result<CloudStore::SignedIn> CloudStore::SignIn(std::string_view email_in,
                                                std::string_view password,
                                                std::string_view full_name,
                                                std::string_view business) {
  std::string email = ToLowerASCII(TrimASCIISpace(email_in));
  if (email.size() < 3 || email.find('@') == std::string::npos ||
      email.size() > 200) {
    return Error("enter your email address");
  }
  if (password.empty()) return Error("enter your password");
  // Taken only after the plain input checks and held to the end, so two first sign-ins with one
  // email cannot both create the user.
  std::lock_guard lock(mu_);
  Db& db = *db_;
  Transaction tx(db);
  if (Status s = tx.Begin(); !s) return s.error();
  std::string user_id, stored_hash;
  {
    // The statement lives only inside these braces, so it is finished before the writes and the
    // commit that follow.
    Result<Stmt> q =
        db.Prepare("SELECT id, password_hash FROM users WHERE email = ?");
    if (!q) return q.error();
    if (Status s = q->Bind({email}); !s) return s.error();
    Result<bool> row = q->Step();
    if (!row) return row.error();
    if (*row) {
      user_id = q->Text(0);
      stored_hash = q->Text(1);
    }
  }
  std::string now = NowText();
  // A known email must match its stored password. An unknown one creates a tenant and its owner
  // with the password given, so the first sign-in is also the registration.
  if (!user_id.empty()) {
    if (!VerifyPassword(password, stored_hash)) {
      return Error("the email or the password is wrong");
    }
  } else {
    std::string name = std::string(TrimASCIISpace(full_name));
    if (name.empty()) name = email.substr(0, email.find('@'));
    std::string tenant_name = std::string(TrimASCIISpace(business));
    if (tenant_name.empty()) tenant_name = name;
    std::string tenant_id = "ten_" + RandomHex(8);
    user_id = "usr_" + RandomHex(8);
    if (Status s = db.Exec(
            "INSERT INTO tenants (id, name, created_at) VALUES (?, ?, ?)",
            {tenant_id, tenant_name, now});
        !s) {
      return s.error();
    }
    if (Status s = db.Exec(
            "INSERT INTO users (id, tenant_id, email, full_name, role, "
            "password_hash, created_at) VALUES (?, ?, ?, ?, 'owner', ?, ?)",
            {user_id, tenant_id, email, name,
             HashPassword(password, options_.password_iterations), now});
        !s) {
      return s.error();
    }
  }
  // One reading of the clock serves the ticket, the session and the clean-up below, so all of them
  // agree on what has expired.
  int64_t now_unix = NowUnix();
  // The ticket is only a step towards an API session: ExchangeTicket takes it once and before its
  // time runs out.
  NewSecret ticket = MakeSecret("kvt_");
  if (Status s =
          db.Exec("INSERT INTO tickets (id, hash, user_id, expires_unix) "
                  "VALUES (?, ?, ?, ?)",
                  {ticket.id, ticket.hash, user_id,
                   now_unix + options_.ticket_ttl.count()});
      !s) {
    return s.error();
  }
  // The view session has a prefix and a kind of its own, and Authenticate checks both, so its
  // token is not accepted where an API session is needed.
  NewSecret view = MakeSecret("kvv_");
  // The expiry is stored twice, as seconds for the comparison in SQL and as text of the same
  // moment for people and answers.
  int64_t view_expiry = now_unix + options_.session_ttl.count();
  if (Status s =
          db.Exec("INSERT INTO sessions (id, hash, user_id, kind, expires_at, "
                  "expires_unix, created_at) VALUES (?, ?, ?, 'view', ?, ?, ?)",
                  {view.id, view.hash, user_id,
                   FormatRFC3339(Time{view_expiry, 0, 0}), view_expiry, now});
      !s) {
    return s.error();
  }
  // Expired tickets and sessions are only dead weight.
  if (Status s =
          db.Exec("DELETE FROM tickets WHERE expires_unix < ?", {now_unix});
      !s) {
    return s.error();
  }
  if (Status s =
          db.Exec("DELETE FROM sessions WHERE expires_unix < ?", {now_unix});
      !s) {
    return s.error();
  }
  // Account, ticket and session become visible together, and the secrets leave the store only once
  // their digests are committed.
  if (Status s = tx.Commit(); !s) return s.error();
  return SignedIn{ticket.text, view.text};
}

std::optional<Account> CloudStore::Authenticate(std::string_view token,
                                                std::string_view kind) {
  // Any kind other than "view" is looked for under the prefix of API sessions. The kind is also
  // part of the query, so prefix and row have to agree.
  std::optional<std::string> id =
      SecretId(token, kind == "view" ? "kvv_" : "kvs_");
  if (!id) return std::nullopt;
  std::lock_guard lock(mu_);
  Result<Stmt> q = db_->Prepare(
      "SELECT s.hash, s.user_id, u.tenant_id, u.email FROM sessions s "
      "JOIN users u ON u.id = s.user_id "
      "WHERE s.id = ? AND s.kind = ? AND s.expires_unix > ?");
  // A database error, an unknown token and an expired one all come out as no account; the caller
  // cannot tell them apart.
  if (!q || !q->Bind({*id, kind, NowUnix()})) return std::nullopt;
  Result<bool> row = q->Step();
  if (!row || !*row) return std::nullopt;
  // The id only finds the row. What proves the token is the digest of its whole text, so a right
  // id with a wrong random part stops here.
  if (!ConstantTimeEqual(Sha256Hex(token), q->Text(0))) return std::nullopt;
  return Account{*id, q->Text(1), q->Text(2), q->Text(3)};
}

// Ends API sessions by deleting them, so their next Authenticate fails; view sessions go on. An
// empty email means every account. Gives the number of sessions ended, and 0 also when the
// statement fails.
int64_t CloudStore::ExpireSessions(std::string_view email) {
  std::lock_guard lock(mu_);
  Status s = email.empty()
                 ? db_->Exec("DELETE FROM sessions WHERE kind = 'api'")
                 : db_->Exec(
                       "DELETE FROM sessions WHERE kind = 'api' AND user_id IN "
                       "(SELECT id FROM users WHERE email = ?)",
                       {ToLowerASCII(TrimASCIISpace(email))});
  return s ? db_->Changes() : 0;
}

// Trades a sign-in ticket for an API session in one transaction: the ticket is found and deleted,
// the session added, and the account read for the answer. A ticket that is malformed, unknown,
// expired or already used gets the same 401, so the caller learns no more than that a new sign-in
// is needed.
Answer CloudStore::ExchangeTicket(std::string_view body, bool bare) {
  std::optional<json> obj = ParseObject(body);
  if (!obj) return BadBody();
  std::string ticket = std::string(TrimASCIISpace(Text(*obj, "ticket")));
  if (ticket.empty()) return ErrorAnswer(400, {"ticket must not be empty"});
  Answer refused =
      ErrorAnswer(401, {"the sign-in ticket is not valid or has expired; "
                        "please sign in again"});
  std::optional<std::string> id = SecretId(ticket, "kvt_");
  if (!id) return refused;

  std::lock_guard lock(mu_);
  Db& db = *db_;
  Transaction tx(db);
  if (Status s = tx.Begin(); !s) return InternalError(s.error());
  std::string user_id;
  {
    Result<Stmt> q = db.Prepare(
        "SELECT hash, user_id FROM tickets WHERE id = ? AND expires_unix > ?");
    if (!q) return InternalError(q.error());
    if (Status s = q->Bind({*id, NowUnix()}); !s)
      return InternalError(s.error());
    Result<bool> row = q->Step();
    if (!row) return InternalError(row.error());
    if (!*row || !ConstantTimeEqual(Sha256Hex(ticket), q->Text(0))) {
      return refused;
    }
    user_id = q->Text(1);
  }
  // One use only: the ticket is gone before the session exists.
  if (Status s = db.Exec("DELETE FROM tickets WHERE id = ?", {*id}); !s) {
    return InternalError(s.error());
  }
  NewSecret session = MakeSecret("kvs_");
  int64_t expiry = NowUnix() + options_.session_ttl.count();
  std::string expires_at = FormatRFC3339(Time{expiry, 0, 0});
  if (Status s = db.Exec(
          "INSERT INTO sessions (id, hash, user_id, kind, expires_at, "
          "expires_unix, created_at) VALUES (?, ?, ?, 'api', ?, ?, ?)",
          {session.id, session.hash, user_id, expires_at, expiry, NowText()});
      !s) {
    return InternalError(s.error());
  }
  // This statement stays on its row after the commit, because the writer at the end reads the user
  // and tenant from it. It must not be stepped again before the answer is built.
  Result<Stmt> q = db.Prepare(
      "SELECT u.id, u.tenant_id, u.email, u.full_name, u.role, t.name "
      "FROM users u JOIN tenants t ON t.id = u.tenant_id WHERE u.id = ?");
  if (!q) return InternalError(q.error());
  if (Status s = q->Bind({user_id}); !s) return InternalError(s.error());
  if (Result<bool> row = q->Step(); !row || !*row) {
    return row ? ErrorAnswer(401, {"the account no longer exists"})
               : InternalError(row.error());
  }
  // The token text is handed out only after this succeeds, so a client never holds a session that
  // was not stored.
  if (Status s = tx.Commit(); !s) return InternalError(s.error());
  return JsonAnswer(
      200, "signed in",
      [&](JsonWriter& w) {
        w.BeginObject();
        w.Field("sessionToken", session.text);
        w.Field("expiresAt", expires_at);
        w.Key("user");
        w.BeginObject();
        w.Field("id", q->Text(0));
        w.Field("tenantId", q->Text(1));
        w.Field("email", q->Text(2));
        w.Field("fullName", q->Text(3));
        w.Field("role", q->Text(4));
        w.EndObject();
        w.Key("tenant");
        w.BeginObject();
        w.Field("id", q->Text(1));
        w.Field("name", q->Text(5));
        w.EndObject();
        w.EndObject();
      },
      bare);
}

// Deletes the one session the call was made with; other sessions of the user stay. If the row is
// already gone the delete touches nothing and the answer is still 200.
Answer CloudStore::Logout(const Account& account, std::string_view redirect_to,
                          bool bare) {
  {
    std::lock_guard lock(mu_);
    if (Status s = db_->Exec("DELETE FROM sessions WHERE id = ?",
                             {account.session_id});
        !s) {
      return InternalError(s.error());
    }
  }
  // Bare answers carry the other spelling at the top level, as older
  // deployments do.
  return JsonAnswer(
      200, "signed out",
      [&](JsonWriter& w) {
        w.BeginObject();
        w.Field(bare ? "redirectUrl" : "redirectTo", redirect_to);
        w.EndObject();
      },
      bare);
}

// -------------------------------------------------------------- companies

Answer CloudStore::ListCompanies(const Account& account, bool bare) {
  std::lock_guard lock(mu_);
  // Companies created at the same recorded time are put in the order they were inserted by rowid,
  // so the list keeps a stable order.
  Result<Stmt> q = db_->Prepare(
      "SELECT id, tenant_id, name, tally_guid, tally_name, gstin, state, "
      "is_active, sync_key_issued_at, installation_id, created_at "
      "FROM companies WHERE tenant_id = ? ORDER BY created_at, rowid");
  if (!q) return InternalError(q.error());
  if (Status s = q->Bind({account.tenant_id}); !s)
    return InternalError(s.error());
  // The writer cannot return an error from inside the answer, so a failed step is kept here. The
  // half-written body is then dropped for a 500 instead of being sent as a short list.
  std::optional<Error> failed;
  Answer a = JsonAnswer(
      200, "ok",
      [&](JsonWriter& w) {
        w.BeginArray();
        for (;;) {
          Result<bool> row = q->Step();
          if (!row) failed = row.error();
          if (!row || !*row) break;
          WriteCompany(w, *q);
        }
        w.EndArray();
      },
      bare);
  return failed ? InternalError(*failed) : a;
}

Answer CloudStore::CreateCompany(const Account& account, std::string_view body,
                                 bool bare) {
  std::optional<json> obj = ParseObject(body);
  if (!obj) return BadBody();
  std::lock_guard lock(mu_);
  std::vector<std::string> problems;
  CompanyFields f =
      ReadCompanyFields(*db_, account.tenant_id, *obj, true, &problems);
  if (!problems.empty()) return ErrorAnswer(400, std::move(problems));
  std::string id = "cmp_" + RandomHex(8);
  // The new company has no sync key: its key id stays NULL, which a UNIQUE column in SQLite may
  // hold any number of times, and the issue time is empty. Nothing can be uploaded to it until
  // IssueSyncKey has run. It is active unless the request says otherwise.
  Status s = db_->Exec(
      "INSERT INTO companies (id, tenant_id, name, tally_guid, tally_name, "
      "gstin, state, is_active, installation_id, sync_key_issued_at, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?)",
      {id, account.tenant_id, f.name.value_or(""), f.tally_guid.value_or(""),
       f.tally_name.value_or(""), f.gstin.value_or(""), f.state.value_or(""),
       int64_t{f.is_active.value_or(true) ? 1 : 0},
       f.installation_id.value_or(""), NowText()});
  if (!s) return InternalError(s.error());
  return CompanyAnswer(*db_, account.tenant_id, id, 201, "created", bare);
}

Answer CloudStore::PatchCompany(const Account& account, std::string_view id,
                                std::string_view body, bool bare) {
  std::optional<json> obj = ParseObject(body);
  if (!obj) return BadBody();
  std::lock_guard lock(mu_);
  // Comes before the field checks, so a company of another account gives 404 whatever the body
  // holds.
  if (!FindCompany(account, id)) return NotFound();
  std::vector<std::string> problems;
  CompanyFields f =
      ReadCompanyFields(*db_, account.tenant_id, *obj, false, &problems);
  if (!problems.empty()) return ErrorAnswer(400, std::move(problems));
  // COALESCE keeps every field the request left out.
  auto opt = [](const std::optional<std::string>& v) -> SqlValue {
    // The values are views into `f`, which has to live until the statement has run. Empty text is
    // passed on as a value and clears the column; only a missing field becomes NULL and keeps the
    // old one.
    if (v) return std::string_view(*v);
    return std::monostate{};
  };
  SqlValue active = std::monostate{};
  if (f.is_active) active = int64_t{*f.is_active ? 1 : 0};
  Status s = db_->Exec(
      "UPDATE companies SET name = COALESCE(?, name), "
      "tally_guid = COALESCE(?, tally_guid), "
      "tally_name = COALESCE(?, tally_name), gstin = COALESCE(?, gstin), "
      "state = COALESCE(?, state), is_active = COALESCE(?, is_active), "
      "installation_id = COALESCE(?, installation_id) "
      "WHERE id = ? AND tenant_id = ?",
      {opt(f.name), opt(f.tally_guid), opt(f.tally_name), opt(f.gstin),
       opt(f.state), active, opt(f.installation_id), id, account.tenant_id});
  if (!s) return InternalError(s.error());
  return CompanyAnswer(*db_, account.tenant_id, id, 200, "updated", bare);
}

// Gives the company a new upload key. The text appears only in this answer, since the row keeps
// just the id and the digest; a key that is lost can only be replaced.
Answer CloudStore::IssueSyncKey(const Account& account, std::string_view id,
                                bool bare) {
  std::lock_guard lock(mu_);
  if (!FindCompany(account, id)) return NotFound();
  // The new key replaces the old one, which stops working at once.
  NewSecret key = MakeSecret("ksk_");
  std::string now = NowText();
  Status s = db_->Exec(
      "UPDATE companies SET sync_key_id = ?, sync_key_hash = ?, "
      "sync_key_issued_at = ? WHERE id = ? AND tenant_id = ?",
      {key.id, key.hash, now, id, account.tenant_id});
  if (!s) return InternalError(s.error());
  return JsonAnswer(
      201, "sync key issued",
      [&](JsonWriter& w) {
        w.BeginObject();
        w.Field("companyId", id);
        w.Field("syncApiKey", key.text);
        w.Field("issuedAt", now);
        w.EndObject();
      },
      bare);
}

// Removes what was uploaded but keeps the company row with its sync key, so the connector can fill
// it again from the start without being set up anew. The transaction keeps readers from seeing it
// half cleared.
Answer CloudStore::ClearSyncedData(const Account& account,
                                   std::string_view id) {
  std::lock_guard lock(mu_);
  if (!FindCompany(account, id)) return NotFound();
  Transaction tx(*db_);
  if (Status s = tx.Begin(); !s) return InternalError(s.error());
  if (Status s = ClearCompanyData(*db_, id); !s)
    return InternalError(s.error());
  if (Status s = tx.Commit(); !s) return InternalError(s.error());
  return JsonAnswer(200, "synced data cleared", [&](JsonWriter& w) {
    w.BeginObject();
    w.Field("companyId", id);
    w.Field("cleared", true);
    w.EndObject();
  });
}

// The schema declares no foreign keys, so deleting the company row alone would leave its uploaded
// rows behind; they are cleared first, in the same transaction. The sync key is part of the row
// and stops working with it.
Answer CloudStore::DeleteCompany(const Account& account, std::string_view id) {
  std::lock_guard lock(mu_);
  if (!FindCompany(account, id)) return NotFound();
  Transaction tx(*db_);
  if (Status s = tx.Begin(); !s) return InternalError(s.error());
  if (Status s = ClearCompanyData(*db_, id); !s)
    return InternalError(s.error());
  if (Status s =
          db_->Exec("DELETE FROM companies WHERE id = ? AND tenant_id = ?",
                    {id, account.tenant_id});
      !s) {
    return InternalError(s.error());
  }
  if (Status s = tx.Commit(); !s) return InternalError(s.error());
  return JsonAnswer(200, "company deleted", [&](JsonWriter& w) {
    w.BeginObject();
    w.Field("companyId", id);
    w.Field("deleted", true);
    w.EndObject();
  });
}

// Stores the details of a Tally installation of this account. Only the serial number is required;
// the other fields are stored empty when absent, and a repeated registration overwrites the old
// ones in the same way.
Answer CloudStore::RegisterInstallation(const Account& account,
                                        std::string_view body, bool bare) {
  std::optional<json> obj = ParseObject(body);
  if (!obj) return BadBody();
  bool bad = false;
  std::string serial =
      std::string(TrimASCIISpace(Text(*obj, "serialNumber", &bad)));
  std::string account_id =
      std::string(TrimASCIISpace(Text(*obj, "accountId", &bad)));
  std::string version =
      std::string(TrimASCIISpace(Text(*obj, "version", &bad)));
  std::string plan = std::string(TrimASCIISpace(Text(*obj, "planName", &bad)));
  std::string machine =
      std::string(TrimASCIISpace(Text(*obj, "machineName", &bad)));
  std::vector<std::string> problems;
  if (bad) problems.push_back("every field must be a string");
  if (serial.empty()) problems.push_back("serialNumber must not be empty");
  if (!problems.empty()) return ErrorAnswer(400, std::move(problems));

  std::lock_guard lock(mu_);
  // One installation per licence serial and account: registering again
  // refreshes its details and keeps its id.
  Status s = db_->Exec(
      "INSERT INTO installations (id, tenant_id, serial_number, account_id, "
      "version, plan_name, machine_name, registered_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (tenant_id, serial_number) DO UPDATE SET "
      "account_id = excluded.account_id, version = excluded.version, "
      "plan_name = excluded.plan_name, machine_name = excluded.machine_name",
      {"ins_" + RandomHex(8), account.tenant_id, serial, account_id, version,
       plan, machine, NowText()});
  if (!s) return InternalError(s.error());
  // Read back because on a conflict the row keeps its old id and registration time, and the id
  // made for the insert is not used. Answering with the new one would name an installation that
  // does not exist.
  Result<Stmt> q = db_->Prepare(
      "SELECT id, serial_number, account_id, version, plan_name, "
      "machine_name, registered_at FROM installations "
      "WHERE tenant_id = ? AND serial_number = ?");
  if (!q) return InternalError(q.error());
  if (Status b = q->Bind({account.tenant_id, serial}); !b) {
    return InternalError(b.error());
  }
  if (Result<bool> row = q->Step(); !row || !*row) {
    return InternalError(row ? Error("installation vanished") : row.error());
  }
  return JsonAnswer(
      200, "installation registered",
      [&](JsonWriter& w) {
        w.BeginObject();
        w.Field("id", q->Text(0));
        w.Field("serialNumber", q->Text(1));
        w.Field("accountId", q->Text(2));
        w.Field("version", q->Text(3));
        w.Field("planName", q->Text(4));
        w.Field("machineName", q->Text(5));
        w.Field("registeredAt", q->Text(6));
        w.EndObject();
      },
      bare);
}

// Takes no lock of its own: callers already hold `mu_`. A company of another tenant, an unknown id
// and a failed query all give an empty result. The summary is filled by position, so the column
// order must match CompanySummary.
std::optional<CompanySummary> CloudStore::FindCompany(const Account& account,
                                                      std::string_view id) {
  Result<Stmt> q = db_->Prepare(
      "SELECT id, name, tally_name, gstin, state, installation_id, "
      "sync_key_issued_at, is_active FROM companies "
      "WHERE id = ? AND tenant_id = ?");
  if (!q || !q->Bind({id, account.tenant_id})) return std::nullopt;
  Result<bool> row = q->Step();
  if (!row || !*row) return std::nullopt;
  return CompanySummary{q->Text(0), q->Text(1), q->Text(2), q->Text(3),
                        q->Text(4), q->Text(5), q->Text(6), q->Int(7) != 0};
}

// ------------------------------------------------------------------ sync

Result<SyncCaller> CloudStore::AuthenticateSyncKey(std::string_view key,
                                                   Answer* refusal) {
  // `*refusal` is for use only when an Error comes back. It is set to a 401 before the lookup, so
  // each later failure already has its answer, and only a deactivated company replaces it with a
  // 403.
  if (key.empty()) {
    *refusal = ErrorAnswer(401, {"missing sync key"});
    return Error("missing sync key");
  }
  *refusal = ErrorAnswer(401, {"invalid sync key"});
  std::optional<std::string> id = SecretId(key, "ksk_");
  if (!id) return Error("invalid sync key");
  std::lock_guard lock(mu_);
  Result<Stmt> q = db_->Prepare(
      "SELECT id, sync_key_hash, is_active FROM companies "
      "WHERE sync_key_id = ?");
  if (!q) return q.error();
  if (Status s = q->Bind({*id}); !s) return s.error();
  Result<bool> row = q->Step();
  if (!row) return row.error();
  if (!*row || !ConstantTimeEqual(Sha256Hex(key), q->Text(1))) {
    return Error("invalid sync key");
  }
  // Tested after the digest, so only someone with the right key is told that the company is
  // deactivated.
  if (q->Int(2) == 0) {
    *refusal = ErrorAnswer(
        403, {"this company is deactivated; its sync key may not upload"});
    return Error("company deactivated");
  }
  // The key alone decides which company the data belongs to. The sync methods below use this id as
  // it is and do not look at the tenant again.
  return SyncCaller{q->Text(0)};
}

// Applies one batch for the company of the sync key. Problems of the batch itself give a 400 and
// store nothing. Problems of single items do not: the other items are stored, the bad ones are
// counted and described, and the answer is still 200, so a client has to look at "failed".
Answer CloudStore::UploadBatch(const SyncCaller& caller,
                               std::string_view entity, std::string_view body) {
  if (entity == "financials") return UploadFinancials(caller, body);
  // The items are stored as they are read, never held as one tree.
  std::optional<BatchBody> batch = BatchBody::Parse(body);
  if (!batch) return BadBody();
  const json* obj = &batch->fields();
  bool bad = false;
  std::string key = Text(*obj, "idempotencyKey", &bad);
  std::string cursor = Text(*obj, "cursor", &bad);
  std::string run_id = Text(*obj, "syncRunId", &bad);
  std::vector<std::string> problems;
  if (bad)
    problems.push_back("idempotencyKey, cursor and syncRunId must be strings");
  CheckIdempotencyKey(key, problems);
  const json* items = FindKey(*obj, "items");
  if (items != nullptr && !items->is_null() && !items->is_array()) {
    problems.push_back("items must be a list");
  }
  int64_t run_count = 0;
  bool final_chunk = false;
  // Run members count only for bills; with any other entity they are ignored.
  if (entity == "outstanding") {
    if (const json* v = FindKey(*obj, "runItemCount"); v && !v->is_null()) {
      // Zero is allowed and means that the run found no open bills at all.
      if (v->is_number_integer() && v->get<int64_t>() >= 0) {
        run_count = v->get<int64_t>();
      } else {
        problems.push_back("runItemCount must be a whole number");
      }
    }
    if (const json* v = FindKey(*obj, "finalChunk"); v && !v->is_null()) {
      if (v->is_boolean()) {
        final_chunk = v->get<bool>();
      } else {
        problems.push_back("finalChunk must be a boolean");
      }
    }
    // Bills are closed by comparing their run id with this one, and without an id ApplyRun is not
    // called, so such a final chunk could not close anything.
    if (final_chunk && run_id.empty()) {
      problems.push_back("finalChunk needs a syncRunId");
    }
  }
  if (!problems.empty()) return ErrorAnswer(400, std::move(problems));
  const size_t count = batch->item_count();
  // Checked before the lock and the transaction, so an oversized batch costs other callers no
  // waiting.
  if (auto large = TooLarge(count, options_.max_batch_items)) return *large;

  std::lock_guard lock(mu_);
  Db& db = *db_;
  Transaction tx(db);
  if (Status s = tx.Begin(); !s) return InternalError(s.error());
  Result<std::optional<Answer>> repeat =
      RepeatAnswer(db, caller.company_id, key);
  if (!repeat) return InternalError(repeat.error());
  // Returns before anything has been written and without a commit.
  if (*repeat) return std::move(**repeat);
  std::string now = NowText();
  BatchOutcome out;
  out.received = static_cast<int64_t>(count);
  // Null here means "outstanding", the one entity left that is not in the table.
  const EntityColumns* cols = ItemEntity(entity);
  // A bill goes to its own table. Any other item is first compared with the refused GUIDs, and one
  // that is refused fails before it is stored, so its earlier version stays. A failure does not
  // stop the loop.
  batch->ForEachItem([&](size_t i, const json& item, std::string_view raw) {
    std::optional<std::string> failure =
        cols == nullptr
            ? StoreBill(db, caller.company_id, run_id, i, item, raw, now)
        : refused_.contains(ItemGuid(item))
            ? std::optional(ItemLabel(i, item) + ": refused tallyGuid " +
                            ItemGuid(item))
            : StoreItem(db, caller.company_id, *cols, i, item, raw, now);
    if (failure) {
      out.Fail(std::move(*failure));
    } else {
      ++out.upserted;
    }
  });
  // Must follow the items: it needs their counts, and it closes bills by their run id. Run
  // earlier, it would close bills of this very chunk that had not been stamped yet.
  if (entity == "outstanding" && !run_id.empty()) {
    if (Status s = ApplyRun(db, caller.company_id, run_id, run_count,
                            final_chunk, now, &out);
        !s) {
      return InternalError(s.error());
    }
  }
  // The cursor's count grows by the items stored, not by the items received.
  if (!cursor.empty()) {
    if (Status s = SaveCursor(db, caller.company_id, entity, cursor,
                              out.upserted, now);
        !s) {
      return InternalError(s.error());
    }
  }
  return FinishBatch(db, tx, caller.company_id, key, entity, out, now);
}

// Makes later uploads of masters and vouchers with these GUIDs fail, while records already stored
// are left alone. The set is kept in memory, so a newly opened store starts without it. Items are
// compared after trimming, so the GUIDs given here must have no blanks around them.
void CloudStore::Refuse(const std::vector<std::string>& guids) {
  std::lock_guard lock(mu_);
  refused_.insert(guids.begin(), guids.end());
}

void CloudStore::AcceptAll() {
  std::lock_guard lock(mu_);
  refused_.clear();
}

// Gives a copy made under the lock, so the caller can go through it while uploads run.
std::vector<std::string> CloudStore::Refused() {
  std::lock_guard lock(mu_);
  return {refused_.begin(), refused_.end()};
}

// Handles a financial snapshot as a batch of one item. A bad body or key is a 400, but wrong
// content is a batch with one failure and a 200 answer. That outcome is remembered too, so a
// corrected snapshot needs a new key: under the old one it would only get the first failure back.
Answer CloudStore::UploadFinancials(const SyncCaller& caller,
                                    std::string_view body) {
  std::optional<json> obj = ParseObject(body);
  if (!obj) return BadBody();
  bool bad = false;
  std::string key = Text(*obj, "idempotencyKey", &bad);
  std::string cursor = Text(*obj, "cursor", &bad);
  if (bad || key.empty()) {
    return ErrorAnswer(400, {"idempotencyKey must not be empty"});
  }
  BatchOutcome out;
  out.received = 1;
  std::string start = Text(*obj, "periodStart", &bad);
  std::string end = Text(*obj, "periodEnd", &bad);
  bool bad_number = false;
  // The values are dropped on purpose: only their type is checked here, and the numbers themselves
  // are stored as part of the body.
  for (const char* k :
       {"salesTotal", "purchaseTotal", "cashBalance", "bankBalance",
        "receivableTotal", "payableTotal", "grossProfit", "netProfit"}) {
    (void)Number(*obj, k, &bad_number);
  }
  const json* statement = FindKey(*obj, "statement");
  // The first problem found decides the text, and the dates come first because the comparison of
  // start and end as text needs both to be valid.
  if (bad || !ValidDate(start) || !ValidDate(end)) {
    out.Fail("financials: periodStart and periodEnd must be YYYY-MM-DD");
  } else if (end < start) {
    out.Fail("financials: periodEnd is before periodStart");
  } else if (bad_number) {
    out.Fail("financials: the totals must be numbers");
  } else if (statement != nullptr && !statement->is_null() &&
             !statement->is_object()) {
    out.Fail("financials: statement must be an object");
  }

  std::lock_guard lock(mu_);
  Db& db = *db_;
  Transaction tx(db);
  if (Status s = tx.Begin(); !s) return InternalError(s.error());
  Result<std::optional<Answer>> repeat =
      RepeatAnswer(db, caller.company_id, key);
  if (!repeat) return InternalError(repeat.error());
  if (*repeat) return std::move(**repeat);
  std::string now = NowText();
  // Snapshots are added and never replaced; ViewCompany shows the one received last. One that
  // failed stores nothing and leaves the cursor where it was, but FinishBatch still remembers its
  // key.
  if (out.failed == 0) {
    json stored = *obj;
    // The key belongs to the upload and not to the figures, so it is left out of the stored copy.
    stored.erase("idempotencyKey");
    if (Status s = db.Exec(
            "INSERT INTO financials (company_id, period_start, period_end, "
            "data, received_at) VALUES (?, ?, ?, ?, ?)",
            {caller.company_id, start, end, StoredText(stored), now});
        !s) {
      return InternalError(s.error());
    }
    out.upserted = 1;
    if (!cursor.empty()) {
      if (Status s =
              SaveCursor(db, caller.company_id, "financials", cursor, 1, now);
          !s) {
        return InternalError(s.error());
      }
    }
  }
  return FinishBatch(db, tx, caller.company_id, key, "financials", out, now);
}

// Tells the connector how far each entity has come. A company that has sent no cursor gets an
// empty list. A failed step turns the whole answer into a 500, as in ListCompanies.
Answer CloudStore::GetCursors(const SyncCaller& caller) {
  std::lock_guard lock(mu_);
  Result<Stmt> q = db_->Prepare(
      "SELECT entity, last_alter_id, last_synced_at, last_count FROM cursors "
      "WHERE company_id = ? ORDER BY entity");
  if (!q) return InternalError(q.error());
  if (Status s = q->Bind({caller.company_id}); !s)
    return InternalError(s.error());
  std::optional<Error> failed;
  Answer a = JsonAnswer(200, "ok", [&](JsonWriter& w) {
    w.BeginObject();
    w.Field("companyId", caller.company_id);
    w.Key("cursors");
    w.BeginArray();
    for (;;) {
      Result<bool> row = q->Step();
      if (!row) failed = row.error();
      if (!row || !*row) break;
      w.BeginObject();
      w.Field("entityType", q->Text(0));
      w.Field("lastAlterId", q->Text(1));
      w.Field("lastSyncedAt", q->Text(2));
      w.Field("lastCount", q->Int(3));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  });
  return failed ? InternalError(*failed) : a;
}

namespace {

// An empty result means that the span is good. The same day twice is allowed and means that one
// day. The order is tested on the texts, which works once both are valid dates.
std::optional<Answer> BadSpan(std::string_view from, std::string_view to) {
  if (ValidDate(from) && ValidDate(to) && !(to < from)) return std::nullopt;
  return ErrorAnswer(400, {"from and to must be YYYY-MM-DD, from first"});
}

// The company's vouchers dated from..to in date and GUID order, as rows of
// tally_guid, alter_id, date, content_digest, amount. REQUIRES: the
// store's lock.
Result<Stmt> HeldVouchers(Db& db, std::string_view company,
                          std::string_view from, std::string_view to) {
  // Both ends are included. Callers read the columns by number, so a new column belongs at the
  // end. Cancelled vouchers are not filtered out and are part of each list, count and total made
  // from these rows.
  Result<Stmt> q = db.Prepare(
      "SELECT tally_guid, alter_id, date, content_digest, amount FROM records "
      "WHERE company_id = ? AND entity = 'vouchers' AND date >= ? AND "
      "date <= ? ORDER BY date, tally_guid");
  if (!q) return q.error();
  if (Status s = q->Bind({company, from, to}); !s) return s.error();
  return q;
}

// The answer {<list>: [...]} with one element per row of `q`, written by
// `write_row`; a failed step fails the answer. REQUIRES: the store's lock.
template <typename WriteRow>
Answer ListRows(Stmt& q, std::string_view list, WriteRow write_row) {
  std::optional<Error> failed;
  Answer a = JsonAnswer(200, "ok", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key(list);
    w.BeginArray();
    for (;;) {
      Result<bool> row = q.Step();
      if (!row) failed = row.error();
      if (!row || !*row) break;
      write_row(q, w);
    }
    w.EndArray();
    w.EndObject();
  });
  return failed ? InternalError(*failed) : a;
}

}  // namespace

// Gives a count and a digest for each day, so that a client can find the days that differ and ask
// GetVoucherKeys only about those. Days without vouchers do not appear.
Answer CloudStore::GetVoucherDays(const SyncCaller& caller,
                                  std::string_view from, std::string_view to) {
  if (std::optional<Answer> bad = BadSpan(from, to)) return *bad;
  std::lock_guard lock(mu_);
  Result<Stmt> q = HeldVouchers(*db_, caller.company_id, from, to);
  if (!q) return InternalError(q.error());
  // The day's digest is the sum of its vouchers' digests, so it does not depend on their order.
  // The sum may pass 64 bits; unsigned arithmetic then wraps in a defined way, and a client has to
  // add in the same way.
  struct Day {
    int64_t count = 0;
    uint64_t digest = 0;
  };
  // The map keeps the days sorted by date for the answer.
  std::map<std::string, Day> days;
  for (;;) {
    Result<bool> row = q->Step();
    if (!row) return InternalError(row.error());
    if (!*row) break;
    Day& d = days[q->Text(2)];
    ++d.count;
    d.digest += cloud::VoucherDigest(q->Text(0), q->IsNull(1) ? 0 : q->Int(1),
                                     q->IsNull(3) ? "" : q->Text(3));
  }
  return JsonAnswer(200, "ok", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("days");
    w.BeginArray();
    for (const auto& [date, d] : days) {
      w.BeginObject();
      w.Field("date", date);
      w.Field("count", d.count);
      w.Field("digest", cloud::DigestText(d.digest));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  });
}

// Lists the parts that go into the day digests for each voucher, which shows exactly which ones
// are missing, extra or changed.
Answer CloudStore::GetVoucherKeys(const SyncCaller& caller,
                                  std::string_view from, std::string_view to) {
  if (std::optional<Answer> bad = BadSpan(from, to)) return *bad;
  std::lock_guard lock(mu_);
  Result<Stmt> q = HeldVouchers(*db_, caller.company_id, from, to);
  if (!q) return InternalError(q.error());
  return ListRows(*q, "vouchers", [](Stmt& row, JsonWriter& w) {
    w.BeginObject();
    w.Field("tallyGuid", row.Text(0));
    w.Field("alterId", row.IsNull(1) ? int64_t{0} : row.Int(1));
    w.Field("date", row.Text(2));
    w.Field("contentDigest", row.IsNull(3) ? "" : row.Text(3));
    w.EndObject();
  });
}

Answer CloudStore::GetMasterKeys(const SyncCaller& caller,
                                 std::string_view entity) {
  // Vouchers are turned down because they have calls of their own that work by date; bills and
  // financials are no records at all and fail the first test.
  if (ItemEntity(entity) == nullptr || entity == "vouchers") {
    return ErrorAnswer(400, {"entityType must name masters"});
  }
  std::lock_guard lock(mu_);
  Result<Stmt> q = db_->Prepare(
      "SELECT tally_guid FROM records WHERE company_id = ? AND entity = ? "
      "ORDER BY tally_guid");
  if (!q) return InternalError(q.error());
  if (Status s = q->Bind({caller.company_id, entity}); !s) {
    return InternalError(s.error());
  }
  return ListRows(*q, "guids",
                  [](Stmt& row, JsonWriter& w) { w.String(row.Text(0)); });
}

Answer CloudStore::GetVoucherMonths(const SyncCaller& caller,
                                    std::string_view from,
                                    std::string_view to) {
  if (std::optional<Answer> bad = BadSpan(from, to)) return *bad;
  std::lock_guard lock(mu_);
  Result<Stmt> q = HeldVouchers(*db_, caller.company_id, from, to);
  if (!q) return InternalError(q.error());
  // The total is added up in whole paise, so it does not drift as a sum of doubles would over many
  // vouchers.
  struct Month {
    int64_t count = 0;
    int64_t paise = 0;
  };
  std::map<std::string, Month> months;
  for (;;) {
    Result<bool> row = q->Step();
    if (!row) return InternalError(row.error());
    if (!*row) break;
    // The first seven characters of a date are its month: "2024-04-03" is counted under "2024-04".
    Month& m = months[q->Text(2).substr(0, 7)];
    ++m.count;
    // A voucher without an amount still counts in `count` but adds nothing to the total. Each
    // amount is turned into paise before it is added.
    if (!q->IsNull(4)) m.paise += cloud::AmountPaise(q->Double(4));
  }
  return JsonAnswer(200, "ok", [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("months");
    w.BeginArray();
    for (const auto& [month, m] : months) {
      w.BeginObject();
      w.Field("month", month);
      w.Field("count", m.count);
      w.Field("total", cloud::PaiseText(m.paise));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  });
}

// Removes records by GUID, under an idempotency key like an upload. A GUID the company does not
// hold is no error: it counts as received but not as deleted, so the two numbers may differ.
Answer CloudStore::DeleteRecords(const SyncCaller& caller,
                                 std::string_view body) {
  std::optional<json> obj = ParseObject(body);
  if (!obj) return BadBody();
  bool bad = false;
  const std::string key = Text(*obj, "idempotencyKey", &bad);
  const std::string entity = Text(*obj, "entityType", &bad);
  std::vector<std::string> problems;
  if (bad) problems.push_back("idempotencyKey and entityType must be strings");
  CheckIdempotencyKey(key, problems);
  if (ItemEntity(entity) == nullptr) {
    problems.push_back("entityType must name masters or vouchers");
  }
  std::vector<std::string> guids;
  const json* list = FindKey(*obj, "tallyGuids");
  if (list == nullptr || !list->is_array()) {
    problems.push_back("tallyGuids must be a list");
  } else {
    for (const json& g : *list) {
      if (!g.is_string() || g.get<std::string>().empty()) {
        // One message is enough for the list, so reading stops at the first bad element.
        problems.push_back("tallyGuids must hold GUIDs");
        break;
      }
      guids.push_back(g.get<std::string>());
    }
  }
  if (!problems.empty()) return ErrorAnswer(400, std::move(problems));
  if (auto large = TooLarge(guids.size(), options_.max_batch_items)) {
    return *large;
  }
  std::lock_guard lock(mu_);
  Db& db = *db_;
  Transaction tx(db);
  if (Status s = tx.Begin(); !s) return InternalError(s.error());
  Result<std::optional<Answer>> repeat =
      RepeatAnswer(db, caller.company_id, key);
  if (!repeat) return InternalError(repeat.error());
  if (*repeat) return std::move(**repeat);
  int64_t deleted = 0;
  for (const std::string& guid : guids) {
    if (Status s = db.Exec("DELETE FROM records WHERE company_id = ? AND "
                           "entity = ? AND tally_guid = ?",
                           {caller.company_id, entity, guid});
        !s) {
      return InternalError(s.error());
    }
    // The three conditions are the whole primary key, so each statement removes one row or none. A
    // GUID listed twice adds 1 and then 0.
    deleted += db.Changes();
  }
  const std::string batch_id = "del_" + RandomHex(8);
  BatchOutcome out;
  out.received = static_cast<int64_t>(guids.size());
  // The table of batches has no column for deletions, so their number is kept as `upserted`, and
  // the entity is stored with a prefix, such as "deletions/vouchers", to tell it from an upload.
  out.upserted = deleted;
  if (Status s = RememberBatch(db, caller.company_id, key,
                               "deletions/" + entity, batch_id, out, NowText());
      !s) {
    return InternalError(s.error());
  }
  if (Status s = tx.Commit(); !s) return InternalError(s.error());
  return JsonAnswer(200, "deletions applied", [&](JsonWriter& w) {
    w.BeginObject();
    w.Field("batchId", batch_id);
    w.Field("received", static_cast<int64_t>(guids.size()));
    w.Field("deleted", deleted);
    w.Field("duplicate", false);
    w.EndObject();
  });
}

Answer CloudStore::RecordEvent(const SyncCaller& caller,
                               std::string_view body) {
  std::optional<json> obj = ParseObject(body);
  if (!obj) return BadBody();
  bool bad = false;
  std::string event = std::string(TrimASCIISpace(Text(*obj, "event", &bad)));
  std::string message = Text(*obj, "message", &bad);
  std::string dedupe = Text(*obj, "dedupeKey", &bad);
  std::vector<std::string> problems;
  if (bad) problems.push_back("event, message and dedupeKey must be strings");
  if (event.empty()) problems.push_back("event must not be empty");
  if (!problems.empty()) return ErrorAnswer(400, std::move(problems));

  std::lock_guard lock(mu_);
  // An event with a dedupe key the company already sent is dropped.
  if (!dedupe.empty()) {
    // A repeat has the same company, key and event name, so one key may be used again for another
    // event. The answer then gives the id of the event first recorded. Events without a key are
    // always added.
    Result<Stmt> q = db_->Prepare(
        "SELECT id FROM events WHERE company_id = ? AND dedupe_key = ? "
        "AND event = ?");
    if (!q) return InternalError(q.error());
    if (Status s = q->Bind({caller.company_id, dedupe, event}); !s) {
      return InternalError(s.error());
    }
    Result<bool> row = q->Step();
    if (!row) return InternalError(row.error());
    if (*row) {
      int64_t id = q->Int(0);
      return JsonAnswer(200, "duplicate event; dropped", [&](JsonWriter& w) {
        w.BeginObject();
        w.Field("eventId", id);
        w.Field("duplicate", true);
        w.EndObject();
      });
    }
  }
  if (Status s = db_->Exec(
          "INSERT INTO events (company_id, event, message, dedupe_key, "
          "received_at) VALUES (?, ?, ?, ?, ?)",
          {caller.company_id, event, message, dedupe, NowText()});
      !s) {
    return InternalError(s.error());
  }
  // This gives the last insert on the connection, and the lock held since before the insert keeps
  // another call from coming in between. It equals the event's id because that column is an
  // INTEGER PRIMARY KEY.
  Result<Stmt> q = db_->Prepare("SELECT last_insert_rowid()");
  if (!q) return InternalError(q.error());
  if (Result<bool> row = q->Step(); !row) return InternalError(row.error());
  int64_t id = q->Int(0);
  return JsonAnswer(201, "event recorded", [&](JsonWriter& w) {
    w.BeginObject();
    w.Field("eventId", id);
    w.Field("duplicate", false);
    w.EndObject();
  });
}

// Runs a trivial statement, so "ok" means that the lock could be taken and the database answered,
// not merely that the process is up.
Answer CloudStore::Health() {
  std::lock_guard lock(mu_);
  if (Status s = db_->ExecScript("SELECT 1"); !s) {
    return ErrorAnswer(503, {"database unavailable: " + s.error().text()});
  }
  return JsonAnswer(200, "ok", [](JsonWriter& w) {
    w.BeginObject();
    w.Field("status", "ok");
    w.Field("time", NowText());
    w.EndObject();
  });
}

// ------------------------------------------------------------------- view

std::vector<CompanySummary> CloudStore::CompaniesOf(const Account& account) {
  std::vector<CompanySummary> out;
  std::lock_guard lock(mu_);
  Result<Stmt> q = db_->Prepare(
      "SELECT id, name, tally_name, gstin, state, installation_id, "
      "sync_key_issued_at, is_active FROM companies WHERE tenant_id = ? "
      "ORDER BY created_at, rowid");
  if (!q || !q->Bind({account.tenant_id})) return out;
  for (;;) {
    Result<bool> row = q->Step();
    if (!row || !*row) break;
    out.push_back({q->Text(0), q->Text(1), q->Text(2), q->Text(3), q->Text(4),
                   q->Text(5), q->Text(6), q->Int(7) != 0});
  }
  return out;
}

// Gathers what the company page shows. The lock is held through all the queries, so the lists and
// counts describe the same state even while uploads are waiting.
Result<CompanyView> CloudStore::ViewCompany(const Account& account,
                                            std::string_view id) {
  std::lock_guard lock(mu_);
  std::optional<CompanySummary> company = FindCompany(account, id);
  if (!company) return Error("company not found");
  CompanyView v;
  v.company = *company;
  // Runs a query bound to the company id and hands each row to `fn`.
  auto each = [&](const char* sql,
                  const std::function<void(Stmt&)>& fn) -> Status {
    Result<Stmt> q = db_->Prepare(sql);
    if (!q) return q.error();
    if (Status s = q->Bind({id}); !s) return s;
    for (;;) {
      Result<bool> row = q->Step();
      if (!row) return row.error();
      if (!*row) return {};
      fn(*q);
    }
  };
  // Each further query runs only while `s` is good, so the first error is the one returned and the
  // partly filled view is dropped. An entity without records has no group and therefore no line in
  // the counts.
  Status s = each(
      "SELECT entity, COUNT(*) FROM records WHERE company_id = ? "
      "GROUP BY entity ORDER BY entity",
      [&](Stmt& r) { v.counts.emplace_back(r.Text(0), r.Int(1)); });
  if (s) {
    // Without a GROUP BY this always gives one row, so open bills are listed even when there are
    // 0.
    s = each(
        "SELECT 'open bills', COUNT(*) FROM bills "
        "WHERE company_id = ? AND is_open = 1",
        [&](Stmt& r) { v.counts.emplace_back(r.Text(0), r.Int(1)); });
  }
  if (s) {
    // At most 500 ledgers are shown; the counts above still cover all of them.
    s = each(
        "SELECT name, parent, kind, amount FROM records "
        "WHERE company_id = ? AND entity = 'ledgers' ORDER BY name LIMIT 500",
        [&](Stmt& r) {
          v.ledgers.push_back(
              {r.Text(0), r.Text(1), r.Text(2), r.OptDouble(3)});
        });
  }
  if (s) {
    // For vouchers `name` holds the voucher type and `parent` the party, as kItemEntities lays
    // down.
    s = each(
        "SELECT date, name, number, parent, amount, cancelled FROM records "
        "WHERE company_id = ? AND entity = 'vouchers' "
        "ORDER BY date DESC, number DESC LIMIT 50",
        [&](Stmt& r) {
          v.vouchers.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                                r.OptDouble(4), r.Int(5) != 0});
        });
  }
  if (s) {
    s = each(
        "SELECT ledger_name, bill_type, bill_ref, bill_date, due_date, "
        "pending FROM bills WHERE company_id = ? AND is_open = 1 "
        "ORDER BY bill_date, ledger_name LIMIT 200",
        [&](Stmt& r) {
          v.open_bills.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                                  r.Text(4), r.Double(5)});
        });
  }
  if (s) {
    // Ids grow with each insert, so this gives the latest events first.
    s = each(
        "SELECT received_at, event, message FROM events WHERE company_id = ? "
        "ORDER BY id DESC LIMIT 20",
        [&](Stmt& r) {
          v.events.push_back({r.Text(0), r.Text(1), r.Text(2)});
        });
  }
  if (s) {
    s = each(
        "SELECT entity, last_alter_id FROM cursors WHERE company_id = ? "
        "ORDER BY entity",
        [&](Stmt& r) { v.cursors.emplace_back(r.Text(0), r.Text(1)); });
  }
  if (s) {
    // The highest id is the snapshot received last, which need not be the one with the latest
    // period. Without a snapshot the callback does not run and both fields keep their initial
    // values.
    s = each(
        "SELECT period_start || ' to ' || period_end, data FROM financials "
        "WHERE company_id = ? ORDER BY id DESC LIMIT 1",
        [&](Stmt& r) {
          v.financials_period = r.Text(0);
          v.financials_json = r.Text(1);
        });
  }
  if (!s) return s.error();
  return v;
}

}  // namespace korvane::devcloud
