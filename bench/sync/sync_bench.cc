// A whole first sync, end to end, each side in its own process: the real
// connector reads one company of N vouchers from the Tally simulator (no
// artificial latency) and uploads it to the cloud stand-in; then the cost
// of the reconciliation that ends every full scan.
//   sync_bench [--vouchers N] [--pairs P] [--changes K] [--keep]
// N defaults to 100000; P (default 2; 0: no full scans) pairs of full
// scans are measured; K (default 10; 0: none) vouchers are deleted and as
// many altered before each scan of the second measurement; --keep leaves
// the working folder with every log and database.
// Prints:
// - the wall time from the connector's start to its first "sync: cycle
//   finished" line;
// - the connector's CPU time and peak resident memory (wait4's rusage),
//   beside the anchor: the simulator's CPU time for producing the same
//   books (its CPU at the first sync's end less what it had spent before
//   the connector started), since the connector must spend far less than
//   Tally does;
// - the stand-in's CPU time for storing the uploads, counted the same way;
// - memory per voucher: (the peak less the peak of the same connector over
//   a company of one voucher) / N, and, since the vouchers stream one
//   answer at a time, the resident memory sampled in each phase and its
//   growth per voucher of the largest answer;
// - the reconciliation's cost: the connector, started again over the
//   synced books, is asked for full scans through its console's "Re-sync
//   everything" (api/sync/resync with the console key), alternately
//   against the stand-in as it is and against the same stand-in without
//   the reconciliation's paths (fault rules answer GET sync/vouchers/days,
//   GET sync/vouchers/keys and POST sync/deletions with 404, as a service
//   that lacks them does, and the connector skips the reconciliation).
//   With the cloud already equal to Tally (the common case) the scans run
//   with, without, with, without..., after one with the paths that is not
//   counted; the line gives the connector's mean
//   CPU per scan with and without (/proc, from the request to the cycle's
//   end) and its ratio against the budget of 1.10; the peak resident
//   memory of each kind of scan (/proc's peak, reset before each scan)
//   and how far a scan rose above the memory it started with; and the
//   memory per voucher as above of the peak with the paths, since it
//   counts in the same budget. The same follows with K vouchers deleted
//   and K altered in the simulator (its control API) before each scan
//   with the paths, which that scan must find and delete. Each scan's log
//   is checked for what its kind must show. The last line gives the
//   connector's resident memory before the first scan and after the last;
// - "books agree: yes" when the simulator's and the stand-in's summaries
//   of the books are equal after the first sync and again after the full
//   scans, else the fields that differ and "books agree: NO" (status 1).
// POSIX only (Linux's /proc); run by hand, never in CI.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "books_compare.h"
#include "config/console_key.h"
#include "config/settings.h"
#include "console.h"
#include "core/context.h"
#include "net/http_client.h"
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
  std::string company;      // as Tally lists it
  std::string control_url;  // the simulator's control API, ".../"
  std::string cloud_admin;  // the stand-in's admin routes, ".../admin/"
};

// "...127.0.0.1:PORT..." -> "http://127.0.0.1:PORT/"
std::string LoopbackUrl(const std::string& line) {
  const size_t at = line.find("127.0.0.1:");
  if (at == std::string::npos) throw Failure{"no address in: " + line};
  const size_t port = at + 10;
  const size_t end = line.find_first_not_of("0123456789", port);
  return "http://127.0.0.1:" + line.substr(port, end - port) + "/";
}

