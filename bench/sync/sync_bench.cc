// A whole first sync, end to end, each side in its own process: the real
// connector reads one company of N vouchers from the Tally simulator (no
// artificial latency) and uploads it to the cloud stand-in.
//   sync_bench [--vouchers N] [--keep]   (N defaults to 100000; --keep
//   leaves the working folder with every log and database)
// Prints:
// - the wall time from the connector's start to its first "sync: cycle
//   finished" line;
// - the connector's CPU time and peak resident memory (wait4's rusage),
//   beside the anchor: the simulator's CPU time for producing the same
//   books (its CPU at the end less what it had spent before the connector
//   started), since the connector must spend far less than Tally does;
// - the stand-in's CPU time for storing the uploads, counted the same way;
// - memory per voucher: (the peak less the peak of the same connector over
//   a company of one voucher) / N, and, since the vouchers stream one
//   answer at a time, the resident memory sampled in each phase and its
//   growth per voucher of the largest answer;
// - "books agree: yes" when the simulator's and the stand-in's summaries
//   of the books are equal, else the fields that differ and "books agree:
//   NO" (status 1).
// POSIX only; run by hand, never in CI.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "books_compare.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kFrom[] = "2024-04-01";  // The books' first day.
constexpr char kTo[] = "2025-03-31";    // The financial year's end.

using korvane::bench::Failure;
using korvane::bench::MiB;
using korvane::bench::Process;
using korvane::bench::ReadAll;
using korvane::bench::Usage;

struct Programs {
  std::string korvane = KORVANE_BIN;
  std::string tally_sim = TALLY_SIM_BIN;
  std::string dev_cloud = DEV_CLOUD_BIN;
  std::string sync_setup = SYNC_SETUP_BIN;
};

// The simulator's options for one company of `per_day` vouchers a day.
std::vector<std::string> Books(int per_day, int days) {
  std::vector<std::string> args = {"--companies", "1", "--first-day", kFrom};
  args.insert(args.end(), {"--vouchers-per-day", std::to_string(per_day)});
  args.insert(args.end(), {"--days", std::to_string(days)});
  return args;
}

// The stand-ins of one run and the setup that ties the connector to them.
struct Stage {
  std::unique_ptr<Process> tally;
  std::unique_ptr<Process> cloud;
  fs::path settings;
  int64_t vouchers = 0;
};

Stage Prepare(const Programs& p, const fs::path& dir,
              const std::vector<std::string>& books, const std::string& email) {
  fs::create_directories(dir);
  Stage s;
  std::vector<std::string> sim_args = {p.tally_sim, "--port", "0", "--quiet"};
  sim_args.insert(sim_args.end(), books.begin(), books.end());
  s.tally = std::make_unique<Process>(sim_args, dir / "tally-sim.log");
  // "tally-sim: serving 1 company (N vouchers in all) on 127.0.0.1:PORT"
  const std::string serving = s.tally->WaitForLine("tally-sim: serving", 60s);
  const std::string port = serving.substr(serving.rfind(':') + 1);
  const size_t open = serving.find('(');
  s.vouchers = std::stoll(serving.substr(open + 1));

  s.cloud = std::make_unique<Process>(
      std::vector<std::string>{p.dev_cloud, "--port", "0", "--db",
                               (dir / "dev-cloud.db").string(), "--quiet"},
      dir / "dev-cloud.log");
  const std::string cloud_line =
      s.cloud->WaitForLine("korvane-dev-cloud: serving", 60s);
  const size_t url = cloud_line.find("http://");
  const std::string cloud_url =
      cloud_line.substr(url, cloud_line.find(' ', url) - url);

  s.settings = dir / "connector" / "settings.json";
  Process setup(
      {p.sync_setup, "--config", s.settings.string(), "--tally-port", port,
       "--cloud", cloud_url, "--from", kFrom, "--to", kTo, "--email", email},
      dir / "setup.log");
  if (Usage u = setup.Wait(); u.status != 0) {
    throw Failure{"the setup failed: " + ReadAll(setup.log())};
  }
  return s;
}

