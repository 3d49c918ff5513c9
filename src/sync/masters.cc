// The masters stage of a company run: read the five kinds of masters from
// Tally, upload them in chunks, remove from the cloud those Tally no longer
// holds, and keep the lookups for hours.

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/gofmt.h"
#include "core/log.h"
#include "sync/engine.h"

namespace korvane::sync {
namespace {

// Maps every record of `in` with `to_dto`, sized up front.
template <typename In, typename Fn>
auto MapAll(const std::vector<In>& in, Fn to_dto) {
  // The element type comes from a call inside decltype, which is not evaluated, so an empty `in`
  // is fine and gives an empty vector.
  std::vector<decltype(to_dto(in.front()))> out;
  out.reserve(in.size());
  for (const In& record : in) out.push_back(to_dto(record));
  return out;
}

// Empty GUIDs are copied too, so the result has one entry per master and is empty only when
// nothing was read; reconcileMasters relies on that to tell an empty answer.
template <typename Master>
std::vector<std::string> GUIDsOf(const std::vector<Master>& masters) {
  std::vector<std::string> out;
  out.reserve(masters.size());
  for (const Master& m : masters) out.push_back(m.GUID);
  return out;
}

// The batch type that an upload operation of the sync client takes.
template <typename Method>
struct ArgOf;
// Matches a pointer to a const member of the client with exactly this signature, which lets
// `upload` work out the batch type from the operation it is given.
template <typename Batch>
struct ArgOf<Result<cloud::SyncBatchResult> (cloud::Client::*)(
    const Context&, std::string_view, const Batch&) const> {
  using type = Batch;
};

}  // namespace

// Reads everything before the first upload, so a failed read of ledgers, stock items or voucher
// types returns an error with nothing sent. Groups and cost centres are optional: their failure is
// logged and the run goes on without them. Groups come first because the resolver built from them
// classifies the ledgers.
Result<Engine::MastersRead> Engine::fetchAndUploadMasters(
    const Context& ctx, CompanyReport& report, int64_t pause_ms,
    const PhaseFn& phase, const config::CompanySyncConfig& company) {
  const std::string& name = company.TallyCompanyName;
  const std::string& key = company.SyncAPIKey;

  throttle(ctx, pause_ms);
  std::vector<tally::Group> groups;
  // Tells a failed read from an empty answer, as both leave `groups` empty. It becomes the `whole`
  // flag of the reconciliation, and a kind that was not read whole is never compared for
  // deletions.
  bool groups_read = false;
  if (auto g = tally_.GetGroups(ctx, name); g) {
    groups = std::move(g).value();
    groups_read = true;
  } else {
    Logf(
        "sync: group tree unavailable for {} ({}) — classifying ledgers by "
        "group name only, which cannot see nested groups",
        Quote(name), g.error());
  }
  MastersRead out;
  out.resolver = NewGroupResolver(groups);
  if (!out.resolver.Known()) {
    Logf(
        "sync: {} returned no account groups — ledger classification will "
        "fall back to name rules",
        Quote(name));
  }

  // This is the chunk size for reading from Tally; the uploads below are cut by
  // options_.master_chunk instead.
  const int64_t chunk = store_.Current().MasterChunkSize;
  throttle(ctx, pause_ms);
  auto ledgers = tally_.GetLedgersChunked(ctx, name, chunk);
  if (!ledgers) return Wrapf(std::move(ledgers).error(), "fetch ledgers: {}");
  out.ledgers = std::move(ledgers).value();

  throttle(ctx, pause_ms);
  auto items = tally_.GetStockItemsChunked(ctx, name, chunk);
  if (!items) return Wrapf(std::move(items).error(), "fetch stock items: {}");

  throttle(ctx, pause_ms);
  auto types = tally_.GetVoucherTypes(ctx, name);
  if (!types) {
    return Wrapf(std::move(types).error(), "fetch voucher types: {}");
  }

  throttle(ctx, pause_ms);
  std::vector<tally::CostCentre> centres;
  bool centres_read = false;
  if (auto c = tally_.GetCostCentres(ctx, name); c) {
    centres = std::move(c).value();
    centres_read = true;
  } else {
    Logf("sync: cost centres skipped for {}: {}", Quote(name), c.error());
  }

  // The mapper needs all three required lists, so it can be built only after the last of them has
  // been read.
  out.mapper = NewMapper(out.ledgers, *items, *types);
  // The total also counts cost centres, which the text does not name, and leaves groups out: 10
  // ledgers, 5 items, 3 types and 2 centres give 20.
  status_.SetProgress(
      name,
      fmt::format("found {} ledgers, {} items, {} types", out.ledgers.size(),
                  items->size(), types->size()),
      0,
      static_cast<int64_t>(out.ledgers.size() + items->size() + types->size() +
                           centres.size()));

  // Each entity in turn: map, show, upload with the client's operation for
  // its batch, count.
  auto upload = [&](std::string_view entity, std::string phase_text,
                    const auto& records, auto method,
                    int64_t& count) -> korvane::Status {
    using Batch = std::remove_cvref_t<typename ArgOf<decltype(method)>::type>;
    auto send = [this, method](const Context& c, std::string_view k,
                               const Batch& b) {
      return (cloud_.*method)(c, k, b);
    };
    ProgressFn progress =
        phase(std::move(phase_text), static_cast<int64_t>(records.size()));
    PushResult r = pushChunked(ctx, entity, name, key, std::span(records),
                               options_.master_chunk, &report, progress,
                               MastersBatchBuilder<Batch>{}, send);
    // Stored before the error is looked at, so an upload that fails part way still reports the
    // records that were taken.
    count = r.upserted;
    if (r.error) return *r.error;
    return OkStatus();
  };
  // Points into `out`, so it is good only within this call. The mapping lambdas that use it finish
  // before their upload starts.
  const GroupResolver* resolver = &out.resolver;

  // From here each step runs only if the one before succeeded, so the first failure skips the
  // remaining kinds.
  korvane::Status s = upload(
      "ledgers", "uploading ledgers",
      MapAll(out.ledgers,
             [&](const tally::Ledger& l) { return LedgerToDTO(resolver, l); }),
      &cloud::Client::UploadLedgers, report.Ledgers);
  if (s) {
    s = upload("stock-items", "uploading stock items",
               MapAll(*items, StockItemToDTO), &cloud::Client::UploadStockItems,
               report.StockItems);
  }
  if (s) {
    s = upload("voucher-types", "uploading voucher types",
               MapAll(*types, VoucherTypeToDTO),
               &cloud::Client::UploadVoucherTypes, report.VoucherTypes);
  }
  if (s && !groups.empty()) {
    s = upload(
        "groups", "uploading account groups",
        MapAll(groups,
               [&](const tally::Group& g) { return GroupToDTO(g, resolver); }),
        &cloud::Client::UploadGroups, report.Groups);
  }
  if (s && !centres.empty()) {
    s = upload("cost-centres", "uploading cost centres",
               MapAll(centres, CostCentreToDTO),
               &cloud::Client::UploadCostCentres, report.CostCentres);
  }
  // Leaving here on a failed upload also skips the reconciliation, so such a run deletes no
  // masters from the cloud.
  if (!s) return std::move(s).error();

  // Every kind is uploaded: what the cloud holds beyond it is gone from
  // Tally.
  reconcileMasters(ctx, company, report,
                   {{"ledgers", GUIDsOf(out.ledgers), true},
                    {"stock-items", GUIDsOf(*items), true},
                    {"voucher-types", GUIDsOf(*types), true},
                    {"groups", GUIDsOf(groups), groups_read},
                    {"cost-centres", GUIDsOf(centres), centres_read}});
  return out;
}

// Null tells the caller to read the masters anew: on a full run, without an entry, or when the
// entry is too old. The shared pointer keeps a returned entry alive even if storeMasters replaces
// it meanwhile.
std::shared_ptr<const CachedMasters> Engine::cachedMasters(
    const std::string& key, bool full) {
  if (full) return nullptr;
  std::shared_ptr<const CachedMasters> entry;
  {
    std::lock_guard lock(mastersMu_);
    auto it = mastersCache_.find(key);
    if (it == mastersCache_.end()) return nullptr;
    entry = it->second;
  }
  // A stamp in the future (the clock was moved back) counts as due.
  const auto age = Age(options_.now(), entry->fetchedAt);
  // The limit itself is already too old: an entry aged exactly masters_max_age is not returned.
  if (age >= options_.masters_max_age || age.count() < 0) return nullptr;
  return entry;
}

// The entry is filled before the lock is taken and handed out as const. Replacing a key swaps only
// the pointer in the map, so a run still using the older entry is not disturbed.
std::shared_ptr<const CachedMasters> Engine::storeMasters(
    const std::string& key, MastersRead masters) {
  auto entry = std::make_shared<CachedMasters>();
  entry->fetchedAt = options_.now();
  entry->mapper = std::move(masters.mapper);
  entry->resolver = std::move(masters.resolver);
  entry->ledgers = std::move(masters.ledgers);
  std::lock_guard lock(mastersMu_);
  mastersCache_[key] = entry;
  return entry;
}

}  // namespace korvane::sync
