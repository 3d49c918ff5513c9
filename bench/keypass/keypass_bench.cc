// The voucher key pass over a large answer fed in transfer-sized chunks,
// beside a plain scan of the same bytes (memchr for '<', reading only DATE
// and ALTERID) as the anchor, and the memory the keys take. The answer is
// the Tally simulator's: full by default, each voucher with the fields Tally
// writes whatever was fetched.
//   keypass_bench [MB [ROUNDS [full|lean]]]   (default 1024, 3 and full;
//   also measures at 100 MB)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/memory.h"
#include "sim_answer.h"
#include "tally/keypass.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16 * 1024;  // What a transfer hands over at a time.

// The anchor: find each '<' and read the digits after DATE> and ALTERID>.
__attribute__((noinline)) int64_t PlainScan(std::string_view chunk,
                                            int64_t& checksum) {
  int64_t tags = 0;
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  while ((p = static_cast<const char*>(memchr(p, '<', end - p))) != nullptr) {
    ++p;
    ++tags;
    if (end - p > 24 && memcmp(p, "DATE TYPE=\"Date\">", 17) == 0) {
      checksum += p[24] - '0';
    } else if (end - p > 30 && memcmp(p, "ALTERID TYPE=\"Number\">", 22) == 0) {
      int64_t v = 0;
      for (const char* q = p + 23; q < end && *q >= '0' && *q <= '9'; ++q) {
        v = v * 10 + (*q - '0');
      }
      checksum += v;
    }
  }
  return tags;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// One pass of the scanner over `data`, chunk by chunk, with its keys.
struct Pass {
  double seconds = 0;
  int64_t vouchers = 0;
  korvane::tally::VoucherKeys keys;
};

Pass RunScanner(std::string_view data) {
  Pass out;
  korvane::tally::VoucherKeyScanner scanner;
  const auto t = Clock::now();
  for (size_t i = 0; i < data.size(); i += kChunk) {
    scanner.Feed(data.substr(i, kChunk));
  }
  out.keys = scanner.TakeKeys();
  out.seconds = Seconds(t);
  out.vouchers = scanner.vouchers_seen();
  return out;
}

// Times are the best of a few alternating rounds, so that another program
// briefly taking the CPU does not decide the ratio.
void Measure(const std::string& answer, size_t mb, int rounds) {
  const std::string_view data(answer.data(), std::min(answer.size(), mb << 20));
  const double megabytes = data.size() / 1048576.0;

  // Memory first, in a pass of its own: the peak resident growth while the
  // scanner runs over the answer (which is already resident), and the heap
  // its keys hold afterwards.
  namespace platform = korvane::platform;
  const int64_t heap_before = platform::HeapInUseBytes();
  const int64_t resident_before = platform::ResidentBytes();
  const bool peak_reset = platform::ResetPeakResident();
  Pass first = RunScanner(data);
  const int64_t peak_growth = platform::PeakResidentBytes() - resident_before;
  const int64_t heap_keys = platform::HeapInUseBytes() - heap_before;
  const size_t nkeys = first.keys.size();
  first.keys = {};

  double anchor_s = 1e9, scan_s = first.seconds;
  int64_t checksum = 0, tags = 0;
  for (int r = 0; r < rounds; ++r) {
    checksum = tags = 0;
    const auto t = Clock::now();
    for (size_t i = 0; i < data.size(); i += kChunk) {
      tags += PlainScan(data.substr(i, kChunk), checksum);
    }
    anchor_s = std::min(anchor_s, Seconds(t));
    scan_s = std::min(scan_s, RunScanner(data).seconds);
  }

  const auto per_key = [&](int64_t bytes) {
    return nkeys == 0 ? 0.0 : double(bytes) / double(nkeys);
  };
  fmt::print(
      "key pass over {:.0f} MB in {} KiB chunks: {} vouchers, {} keys "
      "(anchor saw {} tags, checksum {}); best of {} rounds\n",
      megabytes, kChunk / 1024, first.vouchers, nkeys, tags, checksum % 1000,
      rounds);
  fmt::print("  anchor (memchr + DATE/ALTERID): {:8.0f} MB/s\n",
             megabytes / anchor_s);
  fmt::print("  key scanner:                    {:8.0f} MB/s  ratio {:.2f}\n",
             megabytes / scan_s, anchor_s / scan_s);
  if (peak_reset) {
    fmt::print(
        "  memory: peak resident growth while scanning {:.1f} MiB = "
        "{:.1f} bytes/key; keys hold {:.1f} bytes/key of heap after "
        "the pass (answer not held)\n",
        peak_growth / 1048576.0, per_key(peak_growth), per_key(heap_keys));
  } else {
    fmt::print(
        "  memory: keys hold {:.1f} bytes/key of heap after the pass "
        "(peak resident growth not measurable here)\n",
        per_key(heap_keys));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto detail = korvane::tally_sim::AnswerDetail::kFull;
  if (argc > 3 && !korvane::bench::ParseAnswerDetail(argv[3], detail)) {
    fmt::print(stderr, "the answer detail is full or lean\n");
    return 2;
  }
  fmt::print("generating a {} MB key-pass answer ({})...\n", mb,
             korvane::bench::AnswerDetailName(detail));
  const std::string answer =
      korvane::bench::MakeSimAnswer(korvane::bench::AnswerKind::kKeys, mb << 20,
                                    detail)
          .text;
  if (mb > 100) Measure(answer, 100, rounds);
  Measure(answer, mb, rounds);
  return 0;
}
