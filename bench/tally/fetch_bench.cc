// The connector's voucher fetch end to end over the socket. The Tally
// simulator, as its own process with full answers, serves one company of N
// vouchers; a child process of this program runs the connector's real
// windowed fetch against it (StreamVouchersWindowed: the key pass, then
// requests of 3000 vouchers, the product's default chunk, into a sink that
// counts the vouchers and drops them). Prints:
// - the fetch's wall time, and the child's CPU time and peak resident
//   memory (wait4's rusage);
// - the anchor: the simulator's CPU time spent meanwhile writing the
//   answers (from /proc before and after), and the ratio of the two CPU
//   times, since the connector must spend far less than Tally does;
// - the answers' bytes as they came off the socket: the key pass's (the
//   first request), the vouchers' in all and the largest voucher answer,
//   and the rate.
//   fetch_bench [--vouchers N] [--chunk N] [--keep] [--tool PATH]
//     (N defaults to 200000; --keep leaves the working folder with the
//     logs; --tool: the korvane-tally-sim to run)
//   fetch_bench --child PORT COMPANY FROM TO CHUNK   (the fetch)
// POSIX only; run by hand, never in CI.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "net/http_client.h"
#include "process.h"
#include "tally/client.h"
#include "tally/values.h"
#include "tally/vouchers.h"
#include "tally/windowed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::bench::Failure;
using korvane::bench::MiB;

constexpr char kFirstDay[] = "2024-04-01";  // The books' first day.
constexpr char kLastDay[] = "2025-03-31";   // The financial year's end.
constexpr int64_t kProductChunk = 3000;     // Vouchers per request.

// The connector's own HTTP client, counting the answer bytes it hands on:
// of the first request (the key pass), of the others in all, and the most
// of one of them.
class CountingHttp : public korvane::net::HttpClient {
 public:
  explicit CountingHttp(std::unique_ptr<korvane::net::HttpClient> inner)
      : inner_(std::move(inner)) {}

  korvane::Result<korvane::net::Response> Do(
      const korvane::Context& ctx, const korvane::net::Request& req) override {
    auto r = inner_->Do(ctx, req);
    if (r.ok()) Count(static_cast<int64_t>(r->body.size()));
    return r;
  }

  korvane::Result<korvane::net::Response> Stream(
      const korvane::Context& ctx, const korvane::net::Request& req,
      const std::function<bool(const korvane::net::Response& head)>& on_head,
      const std::function<bool(std::string_view chunk)>& on_data) override {
    int64_t bytes = 0;
    auto r = inner_->Stream(ctx, req, on_head, [&](std::string_view chunk) {
      bytes += static_cast<int64_t>(chunk.size());
      return on_data(chunk);
    });
    Count(bytes);
    return r;
  }

  int64_t first() const { return first_; }
  int64_t rest() const { return rest_; }
  int64_t largest_of_rest() const { return largest_of_rest_; }

 private:
  void Count(int64_t bytes) {
    std::lock_guard lock(mu_);
    if (requests_++ == 0) {
      first_ = bytes;
      return;
    }
    rest_ += bytes;
    largest_of_rest_ = std::max(largest_of_rest_, bytes);
  }

  const std::unique_ptr<korvane::net::HttpClient> inner_;
  std::mutex mu_;
  int64_t requests_ = 0;         // Guarded by mu_.
  int64_t first_ = 0;            // Guarded by mu_.
  int64_t rest_ = 0;             // Guarded by mu_.
  int64_t largest_of_rest_ = 0;  // Guarded by mu_.
};

korvane::Time DayTime(const std::string& iso) {
  korvane::Result<korvane::Date> d = korvane::ParseISODate(iso);
  if (!d.ok()) throw Failure{"bad date " + iso};
  return korvane::tally::TimeFromDate(*d);
}

