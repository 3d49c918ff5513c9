// Programs run by the benchmarks as processes of their own, so that each
// measurement's time, CPU and peak resident memory are the program's alone:
// wall time from the start to the reaping, CPU and peak from wait4's
// rusage, and the CPU of a process still running from /proc. POSIX only.
//
// A child forked from this process has this process's resident pages in
// its own resident size until it execs, and wait4 counts them in its peak.
// RunToEnd therefore starts the program from a small helper program
// (korvane-bench-measure); Process forks directly, so its Usage's peak is
// only the program's own while this process is small.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench {

// A failure of the bench itself; the bench's main reports it.
struct Failure {
  std::string what;
};

// The whole file, or empty text when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);

inline double MiB(int64_t bytes) { return bytes / 1048576.0; }

// How a process ended and what it used.
struct Usage {
  int status = 0;     // as wait4 gives it
  double wall_s = 0;  // from its start to its reaping
  double user_s = 0, sys_s = 0;
  int64_t peak_rss = 0;  // bytes
  double cpu_s() const { return user_s + sys_s; }
  // Exited by itself with status 0.
  bool ok() const;
};

// One program run with its standard output and error sent to files (the
// same file for both when the paths are equal; "/dev/null" discards). The
// destructor stops a process still running. Throws Failure when it cannot
// start.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::filesystem::path& log)
      : Process(std::move(argv), log, log) {}
  Process(std::vector<std::string> argv, const std::filesystem::path& out,
          const std::filesystem::path& err);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Where its standard error goes.
  const std::filesystem::path& log() const { return err_; }

  // Waits until the log, from byte `from` on, holds a line containing
  // `text` and gives that line; `on_poll` (optional) sees the whole log at
  // each look, every 10 ms. Throws Failure when the process ends first or
  // `limit` passes.
  std::string WaitForLine(
      std::string_view text, std::chrono::seconds limit,
      const std::function<void(const std::string& log)>& on_poll = {},
      size_t from = 0) const;

  // User and system CPU seconds so far, from /proc (while it runs).
  double CpuSoFar() const;
  // Resident memory now, from /proc (0 when unknown).
  int64_t ResidentNow() const;
  // The peak of its resident memory since it started or since the last
  // ResetPeakResident, from /proc (0 when unknown).
  int64_t PeakResident() const;
  // Starts PeakResident's count again from the memory resident now, so
  // that one phase of a long-lived process has a peak of its own. Throws
  // Failure when the kernel does not allow it.
  void ResetPeakResident() const;

  // Asks the process to stop (SIGTERM) and reaps it.
  Usage Stop();
  // Ends it at once (SIGKILL), as a crash or a power cut would, and reaps
  // it.
  Usage Kill();
  // Whether it has not ended yet.
  bool Running() const;
  // Reaps the process when it ends by itself.
  Usage Wait();

 private:
  std::string name_;
  std::filesystem::path err_;
  std::chrono::steady_clock::time_point start_;
  int pid_ = 0;
};

// Runs `argv` to its end, standard output to `out` and standard error to
// `err` (two different files, or "/dev/null"), started through
// korvane-bench-measure so that its peak is its own whatever this process
// holds. Throws Failure, with the end of `err`, unless it exits with 0.
Usage RunToEnd(std::vector<std::string> argv, const std::filesystem::path& out,
               const std::filesystem::path& err);

// The program: `flag`'s value when given in `args` (both are then removed
// from `args`), else `built`, the path the build wrote it to.
std::string ProgramPath(std::vector<std::string>& args, std::string_view flag,
                        std::string built);

}  // namespace korvane::bench