Stage Prepare(const Programs& p, const fs::path& dir,
              const std::vector<std::string>& books, const std::string& email) {
  fs::create_directories(dir);
  Stage s;
  std::vector<std::string> sim_args = {p.tally_sim,      "--port", "0",
                                       "--control-port", "0",      "--quiet"};
  sim_args.insert(sim_args.end(), books.begin(), books.end());
  s.tally = std::make_unique<Process>(sim_args, dir / "tally-sim.log");
  // "tally-sim: serving 1 company (N vouchers in all) on 127.0.0.1:PORT"
  const std::string serving = s.tally->WaitForLine("tally-sim: serving", 60s);
  const std::string port = serving.substr(serving.rfind(':') + 1);
  const size_t open = serving.find('(');
  s.vouchers = std::stoll(serving.substr(open + 1));
  s.control_url = LoopbackUrl(s.tally->WaitForLine("control API on", 60s));

  s.cloud = std::make_unique<Process>(
      std::vector<std::string>{p.dev_cloud, "--port", "0", "--db",
                               (dir / "dev-cloud.db").string(), "--quiet"},
      dir / "dev-cloud.log");
  const std::string cloud_line =
      s.cloud->WaitForLine("korvane-dev-cloud: serving", 60s);
  const size_t url = cloud_line.find("http://");
  const std::string cloud_url =
      cloud_line.substr(url, cloud_line.find(' ', url) - url);
  s.cloud_admin = LoopbackUrl(cloud_line) + "admin/";

  s.settings = dir / "connector" / "settings.json";
  Process setup(
      {p.sync_setup, "--config", s.settings.string(), "--tally-port", port,
       "--cloud", cloud_url, "--from", kFrom, "--to", kTo, "--email", email},
      dir / "setup.log");
  if (Usage u = setup.Wait(); u.status != 0) {
    throw Failure{"the setup failed: " + ReadAll(setup.log())};
  }
  // No cycle of the connector's own timer: every cycle after the first is
  // one the bench asked for. (The console takes a free port by itself when
  // its own is taken.)
  auto store = korvane::config::Store::Open(s.settings);
  if (!store) throw Failure{"the settings: " + store.error().text()};
  const korvane::Status saved =
      (*store)->Update([](korvane::config::Settings& settings) {
        settings.UpSyncMinutes = 14400;  // the longest the settings allow
        return korvane::OkStatus();
      });
  if (!saved) throw Failure{"the settings: " + saved.error().text()};
  if ((*store)->Current().Companies.size() != 1) {
    throw Failure{"the setup did not tick one company"};
  }
  s.company = (*store)->Current().Companies[0].TallyCompanyName;
  return s;
}

