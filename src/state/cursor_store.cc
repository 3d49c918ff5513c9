/*
 * Keeps the sync state of each company (entity cursors, held deletions, owed days and a pending
 * full resync) in memory and mirrors it to a JSON file. Open loads the file through DecodeFile.
 * Methods that change state do so under mu_, release it, and then call SaveFile, which encodes the
 * whole state and replaces the file. Readers take mu_ shared and return copies, so no caller holds
 * a reference into the store. SaveFile takes save_mu_ before mu_, and that order must be kept.
 */
#include "state/cursor_store.h"

#include "core/file_util.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace korvane::state {
namespace {

// A null entry leaves the cursor at its defaults. Type errors gather in the reader and are checked
// once, before the time text is parsed.
Status DecodeCursor(const Json& j, EntityCursor& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: cursor is not an object");
  ObjectReader r(j, "EntityCursor");
  r.Read("lastAlterId", c.LastAlterID);
  std::string synced;
  r.Read("lastSyncedAt", synced);
  r.Read("lastCount", c.LastCount);
  r.Read("lastWindowTo", c.LastWindowTo);
  if (Status s = r.status(); !s) return s;
  // A missing or empty time keeps the default, while a malformed one fails the decode.
  if (!synced.empty()) {
    auto t = ParseRFC3339(synced);
    if (!t) return t.error();
    c.LastSyncedAt = *t;
  }
  return {};
}

// A missing or null list counts as empty. The `what` text goes only into the error messages.
Status DecodeStrings(const Json* j, std::string_view what,
                     std::vector<std::string>& out) {
  if (j == nullptr || j->is_null()) return {};
  if (!j->is_array()) return Errorf("json: {} is not a list", what);
  for (const Json& item : *j) {
    if (!item.is_string()) return Errorf("json: {} holds a non-text", what);
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Takes a pointer because the key may be absent; absent and null both leave the record at its
// defaults, with a count of 0.
Status DecodeHeld(const Json* j, HeldDeletion& h) {
  if (j == nullptr || j->is_null()) return {};
  if (!j->is_object()) return Error("json: a held deletion is not an object");
  ObjectReader r(*j, "HeldDeletion");
  r.Read("count", h.Count);
  r.Read("digest", h.Digest);
  r.Read("agreed", h.Agreed);
  std::string at;
  r.Read("heldAt", at);
  if (Status s = r.status(); !s) return s;
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) return t.error();
    h.HeldAt = *t;
  }
  return DecodeStrings(r.Find("sample"), "heldDeletion.sample", h.Sample);
}

Status DecodeOwed(const Json* j, Owed& o) {
  if (j == nullptr || j->is_null()) return {};
  if (!j->is_object()) return Error("json: owed is not an object");
  ObjectReader r(*j, "Owed");
  r.Read("failedCycles", o.FailedCycles);
  if (Status s = r.status(); !s) return s;
  // The days are optional, but once present each must be an object: a null inside the list is an
  // error, not an empty range.
  if (const Json* days = r.Find("days"); days != nullptr && !days->is_null()) {
    if (!days->is_array()) return Error("json: owed.days is not a list");
    for (const Json& d : *days) {
      if (!d.is_object()) return Error("json: owed.days holds a non-object");
      ObjectReader dr(d, "DayRange");
      DayRange range;
      dr.Read("from", range.From);
      dr.Read("to", range.To);
      if (Status s = dr.status(); !s) return s;
      o.Days.push_back(std::move(range));
    }
  }
  return DecodeStrings(r.Find("failures"), "owed.failures", o.Failures);
}

Status DecodeCompany(const Json& j, CompanyState& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: company state is not an object");
  ObjectReader r(j, "CompanyState");
  // A wrong type here does not stop the decode at once; the reader keeps the error and the final
  // return reports it.
  r.Read("fullResyncPending", c.FullResyncPending);
  if (const Json* t = r.Find("tallyCompany"); t != nullptr && !t->is_null()) {
    if (!t->is_object()) return Error("json: tallyCompany is not an object");
    ObjectReader tr(*t, "TallyIdentity");
    tr.Read("guid", c.Tally.GUID);
    tr.Read("booksFrom", c.Tally.BooksFrom);
    if (Status s = tr.status(); !s) return s;
  }
  if (Status s = DecodeHeld(r.Find("heldDeletion"), c.Held); !s) return s;
  if (const Json* m = r.Find("heldMasterDeletions");
      m != nullptr && !m->is_null()) {
    if (!m->is_object()) {
      return Error("json: heldMasterDeletions is not an object");
    }
    for (auto it = m->begin(); it != m->end(); ++it) {
      HeldDeletion h;
      if (Status s = DecodeHeld(&it.value(), h); !s) return s;
      // Entries with a count of 0 hold nothing back, so they are dropped on load.
      if (h.Count > 0) c.HeldMasters[it.key()] = std::move(h);
    }
  }
  if (Status s = DecodeOwed(r.Find("owed"), c.OwedDays); !s) return s;
  // Null is accepted as having no entities, while any other non-object is an error.
  if (const Json* entities = r.Find("entities")) {
    if (!entities->is_object() && !entities->is_null()) {
      return Error("json: entities is not an object");
    }
    if (entities->is_object()) {
      for (auto it = entities->begin(); it != entities->end(); ++it) {
        EntityCursor cursor;
        if (Status s = DecodeCursor(it.value(), cursor); !s) return s;
        c.Entities[it.key()] = cursor;
      }
    }
  }
  return r.status();
}

// Writes neither key nor list when empty. DecodeStrings reads the missing key as an empty list, so
// the round trip holds.
void EncodeStrings(JsonWriter& w, std::string_view key,
                   const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void EncodeHeld(JsonWriter& w, const HeldDeletion& h) {
  w.BeginObject();
  w.Field("count", h.Count);
  EncodeStrings(w, "sample", h.Sample);
  w.Field("digest", h.Digest);
  w.Field("heldAt", FormatRFC3339(h.HeldAt));
  w.FieldOmitEmpty("agreed", h.Agreed);
  w.EndObject();
}

// Each section is written only when it has content, so a company with nothing held or owed gets
// none of these keys.
void EncodeExtras(JsonWriter& w, const CompanyState& c) {
  if (!c.Tally.empty()) {
    w.Key("tallyCompany");
    w.BeginObject();
    w.FieldOmitEmpty("guid", c.Tally.GUID);
    w.FieldOmitEmpty("booksFrom", c.Tally.BooksFrom);
    w.EndObject();
  }
  if (c.Held.Count > 0) {
    w.Key("heldDeletion");
    EncodeHeld(w, c.Held);
  }
  if (!c.HeldMasters.empty()) {
    w.Key("heldMasterDeletions");
    w.BeginObject();
    for (const auto& [entity, held] : c.HeldMasters) {
      w.Key(entity);
      EncodeHeld(w, held);
    }
    w.EndObject();
  }
  if (!c.OwedDays.empty()) {
    w.Key("owed");
    w.BeginObject();
    // Unlike the optional parts, the days list is written even when empty, for instance when only
    // failures are owed.
    w.Key("days");
    w.BeginArray();
    for (const DayRange& d : c.OwedDays.Days) {
      w.BeginObject();
      w.Field("from", d.From);
      w.Field("to", d.To);
      w.EndObject();
    }
    w.EndArray();
    w.FieldOmitEmpty("failedCycles", c.OwedDays.FailedCycles);
    EncodeStrings(w, "failures", c.OwedDays.Failures);
    w.EndObject();
  }
}

}  // namespace

// The sorted maps give the same state the same text each time, so two saved files can be compared
// directly.
std::string EncodeFile(const File& f) {
  std::string out;
  JsonWriter w(&out, 2);
  w.BeginObject();
  w.Key("companies");
  w.BeginObject();
  for (const auto& [name, company] : f.Companies) {  // std::map: sorted.
    w.Key(name);
    w.BeginObject();
    w.Key("entities");
    w.BeginObject();
    for (const auto& [entity, c] : company.Entities) {
      w.Key(entity);
      w.BeginObject();
      w.Field("lastAlterId", c.LastAlterID);
      w.Field("lastSyncedAt", FormatRFC3339(c.LastSyncedAt));
      w.Field("lastCount", c.LastCount);
      w.FieldOmitEmpty("lastWindowTo", c.LastWindowTo);
      w.EndObject();
    }
    w.EndObject();
    w.FieldOmitEmpty("fullResyncPending", company.FullResyncPending);
    EncodeExtras(w, company);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

// Null, or an object without companies, is a valid empty state: "{}" gives an empty File while
// "[]" is an error. One bad company fails the whole decode, so no partly read state is returned.
Result<File> DecodeFile(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  File f;
  if (parsed->is_null()) return f;
  if (!parsed->is_object()) return Error("json: state file is not an object");
  const Json* companies = FindKey(*parsed, "companies");
  if (companies == nullptr || companies->is_null()) return f;
  if (!companies->is_object()) return Error("json: companies is not an object");
  for (auto it = companies->begin(); it != companies->end(); ++it) {
    CompanyState c;
    if (Status s = DecodeCompany(it.value(), c); !s) return s.error();
    f.Companies[it.key()] = std::move(c);
  }
  return f;
}

// The state file sits beside the settings file: "conf/settings.json" gives "conf/sync-state.json".
// Without a settings path it is relative to the working directory.
std::filesystem::path DefaultStatePath(
    const std::filesystem::path& settings_path) {
  if (settings_path.empty()) return "sync-state.json";
  return settings_path.parent_path() / "sync-state.json";
}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  std::unique_ptr<Store> store(new Store(path));
  auto text = ReadFile(path);
  if (!text) {
    // A missing file means a first run and gives an empty store. Other read errors are returned,
    // so state that exists but cannot be read is not taken for empty and then overwritten.
    if (Is(text.error(), kNotExist)) return store;
    return text.error();
  }
  // A damaged file is left to be overwritten by the next save: the cursors
  // only save work, and every company can start again from its first upload.
  if (auto f = DecodeFile(*text)) store->file_ = std::move(*f);
  return store;
}

// An unknown company or entity yields a default cursor. Using find instead of operator[] keeps a
// lookup from adding entries, which a shared lock would not allow.
EntityCursor Store::Get(std::string_view company,
                        std::string_view entity) const {
  std::shared_lock lock(mu_);
  auto c = file_.Companies.find(std::string(company));
  if (c == file_.Companies.end()) return {};
  auto e = c->second.Entities.find(std::string(entity));
  return e == c->second.Entities.end() ? EntityCursor{} : e->second;
}

Status Store::Set(std::string_view company, std::string_view entity,
                  const EntityCursor& cursor) {
  {
    // The block must end before SaveFile, which locks mu_ again and would deadlock. If the save
    // fails, the new value stays in memory and goes out with the next successful save.
    std::unique_lock lock(mu_);
    file_.Companies[std::string(company)].Entities[std::string(entity)] =
        cursor;
  }
  return SaveFile();
}

// Only the id is kept from going down; time and count are replaced on each call. With 120 stored,
// an alter_id of 100 leaves 120 but still records the new count.
Result<EntityCursor> Store::AdvanceIfHigher(std::string_view company,
                                            std::string_view entity,
                                            int64_t alter_id, int64_t count,
                                            std::string_view window_to) {
  EntityCursor next;
  {
    std::unique_lock lock(mu_);
    EntityCursor& c =
        file_.Companies[std::string(company)].Entities[std::string(entity)];
    c.LastAlterID = std::max(c.LastAlterID, alter_id);
    c.LastSyncedAt = Time::Now();
    c.LastCount = count;
    // An empty window_to means no news, so the stored value is kept.
    if (!window_to.empty()) c.LastWindowTo = std::string(window_to);
    // Copied under the lock, since another thread may change or erase the entry once it is
    // released.
    next = c;
  }
  if (Status s = SaveFile(); !s) return s.error();
  return next;
}

// Erases the company's whole record, so held deletions, owed days and a pending resync go along
// with the cursors.
Status Store::ResetCompany(std::string_view company) {
  {
    std::unique_lock lock(mu_);
    file_.Companies.erase(std::string(company));
  }
  return SaveFile();
}

Status Store::ResetAll() {
  {
    std::unique_lock lock(mu_);
    file_.Companies.clear();
  }
  return SaveFile();
}

Status Store::MarkFullResync(std::string_view company) {
  {
    std::unique_lock lock(mu_);
    // operator[] creates the company if needed, so a resync can be requested before anything was
    // synced.
    file_.Companies[std::string(company)].FullResyncPending = true;
  }
  return SaveFile();
}

bool Store::FullResyncPending(std::string_view company) const {
  std::shared_lock lock(mu_);
  auto c = file_.Companies.find(std::string(company));
  return c != file_.Companies.end() && c->second.FullResyncPending;
}

Status Store::ClearFullResync(std::string_view company) {
  {
    std::unique_lock lock(mu_);
    auto c = file_.Companies.find(std::string(company));
    // With nothing to clear, this returns without writing the file or creating an entry for an
    // unknown company.
    if (c == file_.Companies.end() || !c->second.FullResyncPending) return {};
    c->second.FullResyncPending = false;
  }
  return SaveFile();
}

// Copies only the cursors; held deletions and owed days are left out.
state::Snapshot Store::Snapshot() const {
  std::shared_lock lock(mu_);
  state::Snapshot out;
  for (const auto& [name, company] : file_.Companies) {
    out[name] = company.Entities;
  }
  return out;
}

CompanyState Store::Company(std::string_view company) const {
  std::shared_lock lock(mu_);
  auto c = file_.Companies.find(std::string(company));
  return c == file_.Companies.end() ? CompanyState{} : c->second;
}

// The callback runs under the exclusive lock, so it must not call back into this Store, which
// would deadlock, nor keep the reference after returning. An unknown company is created first.
Status Store::UpdateCompany(std::string_view company,
                            const std::function<void(CompanyState&)>& change) {
  {
    std::unique_lock lock(mu_);
    change(file_.Companies[std::string(company)]);
  }
  return SaveFile();
}

std::map<std::string, std::map<std::string, HeldDeletion>>
Store::HeldDeletions() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::map<std::string, HeldDeletion>> out;
  for (const auto& [name, company] : file_.Companies) {
    std::map<std::string, HeldDeletion> held = company.HeldMasters;
    // Voucher deletions are stored apart from the master ones and join the result under
    // "vouchers". emplace does not replace, so a master entry already using that name would win.
    if (company.Held.Count > 0) held.emplace("vouchers", company.Held);
    if (!held.empty()) out.emplace(name, std::move(held));
  }
  return out;
}

Status Store::SaveFile() {
  // Encoding inside the save lock makes the last file written hold every
  // change made before it, whatever order the savers arrive in.
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    // Shared and held only while encoding: readers carry on, and the slow disk write happens after
    // mu_ is released.
    std::shared_lock lock(mu_);
    text = EncodeFile(file_);
  }
  // The file is replaced as a whole, so a crash during a save does not leave a half-written state
  // behind.
  return WriteFileAtomic(path_, text);
}

}  // namespace korvane::state
