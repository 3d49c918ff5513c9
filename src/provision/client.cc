/*
 * Sends the provisioning requests through the sign-in client and turns the answers into records or
 * errors. A call builds its JSON body, if it has one, hands it to AuthorizedDo, returns a
 * transport error as it is, lets EnsureOK judge the status, and only then decodes. The decoders
 * parse the body once, try the record under "data" with FromData, and fall back to the whole body
 * with Bare. EnsureCompanyWithKey chains List, Create and IssueSyncKey. The only state the methods
 * share is the reference to the sign-in client.
 */
#include "provision/client.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/service.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/strings.h"
#include "provision/client_internal.h"

namespace korvane::provision {
namespace {

// The single reads are not checked here; the reader's status at the end tells whether one failed,
// so a number under "id" fails the whole record. A missing key leaves the field at its default,
// and unknown keys are ignored.
Status ReadCompanyFields(const Json& obj, Company& out) {
  ObjectReader rd(obj, "Company");
  rd.Read("id", out.ID);
  rd.Read("tenantId", out.TenantID);
  rd.Read("name", out.Name);
  rd.Read("tallyGuid", out.TallyGUID);
  rd.Read("tallyName", out.TallyName);
  rd.Read("gstin", out.Gstin);
  rd.Read("state", out.State);
  rd.Read("isActive", out.IsActive);
  rd.Read("syncKeyIssuedAt", out.SyncKeyIssuedAt);
  rd.Read("tallyInstallationId", out.TallyInstallationID);
  return rd.status();
}

// Reads one record. A null leaves it empty, as Go does.
Result<Company> ReadCompany(const Json& v) {
  return DecodeObject(v, "provision.Company", Company{}, ReadCompanyFields);
}

Status ReadInstallationFields(const Json& obj, Installation& out) {
  ObjectReader rd(obj, "Installation");
  rd.Read("id", out.ID);
  rd.Read("serialNumber", out.SerialNumber);
  rd.Read("accountId", out.AccountID);
  rd.Read("version", out.Version);
  rd.Read("planName", out.PlanName);
  return rd.status();
}

Result<Installation> ReadInstallation(const Json& v) {
  return DecodeObject(v, "provision.Installation", Installation{},
                      ReadInstallationFields);
}

Status ReadSyncKeyFields(const Json& obj, SyncKeyResponse& out) {
  ObjectReader rd(obj, "SyncKeyResponse");
  rd.Read("companyId", out.CompanyID);
  rd.Read("syncApiKey", out.SyncAPIKey);
  rd.Read("issuedAt", out.IssuedAt);
  return rd.status();
}

Result<SyncKeyResponse> ReadSyncKey(const Json& v) {
  return DecodeObject(v, "provision.SyncKeyResponse", SyncKeyResponse{},
                      ReadSyncKeyFields);
}

// Keeps the order of the answer, which EnsureCompanyWithKey relies on when it takes the first
// match.
Result<std::vector<Company>> ReadCompanyList(const Json& v) {
  std::vector<Company> out;
  // Matters for a bare body of null, which is an empty listing; FromData turns away a null "data"
  // before it gets here.
  if (v.is_null()) return out;
  if (!v.is_array()) return CannotUnmarshal(v, "[]provision.Company");
  out.reserve(v.size());
  for (const Json& item : v) {
    Result<Company> c = ReadCompany(item);
    // One unreadable record fails the whole listing, so a caller never takes a partial list for a
    // full one.
    if (!c) return std::move(c).error();
    out.push_back(std::move(*c));
  }
  return out;
}

// The record in a {"data": ...} wrapper, when the body parses so and
// `accept` likes what it holds; otherwise nothing, and the caller tries the
// body as a bare record.
template <typename T, typename ReadFn, typename AcceptFn>
std::optional<T> FromData(const Result<Json>& doc, ReadFn read,
                          AcceptFn accept) {
  // A parse error is not lost here: the caller passes the same doc to Bare, which reports it.
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* data = FindKey(*doc, "data");
  // A null "data" counts as no wrapper. For a listing, {"data":null} then goes to Bare as an
  // object where an array is due, and fails.
  if (data == nullptr || data->is_null()) return std::nullopt;
  Result<T> out = read(*data);
  // The error of a failed read is dropped, and the caller's error comes from the bare attempt. For
  // the listing {"data":[{"id":1}]} it therefore speaks of an object, not of the number inside.
  if (!out || !accept(*out)) return std::nullopt;
  return std::move(*out);
}

// Last step of each decoder. Text that is not JSON and JSON of the wrong shape get the same
// prefix, in which `what` names the expected record.
template <typename T, typename ReadFn>
Result<T> Bare(const Result<Json>& doc, ReadFn read, std::string_view what) {
  if (!doc) return Wrapf(doc.error(), "unexpected {} response: {}", what);
  Result<T> out = read(*doc);
  if (!out) {
    return Wrapf(std::move(out).error(), "unexpected {} response: {}", what);
  }
  return out;
}

// The provisioning rule for a failed answer: the service's message alone,
// or else the status line.
Status EnsureOK(const net::Response& resp) {
  // Only 2xx passes; a redirect status that gets this far is a failure too.
  if (resp.status >= 200 && resp.status <= 299) return {};
  // With {"message":"not your company"} the error is just that text; an empty body gives the
  // status line, such as "500 Internal Server Error".
  std::string msg = cloud::extractMessage(resp.body);
  if (msg.empty()) msg = resp.status_line;
  return Error(std::move(msg));
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Only the id is escaped. The tail is added afterwards so that its slash still separates: "a/b"
// with "/sync-key" gives companies/a%2Fb/sync-key.
std::string CompanyPath(std::string_view id, std::string_view tail = "") {
  std::string path = "companies/" + PathSegmentEscape(id);
  path.append(tail);
  return path;
}

}  // namespace

// The values fill the struct by position and are all strings, so their order must follow the
// declaration of registerInstallationReq; the compiler would not notice a swap.
registerInstallationReq NewRegisterRequest(std::string_view serial,
                                           std::string_view account_id,
                                           std::string_view version,
                                           std::string_view plan_name,
                                           std::string_view machine_name) {
  return {Trimmed(serial), Trimmed(account_id), Trimmed(version),
          Trimmed(plan_name), Trimmed(machine_name)};
}

Result<std::vector<Company>> decodeCompanyList(std::string_view body) {
  const Result<Json> doc = ParseJson(body);
  // An empty "data" list is a valid, empty listing.
  if (auto wrapped = FromData<std::vector<Company>>(
          doc, ReadCompanyList, [](const auto&) { return true; })) {
    return std::move(*wrapped);
  }
  return Bare<std::vector<Company>>(doc, ReadCompanyList, "companies");
}

// A wrapped record is taken only when it has an id. A bare company that happens to carry a "data"
// object, as in {"id":"c2","data":{}}, is therefore still read from its own fields.
Result<Company> decodeCompany(std::string_view body) {
  const Result<Json> doc = ParseJson(body);
  if (auto wrapped = FromData<Company>(
          doc, ReadCompany, [](const Company& c) { return !c.ID.empty(); })) {
    return std::move(*wrapped);
  }
  return Bare<Company>(doc, ReadCompany, "company");
}

Result<Installation> decodeInstallation(std::string_view body) {
  const Result<Json> doc = ParseJson(body);
  if (auto wrapped = FromData<Installation>(
          doc, ReadInstallation,
          [](const Installation& i) { return !i.ID.empty(); })) {
    return std::move(*wrapped);
  }
  return Bare<Installation>(doc, ReadInstallation, "installation");
}

// The key is required in both forms: an empty one under "data" sends the decoder to the outer
// object, and an empty one there is an error. {"data":{"companyId":"c"}} fails both and ends as
// "sync-key response missing key".
Result<SyncKeyResponse> decodeSyncKey(std::string_view body) {
  const Result<Json> doc = ParseJson(body);
  if (auto wrapped = FromData<SyncKeyResponse>(
          doc, ReadSyncKey,
          [](const SyncKeyResponse& k) { return !k.SyncAPIKey.empty(); })) {
    return std::move(*wrapped);
  }
  Result<SyncKeyResponse> bare =
      Bare<SyncKeyResponse>(doc, ReadSyncKey, "sync-key");
  // The result is tested first because a failed one holds no record to look into; it is returned
  // below with its own error.
  if (bare && bare->SyncAPIKey.empty()) {
    return Error("sync-key response missing key");
  }
  return bare;
}

Result<std::vector<Company>> Client::List(const Context& ctx) {
  Result<net::Response> resp = signin_.AuthorizedDo(ctx, "GET", "companies");
  if (!resp) return std::move(resp).error();
  if (Status ok = EnsureOK(*resp); !ok) return std::move(ok).error();
  return decodeCompanyList(resp->body);
}

// An omitted value is absent from the body, not sent as an empty string, while a blank name still
// goes out as "".
Result<Company> Client::Create(const Context& ctx, std::string_view name,
                               std::string_view tally_name,
                               std::string_view tally_guid,
                               std::string_view gstin, std::string_view state,
                               std::string_view installation_id) {
  std::string body;
  JsonWriter w(&body);
  w.BeginObject();
  w.Field("name", TrimSpace(name));
  w.FieldOmitEmpty("tallyGuid", TrimSpace(tally_guid));
  w.FieldOmitEmpty("tallyName", TrimSpace(tally_name));
  w.FieldOmitEmpty("gstin", TrimSpace(gstin));
  w.FieldOmitEmpty("state", TrimSpace(state));
  w.FieldOmitEmpty("tallyInstallationId", TrimSpace(installation_id));
  w.EndObject();
  // The callable returns a copy and leaves `body` whole, so each call of it gives the same bytes.
  // It captures by reference, so `body` must stay alive until AuthorizedDo returns.
  Result<net::Response> resp = signin_.AuthorizedDo(
      ctx, "POST", "companies", [&]() -> Result<std::string> { return body; });
  if (!resp) return std::move(resp).error();
  if (Status ok = EnsureOK(*resp); !ok) return std::move(ok).error();
  return decodeCompany(resp->body);
}

Result<SyncKeyResponse> Client::IssueSyncKey(const Context& ctx,
                                             std::string_view company_id) {
  Result<net::Response> resp =
      signin_.AuthorizedDo(ctx, "POST", CompanyPath(company_id, "/sync-key"));
  if (!resp) return std::move(resp).error();
  if (Status ok = EnsureOK(*resp); !ok) return std::move(ok).error();
  return decodeSyncKey(resp->body);
}

Result<Installation> Client::RegisterInstallation(
    const Context& ctx, const registerInstallationReq& req) {
  // Trims only for this test. The fields are sent as they stand, so the trimming is up to
  // NewRegisterRequest, through which callers should build the request.
  if (TrimSpace(req.SerialNumber).empty()) {
    return Error("no Tally serial to register");
  }
  std::string body;
  JsonWriter w(&body);
  w.BeginObject();
  w.Field("serialNumber", req.SerialNumber);
  w.FieldOmitEmpty("accountId", req.AccountID);
  w.FieldOmitEmpty("version", req.Version);
  w.FieldOmitEmpty("planName", req.PlanName);
  w.FieldOmitEmpty("machineName", req.MachineName);
  w.EndObject();
  Result<net::Response> resp =
      signin_.AuthorizedDo(ctx, "POST", "tally-installations",
                           [&]() -> Result<std::string> { return body; });
  if (!resp) return std::move(resp).error();
  if (Status ok = EnsureOK(*resp); !ok) return std::move(ok).error();
  return decodeInstallation(resp->body);
}

// Neither value is trimmed, and an empty installation id is sent as an empty string instead of
// being left out. The answer's body is not read, so a 204 will do.
Status Client::LinkInstallation(const Context& ctx, std::string_view company_id,
                                std::string_view installation_id) {
  std::string body;
  JsonWriter w(&body);
  w.BeginObject();
  w.Field("tallyInstallationId", installation_id);
  w.EndObject();
  Result<net::Response> resp =
      signin_.AuthorizedDo(ctx, "PATCH", CompanyPath(company_id),
                           [&]() -> Result<std::string> { return body; });
  if (!resp) return std::move(resp).error();
  return EnsureOK(*resp);
}

// Unlike the permanent deletion below, a 404 is an error here.
Status Client::ClearSyncedData(const Context& ctx,
                               std::string_view company_id) {
  Result<net::Response> resp = signin_.AuthorizedDo(
      ctx, "DELETE", CompanyPath(company_id, "/synced-data"));
  if (!resp) return std::move(resp).error();
  return EnsureOK(*resp);
}

Status Client::DeleteCompanyPermanently(const Context& ctx,
                                        std::string_view company_id) {
  Result<net::Response> resp = signin_.AuthorizedDo(
      ctx, "DELETE", CompanyPath(company_id, "/permanent"));
  if (!resp) return std::move(resp).error();
  // The cloud no longer having the company is what the caller wanted.
  if (resp->status == 404) return {};
  return EnsureOK(*resp);
}

// The tax number, state and installation id are used only when a company is created; one that is
// found keeps its own values. Each call that gets as far as a company id asks for a key, also for
// a company that already has one.
std::pair<std::string, Result<std::string>> Client::EnsureCompanyWithKey(
    const Context& ctx, std::string_view name, std::string_view gstin,
    std::string_view state, std::string_view installation_id) {
  Result<std::vector<Company>> list = List(ctx);
  if (!list) return {"", std::move(list).error()};
  const std::string_view want = TrimSpace(name);
  const Company* match = nullptr;
  for (const Company& c : *list) {
    // The name counts only when the Tally name is empty: a company named "acme traders" with the
    // Tally name "Other" does not match "acme traders".
    const std::string& candidate = c.TallyName.empty() ? c.Name : c.TallyName;
    if (EqualFold(TrimSpace(candidate), want)) {
      // Points into `list`, which must stay unchanged until the id has been copied below.
      match = &c;
      break;
    }
  }
  std::string company_id;
  if (match != nullptr) {
    company_id = match->ID;
  } else {
    // The name also goes in as the Tally name, the field the search above looks at first. The
    // empty argument is the Tally GUID, which is not known here and so is left out of the body.
    Result<Company> created =
        Create(ctx, name, name, "", gstin, state, installation_id);
    if (!created) return {"", std::move(created).error()};
    company_id = created->ID;
  }
  Result<SyncKeyResponse> key = IssueSyncKey(ctx, company_id);
  // The id goes back even without a key, so the caller knows which company was found or made.
  if (!key) return {company_id, std::move(key).error()};
  // The id is the one listed or created; the companyId in the key answer is not consulted.
  return {company_id, std::move(key->SyncAPIKey)};
}

}  // namespace korvane::provision