// One request to a program of the run; its answer's body. Throws Failure
// unless it is answered with 2xx.
std::string Call(korvane::net::HttpClient& http, std::string method,
                 std::string url, std::string body = "",
                 const std::string& console_key = "") {
  korvane::net::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  // The stand-in's admin routes take JSON only, so that no web page can
  // post there.
  if (req.method != "GET") {
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!console_key.empty()) {
    req.headers.emplace_back(korvane::config::kConsoleKeyHeader, console_key);
  }
  auto answer = http.Do(korvane::Context::Background(), req);
  if (!answer) {
    throw Failure{
        fmt::format("{} {}: {}", req.method, req.url, answer.error().text())};
  }
  if (answer->status / 100 != 2) {
    throw Failure{fmt::format("{} {}: {} {}", req.method, req.url,
                              answer->status_line, answer->body)};
  }
  return answer->body;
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

// The differences between Tally's books as the simulator holds them now
// and the stand-in's, over the window; `label` names the summaries' files.
std::vector<std::string> CompareBooks(const Programs& p,
                                      korvane::net::HttpClient& http,
                                      const Stage& s, const fs::path& dir,
                                      std::string_view label) {
  const std::string tally =
      Call(http, "GET",
           fmt::format("{}summary?from={}&to={}", s.control_url, kFrom, kTo));
  std::ofstream(dir / fmt::format("{}-tally-summary.json", label)) << tally;
  const std::string cloud =
      Summary({p.dev_cloud, "summary", "--db", (dir / "dev-cloud.db").string(),
               "--from", kFrom, "--to", kTo},
              dir / fmt::format("{}-cloud-summary.json", label));
  auto differences = korvane::syncsetup::CompareSummaries(tally, cloud);
  if (!differences) throw Failure{differences.error().text()};
  return *std::move(differences);
}

// The kinds of full scan measured: against the stand-in with the
// reconciliation's paths and the cloud equal to Tally, with the paths after
// vouchers were deleted and altered in Tally, and without the paths.
enum class Kind { kEqual, kChanged, kWithout };

// One full scan as the connector spent it, from the request to the end of
// its cycle.
struct Scan {
  double cpu_s = 0;
  int64_t start_rss = 0, peak_rss = 0, end_rss = 0;
  double cloud_cpu_s = 0;  // the stand-in's in the same time
};

// The connector, started again over the books its first sync uploaded,
// asked for full scans through its console.
class FullScans {
 public:
  FullScans(const Programs& p, const Stage& s, korvane::net::HttpClient& http,
            int changes)
      : s_(s), http_(http), changes_(changes) {
    log_ = s.settings.parent_path() / "full-scans.out";
    korvane_ = std::make_unique<Process>(
        std::vector<std::string>{p.korvane, "-config", s.settings.string()},
        log_);
    const std::string page = korvane_->WaitForLine("Config page: ", 30s);
    auto console = korvane::syncsetup::ConsoleAt(
        page.substr(page.find("http://")), s.settings);
    if (!console) throw Failure{"the console: " + console.error().text()};
    console_ = *std::move(console);
    // The cycle a connector runs as it starts: incremental, and not
    // measured.
    korvane_->WaitForLine("sync: cycle finished", 600s);
  }

  Scan Run(Kind kind) {
    const bool without = kind == Kind::kWithout;
    if (without && !paths_refused_) {
      // As a service that lacks them answers: 404, "no such route".
      for (const auto& [method, path] : {std::pair{"GET", "sync/vouchers/days"},
                                         std::pair{"GET", "sync/vouchers/keys"},
                                         std::pair{"POST", "sync/deletions"}}) {
        Call(http_, "POST", s_.cloud_admin + "faults",
             fmt::format(R"({{"method": "{}", "path": "{}", "status": 404, )"
                         R"("message": "no such route"}})",
                         method, path));
      }
    } else if (!without && paths_refused_) {
      Call(http_, "DELETE", s_.cloud_admin + "faults");
    }
    paths_refused_ = without;
    if (kind == Kind::kChanged) {
      std::string events = "[";
      for (int i = 0; i < changes_; ++i) {
        events += R"({"event": "delete"}, {"event": "alter-amount"}, )";
      }
      events.resize(events.size() - 2);
      Call(http_, "POST", s_.control_url + "events", events + "]");
    }
    WaitIdle();

    const size_t from = ReadAll(log_).size();
    Scan scan;
    korvane_->ResetPeakResident();
    scan.start_rss = korvane_->ResidentNow();
    const double cpu = korvane_->CpuSoFar();
    const double cloud_cpu = s_.cloud->CpuSoFar();
    Call(http_, "POST", console_.url + "api/sync/resync", "", console_.key);
    const std::string end =
        korvane_->WaitForLine("sync: cycle finished", 3600s, {}, from);
    scan.cpu_s = korvane_->CpuSoFar() - cpu;
    scan.cloud_cpu_s = s_.cloud->CpuSoFar() - cloud_cpu;
    scan.peak_rss = korvane_->PeakResident();
    scan.end_rss = korvane_->ResidentNow();
    Check(kind, end, ReadAll(log_).substr(from));
    return scan;
  }

  void Stop() { korvane_->Stop(); }

 private:
  // Until no cycle runs: the one that logged its end may not have let go.
  void WaitIdle() {
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      auto view = korvane::syncsetup::ReadSyncView(
          Call(http_, "GET", console_.url + "api/status", "", console_.key),
          s_.company);
      if (!view) throw Failure{view.error().text()};
      if (!view->busy) return;
      if (Clock::now() > deadline) throw Failure{"the connector stays busy"};
      std::this_thread::sleep_for(50ms);
    }
  }

  // Whether the scan did what its kind is measured for; the log's lines
  // are the reconciliation's own.
  void Check(Kind kind, const std::string& end, const std::string& log) const {
    auto fail = [&](std::string_view what) {
      throw Failure{fmt::format("a full scan {}; see {}", what, log_.string())};
    };
    auto has = [&](std::string_view text) {
      return log.find(text) != std::string::npos;
    };
    if (!end.ends_with("success=true")) fail("failed");
    if (!has("voucher fetch [full]")) fail("was not a full scan");
    const bool compared =
        !has("could not compare its vouchers with the cloud's day by day");
    if ((kind == Kind::kWithout) == compared) {
      fail(compared ? "reconciled against a cloud without the paths"
                    : "did not reconcile");
    }
    const bool differed = has("differ from the cloud");
    if (kind == Kind::kEqual && differed) fail("found the cloud not equal");
    if (kind == Kind::kChanged &&
        !has(fmt::format("removed {} voucher(s) from the cloud", changes_))) {
      fail(fmt::format("did not remove the {} deleted vouchers", changes_));
    }
  }

  const Stage& s_;
  korvane::net::HttpClient& http_;
  const int changes_;
  fs::path log_;
  std::unique_ptr<Process> korvane_;
  korvane::syncsetup::Console console_;
  bool paths_refused_ = false;
};

