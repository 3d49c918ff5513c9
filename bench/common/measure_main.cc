// korvane-bench-measure OUT ERR PROGRAM [ARG...]
//
// Runs PROGRAM with its standard output to OUT and its error to ERR, waits
// for it and prints "status wall_s user_s sys_s peak_bytes" of it: the wait
// status, the wall time from its start to its end, and its CPU and peak
// resident memory from wait4. The benchmarks start their measured programs
// through it because a child forked straight from a bench that holds
// hundreds of megabytes has those pages in its resident size until it
// execs, and wait4 would report them as the program's peak; forked from
// this small program, the program's peak is its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double TimevalSecs(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: korvane-bench-measure OUT ERR PROGRAM ...\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    execv(argv[3], argv + 3);
    std::fprintf(stderr, "exec %s: %s\n", argv[3], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage r{};
  if (wait4(pid, &status, 0, &r) != pid) {
    std::fprintf(stderr, "wait4: %s\n", std::strerror(errno));
    return 1;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%d %.6f %.6f %.6f %lld\n", status, wall, TimevalSecs(r.ru_utime),
              TimevalSecs(r.ru_stime),
              static_cast<long long>(r.ru_maxrss) * 1024);
  return 0;
}
