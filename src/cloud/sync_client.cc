/*
 * Sends a company's batches, deletions and health events to the cloud service and reads back what
 * the service holds, with one HTTP request per call. A call builds its request with newRequest,
 * sends it through http_, and lets ensureOK or ensureTaken judge the status before any body is
 * decoded. Decoding goes through DecodeEnvelope, which checks the outer object and hands its
 * "data" to the Read...Fields function for the expected type. The idempotency keys come from free
 * functions which the client's methods do not call, so a key has to be made before the request
 * that carries it. The client's members stay fixed after construction; what key calls share is one
 * scratch buffer per thread.
 */
#include "cloud/sync_client.h"

#include <fmt/format.h>

#include "cloud/sync_client_internal.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace korvane::cloud {
namespace {

// SHA-256 over the concatenation of `parts`, cut to 40 hex digits.
std::string Hash40Of(std::initializer_list<std::string_view> parts) {
  crypto::Sha256Hasher hasher;
  for (std::string_view p : parts) hasher.Update(p);
  const crypto::Sha256Digest digest = hasher.Finish();
  // Two hex digits per byte, so the first 20 of the digest's 32 bytes give the 40 digits.
  return crypto::HexLower(std::span(digest).first(20));
}

// Encodes the items as the JSON list and hashes it with the other parts through
// IdempotencyKeyForEncoded, so a key made from items equals the key made from the same list
// already encoded.
template <typename T>
std::string KeyForItems(std::string_view entity, std::string_view company,
                        int64_t chunk, std::span<const T> items) {
  // The list text only feeds the digest, so one buffer per thread is reused
  // instead of a fresh allocation of the chunk's size for every key.
  thread_local std::string scratch;
  // The buffer still holds the list of this thread's previous key. Without the clear, that text
  // would be hashed too and equal arguments would no longer give equal keys. Clearing keeps the
  // capacity, which is the point of the reuse.
  scratch.clear();
  // The flag decides what is hashed: after a failure the buffer's content is ignored and "" takes
  // its place, so a half-written list cannot get into a key. All failing chunks with the same
  // entity, company and number therefore share one key.
  const bool encoded = AppendItems(scratch, items).ok();
  std::string key = IdempotencyKeyForEncoded(
      entity, company, chunk, encoded ? std::string_view(scratch) : "");
  // A thread_local lives as long as its thread, so one huge chunk would pin its memory. Above 16
  // MiB the buffer is swapped with an empty temporary, which frees it; clear() would not. This
  // comes after the key is made, as the hash reads from the buffer.
  if (scratch.capacity() > (size_t{16} << 20)) std::string().swap(scratch);
  return key;
}

// The envelope's own fields must have their types even though only "data"
// is used, as with Go's decoder.
Status CheckEnvelope(const Json& doc) {
  // Both values are read only for the type check and then dropped. A wrong type shows up in
  // rd.status().
  int64_t status = 0;
  std::string message;
  ObjectReader rd(doc, "APIEnvelope");
  rd.Read("status", status);
  rd.Read("message", message);
  return rd.status();
}

// Decodes an answer's envelope and reads its "data" as a `data_type`.
template <typename T, typename ReadFields>
Result<T> DecodeEnvelope(std::string_view body, std::string_view data_type,
                         ReadFields read_data) {
  // The envelope is checked first, then "data" is looked up and read with `read_data`. An error at
  // any step becomes the result, so a partly filled T does not reach the caller.
  return DecodeJsonObject(
      body, "envelope", T{}, [&](const Json& doc, T& out) -> Status {
        if (Status s = CheckEnvelope(doc); !s) return s;
        const Json* data = FindKey(doc, "data");
        // A missing "data" is no error: `out` stays as it was passed in, which for the list types
        // means an empty list and for a batch receipt zero counts.
        if (data == nullptr) return {};
        // `out` is moved into the read and moved back below, so it must not be used between the
        // two. On failure it stays moved-from, which does no harm because the error is returned in
        // its place.
        Result<T> read = DecodeObjectField(*data, "envelope.data", data_type,
                                           std::move(out), read_data);
        if (!read) return std::move(read).error();
        out = std::move(*read);
        return {};
      });
}

// Two ways of failing meet here: a scalar of the wrong type is noted by the reader and reported by
// the final rd.status(), while a bad "failures" list ends the read at once.
Status ReadBatchResultFields(const Json& data, SyncBatchResult& r) {
  ObjectReader rd(data, "SyncBatchResult");
  rd.Read("batchId", r.BatchID);
  rd.Read("received", r.Received);
  rd.Read("upserted", r.Upserted);
  rd.Read("duplicate", r.Duplicate);
  rd.Read("failed", r.Failed);
  if (const Json* f = rd.Find("failures"); f != nullptr && !f->is_null()) {
    if (!f->is_array()) return Error("json: cannot unmarshal failures");
    for (const Json& item : *f) {
      // The type test has to come before get<std::string>(), which throws on any other type. A
      // null element is refused as well, although a null list counts as absent.
      if (!item.is_string()) return Error("json: cannot unmarshal failure");
      r.Failures.push_back(item.get<std::string>());
    }
  }
  return rd.status();
}

// Reads a batch answer's "data". Any decoding problem is an error, as with
// Go's decoder, so that the caller falls back to the item count.
Result<SyncBatchResult> DecodeBatchResult(std::string_view body) {
  return DecodeEnvelope<SyncBatchResult>(body, "SyncBatchResult",
                                         ReadBatchResultFields);
}

// A wrong type for the list, or for one of its elements, is recorded in `rd` and reading goes on;
// a wrong field inside an entry returns at once. Either way the caller gets an error and not a
// shortened list.
Status ReadCursorsFields(const Json& data, CursorsResponse& r) {
  ObjectReader rd(data, "CursorsResponse");
  rd.Read("companyId", r.CompanyID);
  const Json* list = rd.Find("cursors");
  if (list != nullptr && !list->is_null() && !list->is_array()) {
    rd.Mismatch("cursors", *list, "[]CursorEntry");
  } else if (list != nullptr && list->is_array()) {
    for (const Json& item : *list) {
      CursorEntry c;
      // A null element passes this test and goes to the entry reader like an object. An entry that
      // ends up without an entity type is left out later, by GetCursors.
      if (!item.is_null() && !item.is_object()) {
        rd.Mismatch("cursors", item, "CursorEntry");
        // Skips only this element; the mismatch noted above still comes out in rd.status() at the
        // end.
        continue;
      }
      ObjectReader er(item, "CursorEntry");
      er.Read("entityType", c.EntityType);
      er.Read("lastAlterId", c.LastAlterID);
      er.Read("lastSyncedAt", c.LastSyncedAt);
      er.Read("lastCount", c.LastCount);
      if (Status s = er.status(); !s) return s;
      r.Cursors.push_back(std::move(c));
    }
  }
  return rd.status();
}

Result<CursorsResponse> DecodeCursors(std::string_view body) {
  return DecodeEnvelope<CursorsResponse>(body, "CursorsResponse",
                                         ReadCursorsFields);
}

// Reads the list `key` of an answer's data with `read_item` per element;
// an absent or null list is empty.
template <typename T, typename ReadItem>
Status ReadList(const Json& data, std::string_view type, std::string_view key,
                std::string_view list_type, std::vector<T>& out,
                ReadItem read_item) {
  ObjectReader rd(data, type);
  const Json* list = rd.Find(key);
  if (list == nullptr || list->is_null()) return rd.status();
  if (!list->is_array()) {
    rd.Mismatch(key, *list, list_type);
    return rd.status();
  }
  for (const Json& item : *list) {
    T value;
    // The first element that fails ends the read. `out` then holds the elements before it, but
    // DecodeEnvelope returns the error instead of them.
    if (Status s = read_item(item, value); !s) return s;
    out.push_back(std::move(value));
  }
  return rd.status();
}

// For example, "data" of {"days":[{"date":"2024-04-01","count":3,"digest":"ab"}]} gives one
// VoucherDay with Count 3 and Digest "ab".
Status ReadVoucherDaysFields(const Json& data, std::vector<VoucherDay>& r) {
  return ReadList(data, "VoucherDays", "days", "[]VoucherDay", r,
                  [](const Json& item, VoucherDay& d) {
                    ObjectReader dr(item, "VoucherDay");
                    dr.Read("date", d.Date);
                    dr.Read("count", d.Count);
                    dr.Read("digest", d.Digest);
                    return dr.status();
                  });
}

Status ReadVoucherKeysFields(const Json& data, std::vector<HeldVoucher>& r) {
  return ReadList(data, "VoucherKeys", "vouchers", "[]HeldVoucher", r,
                  [](const Json& item, HeldVoucher& v) {
                    ObjectReader vr(item, "HeldVoucher");
                    vr.Read("tallyGuid", v.TallyGUID);
                    vr.Read("alterId", v.AlterID);
                    vr.Read("date", v.Date);
                    vr.Read("contentDigest", v.ContentDigest);
                    return vr.status();
                  });
}

Status ReadVoucherMonthsFields(const Json& data, std::vector<VoucherMonth>& r) {
  return ReadList(data, "VoucherMonths", "months", "[]VoucherMonth", r,
                  [](const Json& item, VoucherMonth& m) {
                    ObjectReader mr(item, "VoucherMonth");
                    mr.Read("month", m.Month);
                    mr.Read("count", m.Count);
                    // The total is kept as the text the service sent, so no floating-point
                    // rounding can change its paise here.
                    mr.Read("total", m.Total);
                    return mr.status();
                  });
}

Status ReadMasterKeysFields(const Json& data, std::vector<std::string>& r) {
  return ReadList(data, "MasterKeys", "guids", "[]string", r,
                  [](const Json& item, std::string& guid) -> Status {
                    // The elements are plain texts, so there is no ObjectReader to check them.
                    // Without this test get<std::string>() would throw on a number or a null.
                    if (!item.is_string()) {
                      return CannotUnmarshalField(item, "MasterKeys.guids",
                                                  "string");
                    }
                    guid = item.get<std::string>();
                    return OkStatus();
                  });
}

Status ReadDeletionFields(const Json& data, DeletionResult& r) {
  ObjectReader rd(data, "DeletionResult");
  rd.Read("batchId", r.BatchID);
  rd.Read("received", r.Received);
  rd.Read("deleted", r.Deleted);
  rd.Read("duplicate", r.Duplicate);
  return rd.status();
}

// ensureOK, with the answers of a service that lacks the path set apart.
Status ensureTaken(const net::Response& response) {
  Status ok = ensureOK(response);
  // Success and every other failure pass through as ensureOK gave them, so a 401 or 403 still
  // wraps ErrSyncKeyRejected.
  if (ok || (response.status != 404 && response.status != 405 &&
             response.status != 501)) {
    return ok;
  }
  // ensureOK's text is kept behind the sentinel's, but the wrapped error is ErrNotTaken, so
  // callers can test for it without reading the text. A 404 with the message "no route" reads "the
  // cloud service does not take this request: cloud returned 404: no route".
  return Error::Wrapped(
      fmt::format("{}: {}", ErrNotTaken.text, std::move(ok).error().text()),
      Error(ErrNotTaken));
}

// "sync/vouchers/<view>?from=..&to=..".
std::string SpanPath(std::string_view view, std::string_view from,
                     std::string_view to) {
  // `from` and `to` go into the query unescaped, so they must be plain dates: "days", "2024-04-01"
  // and "2024-04-30" give "sync/vouchers/days?from=2024-04-01&to=2024-04-30".
  return fmt::format("sync/vouchers/{}?from={}&to={}", view, from, to);
}

}  // namespace

