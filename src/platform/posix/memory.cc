#include "platform/memory.h"

#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace korvane::platform {
namespace {

std::atomic<int64_t> region_bytes{0};

// Large pages, and the alignment reservations get so that they can use them.
constexpr size_t kLargePage = 2u << 20;
// From this usable size a region asks for large pages.
constexpr size_t kLargeRegion = 8u << 20;
// Address space reserved at least, and as a multiple of the size asked for.
// Reserving takes no memory; it only keeps the range free for growing.
constexpr size_t kMinReserve = 64u << 20;
constexpr size_t kReserveFactor = 4;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Address space of `bytes` (a multiple of kLargePage) aligned to
// kLargePage, inaccessible until committed; nullptr when refused.
char* Reserve(size_t bytes) {
  const size_t span = bytes + kLargePage;
  void* raw = mmap(nullptr, span, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(raw);
  char* aligned = reinterpret_cast<char*>(
      RoundUp(reinterpret_cast<uintptr_t>(start), kLargePage));
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  char* tail = aligned + bytes;
  const size_t tail_bytes = static_cast<size_t>(start + span - tail);
  if (tail_bytes > 0) munmap(tail, tail_bytes);
  return aligned;
}

}  // namespace

int64_t HeapInUseBytes() {
  struct mallinfo2 mi = mallinfo2();
  // Small blocks in the arenas plus the large ones served by mmap.
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd) + region_bytes.load();
}

Region::Region(Region&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

Region& Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    Release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

Region::~Region() { Release(); }

void Region::Release() {
  if (base_ == nullptr) return;
  munmap(base_, reserved_);
  region_bytes -= static_cast<int64_t>(size_);
  base_ = nullptr;
  size_ = reserved_ = 0;
}

bool Region::Resize(size_t bytes) {
  bytes = RoundUp(bytes, PageSize());
  if (bytes == 0) {
    Release();
    return true;
  }
  bool moved = false;
  if (bytes > reserved_) {
    // A larger reservation; the pages written so far move into it (on
    // Linux by remapping them, not copying).
    const size_t reserve =
        RoundUp(bytes * kReserveFactor > kMinReserve ? bytes * kReserveFactor
                                                     : kMinReserve,
                kLargePage);
    char* fresh = Reserve(reserve);
    if (fresh == nullptr) return false;
    if (size_ > 0) {
#if defined(__linux__)
      if (mremap(base_, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) ==
          MAP_FAILED) {
        munmap(fresh, reserve);
        return false;
      }
#else
      if (mprotect(fresh, size_, PROT_READ | PROT_WRITE) != 0) {
        munmap(fresh, reserve);
        return false;
      }
      memcpy(fresh, base_, size_);
#endif
    }
    if (base_ != nullptr) munmap(base_, reserved_);
    base_ = fresh;
    reserved_ = reserve;
    moved = true;
  }
  if (bytes > size_) {
    if (mprotect(base_ + size_, bytes - size_, PROT_READ | PROT_WRITE) != 0) {
      return false;
    }
#if defined(MADV_HUGEPAGE)
    if (bytes >= kLargeRegion && (size_ < kLargeRegion || moved)) {
      madvise(base_, reserved_, MADV_HUGEPAGE);  // Advice only.
    }
#endif
  } else if (bytes < size_) {
    // Give the pages back, then close the range again.
    madvise(base_ + bytes, size_ - bytes, MADV_DONTNEED);
    mprotect(base_ + bytes, size_ - bytes, PROT_NONE);
  }
  region_bytes += static_cast<int64_t>(bytes) - static_cast<int64_t>(size_);
  size_ = bytes;
  return true;
}

bool Region::Prepare(size_t from, size_t to) {
  const size_t page = PageSize();
  from = from / page * page;
  to = RoundUp(to < size_ ? to : size_, page);
  if (from >= to) return true;
#if defined(MADV_POPULATE_WRITE)
  return madvise(base_ + from, to - from, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

int64_t ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  int n = fscanf(f, "%ld %ld", &pages, &resident);
  fclose(f);
  if (n != 2) return 0;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

int64_t PeakResidentBytes() {
  // The high-water mark the kernel keeps (and lets us reset), when it
  // shows it; otherwise the one getrusage reports.
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
      if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    fclose(f);
    if (kib >= 0) return static_cast<int64_t>(kib) * 1024;
  }
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

bool ResetPeakResident() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

}  // namespace korvane::platform