// Scans of `kind` and without the paths in turn, `pairs` of them.
struct Pairs {
  std::vector<Scan> with, without;
};

Pairs MeasurePairs(FullScans& scans, Kind kind, int pairs) {
  Pairs out;
  for (int i = 0; i < pairs; ++i) {
    out.with.push_back(scans.Run(kind));
    out.without.push_back(scans.Run(Kind::kWithout));
  }
  return out;
}

double MeanCpu(const std::vector<Scan>& scans) {
  double sum = 0;
  for (const Scan& s : scans) sum += s.cpu_s;
  return sum / static_cast<double>(scans.size());
}

int64_t MaxPeak(const std::vector<Scan>& scans) {
  int64_t peak = 0;
  for (const Scan& s : scans) peak = std::max(peak, s.peak_rss);
  return peak;
}

// The most a scan's resident memory rose above what it started with.
int64_t MaxRise(const std::vector<Scan>& scans) {
  int64_t rise = 0;
  for (const Scan& s : scans) rise = std::max(rise, s.peak_rss - s.start_rss);
  return rise;
}

std::string CpuList(const std::vector<Scan>& scans, bool cloud = false) {
  std::string out;
  for (const Scan& s : scans) {
    out += fmt::format("{}{:.2f}", out.empty() ? "" : " ",
                       cloud ? s.cloud_cpu_s : s.cpu_s);
  }
  return out;
}

constexpr double kBudget = 1.10;

// The CPU line, and the memory of the scans: their peaks, which count in
// the same budget as the first sync's (`base_peak` is the 1-voucher
// connector's, `n` the vouchers), and how far each rose above its start.
void PrintPairs(std::string_view what, const Pairs& m, int64_t base_peak,
                int64_t n) {
  const double with = MeanCpu(m.with), without = MeanCpu(m.without);
  const double ratio = without > 0 ? with / without : 0;
  fmt::print("  {}\n", what);
  fmt::print("    connector CPU per scan (s): with {}; without {}\n",
             CpuList(m.with), CpuList(m.without));
  fmt::print("    dev-cloud CPU per scan (s): with {}; without {}\n",
             CpuList(m.with, true), CpuList(m.without, true));
  fmt::print(
      "    reconciliation: full scan CPU {:.2f} s with, {:.2f} s without: "
      "{:.2f} x (budget {:.2f} x){}\n",
      with, without, ratio, kBudget, ratio > kBudget ? " OVER BUDGET" : "");
  const int64_t peak = MaxPeak(m.with);
  fmt::print(
      "    memory: peak RSS {:.1f} MiB with, {:.1f} MiB without; a scan's "
      "rise above its\n    start at most {:.1f} MiB with, {:.1f} MiB "
      "without; per voucher with: ({:.1f} - {:.1f}\n    MiB) / {} = {:.0f} "
      "bytes\n",
      MiB(peak), MiB(MaxPeak(m.without)), MiB(MaxRise(m.with)),
      MiB(MaxRise(m.without)), MiB(peak), MiB(base_peak), n,
      n > 0 ? double(peak - base_peak) / double(n) : 0.0);
}

struct Options {
  int64_t vouchers = 100000;
  int pairs = 2;
  int changes = 10;
  bool keep = false;
};

