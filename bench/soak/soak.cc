// Lives through the books' life and tells whether the cloud still equals
// Tally. Each scenario starts the Tally simulator, the cloud stand-in and
// the connector (under libfaketime) afresh, runs a first sync, applies its
// events as people and Tally would (through the simulator's control API
// and the connector's console), moves the connector's clock where the
// scenario needs it and past the full-scan interval, waits until the
// connector is idle, and compares the two sides' books from the first
// window's start to the connector's today. A seed fixes the events and the
// final books; a scenario runs several times and its verdict must repeat,
// else it reads FLAKY.
//
//   soak [--scenario NAME]... [--all] [--seed N] [--runs N] [--jobs N]
//        [--keep DIR] [--activity-seconds N] [--connector PATH] [--list]
//
// --jobs runs that many stands side by side (default 2); each has its own
// programs, ports and folders. --connector runs another build of the
// connector (an older one, to see what a change mended).
//
// One row per scenario: its name, "agree", "DRIFT" or "FLAKY" (or "ERROR"
// when the stand itself failed), the differences the compare found, and
// the Tally requests of one idle cycle. The differences of each drift
// follow the table. Exit status 0 when every scenario run agrees, 1 when
// any drifts or is flaky, 2 on a failure of the harness.
// POSIX only; by hand (CI runs two scenarios as a smoke).
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "scenarios.h"
#include "stand.h"

namespace {

namespace fs = std::filesystem;
using korvane::bench::Failure;
using korvane::soak::Comparison;
using korvane::soak::Scenario;

struct Options {
  std::vector<std::string> names;
  uint64_t seed = 1;
  int runs = 3;
  int jobs = 2;
  std::optional<fs::path> keep;
  int activity_seconds = 25;
  std::string connector;  // Another connector program; empty: this build's.
  bool list = false;
};

struct RunResult {
  std::string verdict;  // "agree", "DRIFT", "ERROR"
  std::vector<std::string> differences;
  int64_t idle_requests = -1;
  std::string error;
  fs::path dir;
};

struct Row {
  const Scenario* scenario = nullptr;
  std::vector<RunResult> runs;
  std::string Verdict() const {
    std::set<std::string> seen;
    for (const RunResult& r : runs) seen.insert(r.verdict);
    if (seen.count("ERROR")) return "ERROR";
    return seen.size() == 1 ? *seen.begin() : "FLAKY";
  }
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak [--scenario NAME]... [--all] [--seed N] "
               "[--runs N] [--jobs N] [--keep DIR] [--activity-seconds N] "
               "[--connector PATH] [--list]\n",
               why);
  return 2;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--scenario") {
      o.names.push_back(value());
    } else if (a == "--all") {
      all = true;
    } else if (a == "--seed") {
      o.seed = std::stoull(value());
    } else if (a == "--runs") {
      o.runs = std::max(1, std::stoi(value()));
    } else if (a == "--jobs") {
      o.jobs = std::max(1, std::stoi(value()));
    } else if (a == "--keep") {
      o.keep = fs::absolute(value());
    } else if (a == "--activity-seconds") {
      o.activity_seconds = std::max(1, std::stoi(value()));
    } else if (a == "--connector") {
      o.connector = fs::absolute(value()).string();
    } else if (a == "--list") {
      o.list = true;
    } else {
      throw Failure{"unknown option " + a};
    }
  }
  if (all) {
    o.names.clear();
    for (const Scenario& s : korvane::soak::Scenarios())
      o.names.push_back(s.name);
  }
  return o;
}

korvane::soak::Programs FindPrograms() {
  korvane::soak::Programs p{KORVANE_BIN, TALLY_SIM_BIN, DEV_CLOUD_BIN,
                            SYNC_SETUP_BIN, ""};
  for (const char* lib :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1"}) {
    if (fs::exists(lib)) p.libfaketime = lib;
  }
  if (p.libfaketime.empty()) {
    throw Failure{"libfaketime is missing (Debian's faketime package)"};
  }
  return p;
}

RunResult RunOnce(const korvane::soak::Programs& programs,
                  const Scenario& scenario, const Options& o,
                  const fs::path& dir) {
  RunResult r;
  r.dir = dir;
  try {
    korvane::soak::ScenarioContext ctx{programs, dir, o.seed,
                                       o.activity_seconds};
    korvane::soak::Outcome out = scenario.run(ctx);
    r.verdict = out.comparison.agree ? "agree" : "DRIFT";
    r.differences = out.comparison.differences;
    r.idle_requests = out.idle_requests;
  } catch (const Failure& f) {
    r.verdict = "ERROR";
    r.error = f.what;
  } catch (const std::exception& e) {
    r.verdict = "ERROR";
    r.error = e.what();
  }
  return r;
}

