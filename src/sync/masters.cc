// The masters stage of a company run: read the five kinds of masters from
// Tally, upload them in chunks, and keep the lookups for hours.

#include <chrono>
#include <string>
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
  std::vector<decltype(to_dto(in.front()))> out;
  out.reserve(in.size());
  for (const In& record : in) out.push_back(to_dto(record));
  return out;
}

}  // namespace

Result<Engine::MastersRead> Engine::fetchAndUploadMasters(
    const Context& ctx, CompanyReport& report, int64_t pause_ms,
    const PhaseFn& phase, const config::CompanySyncConfig& company) {
  const std::string& name = company.TallyCompanyName;
  const std::string& key = company.SyncAPIKey;

  throttle(ctx, pause_ms);
  std::vector<tally::Group> groups;
  if (auto g = tally_.GetGroups(ctx, name); g) {
    groups = std::move(g).value();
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
  if (auto c = tally_.GetCostCentres(ctx, name); c) {
    centres = std::move(c).value();
  } else {
    Logf("sync: cost centres skipped for {}: {}", Quote(name), c.error());
  }

  out.mapper = NewMapper(out.ledgers, *items, *types);
  status_.SetProgress(
      name,
      fmt::format("found {} ledgers, {} items, {} types", out.ledgers.size(),
                  items->size(), types->size()),
      0,
      static_cast<int64_t>(out.ledgers.size() + items->size() + types->size() +
                           centres.size()));

  // Each entity in turn: map, show, upload, count.
  auto upload = [&](std::string_view entity, std::string phase_text,
                    const auto& records, auto build, auto send,
                    int64_t& count) -> korvane::Status {
    ProgressFn progress =
        phase(std::move(phase_text), static_cast<int64_t>(records.size()));
    PushResult r =
        pushChunked(ctx, entity, name, key, std::span(records),
                    options_.master_chunk, &report, progress, build, send);
    count = r.upserted;
    if (r.error) return *r.error;
    return OkStatus();
  };
  const cloud::Client& cloud = cloud_;
  const GroupResolver* resolver = &out.resolver;

  auto ledger_dtos = MapAll(out.ledgers, [&](const tally::Ledger& l) {
    return LedgerToDTO(resolver, l);
  });
  if (auto s = upload(
          "ledgers", "uploading ledgers", ledger_dtos,
          MastersBatchBuilder<cloud::LedgersBatch>{},
          [&](const Context& c, std::string_view k,
              const cloud::LedgersBatch& b) {
            return cloud.UploadLedgers(c, k, b);
          },
          report.Ledgers);
      !s) {
    return std::move(s).error();
  }
  ledger_dtos = {};

  if (auto s = upload(
          "stock-items", "uploading stock items",
          MapAll(*items, StockItemToDTO),
          MastersBatchBuilder<cloud::StockItemsBatch>{},
          [&](const Context& c, std::string_view k,
              const cloud::StockItemsBatch& b) {
            return cloud.UploadStockItems(c, k, b);
          },
          report.StockItems);
      !s) {
    return std::move(s).error();
  }

  if (auto s = upload(
          "voucher-types", "uploading voucher types",
          MapAll(*types, VoucherTypeToDTO),
          MastersBatchBuilder<cloud::VoucherTypesBatch>{},
          [&](const Context& c, std::string_view k,
              const cloud::VoucherTypesBatch& b) {
            return cloud.UploadVoucherTypes(c, k, b);
          },
          report.VoucherTypes);
      !s) {
    return std::move(s).error();
  }

  if (!groups.empty()) {
    auto group_dtos = MapAll(
        groups, [&](const tally::Group& g) { return GroupToDTO(g, resolver); });
    if (auto s = upload(
            "groups", "uploading account groups", group_dtos,
            MastersBatchBuilder<cloud::GroupsBatch>{},
            [&](const Context& c, std::string_view k,
                const cloud::GroupsBatch& b) {
              return cloud.UploadGroups(c, k, b);
            },
            report.Groups);
        !s) {
      return std::move(s).error();
    }
  }

  if (!centres.empty()) {
    if (auto s = upload(
            "cost-centres", "uploading cost centres",
            MapAll(centres, CostCentreToDTO),
            MastersBatchBuilder<cloud::CostCentresBatch>{},
            [&](const Context& c, std::string_view k,
                const cloud::CostCentresBatch& b) {
              return cloud.UploadCostCentres(c, k, b);
            },
            report.CostCentres);
        !s) {
      return std::move(s).error();
    }
  }
  return out;
}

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
  if (Age(options_.now(), entry->fetchedAt) >= options_.masters_max_age) {
    return nullptr;
  }
  return entry;
}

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
