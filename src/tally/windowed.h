// Reading every voucher of a company's date window in requests Tally can
// answer: a key pass plans batches; a request that times out or loses its
// connection is halved (by dates, then by AlterIDs) and retried after a
// pause; a range that still fails is skipped and reported, not fatal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "tally/client.h"
#include "tally/keypass.h"
#include "tally/vouchers.h"

namespace korvane::tally {

// A range given up after halving failed.
struct SkippedRange {
  int64_t Lo = 0;  // AlterID bounds; 0 means no bound.
  int64_t Hi = 0;
  int64_t Count = 0;  // Vouchers expected in it.
  std::string Reason;
  // The days it spans, both ends inclusive (midnight UTC).
  Time From;
  Time To;

  // "AlterID 5-9 (3 voucher(s)): <reason>".
  std::string String() const;
  friend bool operator==(const SkippedRange&, const SkippedRange&) = default;
};

// Budgets, pauses and places; tests shrink them.
struct WindowTimings {
  std::chrono::milliseconds cold_per_voucher{36};
  std::chrono::milliseconds cold_min = std::chrono::seconds(90);
  std::chrono::milliseconds warm_min = std::chrono::seconds(15);
  std::chrono::milliseconds max = std::chrono::seconds(600);
  int warm_factor = 10;
  std::chrono::milliseconds split_pause = std::chrono::seconds(5);
  std::chrono::milliseconds key_pass_limit = std::chrono::minutes(10);
  int max_depth = 20;
  // The diagnostic folder, where failed requests are dumped; empty: no
  // dumps.
  std::filesystem::path dump_dir;
};

struct KeyPass {
  VoucherKeys keys;
  int64_t vouchers_seen = 0;
};

struct WindowedVouchers {
  std::vector<Voucher> vouchers;  // Empty when streamed.
  std::vector<SkippedRange> skipped;
  // The largest AlterID the key pass saw (0: none). Anything altered while
  // the window was fetched has a larger one, so a cursor kept at or below
  // it never passes over such a voucher.
  int64_t max_alter_id = 0;
  // Planned vouchers that did not come back, besides those skipped (a
  // voucher deleted during the fetch, or left out of Tally's answer).
  int64_t missing = 0;
  // When some are missing, the smallest AlterID among the planned keys
  // that no voucher came back with (0 otherwise): a cursor kept below it
  // asks for them again.
  int64_t lowest_missing = 0;
};

// The key pass over a window: one streamed request, no retry. Errors are
// the client's; a refusal by Tally (kTallyRefused, "tally refused the
// request: %s"); or "reading the voucher key pass: %w" when the answer
// breaks off after it started, ends without its closing </ENVELOPE> (of
// kind net::kConnectionLost) or its keys do not fit in memory.
Result<KeyPass> voucherKeys(const Context& ctx, Client& client,
                            std::string_view company, const Time& from,
                            const Time& to, const WindowTimings& timings = {});

// Every voucher of the window, de-duplicated by GUID, in batch order, with
// the ranges that had to be skipped. progress (optional) gets (batches
// done, batches in all). Fatal errors: a failed key pass ("planning
// vouchers for %s..%s: %w"), vouchers without readable keys, an ended
// context, a failure not worth splitting, a parse failure, running out of
// memory. Shortfalls are logged as a WARNING and counted in `missing`.
Result<WindowedVouchers> GetVouchersWindowed(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t chunk_size, const Time& to,
    const std::function<void(int, int)>& progress = nullptr,
    const WindowTimings& timings = {});

// Where a streamed window stands when it hands over a batch.
struct WindowBatch {
  int index = 0;  // Of the batch, from 0.
  int total = 0;  // Batches planned.
  // The key pass's largest AlterID, known before the first batch.
  int64_t max_alter_id = 0;
  // Bytes of voucher answers read so far in the window.
  int64_t bytes_read = 0;
};

// Takes the vouchers of a batch as soon as they are read, a few hundred at
// a time: those not handed over before (by GUID), in the order Tally gave
// them. An error ends the window with that error.
using VoucherSink =
    std::function<Status(std::vector<Voucher> vouchers, const WindowBatch& at)>;

// GetVouchersWindowed without holding the window: every answer is read as
// it arrives and its vouchers go to `sink` and are not kept, so memory
// holds a few hundred vouchers, one piece of the answer, the key pass's
// keys and a few bytes per voucher (its GUID and AlterID). A request that
// fails part-way keeps what it handed over; its range is halved as any
// failed one and de-duplication drops the repeats. The result's `vouchers`
// stays empty. Errors: GetVouchersWindowed's, and the sink's.
Result<WindowedVouchers> StreamVouchersWindowed(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t chunk_size, const Time& to,
    const std::function<void(int, int)>& progress, const VoucherSink& sink,
    const WindowTimings& timings = {});

// Vouchers of the window above AlterID `since` (the whole window when
// since <= 0) in one request, with the client's retries while none of the
// answer has come, handed to `sink` in groups as they are read; the answer
// is never held whole. Gives the number handed over. Errors: the client's,
// the sink's, VoucherStream's (a cut-off answer reads "reading Tally
// response: %w", of kind net::kConnectionLost). Vouchers handed over
// before an error stay handed over.
// The sink also gets the bytes of the answer read so far.
Result<int64_t> StreamVouchersSince(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t since, const Time& to,
    const std::function<Status(std::vector<Voucher>, int64_t bytes_read)>&
        sink);

// The same, holding them.
Result<std::vector<Voucher>> GetVouchersSince(const Context& ctx,
                                              Client& client,
                                              std::string_view company,
                                              const Time& from, int64_t since,
                                              const Time& to);

}  // namespace korvane::tally