std::string hash40(std::string_view text) { return Hash40Of({text}); }

std::string IdempotencyKeyForEncoded(std::string_view entity,
                                     std::string_view company, int64_t chunk,
                                     std::string_view items_json) {
  // format_int keeps the digits in its own buffer, and the view below points into it, so it has to
  // be a named local that lives until the hash is done.
  const auto chunk_text = fmt::format_int(chunk);
  // Entity "ledgers", company "c1", chunk 0 and an empty list hash "ledgers|c1|0|[]". The
  // separators keep the number apart from what follows: chunk 1 with text "2" gives "1|2", chunk
  // 12 with no text gives "12|".
  return Hash40Of({entity, "|", company, "|",
                   std::string_view(chunk_text.data(), chunk_text.size()), "|",
                   items_json});
}

// The typed overloads only choose T. KeyForItems sits in the unnamed namespace, so other source
// files can reach it only through them; a new item type needs its own overload here.
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const LedgerDTO> items) {
  return KeyForItems(entity, company, chunk, items);
}
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const GroupDTO> items) {
  return KeyForItems(entity, company, chunk, items);
}
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const StockItemDTO> items) {
  return KeyForItems(entity, company, chunk, items);
}
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const VoucherTypeDTO> items) {
  return KeyForItems(entity, company, chunk, items);
}
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const CostCentreDTO> items) {
  return KeyForItems(entity, company, chunk, items);
}
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const VoucherDTO> items) {
  return KeyForItems(entity, company, chunk, items);
}
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::span<const BillAllocationDTO> items) {
  return KeyForItems(entity, company, chunk, items);
}
std::string IdempotencyKeyForItems(std::string_view entity,
                                   std::string_view company, int64_t chunk,
                                   std::string_view text_item) {
  std::string json;
  // The text is hashed with its JSON quotes, so run7 goes in as "run7" in quotes. It starts with a
  // quote where a list starts with a bracket, so the two kinds of input stay distinct.
  AppendJsonString(json, text_item);
  return IdempotencyKeyForEncoded(entity, company, chunk, json);
}

