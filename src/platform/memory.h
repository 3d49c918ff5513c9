// Memory figures of this process, for log lines and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::platform {

// Bytes of heap the process has allocated and not freed, regions below
// included (0 when unknown).
int64_t HeapInUseBytes();
// The process's resident memory now, and its peak so far (0 when unknown).
int64_t ResidentBytes();
int64_t PeakResidentBytes();
// Starts the peak over from the resident memory now, so that the peak of
// one piece of work can be measured. False when the system cannot.
bool ResetPeakResident();

// Memory for one buffer that grows, taken from the system in whole pages.
// Address space is reserved ahead, so growing leaves the contents where they
// are: nothing is copied and nothing is held twice, and pages not yet
// written take no memory. Large regions use the system's large pages where
// it offers them (2 MiB on x86-64): far fewer faults, for at most one large
// page made ready ahead of the contents. Counted in HeapInUseBytes.
// Not thread-safe.
class Region {
 public:
  Region() = default;
  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();

  // Makes the usable size `bytes` rounded up to whole pages, keeping the
  // contents up to the smaller size; 0 gives everything back. False (and
  // the region unchanged) when the system refuses.
  bool Resize(size_t bytes);
  // Asks for the pages of [from, to) to be made ready for writing in one
  // go, which is cheaper than a fault per page. A hint: false when the
  // system does not offer it, and the pages then come on first write.
  bool Prepare(size_t from, size_t to);

  void* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  void Release();

  char* base_ = nullptr;
  size_t size_ = 0;      // Usable, in whole pages.
  size_t reserved_ = 0;  // Address space held, from base_.
};

}  // namespace korvane::platform
