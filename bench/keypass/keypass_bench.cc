// The voucher key pass over a large answer fed in transfer-sized chunks,
// beside a plain scan of the same bytes (memchr for '<', reading only DATE
// and ALTERID) as the anchor, and the memory the keys take. The answer is
// the Tally simulator's: full by default, each voucher with the fields Tally
// writes whatever was fetched.
// Then the same pair end to end, each as its own process over the answer
// written to a file, as a user meets it: `korvane-tally keys FILE` (output
// to /dev/null) beside this program reading the file in 1 MiB pieces
// through the plain scan; wall time, and CPU and peak resident memory from
// wait4.
//   keypass_bench [MB [ROUNDS [full|lean]]] [--tool PATH]
//     (default 1024, 3 and full; also measures at 100 MB in process;
//     --tool: the korvane-tally to run)
//   keypass_bench --child-scan FILE   (the end-to-end anchor)
// POSIX only; run by hand, never in CI.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"
#include "process.h"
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

// The end-to-end anchor: the plain scan over the file read in 1 MiB
// pieces. Prints what it saw, so that the scan is not optimised away.
int ChildScan(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 1;
  std::vector<char> buffer(size_t{1} << 20);
  int64_t tags = 0, checksum = 0;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) {
    tags += PlainScan(std::string_view(buffer.data(), n), checksum);
  }
  std::fclose(f);
  fmt::print("{} tags, checksum {}\n", tags, checksum);
  return 0;
}

// The best (shortest) run's time and CPU, and the largest peak.
struct Best {
  korvane::bench::Usage usage;
  void Add(const korvane::bench::Usage& u) {
    const int64_t peak = std::max(usage.peak_rss, u.peak_rss);
    if (usage.wall_s == 0 || u.wall_s < usage.wall_s) usage = u;
    usage.peak_rss = peak;
  }
};

// `korvane-tally keys` and the scanning child over the answer in a file,
// alternating, best of `rounds`; throws korvane::bench::Failure.
void MeasureEndToEnd(const std::string& answer, const std::string& tool,
                     int rounds) {
  namespace fs = std::filesystem;
  const fs::path path = fs::temp_directory_path() /
                        fmt::format("korvane-keypass-bench-{}.xml", getpid());
  const fs::path err = path.string() + ".err";
  std::ofstream(path, std::ios::binary)
      .write(answer.data(), static_cast<std::streamsize>(answer.size()));
  const std::string self = fs::read_symlink("/proc/self/exe");
  Best keys, scan;
  try {
    for (int r = 0; r < rounds; ++r) {
      scan.Add(korvane::bench::RunToEnd({self, "--child-scan", path},
                                        "/dev/null", err));
      keys.Add(
          korvane::bench::RunToEnd({tool, "keys", path}, "/dev/null", err));
    }
  } catch (const korvane::bench::Failure&) {
    fs::remove(path);
    throw;
  }
  fs::remove(path);
  fs::remove(err);
  const double megabytes = answer.size() / 1048576.0;
  fmt::print(
      "end to end over the {:.0f} MB answer in a file, each its own process; "
      "best of {} rounds:\n",
      megabytes, rounds);
  const auto row = [&](const char* what, const korvane::bench::Usage& u) {
    fmt::print(
        "  {:<34} {:6.2f} s {:8.0f} MB/s  CPU {:6.2f} s  peak {:7.1f} MiB "
        "({:.2f} of the answer)\n",
        what, u.wall_s, megabytes / u.wall_s, u.cpu_s(),
        korvane::bench::MiB(u.peak_rss), double(u.peak_rss) / answer.size());
  };
  row("anchor (1 MiB reads + plain scan):", scan.usage);
  row("korvane-tally keys:", keys.usage);
  fmt::print(
      "  korvane-tally keys vs plain scan: {:.2f}x  (target >= 0.8, memory "
      "flat)\n",
      scan.usage.wall_s / keys.usage.wall_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--child-scan") return ChildScan(args[1]);
  const std::string tool =
      korvane::bench::ProgramPath(args, "--tool", KORVANE_TALLY_BIN);
  const size_t mb =
      args.size() > 0 ? std::strtoul(args[0].c_str(), nullptr, 10) : 1024;
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;
  auto detail = korvane::tally_sim::AnswerDetail::kFull;
  if (args.size() > 2 && !korvane::bench::ParseAnswerDetail(args[2], detail)) {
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
  try {
    MeasureEndToEnd(answer, tool, rounds);
  } catch (const korvane::bench::Failure& f) {
    fmt::print(stderr, "keypass_bench: {}\n", f.what);
    return 1;
  }
  return 0;
}
