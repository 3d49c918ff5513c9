// Test helper: the connector's own program run as a child process, with
// its per-user folders (configuration, data, runtime) inside a test folder,
// so that it never takes the user's lock or changes the user's own link
// handlers. A desktop session is pretended, so that it registers its link
// handler there. The program is found through KORVANE_TEST_BIN_DIR.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_util.h"

namespace korvane::testing {

struct Connector {
  pid_t pid = -1;
  std::filesystem::path out_file, err_file;

  // Waits until `text` appears in its standard error; false when it
  // ends or 10 s pass first.
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 2000; ++i) {
      auto err = ReadFile(err_file);
      if (err && err->find(text) != std::string::npos) return true;
      // Ended (looked at without reaping it, so Finish gets its status).
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return false;
      }
      usleep(5000);
    }
    return false;
  }
};

struct RunResult {
  int status = -1;
  std::string out, err;
};

// The connector program of this build.
inline std::filesystem::path ConnectorProgram() {
  const char* bin_dir = getenv("KORVANE_TEST_BIN_DIR");
  return std::string(bin_dir ? bin_dir : ".") + "/src/app/korvane";
}

// Starts `program` (default: ConnectorProgram()) with `args`.
inline Connector StartConnector(const std::filesystem::path& home,
                                std::vector<std::string> args,
                                const std::string& name = "connector",
                                std::filesystem::path program = {}) {
  std::string bin =
      program.empty() ? ConnectorProgram().string() : program.string();
  Connector c;
  c.out_file = home / (name + ".stdout.txt");
  c.err_file = home / (name + ".stderr.txt");
  std::filesystem::create_directories(home / "run");
  c.pid = fork();
  if (c.pid == 0) {
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("DISPLAY", ":99", 1);
    freopen(c.out_file.c_str(), "w", stdout);
    freopen(c.err_file.c_str(), "w", stderr);
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return c;
}

// Sends SIGTERM when `stop` is set, then waits for the end.
inline RunResult Finish(const Connector& c, bool stop) {
  if (stop) kill(c.pid, SIGTERM);
  RunResult r;
  waitpid(c.pid, &r.status, 0);
  r.out = ReadFile(c.out_file).value_or("");
  r.err = ReadFile(c.err_file).value_or("");
  return r;
}

// Every process whose command line names `marker`.
inline std::vector<pid_t> ProcessesNaming(const std::string& marker) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = ReadFile(entry.path() / "cmdline");
    if (cmdline && cmdline->find(marker) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Stops (SIGTERM) every process whose command line names `marker` and
// waits, at most 5 s, until none is left: for copies a test did not start
// itself, such as the one a restart starts.
inline void StopProcessesNaming(const std::string& marker) {
  for (pid_t pid : ProcessesNaming(marker)) kill(pid, SIGTERM);
  for (int i = 0; i < 500 && !ProcessesNaming(marker).empty(); ++i) {
    usleep(10000);
  }
}

}  // namespace korvane::testing