// Runs the connector until its first cycle has finished, then stops it.
struct ConnectorRun {
  Usage usage;
  double wall_s = 0;  // from its start to "sync: cycle finished"
  // The largest resident memory sampled (every 10 ms) until the voucher
  // fetch's log line, and after it (open bills, P&L, financials).
  int64_t rss_vouchers = 0, rss_after = 0;
};

ConnectorRun RunConnector(const Programs& p, const fs::path& settings,
                          std::chrono::seconds limit) {
  ConnectorRun run;
  const auto start = Clock::now();
  Process korvane({p.korvane, "-config", settings.string()},
                  settings.parent_path() / "connector.out");
  korvane.WaitForLine(
      "sync: cycle finished", limit, [&](const std::string& log) {
        const bool after = log.find("voucher fetch [") != std::string::npos;
        int64_t& peak = after ? run.rss_after : run.rss_vouchers;
        peak = std::max(peak, korvane.ResidentNow());
      });
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.usage = korvane.Stop();
  return run;
}

// The largest voucher answer of the run, from the connector's log lines
// "tally: got N voucher(s) ... (expected N, B bytes of XML)".
struct LargestAnswer {
  int64_t vouchers = 0, bytes = 0;
};

LargestAnswer FindLargestAnswer(const fs::path& log) {
  LargestAnswer largest;
  std::istringstream lines(ReadAll(log));
  for (std::string line; std::getline(lines, line);) {
    const size_t got = line.find("tally: got ");
    const size_t bytes = line.rfind(", ");
    if (got == std::string::npos || bytes == std::string::npos ||
        !line.ends_with(" bytes of XML)")) {
      continue;
    }
    const int64_t b = std::stoll(line.substr(bytes + 2));
    if (b > largest.bytes) {
      largest = {std::stoll(line.substr(got + 11)), b};
    }
  }
  return largest;
}

// The lines of the connector's log that say where a cycle's time went.
void PrintTimings(const fs::path& log) {
  std::istringstream lines(ReadAll(log));
  for (std::string line; std::getline(lines, line);) {
    for (std::string_view mark :
         {"key pass for", "fetching in", "voucher fetch", "outstanding via",
          "P&L captured", "cycle finished"}) {
      if (line.find(mark) != std::string::npos) {
        fmt::print("    {}\n", line.substr(std::min<size_t>(line.size(), 11)));
        break;
      }
    }
  }
}

std::string Summary(const std::vector<std::string>& argv, const fs::path& out) {
  Process p(argv, out);
  if (Usage u = p.Wait(); u.status != 0) {
    throw Failure{"summary failed: " + ReadAll(out)};
  }
  return ReadAll(out);
}

