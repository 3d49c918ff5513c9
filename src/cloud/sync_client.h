// The sync API client: the connector's only path for company data into the
// cloud. Every request is authorised by a company's sync key. The client
// never retries; idempotency keys make a repeated batch harmless.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/service.h"
#include "cloud/upload_records.h"
#include "core/context.h"
#include "core/result.h"
#include "net/http_client.h"

namespace korvane::cloud {

// 401 and 403 answers to sync requests wrap this error.
inline constexpr Sentinel ErrSyncKeyRejected{"sync key rejected by the cloud"};

// The "data" of a batch answer.
struct SyncBatchResult {
  std::string BatchID;
  int64_t Received = 0;
  int64_t Upserted = 0;
  bool Duplicate = false;
  int64_t Failed = 0;                 // records the service could not store
  std::vector<std::string> Failures;  // samples of what failed

  friend bool operator==(const SyncBatchResult&,
                         const SyncBatchResult&) = default;
};

// 404, 405 and 501 answers to the requests below wrap this error: the
// service does not take them (yet), which is no failure of the sync.
inline constexpr Sentinel ErrNotTaken{
    "the cloud service does not take this request"};

// One day of the vouchers the service holds for a company.
struct VoucherDay {
  std::string Date;  // YYYY-MM-DD
  int64_t Count = 0;
  std::string Digest;  // DigestText of the sum of the day's VoucherDigest
};

// One voucher the service holds: which, which version, which day.
struct HeldVoucher {
  std::string TallyGUID;
  int64_t AlterID = 0;        // 0: stored without one
  std::string Date;           // YYYY-MM-DD
  std::string ContentDigest;  // as uploaded; empty: none
};

// One month of the vouchers the service holds for a company.
struct VoucherMonth {
  std::string Month;  // YYYY-MM
  int64_t Count = 0;
  // The sum of the vouchers' amounts, each rounded to paise first
  // (cloud/paise.h), with exactly two decimals: "123456.78".
  std::string Total;
};

// Records Tally no longer holds, to be removed from the service. The key
// follows the upload batches' rule: a replayed batch changes nothing.
struct DeletionBatch {
  std::string IdempotencyKey;
  std::string EntityType;  // "vouchers", "ledgers", ...
  std::vector<std::string> TallyGUIDs;
};

struct DeletionResult {
  std::string BatchID;
  int64_t Received = 0;
  int64_t Deleted = 0;  // Of those received, the ones the service held.
  bool Duplicate = false;
};

struct CursorEntry {
  std::string EntityType;
  std::string LastAlterID;
  std::string LastSyncedAt;
  int64_t LastCount = 0;
};

struct CursorsResponse {
  std::string CompanyID;
  std::vector<CursorEntry> Cursors;
};

// The key of one chunk of items: hash40 of "entity|company|chunk|<items as
// the JSON list that goes into the batch>" (an encoding failure hashes ""
// in place of the list). Equal arguments give equal keys; any change in
// any item, or in the chunk number, gives another.
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const LedgerDTO> items);
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const GroupDTO> items);
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const StockItemDTO> items);
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const VoucherTypeDTO> items);
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const CostCentreDTO> items);
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const VoucherDTO> items);
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const BillAllocationDTO> items);
// A single text item, hashed as its JSON string (the outstanding close-out
// keys the run id this way).
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::string_view text_item);
// The same key over an already encoded JSON list.
std::string IdempotencyKeyForEncoded(std::string_view entity,
                                     std::string_view company, int64_t chunk,
                                     std::string_view items_json);

// hash40 of "a|b|c|d".
std::string IdempotencyKeyFor(std::string_view a, std::string_view b,
                              std::string_view c, std::string_view d);

// Thread-safe and stateless: any number of tasks may use one client.
class Client {
 public:
  struct Options {
    // The deadline put on top of the caller's context for ReportEvent.
    std::chrono::milliseconds event_timeout{15000};
  };

  // `base_url` is asked for the settings' APIBaseURL on every request.
  Client(std::shared_ptr<net::HttpClient> http, BaseURLSource base_url);
  Client(std::shared_ptr<net::HttpClient> http, BaseURLSource base_url,
         Options options);

