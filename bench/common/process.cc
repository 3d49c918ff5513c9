/*
 * Starts programs with their output sent to files, follows them through those files and /proc, and
 * collects their times and memory when they end. The constructor forks and execs; Stop and Kill
 * send a signal and then go through Wait, which reaps the child and clears pid_ so that no later
 * call signals it. RunToEnd builds on the same class, but runs a helper that starts the real
 * program and reports its figures as one line of text, which is parsed here.
 */
#include "process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace korvane::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double TimevalSeconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// Opens `path` for a child's output stream; -1 on failure.
int OpenOutput(const fs::path& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

// A "Name:   1234 kB" field of /proc/PID/status in bytes; 0 when unknown.
int64_t StatusKiB(int pid, std::string_view field) {
  std::istringstream status(ReadAll(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    // stoll skips the blanks after the colon and stops at the unit: "VmRSS:   1234 kB" gives 1234
    // * 1024 = 1263616. A process that is gone reads as empty text and ends in the 0 below.
    if (line.starts_with(field)) {
      return std::stoll(line.substr(field.size())) * 1024;
    }
  }
  return 0;
}

}  // namespace

// Copies the stream to its end instead of asking for a size first, because files under /proc
// report a size of 0.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process ended by a signal is not ok, whatever its exit bits hold.
bool Usage::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// argv must not be empty, and argv[0] must be a path, since execv does not search PATH. Only a
// failed fork throws here; a child that cannot open its files or exec ends with status 127.
Process::Process(std::vector<std::string> argv, const fs::path& out,
                 const fs::path& err)
    : name_(fs::path(argv[0]).filename().string()), err_(err) {
  start_ = Clock::now();
  // Everything the child needs is made before fork: another thread may
  // hold the allocator's lock at that moment.
  std::vector<char*> args;
  // These point into argv's own strings, which stay alive until the exec.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw Failure{"fork: " + std::string(strerror(errno))};
  if (pid == 0) {
    const int out_fd = OpenOutput(out);
    if (out_fd < 0) _exit(127);
    // Equal paths share one descriptor and so one file offset; two separate opens would write over
    // each other's text.
    const int err_fd = out == err ? out_fd : OpenOutput(err);
    if (err_fd < 0) _exit(127);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (err_fd != out_fd) close(err_fd);
    close(out_fd);
    execv(args[0], args.data());
    // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  pid_ = pid;
}

Process::~Process() {
  if (pid_ > 0) (void)Stop();
}

std::string Process::WaitForLine(
    std::string_view text, std::chrono::seconds limit,
    const std::function<void(const std::string& log)>& on_poll,
    size_t from) const {
  using namespace std::chrono_literals;
  const auto deadline = Clock::now() + limit;
  size_t searched = from;
  for (;;) {
    const std::string log = ReadAll(err_);
    if (on_poll) on_poll(log);
    const size_t at = log.find(text, searched);
    if (at != std::string::npos) {
      // Widens the match to its whole line: in "a\nready 80\n" the text "ready" is at 2, the line
      // runs from 2 to 10, and "ready 80" is returned.
      const size_t before = log.rfind('\n', at);
      const size_t begin = before == std::string::npos ? 0 : before + 1;
      const size_t end = std::min(log.find('\n', at), log.size());
      return log.substr(begin, end - begin);
    }
    // Steps back by the length of the text, so a match only partly written at this look is found
    // at the next: with 100 bytes read and a text of 5, the search resumes at 95. It never moves
    // back before `from`.
    searched = std::max(
        searched, log.size() > text.size() ? log.size() - text.size() : 0);
    if (waitpid(pid_, nullptr, WNOHANG) != 0) {
      throw Failure{fmt::format("{} ended before \"{}\"; see {}", name_, text,
                                err_.string())};
    }
    // Tested after the search, so the log is looked at least once even with a limit of zero.
    if (Clock::now() > deadline) {
      throw Failure{fmt::format("no \"{}\" from {} within {}s; see {}", text,
                                name_, limit.count(), err_.string())};
    }
    std::this_thread::sleep_for(10ms);
  }
}

double Process::CpuSoFar() const {
  const std::string stat = ReadAll(fmt::format("/proc/{}/stat", pid_));
  // The program name stands in parentheses and may itself hold blanks or parentheses, so fields
  // are counted from the last one. The first field after it is number 3.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  // Clock ticks to seconds: 250 ticks at 100 per second are 2.5.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t Process::ResidentNow() const { return StatusKiB(pid_, "VmRSS:"); }

int64_t Process::PeakResident() const { return StatusKiB(pid_, "VmHWM:"); }

void Process::ResetPeakResident() const {
  // "5" resets the peak (Linux 4.0 on); see proc(5), clear_refs.
  std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid_));
  clear << "5";
  // The write reaches the kernel only at the flush, so a refusal shows in the stream's state only
  // after it.
  clear.flush();
  if (!clear) {
    throw Failure{
        fmt::format("cannot reset the peak resident memory of {}", name_)};
  }
}

Usage Process::Stop() {
  // Wait has no time limit, so a program that ignores SIGTERM blocks the caller here.
  if (pid_ > 0) kill(pid_, SIGTERM);
  return Wait();
}

Usage Process::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  return Wait();
}