int Run(int64_t wanted, bool keep) {
  const Programs p;
  std::string tmpl = (fs::temp_directory_path() / "sync-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw Failure{"mkdtemp failed"};
  const fs::path dir = tmpl;

  const int days = static_cast<int>(std::clamp<int64_t>(wanted, 1, 250));
  const int per_day = static_cast<int>(std::max<int64_t>(1, wanted / days));
  const std::vector<std::string> books = Books(per_day, days);

  // The baseline: the same connector over a company of one voucher, with
  // stand-ins of its own so that nothing of it reaches the measured books.
  fmt::print("sync bench: baseline run over a 1-voucher company...\n");
  std::fflush(stdout);
  Stage tiny = Prepare(p, dir / "baseline", Books(1, 1), "baseline@example.in");
  const ConnectorRun base = RunConnector(p, tiny.settings, 120s);
  tiny.tally->Stop();
  tiny.cloud->Stop();

  fmt::print("sync bench: {} vouchers ({} a day for {} days)...\n",
             int64_t{per_day} * days, per_day, days);
  std::fflush(stdout);
  Stage big = Prepare(p, dir / "run", books, "bench@example.in");
  // What the stand-ins spent on starting and on the setup is not theirs
  // to count against the sync.
  const double tally_before = big.tally->CpuSoFar();
  const double cloud_before = big.cloud->CpuSoFar();
  const ConnectorRun run = RunConnector(p, big.settings, 3600s);
  const double tally_cpu = big.tally->Stop().cpu_s() - tally_before;
  const double cloud_cpu = big.cloud->Stop().cpu_s() - cloud_before;

  std::vector<std::string> sim_summary = {p.tally_sim, "--summary", "--from",
                                          kFrom,       "--to",      kTo};
  sim_summary.insert(sim_summary.end(), books.begin(), books.end());
  const std::string tally_books =
      Summary(sim_summary, dir / "run" / "tally-summary.json");
  const std::string cloud_books = Summary(
      {p.dev_cloud, "summary", "--db", (dir / "run" / "dev-cloud.db").string(),
       "--from", kFrom, "--to", kTo},
      dir / "run" / "cloud-summary.json");

  const int64_t n = big.vouchers;
  const fs::path run_log = big.settings.parent_path() / "connector.out";
  const Usage& c = run.usage;
  fmt::print("\nfirst sync of 1 company, {} vouchers, window {}..{}:\n", n,
             kFrom, kTo);
  fmt::print("  wall time, connector start to first cycle's end: {:8.2f} s\n",
             run.wall_s);
  fmt::print(
      "  connector CPU (user {:.2f} + sys {:.2f}):        {:8.2f} s   "
      "peak RSS {:.1f} MiB\n",
      c.user_s, c.sys_s, c.cpu_s(), MiB(c.peak_rss));
  fmt::print(
      "  anchor: tally-sim CPU producing the answers:     {:8.2f} s   "
      "ratio connector/sim {:.2f}\n",
      tally_cpu, tally_cpu > 0 ? c.cpu_s() / tally_cpu : 0.0);
  fmt::print("  dev-cloud CPU storing the uploads:               {:8.2f} s\n",
             cloud_cpu);
  fmt::print(
      "  memory per voucher: (peak RSS {:.1f} MiB - {:.1f} MiB peak of the "
      "same connector\n    over a 1-voucher company, {:.2f} s CPU) / {} = "
      "{:.0f} bytes\n",
      MiB(c.peak_rss), MiB(base.usage.peak_rss), base.usage.cpu_s(), n,
      n > 0 ? double(c.peak_rss - base.usage.peak_rss) / double(n) : 0.0);
  fmt::print(
      "  resident memory sampled every 10 ms: up to {:.1f} MiB while "
      "vouchers streamed,\n    {:.1f} MiB afterwards (open bills, P&L, "
      "financials)\n",
      MiB(run.rss_vouchers), MiB(run.rss_after));
  if (const LargestAnswer a = FindLargestAnswer(run_log); a.vouchers > 0) {
    const int64_t growth = run.rss_vouchers - base.usage.peak_rss;
    fmt::print(
        "  the stream holds one answer at a time: the largest, {} vouchers "
        "in {:.1f} MiB of\n    XML; growth while streaming {:.1f} MiB = "
        "{:.1f}x that answer, {:.0f} bytes per voucher in it\n",
        a.vouchers, MiB(a.bytes), MiB(growth), double(growth) / a.bytes,
        double(growth) / a.vouchers);
  }
  fmt::print("  the connector's log on the run:\n");
  PrintTimings(run_log);

  auto differences =
      korvane::syncsetup::CompareSummaries(tally_books, cloud_books);
  if (!differences) throw Failure{differences.error().text()};
  if (keep || !differences->empty()) {
    fmt::print("working folder kept: {}\n", dir.string());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fmt::print("{}", korvane::syncsetup::Verdict(*differences));
  return differences->empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t vouchers = 100000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--vouchers" && i + 1 < argc) {
      vouchers = std::atoll(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr, "usage: sync_bench [--vouchers N] [--keep]\n");
      return 2;
    }
  }
  if (vouchers < 1) {
    fmt::print(stderr, "sync_bench: --vouchers must be at least 1\n");
    return 2;
  }
  try {
    return Run(vouchers, keep);
  } catch (const Failure& f) {
    fmt::print(stderr, "sync_bench: {}\n", f.what);
    return 1;
  }
}
