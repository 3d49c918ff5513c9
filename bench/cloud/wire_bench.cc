// Wire encoding of voucher uploads: 100,000 vouchers of three ledger lines
// in batches of 1000, each batch with its idempotency key, against
// nlohmann-json building and dumping the same records (the anchor) in the
// same run. Prints MB/s of batch body for both and their ratio.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/sync_client.h"
#include "cloud/upload_records.h"

namespace {

using korvane::cloud::InventoryEntryDTO;
using korvane::cloud::VoucherDTO;
using korvane::cloud::VoucherEntryDTO;
using korvane::cloud::VouchersBatch;

// Must be a multiple of kBatch. The batches are counted by division, 100000 / 1000 = 100, and the
// passes step through the vouchers in full chunks, so a remainder would be missing from one pass
// and overrun in the others.
constexpr int kVouchers = 100000;
constexpr int kBatch = 1000;
constexpr int kRounds = 7;

// The multiplication is unsigned and wraps at 32 bits, which scatters the leading digits; as the
// multiplier is odd, different n still give different ones. The salt keeps ids of different kinds
// apart for the same n: Guid(1, 4) starts with 9e3779b1 and has 0004 in its fourth group.
std::string Guid(int n, int salt) {
  return fmt::format("{:08x}-4b1e-9c2d-{:04x}-6f7a8b9c0d1e-{:08x}",
                     n * 2654435761u, salt, n);
}

// Each field follows from the index alone, so runs encode the same records and their figures can
// be compared.
std::vector<VoucherDTO> MakeVouchers() {
  std::vector<VoucherDTO> out(kVouchers);
  for (int i = 0; i < kVouchers; ++i) {
    VoucherDTO& v = out[i];
    v.TallyGUID = Guid(i, 1);
    v.VoucherTypeGUID = Guid(i % 7, 2);
    v.VoucherTypeName = i % 3 ? "Sales" : "Payment";
    v.VoucherNumber = fmt::format("SI/{}/24-25", i);
    // The remainders keep the month in 4 to 12 and the day in 1 to 28, so each date exists: i = 30
    // gives 2024-07-03.
    v.Date = fmt::format("2024-{:02}-{:02}", 4 + i % 9, 1 + i % 28);
    // Three vouchers in four keep an empty narration, so the optional field is seen both present
    // and absent.
    if (i % 4 == 0) v.Narration = "Being goods sold as per order & invoice";
    v.PartyLedgerName = fmt::format("Customer {} Pvt Ltd", i % 500);
    v.Reference = fmt::format("PO-{}", i);
    const double amount = 1180.0 + (i % 1000) * 10.37;
    v.Amount = amount;
    v.AlteredAt = "2024-04-01T10:20:30Z";
    // The three lines balance to zero apart from rounding: for i = 0 they are -1180, 1000 and 180.
    v.Entries = std::vector<VoucherEntryDTO>{
        {Guid(i % 500, 3), v.PartyLedgerName, "Dr", -amount, ""},
        {Guid(1, 4), "Sales Account", "Cr", amount / 1.18, "Main"},
        {Guid(2, 5), "Output IGST 18%", "Cr", amount - amount / 1.18, ""},
    };
  }
  return out;
}

// ordered_json keeps keys in the order of insertion, so the order of these assignments is the
// order in the dumped text.
nlohmann::ordered_json ToJson(const VoucherDTO& v) {
  nlohmann::ordered_json j;
  auto omit = [&j](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  j["tallyGuid"] = v.TallyGUID;
  j["voucherTypeGuid"] = v.VoucherTypeGUID;
  j["voucherTypeName"] = v.VoucherTypeName;
  omit("voucherNumber", v.VoucherNumber);
  j["date"] = v.Date;
  omit("narration", v.Narration);
  omit("partyLedgerName", v.PartyLedgerName);
  omit("reference", v.Reference);
  j["amount"] = v.Amount;
  j["isCancelled"] = v.IsCancelled;
  j["isOptional"] = v.IsOptional;
  omit("alteredAt", v.AlteredAt);
  omit("irn", v.IRN);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // Entries is dereferenced without a check, so a voucher must have it set, as MakeVouchers does.
  for (const VoucherEntryDTO& e : *v.Entries) {
    nlohmann::ordered_json je;
    je["ledgerGuid"] = e.LedgerGUID;
    je["ledgerName"] = e.LedgerName;
    je["drCr"] = e.DrCr;
    je["amount"] = e.Amount;
    if (!e.CostCentre.empty()) je["costCentre"] = e.CostCentre;
    entries.push_back(std::move(je));
  }
  j["entries"] = std::move(entries);
  return j;
}

template <typename Fn>
double Seconds(Fn fn) {
  // steady_clock does not jump when the system time is adjusted, so a pass cannot come out
  // negative or stretched.
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count();
}

}  // namespace

int main(int argc, char** argv) {
  // "wire [rounds]" runs only the wire encoder, for profiling.
  const bool wire_only = argc > 1 && std::string_view(argv[1]) == "wire";
  // atoi gives 0 for text that is not a number; the floor of 1 makes sure at least one pass is
  // timed. The full comparison ignores this count and runs kRounds.
  const int wire_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : kRounds;
  const std::vector<VoucherDTO> vouchers = MakeVouchers();
  const std::span<const VoucherDTO> all(vouchers);

  // The batches as the engine hands them over: records already chunked.
  std::vector<VouchersBatch> batches(kVouchers / kBatch);
  for (size_t n = 0; n < batches.size(); ++n) {
    // The records are copied here, outside the timed passes. Batch n = 2 holds vouchers 2000 to
    // 2999 and has the cursor "3000".
    batches[n].Items.assign(all.begin() + n * kBatch,
                            all.begin() + (n + 1) * kBatch);
    batches[n].Cursor = std::to_string((n + 1) * kBatch);
  }

  size_t failures = 0;
  size_t wire_bytes = 0;
  auto wire_pass = [&] {
    // Bytes start again with each pass, so they describe a single pass, while failures add up over
    // the whole run.
    wire_bytes = 0;
    for (size_t n = 0; n < batches.size(); ++n) {
      VouchersBatch& b = batches[n];
      // The key is computed inside the timed pass and must be stored before EncodeBatch is given
      // the batch.
      b.IdempotencyKey = korvane::cloud::IdempotencyKeyForItems(
          "vouchers", "Acme Traders", static_cast<int64_t>(n),
          std::span<const VoucherDTO>(b.Items));
      korvane::Result<std::string> body = korvane::cloud::EncodeBatch(b);
      if (!body) {
        ++failures;
        continue;
      }
      wire_bytes += body->size();
    }
  };

  // One encoding shared by the key and the body: the floor of the above.
  size_t once_bytes = 0;
  auto once_pass = [&] {
    once_bytes = 0;
    for (int start = 0; start < kVouchers; start += kBatch) {
      auto chunk = all.subspan(start, kBatch);
      korvane::Result<std::string> items = korvane::cloud::EncodeItems(chunk);
      if (!items) {
        ++failures;
        continue;
      }
      // start / kBatch is the same batch number that wire_pass uses as n. The bytes counted below
      // are items and key only, without the cursor.
      const std::string key = korvane::cloud::IdempotencyKeyForEncoded(
          "vouchers", "Acme Traders", start / kBatch, *items);
      once_bytes += items->size() + key.size();
    }
  };

  size_t anchor_bytes = 0;
  auto anchor_pass = [&] {
    anchor_bytes = 0;
    for (int start = 0; start < kVouchers; start += kBatch) {
      nlohmann::ordered_json batch;
      // The anchor derives no key: it inserts a constant string, whereas wire_pass spends part of
      // its time on keys.
      batch["idempotencyKey"] = std::string(40, '0');
      batch["cursor"] = std::to_string(start + kBatch);
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (int i = start; i < start + kBatch; ++i) {
        items.push_back(ToJson(vouchers[i]));
      }
      batch["items"] = std::move(items);
      // Both building the tree and dumping it fall within the anchor's time; only the length of
      // the text is kept.
      anchor_bytes += batch.dump().size();
    }
  };

  if (wire_only) {
    // Larger than any real pass in seconds, so the first round replaces it.
    double best = 1e9;
    for (int r = 0; r < wire_rounds; ++r) {
      best = std::min(best, Seconds(wire_pass));
    }
    std::printf("wire encoder, keys included: %.1f MB/s\n",
                wire_bytes / 1048576.0 / best);
    return failures == 0 ? 0 : 1;
  }

  // The passes alternate within each round, so that both sides of the ratio
  // see the same load on a shared machine; the best of each is kept, and
  // the per-round ratios give the median.
  double wire = 1e9, once = 1e9, anchor = 1e9;
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    const double w = Seconds(wire_pass);
    const double o = Seconds(once_pass);
    const double a = Seconds(anchor_pass);
    wire = std::min(wire, w);
    once = std::min(once, o);
    anchor = std::min(anchor, a);
    // Compares bytes per second rather than times, since the two bodies need not be equally long:
    // 30 MB in 0.1 s against 45 MB in 0.3 s is 300 / 150 = 2.
    ratios.push_back((wire_bytes / w) / (anchor_bytes / a));
  }
  // With the odd kRounds of 7, index 3 of the sorted ratios is the true median.
  std::sort(ratios.begin(), ratios.end());

