// The stand-in cloud's accounts, companies and uploaded books on one SQLite
// file, and the JSON answers of its API. The HTTP layer (server.h) routes
// requests here; every operation takes the caller's identity and the
// request body and gives a complete answer. Thread-safe: one lock around
// the database connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/books_summary.h"
#include "core/result.h"
#include "core/timeutil.h"

namespace korvane::devcloud {

class Db;

// One HTTP answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// An error answer in the envelope: one message as text, several as a list.
Answer ErrorAnswer(int status, std::vector<std::string> messages);

struct StoreOptions {
  std::chrono::seconds ticket_ttl{120};
  std::chrono::seconds session_ttl{std::chrono::hours(24 * 30)};
  // Larger batches are refused with 413.
  int64_t max_batch_items = 5000;
  // Cost of the password digest; tests lower it.
  int password_iterations = 100000;
};

// The signed-in caller of an account request.
struct Account {
  std::string session_id;
  std::string user_id;
  std::string tenant_id;
  std::string email;
};

// The company whose sync key authorised a sync request.
struct SyncCaller {
  std::string company_id;
};

// Read-only figures for the HTML view.
struct CompanySummary {
  std::string id, name, tally_name, gstin, state, installation_id,
      sync_key_issued_at;
  bool is_active = true;
};
struct LedgerRow {
  std::string name, parent, party_type;
  std::optional<double> closing;
};
struct VoucherRow {
  std::string date, type, number, party;
  std::optional<double> amount;
  bool cancelled = false;
};
struct BillRow {
  std::string ledger, type, ref, date, due;
  double pending = 0;
};
struct EventRow {
  std::string at, event, message;
};
struct CompanyView {
  CompanySummary company;
  std::vector<std::pair<std::string, int64_t>> counts;  // entity, records
  std::vector<LedgerRow> ledgers;
  std::vector<VoucherRow> vouchers;  // newest first
  std::vector<BillRow> open_bills;
  std::vector<EventRow> events;  // newest first
  std::vector<std::pair<std::string, std::string>> cursors;
  std::string financials_period, financials_json;
};

class CloudStore {
 public:
  // Opens or creates the database and its tables.
  static Result<std::unique_ptr<CloudStore>> Open(
      const std::filesystem::path& path, const StoreOptions& options);
  ~CloudStore();

  // --- Sign-in -------------------------------------------------------------
  struct SignedIn {
    std::string ticket;      // one-time, for the "zendrik://" link
    std::string view_token;  // browser session for the HTML view
  };
  // Signs in with email and password; an unknown email is registered with
  // that password (and a tenant of its own named `business`). Errors are
  // texts to show on the page.
  Result<SignedIn> SignIn(std::string_view email, std::string_view password,
                          std::string_view full_name,
                          std::string_view business);
  // The account of a bearer token (kind "api") or view cookie ("view").
  std::optional<Account> Authenticate(std::string_view token,
                                      std::string_view kind);
  // Ends every API session, or those of one email; gives how many ended.
  int64_t ExpireSessions(std::string_view email);

  // --- The API (bare: account answers without the envelope) ---------------
  Answer ExchangeTicket(std::string_view body, bool bare);
  Answer Logout(const Account& account, std::string_view redirect_to,
                bool bare);
  Answer ListCompanies(const Account& account, bool bare);
  Answer CreateCompany(const Account& account, std::string_view body,
                       bool bare);
  Answer PatchCompany(const Account& account, std::string_view id,
                      std::string_view body, bool bare);
  Answer IssueSyncKey(const Account& account, std::string_view id, bool bare);
  Answer ClearSyncedData(const Account& account, std::string_view id);
  Answer DeleteCompany(const Account& account, std::string_view id);
  Answer RegisterInstallation(const Account& account, std::string_view body,
                              bool bare);

