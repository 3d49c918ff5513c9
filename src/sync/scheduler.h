// What the scheduler needs of the engine: one sync cycle.
#pragma once
#include <memory>
#include <optional>
#include <string_view>
#include "core/context.h"
#include "core/error.h"
#include "sync/status.h"
namespace korvane::sync {
// What one cycle gave: its report (may be empty, e.g. when the requested
// company is not configured) and its error (none when the cycle finished).
struct CycleOutcome {
  std::shared_ptr<const RunReport> report;
  std::optional<Error> error;
};
// Runs sync cycles; the engine implements it.
class CycleRunner {
 public:
  virtual ~CycleRunner() = default;
  virtual CycleOutcome runUpload(const Context& ctx, bool full,
                                 std::string_view company) = 0;
};
}  // namespace korvane::sync