bool Process::Running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

Usage Process::Wait() {
  Usage u;
  rusage r{};
  if (pid_ <= 0 || wait4(pid_, &u.status, 0, &r) != pid_) return u;
  // The kernel may give a reaped number to another process, so it must not be signalled again.
  pid_ = 0;
  u.wall_s = std::chrono::duration<double>(Clock::now() - start_).count();
  u.user_s = TimevalSeconds(r.ru_utime);
  u.sys_s = TimevalSeconds(r.ru_stime);
  u.peak_rss = int64_t{r.ru_maxrss} * 1024;
  return u;
}

Usage RunToEnd(std::vector<std::string> argv, const fs::path& out,
               const fs::path& err) {
  // Taken before the strings of argv are moved away below; the failure messages need it.
  const std::string name = fs::path(argv[0]).filename().string();
  const fs::path report = err.string() + ".usage";
  std::vector<std::string> measured = {KORVANE_BENCH_MEASURE_BIN, out.string(),
                                       err.string()};
  measured.insert(measured.end(), std::make_move_iterator(argv.begin()),
                  std::make_move_iterator(argv.end()));
  // Both of the helper's streams go to the report, so its own error messages end up in the text
  // quoted on failure.
  Process helper(std::move(measured), report);
  const Usage ran = helper.Wait();
  const std::string said = ReadAll(report);
  std::error_code ec;
  fs::remove(report, ec);
  Usage u;
  long long peak = 0;
  // This checks the helper, which exits with 0 even when the program it ran failed; the program's
  // own status is judged further down.
  if (!ran.ok() || std::sscanf(said.c_str(), "%d %lf %lf %lf %lld", &u.status,
                               &u.wall_s, &u.user_s, &u.sys_s, &peak) != 5) {
    throw Failure{
        fmt::format("korvane-bench-measure failed for {}: {}", name, said)};
  }
  u.peak_rss = peak;
  if (!u.ok()) {
    std::string complaint = ReadAll(err);
    // Keeps the last 2000 bytes, the end of the output.
    if (complaint.size() > 2000) complaint.erase(0, complaint.size() - 2000);
    throw Failure{fmt::format("{} failed (wait status {}): {}", name, u.status,
                              complaint)};
  }
  return u;
}

std::string ProgramPath(std::vector<std::string>& args, std::string_view flag,
                        std::string built) {
  // A flag in last place has no value and is left in `args`. With {"100", "--tool", "/x/y"} the
  // result is "/x/y" and {"100"} remains, so positional arguments keep their places.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) {
      std::string given = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return given;
    }
  }
  return built;
}

}  // namespace korvane::bench