std::string IdempotencyKeyFor(std::string_view a, std::string_view b,
                              std::string_view c, std::string_view d) {
  return Hash40Of({a, "|", b, "|", c, "|", d});
}

// Any 2xx status counts as success. For the rest, the error text carries the service's own message
// or, when the body yields none, the HTTP status line, so it does not end in nothing after the
// code.
Status ensureOK(const net::Response& response) {
  if (response.status >= 200 && response.status <= 299) return {};
  std::string msg = extractMessage(response.body);
  if (msg.empty()) msg = response.status_line;
  // These two statuses concern the key and not the data, so they wrap a sentinel that callers can
  // test for. Other statuses give a plain error with the code in its text.
  if (response.status == 401 || response.status == 403) {
    return Error::Wrapped(
        fmt::format("{}: cloud returned {}: {}", ErrSyncKeyRejected.text,
                    response.status, msg),
        Error(ErrSyncKeyRejected));
  }
  return Errorf("cloud returned {}: {}", response.status, msg);
}

Client::Client(std::shared_ptr<net::HttpClient> http, BaseURLSource base_url)
    : Client(std::move(http), std::move(base_url), Options{}) {}

Client::Client(std::shared_ptr<net::HttpClient> http, BaseURLSource base_url,
               Options options)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      options_(options) {}