  // The company of a sync key, or the 401/403 answer.
  Result<SyncCaller> AuthenticateSyncKey(std::string_view key, Answer* refusal);
  Answer UploadBatch(const SyncCaller& caller, std::string_view entity,
                     std::string_view body);
  Answer GetCursors(const SyncCaller& caller);
  // Per day from..to, the count of the vouchers held and the sum of their
  // digests (cloud/voucher_digest.h; a voucher stored without an AlterID
  // counts with 0); and the vouchers themselves (GUID, AlterID, date).
  Answer GetVoucherDays(const SyncCaller& caller, std::string_view from,
                        std::string_view to);
  Answer GetVoucherKeys(const SyncCaller& caller, std::string_view from,
                        std::string_view to);
  // Per month from..to ("YYYY-MM"), the count of the vouchers held and the
  // sum of their amounts, each rounded to paise first (cloud/paise.h).
  // Cancelled vouchers count, with the amount they were stored with.
  Answer GetVoucherMonths(const SyncCaller& caller, std::string_view from,
                          std::string_view to);
  // The GUIDs of the masters of one entity type ("ledgers", ...) held.
  Answer GetMasterKeys(const SyncCaller& caller, std::string_view entity);
  // Removes the masters or vouchers named, under an idempotency key as
  // batches are.
  Answer DeleteRecords(const SyncCaller& caller, std::string_view body);
  Answer RecordEvent(const SyncCaller& caller, std::string_view body);
  Answer Health();

  // --- Refused items, for tests ---------------------------------------------
  // From now on a batch item (a master or voucher) whose tallyGuid is one
  // of `guids` is not stored: it counts in the batch result's `failed`,
  // with the failure "item N (name): refused tallyGuid GUID", and the rest
  // of the batch is stored. Adds to the GUIDs refused already.
  void Refuse(const std::vector<std::string>& guids);
  // Accepts every item again.
  void AcceptAll();
  // The refused GUIDs, in order.
  std::vector<std::string> Refused();

  // --- The summary of the books ---------------------------------------------
  // What was uploaded, in the form the Tally simulator gives of its books
  // (common/books_summary.h), for vouchers dated from..to: per company, its
  // vouchers of that span by type with the exact sums of the "DR" entries'
  // amounts (read from the numbers' text as uploaded), their digest in
  // all and per day, each entry's ledger GUID as uploaded, the masters by
  // GUID with their names and parents, the open bills (those no final
  // outstanding chunk has closed) with the sum of their "pending" amounts,
  // and whether a financial snapshot whose period overlaps the span was
  // received; the vouchers one by one when a company's span holds at most
  // options.list_vouchers_up_to of them; and the vouchers dated outside
  // the span, counted, and listed too when the span's are and they are as
  // few.
  // Companies are keyed by the Tally company name provisioning gave them
  // ("tallyName", or "name" when that is empty). Every company of the
  // database, or with `email` only those of that user's account. Errors:
  // an unknown email, two companies under one Tally name, records stored
  // by a version that kept no amount text, and database failures.
  Result<tools::BooksSummary> SummarizeBooks(
      const Date& from, const Date& to, std::string_view email = {},
      const tools::SummaryOptions& options = {});

  // --- The HTML view --------------------------------------------------------
  std::vector<CompanySummary> CompaniesOf(const Account& account);
  Result<CompanyView> ViewCompany(const Account& account, std::string_view id);

 private:
  CloudStore(std::unique_ptr<Db> db, const StoreOptions& options);

  // REQUIRES: mu_ held.
  std::optional<CompanySummary> FindCompany(const Account& account,
                                            std::string_view id);
  Answer UploadFinancials(const SyncCaller& caller, std::string_view body);

  const StoreOptions options_;
  std::mutex mu_;
  std::unique_ptr<Db> db_;         // Guarded by mu_.
  std::set<std::string> refused_;  // Guarded by mu_.
};

// The entity names of the sync paths ("ledgers", ..., "financials").
bool IsSyncEntity(std::string_view entity);

}  // namespace korvane::devcloud
