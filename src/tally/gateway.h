// The face of the Tally subsystem: reads of companies and masters over the
// Client. Later work adds vouchers, bills, reports and identity here.
// Thread-safe as far as its Client is; it holds no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "tally/client.h"
#include "tally/masters.h"
#include "tally/vouchers.h"
#include "tally/windowed.h"

namespace korvane::tally {

class Gateway {
 public:
  // `client` must outlive the gateway.
  explicit Gateway(
      Client& client,
      std::chrono::milliseconds reachable_timeout = std::chrono::seconds(20),
      WindowTimings window_timings = {})
      : client_(client),
        reachable_timeout_(reachable_timeout),
        window_timings_(std::move(window_timings)) {}

  Client& client() const { return client_; }
  // The diagnostic folder that failed voucher requests are dumped into
  // (empty: none).
  const std::filesystem::path& failDumpDir() const {
    return window_timings_.dump_dir;
  }

  // Whether Tally answers the company-list request within 20 s.
  bool Reachable(const Context& ctx);

  // One request each. Errors are the client's send failures, the XML
  // reader's, or a refusal by Tally ("tally refused the request: %s").
  Result<std::vector<Company>> GetCompanies(const Context& ctx);
  Result<std::vector<Ledger>> GetLedgers(const Context& ctx,
                                         std::string_view company);
  Result<std::vector<Group>> GetGroups(const Context& ctx,
                                       std::string_view company);
  Result<std::vector<StockItem>> GetStockItems(const Context& ctx,
                                               std::string_view company);
  Result<std::vector<VoucherType>> GetVoucherTypes(const Context& ctx,
                                                   std::string_view company);
  Result<std::vector<CostCentre>> GetCostCentres(const Context& ctx,
                                                 std::string_view company);

  // Reads in AlterID chunks of about chunk_size masters (one request when
  // chunk_size < 1, or when the AlterID pass fails). The first failing
  // chunk fails the whole read; a master seen in an earlier chunk is not
  // repeated.
  Result<std::vector<Ledger>> GetLedgersChunked(const Context& ctx,
                                                std::string_view company,
                                                int64_t chunk_size);
  Result<std::vector<StockItem>> GetStockItemsChunked(const Context& ctx,
                                                      std::string_view company,
                                                      int64_t chunk_size);

  // Sends an AlterID-pass request and reads the AlterIDs of the elements
  // named `element`.
  Result<AlterIDPassResult> alterIDPass(const Context& ctx,
                                        std::string_view request,
                                        std::string_view element);

  // The dates and AlterIDs of the window's vouchers, streamed (no retry).
  Result<KeyPass> voucherKeys(const Context& ctx, std::string_view company,
                              const Time& from, const Time& to) {
    return tally::voucherKeys(ctx, client_, company, from, to, window_timings_);
  }
  // Every voucher of the window in requests Tally can answer, with the
  // ranges that had to be skipped (see windowed.h).
  Result<WindowedVouchers> GetVouchersWindowed(
      const Context& ctx, std::string_view company, const Time& from,
      int64_t chunk_size, const Time& to,
      const std::function<void(int, int)>& progress = nullptr) {
    return tally::GetVouchersWindowed(ctx, client_, company, from, chunk_size,
                                      to, progress, window_timings_);
  }
  // The same, handing each batch to `sink` instead of holding the window.
  Result<WindowedVouchers> StreamVouchersWindowed(
      const Context& ctx, std::string_view company, const Time& from,
      int64_t chunk_size, const Time& to,
      const std::function<void(int, int)>& progress, const VoucherSink& sink) {
    return tally::StreamVouchersWindowed(ctx, client_, company, from,
                                         chunk_size, to, progress, sink,
                                         window_timings_);
  }
  // Vouchers of the window above AlterID `since` in one request, handed to
  // `sink` as they are read (see windowed.h).
  Result<int64_t> StreamVouchersSince(
      const Context& ctx, std::string_view company, const Time& from,
      int64_t since, const Time& to,
      const std::function<Status(std::vector<Voucher>, int64_t bytes_read)>&
          sink) {
    return tally::StreamVouchersSince(ctx, client_, company, from, since, to,
                                      sink);
  }
  // Vouchers of the window above AlterID `since`, with the client's retries.
  Result<std::vector<Voucher>> GetVouchersSince(const Context& ctx,
                                                std::string_view company,
                                                const Time& from, int64_t since,
                                                const Time& to) {
    return tally::GetVouchersSince(ctx, client_, company, from, since, to);
  }

 private:
  Client& client_;
  const std::chrono::milliseconds reachable_timeout_;
  const WindowTimings window_timings_;
};

}  // namespace korvane::tally
