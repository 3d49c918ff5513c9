#include "platform/memory.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace korvane::platform {
namespace {

// Address space reserved at least, and as a multiple of the size asked for.
// Reserving takes no memory; it only keeps the range free for growing.
constexpr size_t kMinReserve = 64u << 20;
constexpr size_t kReserveFactor = 4;
// Reservations are whole multiples of this (the allocation granularity of
// every Windows version divides it).
constexpr size_t kReserveUnit = 2u << 20;

size_t PageSize() {
  static const size_t page = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return page;
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

bool Counters(PROCESS_MEMORY_COUNTERS_EX* counters) {
  *counters = {};
  counters->cb = sizeof *counters;
  return GetProcessMemoryInfo(
             GetCurrentProcess(),
             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(counters),
             sizeof *counters) != 0;
}

// The committed private memory found by walking the address space: the
// figure PrivateUsage gives, counted by hand. Slower than asking, by a
// system call per region.
int64_t CommittedPrivateBytes() {
  int64_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  const char* at = nullptr;
  while (VirtualQuery(at, &info, sizeof info) == sizeof info) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
      total += static_cast<int64_t>(info.RegionSize);
    }
    const char* next =
        static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total;
}

}  // namespace

int64_t HeapInUseBytes() {
  // Walking the heaps for the bytes in use takes far too long for a log
  // line, so this is the process's private committed memory instead: the
  // heap's blocks and the free space it keeps committed, regions (committed
  // pages, which is what they hold) and the stacks and private data of the
  // program and its libraries. An approximation that rises and falls with
  // the allocations, which is what the figure is read for.
  PROCESS_MEMORY_COUNTERS_EX c;
  if (Counters(&c) && c.PrivateUsage > 0) {
    return static_cast<int64_t>(c.PrivateUsage);
  }
  // Some Windows-compatible systems (wine) leave the figure at zero.
  return CommittedPrivateBytes();
}

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS_EX c;
  if (!Counters(&c)) return 0;
  return static_cast<int64_t>(c.WorkingSetSize);
}

int64_t PeakResidentBytes() {
  PROCESS_MEMORY_COUNTERS_EX c;
  if (!Counters(&c)) return 0;
  return static_cast<int64_t>(c.PeakWorkingSetSize);
}

bool ResetPeakResident() {
  // The peak working set cannot be reset; emptying the working set only
  // pages memory out and leaves the peak where it was.
  return false;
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
  VirtualFree(base_, 0, MEM_RELEASE);
  base_ = nullptr;
  size_ = reserved_ = 0;
}

// Large pages are not used here: Windows grants them only to accounts
// holding the lock-pages privilege, and only for memory committed whole when
// it is reserved, which a region that grows in place cannot be.
bool Region::Resize(size_t bytes) {
  // Far beyond any address space, and the reservation's size must not wrap.
  if (bytes > SIZE_MAX / (2 * kReserveFactor)) return false;
  bytes = RoundUp(bytes, PageSize());
  if (bytes == 0) {
    Release();
    return true;
  }
  if (bytes > reserved_) {
    // A larger reservation. Windows cannot move committed pages to another
    // address, so the contents are copied; reserving well ahead keeps that
    // rare.
    const size_t reserve =
        RoundUp(bytes * kReserveFactor > kMinReserve ? bytes * kReserveFactor
                                                     : kMinReserve,
                kReserveUnit);
    char* fresh = static_cast<char*>(
        VirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_NOACCESS));
    if (fresh == nullptr) return false;
    if (VirtualAlloc(fresh, bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      VirtualFree(fresh, 0, MEM_RELEASE);
      return false;
    }
    if (size_ > 0) std::memcpy(fresh, base_, size_);
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
    base_ = fresh;
    reserved_ = reserve;
  } else if (bytes > size_) {
    if (VirtualAlloc(base_ + size_, bytes - size_, MEM_COMMIT,
                     PAGE_READWRITE) == nullptr) {
      return false;
    }
  } else if (bytes < size_) {
    // Gives the pages back and closes the range again; committing them
    // later brings zeroed pages.
    VirtualFree(base_ + bytes, size_ - bytes, MEM_DECOMMIT);
  }
  size_ = bytes;
  return true;
}

bool Region::Prepare(size_t from, size_t to) {
  const size_t page = PageSize();
  from = from / page * page;
  to = RoundUp(to < size_ ? to : size_, page);
  if (from >= to) return true;
  WIN32_MEMORY_RANGE_ENTRY range;
  range.VirtualAddress = base_ + from;
  range.NumberOfBytes = to - from;
  return PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0) != 0;
}

}  // namespace korvane::platform
