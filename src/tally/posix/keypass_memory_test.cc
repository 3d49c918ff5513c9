// Running out of memory while collecting keys fails the pass, not the
// process: checked in a child process whose address space is capped.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tally/keypass.h"

namespace korvane::tally {
namespace {

#if !defined(KORVANE_SANITIZED)
// The address space the process holds now, in bytes.
long long AddressSpaceBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long pages = -1;
  if (std::fscanf(f, "%lld", &pages) != 1) pages = -1;
  std::fclose(f);
  return pages < 0 ? -1 : pages * 4096;
}

// Caps the address space 96 MiB above what the process holds, then scans
// keys until they no longer fit. Exits 0 when the scanner said so and
// Finish gave the out-of-memory error; 1 otherwise.
[[noreturn]] void ScanUntilFull() {
  std::string chunk;
  for (int i = 1; i <= 2000; ++i) {
    chunk += fmt::format(
        "<VOUCHER><DATE>20240401</DATE><ALTERID>{}</ALTERID></VOUCHER>", i);
  }
  VoucherKeyScanner scanner;
  const long long used = AddressSpaceBytes();
  if (used < 0) std::_Exit(3);
  const rlimit cap{static_cast<rlim_t>(used + (96 << 20)),
                   static_cast<rlim_t>(used + (96 << 20))};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  // 40 million keys need 480 MB: far more than the cap allows.
  bool fed = true;
  for (int i = 0; i < 20'000 && fed; ++i) fed = scanner.Feed(chunk);
  Status finished = scanner.Finish();
  const bool ok = !fed && scanner.out_of_memory() && !finished &&
                  finished.error().text().starts_with("out of memory after ");
  std::_Exit(ok ? 0 : 1);
}
#endif

TEST(KeyPassMemoryTest, KeysThatNoLongerFitFailThePassNotTheProcess) {
#if defined(KORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers need the address space the cap takes away";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ScanUntilFull(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace korvane::tally