// The fetch, in the child. Prints "vouchers lines batches key_pass_bytes
// voucher_bytes largest_voucher_answer skipped missing".
int Child(const std::vector<std::string>& args) {
  const int64_t port = std::atoll(args[0].c_str());
  const std::string& company = args[1];
  const korvane::Time from = DayTime(args[2]);
  const korvane::Time to = DayTime(args[3]);
  const int64_t chunk = std::atoll(args[4].c_str());

  // The client's own transport, as Client makes it when given none.
  korvane::net::ClientOptions options;
  options.keep_alive = false;
  options.proxy_from_environment = false;
  auto http =
      std::make_unique<CountingHttp>(korvane::net::NewHttpClient(options));
  const CountingHttp& counted = *http;
  korvane::tally::Client client(
      [port] {
        return korvane::tally::Client::Address{"127.0.0.1", port};
      },
      std::move(http));

  int64_t vouchers = 0, lines = 0;
  int batches = 0;
  const korvane::tally::VoucherSink sink =
      [&](std::vector<korvane::tally::Voucher> got,
          const korvane::tally::WindowBatch& at) -> korvane::Status {
    for (const korvane::tally::Voucher& v : got) {
      lines += static_cast<int64_t>(v.LedgerEntries.size() +
                                    v.InventoryEntries.size());
    }
    vouchers += static_cast<int64_t>(got.size());
    batches = at.total;
    return {};
  };
  auto fetched = korvane::tally::StreamVouchersWindowed(
      korvane::Context::Background(), client, company, from, chunk, to, nullptr,
      sink);
  if (!fetched.ok()) {
    fmt::print(stderr, "fetch_bench: the fetch failed: {}\n",
               fetched.error().text());
    return 1;
  }
  fmt::print("{} {} {} {} {} {} {} {}\n", vouchers, lines, batches,
             counted.first(), counted.rest(), counted.largest_of_rest(),
             fetched->skipped.size(), fetched->missing);
  return 0;
}

// The simulator's options for one company of about `wanted` vouchers.
std::vector<std::string> Books(int64_t wanted) {
  const int days = static_cast<int>(std::clamp<int64_t>(wanted, 1, 250));
  const int64_t per_day = std::max<int64_t>(1, wanted / days);
  return {"--companies",
          "1",
          "--first-day",
          kFirstDay,
          "--vouchers-per-day",
          std::to_string(per_day),
          "--days",
          std::to_string(days)};
}

// What the text after `mark` in `line` says, up to `end`.
std::string Between(const std::string& line, std::string_view mark,
                    std::string_view end) {
  const size_t at = line.find(mark);
  if (at == std::string::npos) throw Failure{"unexpected line: " + line};
  const size_t begin = at + mark.size();
  return line.substr(begin, line.find(end, begin) - begin);
}

