// JSON reading: an upload batch of 20,000 vouchers (7.5 MB, some names in
// Devanagari, some escapes) read by ParseJson, against nlohmann-json's own
// parser reading the same text (the anchor) in the same run. Prints MB/s
// for both and their ratio.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_read.h"

namespace {

constexpr int kVouchers = 20000;
constexpr int kRounds = 7;

std::string MakeBatch() {
  std::string out = R"({"idempotencyKey":")" + std::string(40, 'a') +
                    R"(","cursor":"20000","items":[)";
  for (int i = 0; i < kVouchers; ++i) {
    if (i > 0) out += ',';
    const char* party = i % 5 ? "Customer {} Pvt Ltd"
                              : "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xae {}";
    fmt::format_to(
        std::back_inserter(out),
        R"({{"tallyGuid":"{:08x}-4b1e-9c2d-6f7a8b9c0d1e","voucherTypeName":)"
        R"("Sales","voucherNumber":"SI/{}/24-25","date":"2024-04-{:02}",)"
        R"("narration":"Being goods sold \u0026 delivered","partyLedgerName":)"
        R"("{}","amount":{},"entries":[{{"ledgerName":"Sales Account",)"
        R"("amount":-{},"isDeemedPositive":false}},{{"ledgerName":)"
        R"("Output IGST 18%","amount":12.34,"costCentre":""}}]}})",
        i * 2654435761u, i, 1 + i % 28, fmt::format(fmt::runtime(party), i),
        1180.5 + i, 1000.25 + i);
  }
  out += "]}";
  return out;
}

template <typename Fn>
double Seconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main() {
  const std::string body = MakeBatch();
  size_t items = 0, anchor_items = 0;
  auto ours = [&] {
    korvane::Result<korvane::Json> j = korvane::ParseJson(body);
    items = j ? (*j)["items"].size() : 0;
  };
  auto anchor = [&] {
    nlohmann::json j = nlohmann::json::parse(body);
    anchor_items = j["items"].size();
  };
  // Alternating passes see the same load on a shared machine; the best of
  // each is kept, and the per-round ratios give the median.
  double best = 1e9, anchor_best = 1e9;
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    const double o = Seconds(ours);
    const double a = Seconds(anchor);
    best = std::min(best, o);
    anchor_best = std::min(anchor_best, a);
    ratios.push_back(a / o);
  }
  std::sort(ratios.begin(), ratios.end());
  const double mb = body.size() / 1048576.0;
  std::printf("batch: %d vouchers, %.1f MB\n", kVouchers, mb);
  std::printf("ParseJson:         %8.1f MB/s (%.1f ms)\n", mb / best,
              best * 1e3);
  std::printf("nlohmann parse:    %8.1f MB/s (%.1f ms)\n", mb / anchor_best,
              anchor_best * 1e3);
  std::printf("ratio (ours / nlohmann): best %.2fx, median of rounds %.2fx\n",
              anchor_best / best, ratios[ratios.size() / 2]);
  return items == kVouchers && anchor_items == kVouchers ? 0 : 1;
}