  // Uploads, each one POST of the batch to "sync/<entity>". Errors:
  // encoding errors unchanged; "failed to upload batch to %s: %w" for a
  // transport failure (the 60 s limit included); ensureOK's errors. A
  // success answer whose body does not decode gives Received = the number
  // of items and no error.
  Result<SyncBatchResult> UploadLedgers(const Context& ctx,
                                        std::string_view sync_key,
                                        const LedgersBatch& batch) const;
  Result<SyncBatchResult> UploadGroups(const Context& ctx,
                                       std::string_view sync_key,
                                       const GroupsBatch& batch) const;
  Result<SyncBatchResult> UploadStockItems(const Context& ctx,
                                           std::string_view sync_key,
                                           const StockItemsBatch& batch) const;
  Result<SyncBatchResult> UploadVoucherTypes(
      const Context& ctx, std::string_view sync_key,
      const VoucherTypesBatch& batch) const;
  Result<SyncBatchResult> UploadCostCentres(
      const Context& ctx, std::string_view sync_key,
      const CostCentresBatch& batch) const;
  Result<SyncBatchResult> UploadVouchers(const Context& ctx,
                                         std::string_view sync_key,
                                         const VouchersBatch& batch) const;
  Result<SyncBatchResult> UploadOutstanding(
      const Context& ctx, std::string_view sync_key,
      const OutstandingBatch& batch) const;
  Result<SyncBatchResult> UploadFinancials(const Context& ctx,
                                           std::string_view sync_key,
                                           const FinancialsBatch& batch) const;

  // The service's last alteration id per entity type. Entries with an empty
  // type or id are skipped; a later entry replaces an earlier one. Errors:
  // "failed to read sync cursors: %w", ensureOK's, "decoding cursors: %w".
  Result<std::map<std::string, std::string>> GetCursors(
      const Context& ctx, std::string_view sync_key) const;

  // The days from..to (YYYY-MM-DD, both included) on which the service
  // holds vouchers of the key's company, in date order (GET
  // "sync/vouchers/days"). Errors: "failed to read voucher days: %w",
  // ensureOK's (404, 405 and 501 wrap ErrNotTaken), "decoding voucher days:
  // %w".
  Result<std::vector<VoucherDay>> GetVoucherDays(const Context& ctx,
                                                 std::string_view sync_key,
                                                 std::string_view from,
                                                 std::string_view to) const;
  // The vouchers the service holds dated from..to (GET "sync/vouchers/keys").
  // Errors as GetVoucherDays's, with "voucher keys".
  Result<std::vector<HeldVoucher>> GetVoucherKeys(const Context& ctx,
                                                  std::string_view sync_key,
                                                  std::string_view from,
                                                  std::string_view to) const;
  // Per month of from..to, the vouchers the service holds dated in it and
  // the total of their amounts (GET "sync/vouchers/months"). Errors as
  // GetVoucherDays's, with "voucher months".
  Result<std::vector<VoucherMonth>> GetVoucherMonths(const Context& ctx,
                                                     std::string_view sync_key,
                                                     std::string_view from,
                                                     std::string_view to) const;
  // The GUIDs of every master of one entity type ("ledgers", ...) the
  // service holds for the key's company (GET "sync/masters/keys"). Errors
  // as GetVoucherDays's, with "<entity> keys".
  Result<std::vector<std::string>> GetMasterKeys(const Context& ctx,
                                                 std::string_view sync_key,
                                                 std::string_view entity) const;
  // Removes records (POST "sync/deletions"). Errors: "failed to delete %s:
  // %w", ensureOK's (404, 405 and 501 wrap ErrNotTaken), "decoding deletion
  // result: %w".
  Result<DeletionResult> DeleteRecords(const Context& ctx,
                                       std::string_view sync_key,
                                       const DeletionBatch& batch) const;

  // Posts a health event within event_timeout. Errors: "no sync key:
  // company is not provisioned" (nothing sent), "could not report %s: %w",
  // ensureOK's.
  Status ReportEvent(const Context& ctx, std::string_view sync_key,
                     std::string_view event, std::string_view message,
                     std::string_view dedupe_key) const;

  // The settings' APIBaseURL with a trailing "/".
  std::string baseURL() const;
  // A request to baseURL() + path with "Content-Type: application/json" and,
  // when the key is non-empty, "x-sync-key".
  net::Request newRequest(std::string_view method, std::string_view path,
                          std::string_view sync_key, std::string body) const;

 private:
  // GET `path`'s body. Errors: "failed to read <what>: %w", ensureOK's
  // (404, 405 and 501 wrap ErrNotTaken).
  Result<std::string> getTaken(const Context& ctx, std::string path,
                               std::string_view sync_key,
                               std::string_view what) const;
  // getTaken's body as the envelope of a T read by `read_fields`; a body
  // that does not read fails with "decoding <what>: %w".
  template <typename T, typename ReadFields>
  Result<T> getList(const Context& ctx, std::string path,
                    std::string_view sync_key, std::string_view what,
                    std::string_view data_type, ReadFields read_fields) const;
  Result<SyncBatchResult> postBatch(const Context& ctx, std::string_view path,
                                    std::string_view sync_key,
                                    int64_t item_count,
                                    Result<std::string> body) const;

  // Constant after construction.
  const std::shared_ptr<net::HttpClient> http_;
  const BaseURLSource base_url_;
  const Options options_;
};

// The sync API's HTTP client: the default transport
// (net::DefaultTransportOptions, proxy from the environment included) with
// a 60 s limit on each whole request. The one construction of it.
std::unique_ptr<net::HttpClient> NewSyncHTTPClient();

}  // namespace korvane::cloud
