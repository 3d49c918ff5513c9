/*
 * Sets up an account with a company by calling the store directly, in the order a client would:
 * sign in, exchange the ticket, create the company, issue its key. Each step needs a result of the
 * one before, and the first failure ends the run, leaving what earlier steps stored.
 */
#include "seed.h"

#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace korvane::devcloud {
namespace {

// The "data" member of a successful answer, or the answer's message.
Result<Json> DataOf(const Answer& a) {
  Result<Json> body = ParseJson(a.body);
  // The body is parsed before the status is looked at, so one that is not JSON gives the parse
  // error whatever the status.
  if (!body) return body.error();
  if (a.status < 200 || a.status > 299) {
    const Json* m = FindKey(*body, "message");
    return Errorf("dev-cloud answered {}: {}", a.status,
                  m != nullptr ? m->dump() : a.body);
  }
  const Json* data = FindKey(*body, "data");
  if (data == nullptr || !data->is_object()) {
    return Errorf("dev-cloud answered without data: {}", a.body);
  }
  return *data;
}

}  // namespace

Result<SeededCompany> SeedCompany(CloudStore& store, std::string_view email,
                                  std::string_view password,
                                  std::string_view company) {
  Result<CloudStore::SignedIn> signed_in =
      store.SignIn(email, password, "", "");
  if (!signed_in) return signed_in.error();
  // The false here and below asks for enveloped answers, since DataOf needs a "data" member to
  // unwrap.
  Result<Json> session = DataOf(store.ExchangeTicket(
      nlohmann::json{{"ticket", signed_in->ticket}}.dump(), false));
  if (!session) return session.error();
  SeededCompany out;
  out.session_token = session->value("sessionToken", std::string());
  std::optional<Account> account = store.Authenticate(out.session_token, "api");
  if (!account) return Error("dev-cloud: the new session is not valid");
  out.tenant_id = account->tenant_id;
  Result<Json> created = DataOf(store.CreateCompany(
      *account, nlohmann::json{{"name", company}}.dump(), false));
  if (!created) return created.error();
  out.company_id = created->value("id", std::string());
  Result<Json> key =
      DataOf(store.IssueSyncKey(*account, out.company_id, false));
  if (!key) return key.error();
  out.sync_key = key->value("syncApiKey", std::string());
  return out;
}

}  // namespace korvane::devcloud