std::string Client::baseURL() const { return WithTrailingSlash(base_url_()); }

net::Request Client::newRequest(std::string_view method, std::string_view path,
                                std::string_view sync_key,
                                std::string body) const {
  net::Request req;
  req.method = std::string(method);
  req.url = baseURL();
  // baseURL() already ends in "/", so `path` must start without one, as in "sync/cursors".
  req.url.append(path);
  req.headers.emplace_back("Content-Type", "application/json");
  // An empty key leaves the header out but does not stop the request. A method that must not send
  // without a key has to check for itself, as ReportEvent does.
  if (!sync_key.empty()) {
    req.headers.emplace_back("x-sync-key", std::string(sync_key));
  }
  req.body = std::move(body);
  return req;
}

// `body` arrives as a Result so that each upload can pass EncodeBatch's outcome straight in; an
// encoding error then returns before anything is sent. `item_count` travels beside it because the
// encoded text no longer shows how many items it holds.
Result<SyncBatchResult> Client::postBatch(const Context& ctx,
                                          std::string_view path,
                                          std::string_view sync_key,
                                          int64_t item_count,
                                          Result<std::string> body) const {
  if (!body) return std::move(body).error();
  net::Request req =
      newRequest("POST", path, sync_key, std::move(body).value());
  Result<net::Response> resp = http_->Do(ctx, req);
  if (!resp) {
    // Only `path` is passed for the two placeholders; the last one takes the text of the wrapped
    // error.
    return Wrapf(std::move(resp).error(), "failed to upload batch to {}: {}",
                 path);
  }
  if (Status ok = ensureOK(*resp); !ok) return std::move(ok).error();
  Result<SyncBatchResult> decoded = DecodeBatchResult(resp->body);
  if (!decoded) {
    // The batch was accepted; only its receipt is unreadable.
    SyncBatchResult r;
    // An error here would make an accepted batch look failed. With 200 items and a body of "OK",
    // the result has Received 200, the other counts 0 and an empty BatchID.
    r.Received = item_count;
    return r;
  }
  return decoded;
}

