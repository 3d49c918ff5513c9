// The voucher key pass over a large answer fed in transfer-sized chunks,
// beside a plain scan of the same bytes (memchr for '<', reading only DATE
// and ALTERID) as the anchor, and the memory the keys take.
//   keypass_bench [MB]   (default 1024; also measures at 100 MB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/memory.h"
#include "tally/keypass.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16 * 1024;  // What a transfer hands over at a time.

// A key-pass answer as Tally writes it: each voucher with its attributes,
// DATE, ALTERID and a few default fields.
std::string MakeAnswer(size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  out += "<ENVELOPE>\r\n <HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>"
         "\r\n <BODY><DATA><COLLECTION>\r\n";
  int64_t alter_id = 1000;
  int day = 0;
  for (int64_t n = 0; out.size() < bytes; ++n) {
    if (n % 400 == 0) ++day;
    const int y = 2023 + day / 365, d = day % 365;
    const int month = 1 + d / 31 % 12, dom = 1 + d % 28;
    alter_id += 1 + n % 3;
    out += fmt::format(
        "  <VOUCHER REMOTEID=\"a1b2c3d4-0000-4000-8000-{:012d}\" "
        "VCHKEY=\"a1b2c3d4-0000-4000-8000-{:012d}:00000008\" "
        "VCHTYPE=\"Sales\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher "
        "View\">\r\n   <DATE TYPE=\"Date\">{:04d}{:02d}{:02d}</DATE>\r\n   "
        "<GUID TYPE=\"String\">a1b2c3d4-0000-4000-8000-{:012d}</GUID>\r\n   "
        "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>\r\n   <ALTERID TYPE="
        "\"Number\"> {}</ALTERID>\r\n  </VOUCHER>\r\n",
        n, n, y, month, dom, n, alter_id);
  }
  out += " </COLLECTION></DATA></BODY>\r\n</ENVELOPE>\r\n";
  return out;
}

// The anchor: find each '<' and read the digits after DATE> and ALTERID>.
__attribute__((noinline)) int64_t PlainScan(std::string_view chunk, int64_t& checksum) {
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

void Measure(const std::string& answer, size_t mb) {
  const std::string_view data(answer.data(), std::min(answer.size(), mb << 20));
  const double megabytes = data.size() / 1048576.0;

  int64_t checksum = 0, tags = 0;
  auto t0 = Clock::now();
  for (size_t i = 0; i < data.size(); i += kChunk) {
    tags += PlainScan(data.substr(i, kChunk), checksum);
  }
  const double anchor_s = std::chrono::duration<double>(Clock::now() - t0).count();

  const int64_t heap_before = korvane::platform::HeapInUseBytes();
  int64_t heap_peak = heap_before;
  korvane::tally::VoucherKeyScanner scanner;
  auto t1 = Clock::now();
  for (size_t i = 0; i < data.size(); i += kChunk) {
    scanner.Feed(data.substr(i, kChunk));
    if ((i / kChunk) % 1024 == 0) {
      heap_peak = std::max(heap_peak, korvane::platform::HeapInUseBytes());
    }
  }
  const double scan_s = std::chrono::duration<double>(Clock::now() - t1).count();
  std::vector<korvane::tally::VoucherKey> keys = scanner.TakeKeys();
  keys.shrink_to_fit();
  const int64_t heap_after = korvane::platform::HeapInUseBytes();
  const double per_key =
      keys.empty() ? 0 : double(heap_after - heap_before) / keys.size();
  const double peak_per_key =
      keys.empty() ? 0 : double(heap_peak - heap_before) / keys.size();

  fmt::print("key pass over {:.0f} MB in {} KiB chunks: {} vouchers, {} keys "
             "(anchor saw {} tags, checksum {})\n",
             megabytes, kChunk / 1024, scanner.vouchers_seen(), keys.size(),
             tags, checksum % 1000);
  fmt::print("  anchor (memchr + DATE/ALTERID): {:8.0f} MB/s\n",
             megabytes / anchor_s);
  fmt::print("  key scanner:                    {:8.0f} MB/s  ratio {:.2f}\n",
             megabytes / scan_s, anchor_s / scan_s);
  fmt::print("  memory: keys hold {:.1f} bytes/key after the pass; peak "
             "growth while scanning {:.1f} bytes/key ({} MiB for the keys, "
             "answer not held)\n",
             per_key, peak_per_key, (heap_after - heap_before) >> 20);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  fmt::print("generating a {} MB key-pass answer...\n", mb);
  const std::string answer = MakeAnswer(mb << 20);
  if (mb > 100) Measure(answer, 100);
  Measure(answer, mb);
  return 0;
}