int Run(int64_t wanted, int64_t chunk, bool keep, const std::string& sim_bin) {
  std::string tmpl =
      (fs::temp_directory_path() / "fetch-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw Failure{"mkdtemp failed"};
  const fs::path dir = tmpl;

  std::vector<std::string> sim_args = {sim_bin, "--port", "0", "--quiet"};
  const std::vector<std::string> books = Books(wanted);
  sim_args.insert(sim_args.end(), books.begin(), books.end());
  korvane::bench::Process sim(sim_args, dir / "tally-sim.log");
  // "tally-sim: serving 1 company (N vouchers in all) on 127.0.0.1:PORT",
  // then "tally-sim:   NAME (books from YYYY-MM-DD)".
  const std::string serving = sim.WaitForLine("tally-sim: serving", 300s);
  const std::string port = serving.substr(serving.rfind(':') + 1);
  const int64_t served = std::atoll(Between(serving, "(", " ").c_str());
  const std::string company = Between(sim.WaitForLine("(books from ", 60s),
                                      "tally-sim:   ", " (books from ");

  fmt::print("fetch bench: {} vouchers of \"{}\", {} a request...\n", served,
             company, chunk);
  std::fflush(stdout);
  const std::string self = fs::read_symlink("/proc/self/exe");
  const double sim_before = sim.CpuSoFar();
  const korvane::bench::Usage fetch =
      korvane::bench::RunToEnd({self, "--child", port, company, kFirstDay,
                                kLastDay, std::to_string(chunk)},
                               dir / "fetch.out", dir / "fetch.log");
  const double sim_cpu = sim.CpuSoFar() - sim_before;
  sim.Stop();

  int64_t vouchers = 0, lines = 0, batches = 0, key_bytes = 0,
          voucher_bytes = 0, largest = 0, skipped = 0, missing = 0;
  const std::string out = korvane::bench::ReadAll(dir / "fetch.out");
  if (std::sscanf(out.c_str(),
                  "%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64
                  " %" SCNd64 " %" SCNd64 " %" SCNd64,
                  &vouchers, &lines, &batches, &key_bytes, &voucher_bytes,
                  &largest, &skipped, &missing) != 8) {
    throw Failure{"the fetch printed no counts: " + out};
  }
  fmt::print(
      "\nvoucher fetch of 1 company, {} vouchers ({} lines) in {} requests "
      "of up to {}, window {}..{}:\n",
      vouchers, lines, batches, chunk, kFirstDay, kLastDay);
  if (vouchers != served || skipped != 0 || missing != 0) {
    fmt::print(
        "  NOTE: served {}, fetched {}, {} range(s) skipped, {} missing\n",
        served, vouchers, skipped, missing);
  }
  fmt::print("  wall time:                                 {:8.2f} s\n",
             fetch.wall_s);
  fmt::print(
      "  connector CPU (user {:.2f} + sys {:.2f}):     {:8.2f} s   peak RSS "
      "{:.1f} MiB\n",
      fetch.user_s, fetch.sys_s, fetch.cpu_s(), MiB(fetch.peak_rss));
  fmt::print("  anchor: tally-sim CPU writing the answers: {:8.2f} s\n",
             sim_cpu);
  fmt::print(
      "  connector CPU / sim CPU:                   {:8.2f}   (target: well "
      "under 1)\n",
      sim_cpu > 0 ? fetch.cpu_s() / sim_cpu : 0.0);
  const double mb = (key_bytes + voucher_bytes) / 1e6;
  fmt::print(
      "  answers: key pass {:.1f} MB, vouchers {:.1f} MB (the largest answer "
      "{:.1f} MB);\n    {:.1f} MB in all, {:.1f} MB/s over the wall time, "
      "{:.1f} MB/s of connector CPU\n",
      key_bytes / 1e6, voucher_bytes / 1e6, largest / 1e6, mb,
      mb / fetch.wall_s, fetch.cpu_s() > 0 ? mb / fetch.cpu_s() : 0.0);
  if (keep) {
    fmt::print("working folder kept: {}\n", dir.string());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "--child") {
    try {
      return Child({args.begin() + 1, args.end()});
    } catch (const Failure& f) {
      fmt::print(stderr, "fetch_bench: {}\n", f.what);
      return 1;
    }
  }
  const std::string sim_bin =
      korvane::bench::ProgramPath(args, "--tool", TALLY_SIM_BIN);
  int64_t vouchers = 200000, chunk = kProductChunk;
  bool keep = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--vouchers" && i + 1 < args.size()) {
      vouchers = std::atoll(args[++i].c_str());
    } else if (args[i] == "--chunk" && i + 1 < args.size()) {
      chunk = std::atoll(args[++i].c_str());
    } else if (args[i] == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr,
                 "usage: fetch_bench [--vouchers N] [--chunk N] [--keep] "
                 "[--tool PATH]\n");
      return 2;
    }
  }
  if (vouchers < 1 || chunk < 0) {
    fmt::print(stderr,
               "fetch_bench: --vouchers must be at least 1, --chunk at "
               "least 0\n");
    return 2;
  }
  try {
    return Run(vouchers, chunk, keep, sim_bin);
  } catch (const Failure& f) {
    fmt::print(stderr, "fetch_bench: {}\n", f.what);
    return 1;
  }
}