  const double mb = 1024.0 * 1024.0;
  // The byte count is from the last pass and the time from the fastest; they fit together because
  // each pass encodes the same batches.
  const double wire_rate = wire_bytes / mb / wire;
  const double anchor_rate = anchor_bytes / mb / anchor;
  std::printf("vouchers: %d in batches of %d, %.1f MB of batch bodies\n",
              kVouchers, kBatch, wire_bytes / mb);
  std::printf("wire encoder, keys included:   %8.1f MB/s (%.1f ms)\n",
              wire_rate, wire * 1e3);
  std::printf("  one encoding (key + items):  %8.1f MB/s (%.1f ms)\n",
              once_bytes / mb / once, once * 1e3);
  std::printf("nlohmann-json build + dump:    %8.1f MB/s (%.1f ms)\n",
              anchor_rate, anchor * 1e3);
  // The best ratio may pair times from different rounds; the median uses only ratios taken within
  // one round.
  std::printf("ratio (wire / nlohmann): best %.2fx, median of rounds %.2fx\n",
              wire_rate / anchor_rate, ratios[ratios.size() / 2]);
  // Counts both encoders over all rounds, so one batch that fails each time in both adds 14.
  if (failures != 0) {
    std::printf("ENCODING FAILURES: %zu\n", failures);
    return 1;
  }
  return 0;
}