int Run(const Options& o) {
  const Programs p;
  std::string tmpl = (fs::temp_directory_path() / "sync-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw Failure{"mkdtemp failed"};
  const fs::path dir = tmpl;
  std::unique_ptr<korvane::net::HttpClient> http =
      korvane::net::NewHttpClient(korvane::net::DefaultTransportOptions());

  const int days = static_cast<int>(std::clamp<int64_t>(o.vouchers, 1, 250));
  const int per_day = static_cast<int>(std::max<int64_t>(1, o.vouchers / days));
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
  const fs::path run_dir = dir / "run";
  Stage big = Prepare(p, run_dir, books, "bench@example.in");
  // What the stand-ins spent on starting and on the setup is not theirs
  // to count against the sync.
  const double tally_before = big.tally->CpuSoFar();
  const double cloud_before = big.cloud->CpuSoFar();
  const ConnectorRun run = RunConnector(p, big.settings, 3600s);
  const double tally_cpu = big.tally->CpuSoFar() - tally_before;
  const double cloud_cpu = big.cloud->CpuSoFar() - cloud_before;
  std::vector<std::string> differences =
      CompareBooks(p, *http, big, run_dir, "first-sync");
  for (std::string& d : differences) d = "after the first sync: " + d;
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

  if (o.pairs > 0) {
    fmt::print(
        "\nfull scans asked for through the console (\"Re-sync everything\"), "
        "with the\nreconciliation's paths and without them (404) in turn, "
        "after one scan not counted:\n");
    std::fflush(stdout);
    FullScans scans(p, big, *http, o.changes);
    const Scan first = scans.Run(Kind::kEqual);
    const Pairs equal = MeasurePairs(scans, Kind::kEqual, o.pairs);
    PrintPairs(
        fmt::format("the cloud already equal to Tally, {} scans of each kind:",
                    o.pairs),
        equal, base.usage.peak_rss, n);
    std::fflush(stdout);
    int64_t last_rss = equal.without.back().end_rss;
    if (o.changes > 0) {
      const Pairs changed = MeasurePairs(scans, Kind::kChanged, o.pairs);
      PrintPairs(
          fmt::format("{} vouchers deleted and {} altered in Tally "
                      "before each scan with the paths, {} scans of each kind:",
                      o.changes, o.changes, o.pairs),
          changed, base.usage.peak_rss, n);
      last_rss = changed.without.back().end_rss;
    }
    fmt::print(
        "  the connector's resident memory: {:.1f} MiB before the first "
        "scan, {:.1f} MiB after\n    the last\n",
        MiB(first.start_rss), MiB(last_rss));
    scans.Stop();
    for (std::string& d : CompareBooks(p, *http, big, run_dir, "full-scans")) {
      differences.push_back("after the full scans: " + d);
    }
  }
  big.tally->Stop();
  big.cloud->Stop();

  if (o.keep || !differences.empty()) {
    fmt::print("working folder kept: {}\n", dir.string());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fmt::print("{}", korvane::syncsetup::Verdict(differences));
  return differences.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  auto number = [&](int& i, int64_t least) -> int64_t {
    const std::string_view flag = argv[i];
    if (i + 1 < argc) {
      const int64_t n = std::atoll(argv[++i]);
      if (n >= least) return n;
    }
    fmt::print(stderr, "sync_bench: {} takes a number of at least {}\n", flag,
               least);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--vouchers") {
      o.vouchers = number(i, 1);
    } else if (arg == "--pairs") {
      o.pairs = static_cast<int>(std::min<int64_t>(number(i, 0), 100));
    } else if (arg == "--changes") {
      o.changes = static_cast<int>(std::min<int64_t>(number(i, 0), 100));
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      fmt::print(stderr,
                 "usage: sync_bench [--vouchers N] [--pairs P] [--changes K] "
                 "[--keep]\n");
      return 2;
    }
  }
  try {
    return Run(o);
  } catch (const Failure& f) {
    fmt::print(stderr, "sync_bench: {}\n", f.what);
    return 1;
  }
}
