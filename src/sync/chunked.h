// The two mechanisms every upload of the sync engine shares: records go up
// in chunks whose idempotency keys come from their content and position,
// and requests to Tally are spaced by a pause so that the user's own work
// in Tally keeps its share of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/sync_client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "sync/status.h"

namespace korvane::sync {

// Called with (records done, records in all) after each chunk.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// What a chunked upload achieved: the records the cloud upserted, also when
// a later chunk failed, and the failure.
struct PushResult {
  int64_t upserted = 0;
  std::optional<Error> error;
};

// At most this many of the cloud's failure texts are kept per company run.
inline constexpr size_t kMaxFailureSamples = 10;

// Adds a chunk's failures to the report: the count, and the texts until
// the report holds kMaxFailureSamples.
void RecordFailures(CompanyReport& report,
                    const cloud::SyncBatchResult& result);

// Uploads one chunk, number `index` of its entity: checks the context
// (its error is given unchanged), keys the chunk with
// IdempotencyKeyForItems(entity, company, index, chunk), builds the batch
// with `build(chunk, key)` and sends it with `upload(ctx, sync_key, batch)`.
// A failed upload gives "upload %s chunk %d: %w". Failures the cloud
// reports for single records are counted into `report` (may be null).
template <typename Record, typename Build, typename Upload>
Result<cloud::SyncBatchResult> pushChunk(
    const Context& ctx, std::string_view entity, std::string_view company,
    std::string_view sync_key, std::span<const Record> chunk, int64_t index,
    CompanyReport* report, Build& build, Upload& upload) {
  if (auto err = ctx.Err()) return *err;
  std::string key =
      cloud::IdempotencyKeyForItems(entity, company, index, chunk);
  auto result = upload(ctx, sync_key, build(chunk, std::move(key)));
  if (!result) {
    return Wrapf(std::move(result).error(), "upload {} chunk {}: {}", entity,
                 index);
  }
  if (report != nullptr) RecordFailures(*report, *result);
  return result;
}

// Uploads `records` in chunks of `chunk_size`, in order, stopping at the
// first failure. An empty list sends nothing. `progress` (may be empty)
// gets (end of the chunk, records in all) after each chunk. Repeating an
// unchanged upload repeats its keys, so the cloud recognises it.
template <typename Record, typename Build, typename Upload>
PushResult pushChunked(const Context& ctx, std::string_view entity,
                       std::string_view company, std::string_view sync_key,
                       std::span<const Record> records, size_t chunk_size,
                       CompanyReport* report, const ProgressFn& progress,
                       Build build, Upload upload) {
  PushResult out;
  chunk_size = std::max<size_t>(chunk_size, 1);
  int64_t index = 0;
  for (size_t start = 0; start < records.size(); start += chunk_size, ++index) {
    const size_t end = std::min(start + chunk_size, records.size());
    auto result = pushChunk(ctx, entity, company, sync_key,
                            records.subspan(start, end - start), index, report,
                            build, upload);
    if (!result) {
      out.error = std::move(result).error();
      return out;
    }
    if (progress) {
      progress(static_cast<int64_t>(end), static_cast<int64_t>(records.size()));
    }
    out.upserted += result->Upserted;
  }
  return out;
}

// The batch builder of the masters: the key and the slice, no cursor.
template <typename Batch>
struct MastersBatchBuilder {
  template <typename Record>
  Batch operator()(std::span<const Record> chunk, std::string key) const {
    Batch b;
    b.IdempotencyKey = std::move(key);
    b.Items.assign(chunk.begin(), chunk.end());
    return b;
  }
};

// Waits `ms` milliseconds or until the context ends; below 1 ms it does
// nothing. An ended context is not reported: the next request fails with
// it.
void throttle(const Context& ctx, int64_t ms);

}  // namespace korvane::sync