// Runs every row's runs, `jobs` at a time, each in a folder of its own.
void RunAll(const korvane::soak::Programs& programs, const Options& o,
            const fs::path& root, std::vector<Row>& rows) {
  struct Job {
    Row* row;
    int run;
  };
  std::vector<Job> jobs;
  for (Row& row : rows) {
    row.runs.resize(static_cast<size_t>(o.runs));
    for (int run = 1; run <= o.runs; ++run) jobs.push_back({&row, run});
  }
  std::mutex mu;
  size_t next = 0;  // Guarded by mu.
  auto worker = [&] {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu);
        if (next == jobs.size()) return;
        job = jobs[next++];
      }
      const Scenario& s = *job.row->scenario;
      const fs::path dir = root / fmt::format("{}-{}", s.name, job.run);
      fs::remove_all(dir);
      const auto started = std::chrono::steady_clock::now();
      RunResult r = RunOnce(programs, s, o, dir);
      const double took = std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - started)
                              .count();
      std::lock_guard lock(mu);
      fmt::print("soak: {} run {}/{} ({}): {} in {:.1f}s\n", s.name, job.run,
                 o.runs, s.title, r.verdict, took);
      std::fflush(stdout);
      if (!o.keep && r.verdict == "agree") fs::remove_all(dir);
      job.row->runs[static_cast<size_t>(job.run - 1)] = std::move(r);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.jobs; ++i) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
}

void PrintTable(const std::vector<Row>& rows) {
  fmt::print("\n{:<4} {:<6} {:>11} {:>14}  {}\n", "", "verdict", "differences",
             "idle requests", "scenario");
  for (const Row& row : rows) {
    const RunResult& first = row.runs.front();
    std::string diffs;
    for (const RunResult& r : row.runs) {
      if (!diffs.empty()) diffs += '/';
      diffs += std::to_string(r.differences.size());
    }
    fmt::print("{:<4} {:<6} {:>11} {:>14}  {}\n", row.scenario->name,
               row.Verdict(), diffs,
               first.idle_requests < 0 ? std::string("-")
                                       : std::to_string(first.idle_requests),
               row.scenario->title);
  }
}

void PrintDetails(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    if (row.Verdict() == "agree") continue;
    fmt::print("\n{} ({}): {}\n", row.scenario->name, row.scenario->title,
               row.Verdict());
    for (size_t i = 0; i < row.runs.size(); ++i) {
      const RunResult& r = row.runs[i];
      fmt::print("  run {}: {}{}\n", i + 1, r.verdict,
                 r.error.empty() ? "" : ": " + r.error);
      if (i > 0 && r.differences == row.runs[0].differences) {
        fmt::print("    (the same differences as run 1)\n");
        continue;
      }
      size_t shown = 0;
      for (const std::string& d : r.differences) {
        if (++shown > 30) {
          fmt::print("    … {} more\n", r.differences.size() - 30);
          break;
        }
        fmt::print("    {}\n", d);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::optional<Options> o = ParseArgs(argc, argv);
    if (o->list) {
      for (const Scenario& s : korvane::soak::Scenarios()) {
        fmt::print("{:<4} {}\n", s.name, s.title);
      }
      return 0;
    }
    if (o->names.empty()) return Usage("name a --scenario, or --all");
    std::vector<Row> rows;
    for (const std::string& name : o->names) {
      const Scenario* s = korvane::soak::FindScenario(name);
      if (s == nullptr) return Usage(("no scenario " + name).c_str());
      rows.push_back({s, {}});
    }
    korvane::soak::Programs programs = FindPrograms();
    if (!o->connector.empty()) programs.korvane = o->connector;
    const fs::path root = o->keep
                              ? *o->keep
                              : fs::temp_directory_path() /
                                    fmt::format("korvane-soak-{}", ::getpid());
    fs::create_directories(root);
    RunAll(programs, *o, root, rows);
    PrintTable(rows);
    PrintDetails(rows);
    bool all_agree = true, failed = false;
    for (const Row& row : rows) {
      all_agree = all_agree && row.Verdict() == "agree";
      failed = failed || row.Verdict() == "ERROR";
    }
    if (!all_agree) {
      fmt::print("\nsoak: the runs that did not agree are in {}\n",
                 root.string());
    } else if (!o->keep) {
      fs::remove_all(root);
    }
    return failed ? 2 : all_agree ? 0 : 1;
  } catch (const Failure& f) {
    return Usage(f.what.c_str());
  } catch (const std::exception& e) {
    return Usage(e.what());
  }
}