Result<SyncBatchResult> Client::UploadLedgers(const Context& ctx,
                                              std::string_view sync_key,
                                              const LedgersBatch& b) const {
  return postBatch(ctx, "sync/ledgers", sync_key,
                   static_cast<int64_t>(b.Items.size()), EncodeBatch(b));
}
Result<SyncBatchResult> Client::UploadGroups(const Context& ctx,
                                             std::string_view sync_key,
                                             const GroupsBatch& b) const {
  return postBatch(ctx, "sync/groups", sync_key,
                   static_cast<int64_t>(b.Items.size()), EncodeBatch(b));
}
Result<SyncBatchResult> Client::UploadStockItems(
    const Context& ctx, std::string_view sync_key,
    const StockItemsBatch& b) const {
  return postBatch(ctx, "sync/stock-items", sync_key,
                   static_cast<int64_t>(b.Items.size()), EncodeBatch(b));
}
Result<SyncBatchResult> Client::UploadVoucherTypes(
    const Context& ctx, std::string_view sync_key,
    const VoucherTypesBatch& b) const {
  return postBatch(ctx, "sync/voucher-types", sync_key,
                   static_cast<int64_t>(b.Items.size()), EncodeBatch(b));
}
Result<SyncBatchResult> Client::UploadCostCentres(
    const Context& ctx, std::string_view sync_key,
    const CostCentresBatch& b) const {
  return postBatch(ctx, "sync/cost-centres", sync_key,
                   static_cast<int64_t>(b.Items.size()), EncodeBatch(b));
}
Result<SyncBatchResult> Client::UploadVouchers(const Context& ctx,
                                               std::string_view sync_key,
                                               const VouchersBatch& b) const {
  return postBatch(ctx, "sync/vouchers", sync_key,
                   static_cast<int64_t>(b.Items.size()), EncodeBatch(b));
}
Result<SyncBatchResult> Client::UploadOutstanding(
    const Context& ctx, std::string_view sync_key,
    const OutstandingBatch& b) const {
  return postBatch(ctx, "sync/outstanding", sync_key,
                   static_cast<int64_t>(b.Items.size()), EncodeBatch(b));
}
Result<SyncBatchResult> Client::UploadFinancials(
    const Context& ctx, std::string_view sync_key,
    const FinancialsBatch& b) const {
  // This batch counts as a single record, so 1 is what Received shows when the receipt cannot be
  // read.
  return postBatch(ctx, "sync/financials", sync_key, 1, EncodeBatch(b));
}

Result<std::map<std::string, std::string>> Client::GetCursors(
    const Context& ctx, std::string_view sync_key) const {
  Result<net::Response> resp =
      http_->Do(ctx, newRequest("GET", "sync/cursors", sync_key, ""));
  if (!resp) {
    return Wrapf(std::move(resp).error(), "failed to read sync cursors: {}");
  }
  if (Status ok = ensureOK(*resp); !ok) return std::move(ok).error();
  Result<CursorsResponse> decoded = DecodeCursors(resp->body);
  if (!decoded) {
    return Wrapf(std::move(decoded).error(), "decoding cursors: {}");
  }
  std::map<std::string, std::string> out;
  for (CursorEntry& c : decoded->Cursors) {
    // An entity type missing from the map thus means that the service gave no usable cursor for
    // it; callers never see an empty id.
    if (c.EntityType.empty() || c.LastAlterID.empty()) continue;
    // Assignment lets the later of two entries win: "ledgers" with 10 and then with 25 leaves 25.
    // Only the id is moved out, as EntityType is still needed as the key.
    out[c.EntityType] = std::move(c.LastAlterID);
  }
  return out;
}

Result<std::string> Client::getTaken(const Context& ctx, std::string path,
                                     std::string_view sync_key,
                                     std::string_view what) const {
  Result<net::Response> resp =
      http_->Do(ctx, newRequest("GET", path, sync_key, ""));
  if (!resp) {
    return Wrapf(std::move(resp).error(), "failed to read {}: {}", what);
  }
  if (Status ok = ensureTaken(*resp); !ok) return std::move(ok).error();
  // The response ends with this call, so its body is moved out instead of copied.
  return std::move(resp->body);
}

// Defined here and not in the header, so it can be instantiated only in this file, and methods
// that call it must be defined here too. `what` names the data in both error texts: "voucher days"
// gives "failed to read voucher days: ..." and "decoding voucher days: ...".
template <typename T, typename ReadFields>
Result<T> Client::getList(const Context& ctx, std::string path,
                          std::string_view sync_key, std::string_view what,
                          std::string_view data_type,
                          ReadFields read_fields) const {
  Result<std::string> body = getTaken(ctx, std::move(path), sync_key, what);
  if (!body) return std::move(body).error();
  Result<T> list = DecodeEnvelope<T>(*body, data_type, read_fields);
  if (!list) return Wrapf(std::move(list).error(), "decoding {}: {}", what);
  return list;
}

Result<std::vector<VoucherDay>> Client::GetVoucherDays(
    const Context& ctx, std::string_view sync_key, std::string_view from,
    std::string_view to) const {
  return getList<std::vector<VoucherDay>>(ctx, SpanPath("days", from, to),
                                          sync_key, "voucher days",
                                          "VoucherDays", ReadVoucherDaysFields);
}

