/*
 * Reads companies and masters by sending a request through the Client and handing the answer text
 * to the matching parser. The plain getters do this once through Fetch. The chunked getters go
 * through FetchChunked, which first learns the AlterIDs in use from alterIDPass, plans ranges over
 * them and then fetches range by range in sequence. Errors travel back as Result values, and a
 * failed read yields no partial list.
 */
#include "tally/gateway.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "tally/requests.h"

namespace korvane::tally {
namespace {

// Takes the answer by value, so that Fetch can move a large text into the parser instead of
// copying it.
template <typename T>
using Parser = Result<std::vector<T>> (*)(std::string);

// A send error is returned before the parser runs, so parse only ever sees an answer that arrived.
template <typename T>
Result<std::vector<T>> Fetch(Client& client, const Context& ctx,
                             const std::string& request, Parser<T> parse) {
  Result<std::string> answer = client.Send(ctx, request);
  if (!answer) return std::move(answer).error();
  return parse(std::move(answer).value());
}

// Holds a reference, so the collection must outlive it. The constants below are constexpr, which
// works only because they refer to objects with static storage.
struct ChunkedKind {
  const MasterCollection& masters;
  std::string_view element;  // The element the AlterID pass lists.
};

// The pass and the range requests must name the same collection and company, or the planned ranges
// would not fit the masters they select. Results are gathered in plan order and returned only once
// the last chunk has succeeded. This is a free function, so it reaches the gateway through its
// public client() and alterIDPass().
template <typename T>
Result<std::vector<T>> FetchChunked(Gateway& gw, const Context& ctx,
                                    std::string_view company,
                                    int64_t chunk_size, const ChunkedKind& k,
                                    Parser<T> parse) {
  auto whole = [&] {
    return Fetch<T>(gw.client(), ctx, MastersRequest(k.masters, company),
                    parse);
  };
  if (chunk_size <= 0) return whole();
  Result<AlterIDPassResult> pass =
      gw.alterIDPass(ctx, MasterAlterIDsRequest(k.masters, company), k.element);
  // The error of the pass is not reported: the caller sees only the outcome of the single request
  // that replaces it.
  if (!pass) return whole();
  std::vector<T> out;
  std::unordered_set<std::string> seen;
  for (const AlterIDChunk& chunk : PlanAlterIDChunks(pass->ids, chunk_size)) {
    Result<std::vector<T>> part = Fetch<T>(
        gw.client(), ctx,
        MastersInRangeRequest(k.masters, company, chunk.Lo, chunk.Hi), parse);
    if (!part) return std::move(part).error();
    // The GUID identifies a master here, because its AlterID and name may change between requests.
    // The first copy wins, even if a later chunk brings a newer one. insert copies the GUID before
    // the master is moved into the result.
    for (T& m : *part) {
      // A master altered between two chunk requests can show up in both.
      if (seen.insert(m.GUID).second) out.push_back(std::move(m));
    }
  }
  return out;
}

constexpr ChunkedKind kLedgerKind{kLedgerMasters, "LEDGER"};
constexpr ChunkedKind kStockKind{kStockItemMasters, "STOCKITEM"};

}  // namespace

bool Gateway::Reachable(const Context& ctx) {
  // The limit is the one given to the constructor, 20 seconds by default. It applies to a derived
  // context, and cancel runs whether or not the probe succeeded.
  auto [bounded, cancel] = WithTimeout(ctx, reachable_timeout_);
  const bool ok = client_.IsReachable(bounded);
  cancel();
  return ok;
}

Result<std::vector<Company>> Gateway::GetCompanies(const Context& ctx) {
  return Fetch<Company>(client_, ctx, CompaniesRequest(), &ParseCompanies);
}

Result<std::vector<Ledger>> Gateway::GetLedgers(const Context& ctx,
                                                std::string_view company) {
  return Fetch<Ledger>(client_, ctx, MastersRequest(kLedgerMasters, company),
                       &ParseLedgers);
}

Result<std::vector<Group>> Gateway::GetGroups(const Context& ctx,
                                              std::string_view company) {
  return Fetch<Group>(client_, ctx, MastersRequest(kGroupMasters, company),
                      &ParseGroups);
}

Result<std::vector<StockItem>> Gateway::GetStockItems(
    const Context& ctx, std::string_view company) {
  return Fetch<StockItem>(client_, ctx,
                          MastersRequest(kStockItemMasters, company),
                          &ParseStockItems);
}

Result<std::vector<VoucherType>> Gateway::GetVoucherTypes(
    const Context& ctx, std::string_view company) {
  return Fetch<VoucherType>(client_, ctx,
                            MastersRequest(kVoucherTypeMasters, company),
                            &ParseVoucherTypes);
}

Result<std::vector<CostCentre>> Gateway::GetCostCentres(
    const Context& ctx, std::string_view company) {
  return Fetch<CostCentre>(client_, ctx,
                           MastersRequest(kCostCentreMasters, company),
                           &ParseCostCentres);
}

Result<std::vector<Ledger>> Gateway::GetLedgersChunked(const Context& ctx,
                                                       std::string_view company,
                                                       int64_t chunk_size) {
  return FetchChunked<Ledger>(*this, ctx, company, chunk_size, kLedgerKind,
                              &ParseLedgers);
}

Result<std::vector<StockItem>> Gateway::GetStockItemsChunked(
    const Context& ctx, std::string_view company, int64_t chunk_size) {
  return FetchChunked<StockItem>(*this, ctx, company, chunk_size, kStockKind,
                                 &ParseStockItems);
}

// Kept apart from Fetch because its parser also needs the element name and returns one
// AlterIDPassResult, not a vector.
Result<AlterIDPassResult> Gateway::alterIDPass(const Context& ctx,
                                               std::string_view request,
                                               std::string_view element) {
  Result<std::string> answer = client_.Send(ctx, request);
  if (!answer) return std::move(answer).error();
  return ParseAlterIDPass(std::move(answer).value(), element);
}

}  // namespace korvane::tally
