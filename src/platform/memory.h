// Memory figures of this process, for log lines and benchmarks.
#pragma once

#include <cstdint>

namespace korvane::platform {

// Bytes of heap the process has allocated and not freed (0 when unknown).
int64_t HeapInUseBytes();
// The process's resident memory now, and its peak so far (0 when unknown).
int64_t ResidentBytes();
int64_t PeakResidentBytes();

}  // namespace korvane::platform