Result<std::vector<HeldVoucher>> Client::GetVoucherKeys(
    const Context& ctx, std::string_view sync_key, std::string_view from,
    std::string_view to) const {
  return getList<std::vector<HeldVoucher>>(
      ctx, SpanPath("keys", from, to), sync_key, "voucher keys", "VoucherKeys",
      ReadVoucherKeysFields);
}

Result<std::vector<std::string>> Client::GetMasterKeys(
    const Context& ctx, std::string_view sync_key,
    std::string_view entity) const {
  // The formatted "<entity> keys" text is a temporary that lives until this whole expression ends.
  // getList may use its view during the call but must not keep it.
  return getList<std::vector<std::string>>(
      ctx, fmt::format("sync/masters/keys?entityType={}", entity), sync_key,
      fmt::format("{} keys", entity), "MasterKeys", ReadMasterKeysFields);
}

Result<std::vector<VoucherMonth>> Client::GetVoucherMonths(
    const Context& ctx, std::string_view sync_key, std::string_view from,
    std::string_view to) const {
  return getList<std::vector<VoucherMonth>>(
      ctx, SpanPath("months", from, to), sync_key, "voucher months",
      "VoucherMonths", ReadVoucherMonthsFields);
}

Result<DeletionResult> Client::DeleteRecords(const Context& ctx,
                                             std::string_view sync_key,
                                             const DeletionBatch& batch) const {
  std::string body;
  // The writer appends to `body` through the pointer, so `body` may be moved into the request only
  // after EndObject. Two GUIDs give
  // {"idempotencyKey":"k","entityType":"ledgers","tallyGuids":["g1","g2"]}; with none, the list is
  // written as [].
  JsonWriter w(&body);
  w.BeginObject();
  w.Field("idempotencyKey", batch.IdempotencyKey);
  w.Field("entityType", batch.EntityType);
  w.Key("tallyGuids");
  w.BeginArray();
  for (const std::string& guid : batch.TallyGUIDs) w.String(guid);
  w.EndArray();
  w.EndObject();
  Result<net::Response> resp = http_->Do(
      ctx, newRequest("POST", "sync/deletions", sync_key, std::move(body)));
  if (!resp) {
    return Wrapf(std::move(resp).error(), "failed to delete {}: {}",
                 batch.EntityType);
  }
  if (Status ok = ensureTaken(*resp); !ok) return std::move(ok).error();
  Result<DeletionResult> r = DecodeEnvelope<DeletionResult>(
      resp->body, "DeletionResult", ReadDeletionFields);
  // Unlike postBatch, an unreadable receipt is an error here, although the service has answered
  // with success. Sending the same batch again under its key changes nothing, so a caller may
  // repeat it.
  if (!r) {
    return Wrapf(std::move(r).error(), "decoding deletion result: {}");
  }
  return r;
}

Status Client::ReportEvent(const Context& ctx, std::string_view sync_key,
                           std::string_view event, std::string_view message,
                           std::string_view dedupe_key) const {
  if (sync_key.empty()) {
    return Error("no sync key: company is not provisioned");
  }
  Result<std::string> body = EncodeEvent(ConnectorEvent{
      std::string(event), std::string(message), std::string(dedupe_key)});
  if (!body) return std::move(body).error();
  // The new context derives from the caller's, so whichever ends first stops the request: the
  // caller's own cancellation or event_timeout.
  auto [event_ctx, cancel] = WithTimeout(ctx, options_.event_timeout);
  Result<net::Response> resp = http_->Do(
      event_ctx,
      newRequest("POST", "sync/events", sync_key, std::move(body).value()));
  // Called before the result is looked at, so the timeout's resources are released on both the
  // failing and the successful path. A return added between WithTimeout and this line would skip
  // it.
  cancel();
  if (!resp) {
    return Wrapf(std::move(resp).error(), "could not report {}: {}", event);
  }
  // ensureOK and not ensureTaken, so a 404 is an ordinary error here and does not wrap
  // ErrNotTaken. The body of a success is not read.
  return ensureOK(*resp);
}

std::unique_ptr<net::HttpClient> NewSyncHTTPClient() {
  net::ClientOptions opts = net::DefaultTransportOptions();
  // Set on a copy of the default options, so other clients keep theirs. ReportEvent's default of
  // 15 s runs out before this limit.
  opts.overall_timeout = std::chrono::seconds(60);
  return net::NewHttpClient(opts);
}

}  // namespace korvane::cloud
